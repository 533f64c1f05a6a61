#pragma once
// When a query turn is over. Both waiters wait on the run's events themselves (no polling) and
// never set or clear them; the caller clears the completion event before it sends the next query.
//
// g++ 12: build the options first and co_await with the named object.
//   QueryCompletionWait wait{.timeout_seconds = ..., ...};
//   const std::string outcome = co_await _wait_for_query_completion(query_complete_event, wait);

#include "platform/async.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace zelkor::kavrel {

struct QueryCompletionWait {
    double timeout_seconds;      // 0 or less: the deadline is now
    double idle_finish_seconds;  // 0 or less: no idle finish
    bool allow_idle_finish;
    // Whether any completion activity has arrived in this run; read live at every check.
    std::function<bool()> saw_completion_activity;
    // Loop time of the latest completion activity; asked only after activity was seen.
    std::function<double()> last_activity_at;
    // Set (and left set) once completion activity has been seen: wakes the wait so that the
    // idle-finish deadline starts from the first activity. Absent, the wait looks for the first
    // activity once every idle_finish_seconds.
    platform::Event* activity_seen_event = nullptr;
};

// "completed" once the event is set (checked before the deadline, so a completed turn wins over
// an expired deadline), "timeout" at the deadline, "idle_finish" when idle finish is allowed and
// on, activity was seen and the latest is at least idle_finish_seconds old. Between checks it
// waits for the event with a timer for the nearest deadline (the time-out, or the idle finish
// counted from the latest activity, moved on when newer activity is found). The two probes are
// called only when idle finish is on. An error from a probe ends the wait with that error.
platform::awaitable<std::string> _wait_for_query_completion(platform::Event& query_complete_event,
                                                            QueryCompletionWait options);

// Returns once `first` or `second` is set (at once when one already is), or when `timeout` (when
// given) has passed.
platform::awaitable<void> wait_for_either_event(platform::Event& first, platform::Event& second,
                                                std::optional<std::chrono::duration<double>> timeout);

// How long the close of a run whose time-out passes at loop time `deadline` may take: what is left
// until then, `past` at least; once the time-out has passed, what is left of `past` after it (the
// run's last lines may have taken up to `last_lines_grace` of it), and never less than what that
// grace leaves of `past`. Absent (the connection's own bound) without a deadline.
std::optional<std::chrono::milliseconds> close_within(std::optional<double> deadline, std::chrono::milliseconds past,
                                                      std::chrono::milliseconds last_lines_grace);

// Returns once the stop event or the completion event is set; no time-out.
platform::awaitable<void> _wait_for_interactive_turn_completion(platform::Event& query_complete_event,
                                                                platform::Event& stop_event);

}  // namespace zelkor::kavrel
