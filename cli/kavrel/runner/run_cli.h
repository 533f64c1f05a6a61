#pragma once
// The session runner's entry: one conversation from set-up to close. main runs it for the run
// command on a new event loop:
//
//   platform::run_main(run_cli(args));
//
// It returns when the run ends normally (exit status 0) and raises platform::ProcessExit for
// every other status: 1 for a failed configuration step, contract check, first connection or
// --upgrade, and for a one-shot idle finish without any visible reply; 0 after a successful
// --upgrade. A second Ctrl+C within the window ends the process itself (status 0). Other errors
// propagate unchanged.

#include "kavrel/runner/run_state.h"
#include "kavrel/runner/runner_timings.h"
#include "kavrel/startup/args.h"
#include "kavrel/startup/runtime_config.h"
#include "platform/async.h"
#include "platform/console.h"
#include "renderer/stream_renderer.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::kavrel {

// What a test may put in place of the real thing; every empty member means the real one.
struct RunCliSeams {
    RunnerTimings timings = {};
    std::function<RuntimeConfig(const ParsedArgs&)> load_runtime_defaults = {};
    std::function<platform::Console(bool plain_output)> build_console = {};
    std::function<std::unique_ptr<renderer::StreamRenderer>(renderer::StreamRendererOptions)> make_renderer = {};
    // The end of the process after a second Ctrl+C (status 0).
    std::function<void(int status)> exit_process_now = {};
    // Sees the run state as soon as it exists.
    std::function<void(const std::shared_ptr<RunState>&)> on_state = {};
};

platform::awaitable<void> run_cli(ParsedArgs args);
// (g++ 12: name the seams before co_await.)
platform::awaitable<void> run_cli(ParsedArgs args, RunCliSeams seams);

// The one-shot branch: sends the query, waits and reports; the exit status (0 or 1) that the
// run ends with once the final clean-up has run.
platform::awaitable<int> _run_one_shot(RunState& state);

// The pieces of --attachments: split at every comma, each trimmed, empty pieces left out.
std::vector<std::string> split_csv_attachments(const std::optional<std::string>& text);

// The debug session line printed before connecting (markup; every value escaped, no character
// of the token).
std::string _build_debug_session_line(const RuntimeConfig& cfg);

// While it lives, a write to standard output that fails calls `end` once on `loop`, after the work
// in progress there: a run with nowhere to write its output ends as any other run ends, its saves
// kept. The entry reports the failure (see zelkor_main). A reader that went away (EPIPE, or
// ECONNRESET from a socket) ends nothing: only the output stops, and the run goes on to its own
// end and status.
platform::StdoutFailureWatch end_run_when_output_fails(const platform::Executor& loop, std::function<void()> end);

// The same for a run's state (either runner's): its one-shot wait and its session end, and the
// run knows its output failed.
template <class State>
platform::StdoutFailureWatch end_run_when_output_fails(const std::shared_ptr<State>& state) {
    return end_run_when_output_fails(state->loop, [weak = std::weak_ptr<State>(state)] {
        const std::shared_ptr<State> live = weak.lock();
        if (!live) return;
        live->output_lost = true;
        live->query_complete_event.set();
        live->stop_event.set();
    });
}

// Restores the terminal, flushes the output (within a bound: a stalled pipe must not hold the
// exit) and ends the process at once with `status`, without clean-up handlers.
[[noreturn]] void _exit_process_after_double_interrupt(int status);

}  // namespace zelkor::kavrel
