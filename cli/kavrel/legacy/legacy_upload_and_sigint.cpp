// Two small operations of the legacy runner: the upload of the queued files before a query, and
// the Ctrl+C handler (the first press interrupts, a second within the window exits).

#include "kavrel/legacy/legacy_run_state.h"
#include "kavrel/runner/quiet_send.h"
#include "kavrel/runner/run_state.h"
#include "kavrel/terminal/console_factory.h"
#include "platform/errors.h"

#include <chrono>
#include <utility>

namespace zelkor::kavrel {
// Only the arguments and timings are taken here; set-up fills the other fields.
LegacyRunState::LegacyRunState(ParsedArgs args_in, RunnerTimings timings_in)
    : args(std::move(args_in)), timings(std::move(timings_in)) {}

LegacyRunState::~LegacyRunState() = default;

platform::awaitable<std::vector<pellor::AttachmentEntry>> LegacyRunState::build_query_attachments() {
    // Nothing queued means no wait for the thread id, no line printed and no upload.
    if (pending_attachments.empty()) co_return std::vector<pellor::AttachmentEntry>{};
    // The upload is tied to the session, so it waits, at most `thread_id_wait_seconds`, for the
    // server to assign a thread.
    const std::string thread_id = co_await client->wait_for_thread_id(timings.thread_id_wait_seconds);
    console->print("[dim]uploading " + std::to_string(pending_attachments.size()) +
                   " attachment(s) (session_id=" + platform::console_safe(thread_id, {.one_line = true}) + ") via " +
                   platform::console_safe(cfg.file_api_url, {.one_line = true}) + "[/dim]");
    UploadWithAuthRetryOptions upload{
        .cfg = cfg,
        .client = *client,
        .thread_id = thread_id,
        .attachments = pending_attachments,
        .debug = args.debug,
    };
    std::vector<pellor::AttachmentEntry> uploaded = co_await _upload_attachments_with_auth_retry(std::move(upload));
    console->print("[green]uploaded " + std::to_string(uploaded.size()) + " attachment(s) (session_id=" +
                   platform::console_safe(thread_id, {.one_line = true}) + ")[/green]");
    co_return uploaded;
}

void LegacyRunState::_handle_sigint() {
    const double now = sigint_clock();
    // Take a window of 2 seconds: presses at 10.0 and 11.5 are 1.5 apart and exit, while presses
    // at 10.0 and 12.5 count as a new first press.
    if (last_sigint_ts && now - *last_sigint_ts < timings.sigint_window_seconds) {
        _begin_double_interrupt_exit(*this);
        return;
    }
    // Only a counted first press records its time.
    last_sigint_ts = now;
    _print_console_notice(*console, "\nInterrupt sent. Press Ctrl+C again to exit.", {.style = "yellow"});
    // The interrupt is spawned, not awaited, because the handler is synchronous.
    // `shared_from_this` keeps the state alive while the send runs.
    platform::spawn(loop, _send_control_quietly(shared_from_this(), *client, false));
}

}  // namespace zelkor::kavrel
