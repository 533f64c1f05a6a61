#include "kavrel/runner/run_state.h"

#include "kavrel/startup/cli_errors.h"
#include "kavrel/terminal/console_factory.h"
#include "platform/errors.h"

#include <utility>

namespace zelkor::kavrel {

RunState::RunState(ParsedArgs args_in, RunnerTimings timings_in)
    : args(std::move(args_in)), timings(std::move(timings_in)) {}

RunState::~RunState() = default;

void RunState::_emit_session_notice(const std::optional<std::string>& message, EmitSessionNoticeOptions options) {
    if (!message || message->empty()) return;
    if (emitted_session_notices.count(*message) != 0) return;
    emitted_session_notices.insert(*message);
    renderer->render_session_notice(*message, {.warning = options.warning});
}

void RunState::write_saved_session(const std::function<void()>& write) {
    try {
        write();
    } catch (const std::exception& error) {
        platform::rethrow_if_cancellation(error);
        if (quisset_failure_reported) return;
        quisset_failure_reported = true;
        const std::string text = "Could not update the saved-session list: " + platform::error_detail(error);
        _print_console_notice(*console, platform::console_safe(text), {.style = "yellow"});
    }
}

void RunState::show_error(const std::exception& error, bool during_connect) {
    const CliErrorInfo info = _classify_cli_error(error, {.during_connect = during_connect});
    renderer->render_invocation_error(
        {.summary = info.summary, .hint = info.hint, .detail = info.detail, .debug = args.debug});
}

}  // namespace zelkor::kavrel
