#pragma once
// The legacy conversation runner: a second, complete runner beside run_cli over the same
// configuration, client and renderer. It builds its console with fixed settings (no probe),
// checks for a token itself, connects with at most one token refresh, then runs one query
// (--query) or the interactive loop with a plain line read and inline slash commands, and closes
// the client at the end. The program's entry does not start it; the test driver does:
//
//   platform::run_main(_run_cli_legacy_unused(args));
//
// It returns when the run ends normally (status 0) and raises platform::ProcessExit for every
// other status: 1 for a failed --upgrade, a missing token, a failed connection, and a one-shot run
// that did not get its answer (a failed upload, an idle finish or a time-out with nothing visible
// drawn, a connection lost mid-turn with nothing visible drawn); 0 after a successful --upgrade.
// A second Ctrl+C within the window ends the process itself (status 0). Other errors propagate.

#include "kavrel/legacy/legacy_run_state.h"
#include "kavrel/runner/runner_timings.h"
#include "kavrel/startup/args.h"
#include "kavrel/startup/runtime_config.h"
#include "platform/async.h"
#include "platform/console.h"

#include <functional>
#include <memory>
#include <string>

namespace zelkor::kavrel {

// What a test may put in place of the real thing; every empty member means the real one.
struct LegacyRunSeams {
    RunnerTimings timings = {};
    std::function<RuntimeConfig(const ParsedArgs&)> load_runtime_defaults = {};
    // The console for the run's plain-output decision (absent: _build_legacy_console).
    std::function<platform::Console(bool plain_output)> build_console = {};
    std::function<std::unique_ptr<renderer::StreamRenderer>(renderer::StreamRendererOptions)> make_renderer = {};
    // The end of the process after a second Ctrl+C (status 0).
    std::function<void(int status)> exit_process_now = {};
    // Sees the run state as soon as it exists.
    std::function<void(const std::shared_ptr<LegacyRunState>&)> on_state = {};
};

platform::awaitable<void> _run_cli_legacy_unused(ParsedArgs args);
// (g++ 12: name the seams before co_await.)
platform::awaitable<void> _run_cli_legacy_unused(ParsedArgs args, LegacyRunSeams seams);

// The legacy console: fixed settings that depend on plain_output alone (no ANSI probe).
//  plain: not a terminal, no colour; otherwise: a terminal, colour detected; soft wrap always.
platform::Console _build_legacy_console(bool plain_output);

// The one-shot branch: upload, send, wait and report; the exit status (0 or 1) that the run ends
// with once the clean-up has run.
platform::awaitable<int> _run_legacy_one_shot(LegacyRunState& state);

}  // namespace zelkor::kavrel
