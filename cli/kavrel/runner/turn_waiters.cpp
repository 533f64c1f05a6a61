#include "kavrel/runner/turn_waiters.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

namespace zelkor::kavrel {

platform::awaitable<void> wait_for_either_event(platform::Event& first, platform::Event& second,
                                                std::optional<std::chrono::duration<double>> timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (first.is_set() || second.is_set()) co_return;
    // Named first: g++ 12 rule for objects inside co_await expressions.
    auto on_first = first.wait();
    if (timeout) {
        auto on_second = second.wait_for(*timeout);
        co_await (std::move(on_first) || std::move(on_second));
    } else {
        auto on_second = second.wait();
        co_await (std::move(on_first) || std::move(on_second));
    }
}

platform::awaitable<std::string> _wait_for_query_completion(platform::Event& query_complete_event,
                                                            QueryCompletionWait options) {
    const double started = platform::loop_time();
    const double deadline = options.timeout_seconds > 0.0 ? started + options.timeout_seconds : started;
    const bool idle_finish_on = options.allow_idle_finish && options.idle_finish_seconds > 0.0;
    for (;;) {
        if (query_complete_event.is_set()) co_return "completed";
        const double now = platform::loop_time();
        if (now >= deadline) co_return "timeout";
        double wake_at = deadline;
        bool watch_for_activity = false;
        if (idle_finish_on) {
            if (options.saw_completion_activity()) {
                const double last_activity = options.last_activity_at();
                if (now - last_activity >= options.idle_finish_seconds) co_return "idle_finish";
                // Newer activity found when this timer fires moves the deadline on.
                wake_at = std::min(wake_at, last_activity + options.idle_finish_seconds);
            } else if (options.activity_seen_event != nullptr && !options.activity_seen_event->is_set()) {
                watch_for_activity = true;
            } else {
                // Activity from now on cannot make an idle finish due any sooner than this.
                wake_at = std::min(wake_at, now + options.idle_finish_seconds);
            }
        }
        // A timer is set in whole nanoseconds, cut downwards: a microsecond more makes sure the
        // deadline has passed by the loop clock when it fires.
        const std::chrono::duration<double> timeout(wake_at - now + 1e-6);
        if (watch_for_activity) {
            co_await wait_for_either_event(query_complete_event, *options.activity_seen_event, timeout);
        } else {
            co_await query_complete_event.wait_for(timeout);
        }
    }
}

std::optional<std::chrono::milliseconds> close_within(std::optional<double> deadline, std::chrono::milliseconds past,
                                                      std::chrono::milliseconds last_lines_grace) {
    if (!deadline) return std::nullopt;
    const std::chrono::duration<double, std::milli> left((*deadline - platform::loop_time()) * 1000.0);
    // A deadline far off leaves the connection's own bound, which is shorter.
    if (left > std::chrono::hours(24)) return std::nullopt;
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left);
    if (left_ms >= std::chrono::milliseconds(0)) return std::max(left_ms, past);
    return std::max(past + left_ms, past - std::min(last_lines_grace, past));
}

platform::awaitable<void> _wait_for_interactive_turn_completion(platform::Event& query_complete_event,
                                                                platform::Event& stop_event) {
    co_await wait_for_either_event(query_complete_event, stop_event, std::nullopt);
}

}  // namespace zelkor::kavrel
