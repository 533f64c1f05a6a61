#include "kavrel/runner/turn_waiters.h"

#include <algorithm>
#include <chrono>

namespace zelkor::kavrel {

platform::awaitable<std::string> _wait_for_query_completion(platform::Event& query_complete_event,
                                                            QueryCompletionWait options) {
    const double started = platform::loop_time();
    const double deadline = options.timeout_seconds > 0.0 ? started + options.timeout_seconds : started;
    const bool idle_finish_on = options.allow_idle_finish && options.idle_finish_seconds > 0.0;
    for (;;) {
        if (query_complete_event.is_set()) co_return "completed";
        const double now = platform::loop_time();
        if (now >= deadline) co_return "timeout";
        if (idle_finish_on && options.saw_completion_activity() &&
            now - options.last_activity_at() >= options.idle_finish_seconds) {
            co_return "idle_finish";
        }
        const std::chrono::duration<double> pause(std::min(QUERY_WAIT_POLL_SECONDS, deadline - now));
        co_await platform::sleep_for(pause);
    }
}

platform::awaitable<void> _wait_for_interactive_turn_completion(platform::Event& query_complete_event,
                                                                platform::Event& stop_event) {
    const std::chrono::duration<double> pause(INTERACTIVE_WAIT_POLL_SECONDS);
    while (!stop_event.is_set() && !query_complete_event.is_set()) {
        co_await platform::sleep_for(pause);
    }
}

}  // namespace zelkor::kavrel
