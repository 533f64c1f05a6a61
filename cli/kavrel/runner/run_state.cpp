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

void RunState::write_saved_session(SavedSessionWrite write) {
    if (!quisset) return;
    saved_session_writes = platform::spawn(loop, run_saved_session_write(shared_from_this(), saved_session_writes,
                                                                         std::move(write)));
}

platform::awaitable<void> RunState::run_saved_session_write(std::shared_ptr<RunState> self,
                                                            platform::Task<void> previous, SavedSessionWrite write) {
    if (previous.valid()) {
        try {
            co_await previous.join();
        } catch (const std::exception& error) {
            platform::rethrow_if_cancellation(error);
        }
    }
    // The worker gets its own copy of the store and of the write: it may outlive this frame.
    auto job = [store = *self->quisset, write = std::move(write)] { return write(store); };
    std::optional<std::string> note;
    std::exception_ptr failure;
    try {
        note = co_await platform::run_blocking(std::move(job));
    } catch (const std::exception& error) {
        platform::rethrow_if_cancellation(error);
        failure = std::current_exception();
    }
    std::string text;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            text = "Could not update the saved-session list: " + platform::error_detail(error);
        }
    } else if (note) {
        text = *note;
    }
    if (text.empty() || self->quisset_failure_reported) co_return;
    self->quisset_failure_reported = true;
    _print_console_notice(*self->console, platform::console_safe(text), {.style = "yellow"});
}

platform::awaitable<void> RunState::finish_saved_session_writes() {
    if (!saved_session_writes.valid()) co_return;
    try {
        co_await saved_session_writes.join();
    } catch (const std::exception& error) {
        platform::rethrow_if_cancellation(error);
    }
}

void RunState::show_error(const std::exception& error, bool during_connect) {
    const CliErrorInfo info = _classify_cli_error(error, {.during_connect = during_connect});
    renderer->render_invocation_error(
        {.summary = info.summary, .hint = info.hint, .detail = info.detail, .debug = args.debug});
}

}  // namespace zelkor::kavrel
