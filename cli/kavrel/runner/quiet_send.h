#pragma once
// What Ctrl+C starts in either runner: the interrupt and terminate messages nobody awaits, the
// double-press exit, and the end of a run that waits for that exit.

#include "kavrel/terminal/console_factory.h"
#include "platform/async.h"
#include "tessly/agent_ws_v3_client.h"
#include "tui/screen.h"

#include <chrono>
#include <exception>
#include <memory>

namespace zelkor::kavrel {

// Sends an interrupt (or, with `terminate`, a terminate message) through `client`; a failure
// (the connection may be gone) is not reported. `owner` keeps the client alive until then.
platform::awaitable<void> _send_control_quietly(std::shared_ptr<const void> owner, tessly::AgentWsV3Client& client,
                                                bool terminate);

// The end of either runner, after its clean-up: waits for the delayed exit a second Ctrl+C
// started (it ends the process), then rethrows `failure` or throws a non-zero `exit_status` as
// platform::ProcessExit.
platform::awaitable<void> _finish_run(platform::Task<void>& exit_task, std::exception_ptr failure, int exit_status);

// The second press of a double Ctrl+C, for either runner's state: says so, sends terminate,
// releases the waits and ends the process with 0 after the exit delay (once).
template <typename State>
void _begin_double_interrupt_exit(State& state) {
    // A line prompt about to show itself again (below the first press's notice) stays away: this
    // notice is the session's last line.
    if (tui::Terminal* terminal = tui::default_screen().terminal) terminal->end_line_prompts();
    _print_console_notice(*state.console, "\nExiting (double Ctrl+C)", {.style = "yellow"});
    platform::spawn(state.loop, _send_control_quietly(state.shared_from_this(), *state.client, true));
    state.query_complete_event.set();
    state.stop_event.set();
    if (state.exit_task.valid()) return;
    auto exit_now = state.exit_process_now;
    state.exit_task = platform::call_later(
        state.loop, std::chrono::duration<double>(state.timings.sigint_exit_delay_seconds), [exit_now] {
            if (exit_now) exit_now(0);
        });
}

}  // namespace zelkor::kavrel
