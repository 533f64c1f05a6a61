// The queued attachments go up before the query that carries them: wait for the session's
// thread, upload, and on an authentication-looking failure refresh the token once and retry.

#include "kavrel/runner/run_state.h"
#include "kavrel/runner/setup_operations.h"
#include "kavrel/startup/cli_errors.h"
#include "platform/errors.h"

#include <exception>

namespace zelkor::kavrel {

platform::awaitable<std::vector<pellor::AttachmentEntry>> _upload_attachments_with_auth_retry(
    UploadWithAuthRetryOptions options) {
    // The first attempt uses the configured token; a missing user id goes up as an empty string.
    pellor::UploadAttachmentsOptions first{
        .base_url = options.cfg.file_api_url,
        .user_id = options.cfg.user_id.value_or(""),
        .thread_id = options.thread_id,
        .attachments = options.attachments,
        .token = options.cfg.token,
        .debug = options.debug,
    };
    // A coroutine may not co_await inside a catch handler, so the failure is kept here and the
    // refresh and retry run after the handler.
    std::exception_ptr first_failure;
    std::string detail;
    try {
        co_return co_await pellor::upload_attachments(std::move(first));
    } catch (const std::exception& error) {
        platform::rethrow_if_cancellation(error);
        first_failure = std::current_exception();
        detail = platform::error_detail(error);
    }
    // Only a failure whose detail looks like an authentication error earns a refresh; any other
    // goes up unchanged, with its original type.
    if (!_looks_like_auth_error(detail)) std::rethrow_exception(first_failure);
    const std::optional<std::string> new_token = _try_refresh_token(options.cfg);
    // A refresh that yields nothing or an empty token also rethrows the first failure rather than
    // a refresh error.
    if (!new_token || new_token->empty()) std::rethrow_exception(first_failure);
    // The new token goes into both the options' configuration and the client's, so later requests
    // over the client carry it; a retry that fails propagates without a second refresh.
    options.cfg.token = *new_token;
    options.client.config().user_token = *new_token;
    pellor::UploadAttachmentsOptions retry{
        .base_url = options.cfg.file_api_url,
        .user_id = options.cfg.user_id.value_or(""),
        .thread_id = options.thread_id,
        .attachments = options.attachments,
        .token = *new_token,
        .debug = options.debug,
    };
    co_return co_await pellor::upload_attachments(std::move(retry));
}

platform::awaitable<std::vector<pellor::AttachmentEntry>> RunState::build_query_attachments() {
    // With nothing queued there is no wait for a thread and no upload.
    if (pending_attachments.empty()) co_return std::vector<pellor::AttachmentEntry>{};
    const std::string thread_id = co_await client->wait_for_thread_id(timings.thread_id_wait_seconds);
    console->print("[dim]uploading " + std::to_string(pending_attachments.size()) + " attachment(s) via " +
                   platform::console_safe(cfg.file_api_url, {.one_line = true}) + "[/dim]");
    UploadWithAuthRetryOptions upload{
        .cfg = cfg,
        .client = *client,
        .thread_id = thread_id,
        .attachments = pending_attachments,
        .debug = args.debug,
    };
    // The queue is not cleared here: the input loop clears it only after the query is sent, so a
    // failed upload leaves it queued for the next try.
    std::vector<pellor::AttachmentEntry> uploaded = co_await _upload_attachments_with_auth_retry(std::move(upload));
    console->print("[green]uploaded " + std::to_string(uploaded.size()) + " attachment(s)[/green]");
    co_return uploaded;
}

}  // namespace zelkor::kavrel
