#pragma once
// When a query turn is over. Both waiters poll the run's events on the loop clock and never set
// or clear them; the caller clears the completion event before it sends the next query.
//
// g++ 12: build the options first and co_await with the named object.
//   QueryCompletionWait wait{.timeout_seconds = ..., ...};
//   const std::string outcome = co_await _wait_for_query_completion(query_complete_event, wait);

#include "platform/async.h"

#include <functional>
#include <string>

namespace zelkor::kavrel {

inline constexpr double QUERY_WAIT_POLL_SECONDS = 0.25;
inline constexpr double INTERACTIVE_WAIT_POLL_SECONDS = 0.05;

struct QueryCompletionWait {
    double timeout_seconds;      // 0 or less: the deadline is now
    double idle_finish_seconds;  // 0 or less: no idle finish
    bool allow_idle_finish;
    // Whether any completion activity has arrived in this run; read live at every poll.
    std::function<bool()> saw_completion_activity;
    // Loop time of the latest completion activity; asked only after activity was seen.
    std::function<double()> last_activity_at;
};

// "completed" once the event is found set (before the deadline is looked at, so a completed turn
// wins over an expired deadline), "timeout" at the deadline, "idle_finish" when idle finish is
// allowed and on, activity was seen and the latest is at least idle_finish_seconds old. The two
// probes are called only when idle finish is on. Polls at most every 0.25 s, never past the
// deadline. An error from a probe ends the wait with that error.
platform::awaitable<std::string> _wait_for_query_completion(platform::Event& query_complete_event,
                                                            QueryCompletionWait options);

// Returns once the stop event or the completion event is found set, looking every 0.05 s.
platform::awaitable<void> _wait_for_interactive_turn_completion(platform::Event& query_complete_event,
                                                                platform::Event& stop_event);

}  // namespace zelkor::kavrel
