// The legacy receive loop: the one consumer of the client's message queue. Every message is
// recorded as activity and drawn; "metadata" binds the thread; questions are answered; terminal
// types and an idle turn state end the turn; a lost connection gets one token refresh and one
// reconnect when it looks like a rejected token, otherwise a closing line and the end of the run.

#include "kavrel/legacy/legacy_run_state.h"
#include "kavrel/runner/client_answer_sender.h"
#include "kavrel/runner/message_classification.h"
#include "kavrel/runner/message_types.h"
#include "kavrel/runner/run_state.h"
#include "kavrel/runner/session_notices.h"
#include "kavrel/runner/setup_operations.h"
#include "kavrel/startup/cli_errors.h"
#include "platform/errors.h"
#include "platform/unicode.h"

#include <exception>
#include <optional>
#include <string>

namespace zelkor::kavrel {
namespace {

// The type as the server sent it; absent when missing or not a text (it then equals no kind).
std::optional<std::string> type_of(const platform::Json& msg) {
    const platform::Json* type = platform::find_member(msg, "type");
    if (type == nullptr || !type->is_string()) return std::nullopt;
    return type->get<std::string>();
}

bool type_is(const std::optional<std::string>& msg_type, std::string_view kind) {
    return msg_type && *msg_type == kind;
}

}  // namespace

platform::awaitable<void> LegacyRunState::receive_loop() {
    // The task may outlive the frame that spawned it.
    const std::shared_ptr<LegacyRunState> self = shared_from_this();
    std::exception_ptr failure;
    try {
        while (!stop_event.is_set()) {
            platform::Json msg = co_await client->incoming_queue().get();
            const bool go_on = co_await handle_message(msg);
            if (!go_on) co_return;
        }
        co_return;
    } catch (const std::exception& error) {
        if (platform::is_cancellation(error)) throw;
        failure = std::current_exception();
    }
    // Nothing more would be received: the failure is shown and the run ends, rather than leaving
    // a one-shot wait to its time-out or an interactive prompt waiting for a turn that never ends.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        show_error(error);
    }
    receive_failed = true;
    query_complete_event.set();
    stop_event.set();
}

platform::awaitable<bool> LegacyRunState::handle_message(platform::Json& msg) {
    const std::optional<std::string> msg_type = type_of(msg);
    last_activity_ts = platform::loop_time();

    if (type_is(msg_type, "metadata")) {
        // Not trimmed: the server's id as it is.
        const std::string thread_id = platform::text_or_empty(platform::find_member(msg, "thread_id"));
        // An id no real thread has (huge, or made to steer the terminal) binds nothing.
        if (!thread_id.empty() && _is_usable_thread_id(thread_id)) {
            client->set_thread_id(thread_id);
            renderer->set_artifact_thread_hint(thread_id);
        } else if (!thread_id.empty() && !ignored_binding_reported) {
            ignored_binding_reported = true;
            _print_ignored_binding_notice(*console);
        }
    } else {
        saw_turn_activity = true;
        if (!msg_type || !PROGRESS_MESSAGE_TYPES.contains(*msg_type)) {
            saw_completion_activity = true;
            saw_user_visible_output = true;
        }
    }
    if (msg.is_object() && _message_is_user_visible_output(msg, {.plain_output = plain_output})) {
        drew_visible_output = true;
    }

    std::optional<renderer::AskPromptRequest> ask_request = renderer->render_message(msg);
    if (ask_request) co_await answer_question(std::move(*ask_request));
    // A question that could not be read is not answered (its line says so): a one-shot run has
    // no answer to wait for, and ends its turn.
    if (one_shot && renderer->live_question_unread()) query_complete_event.set();

    const bool lost = type_is(msg_type, "_connection_error");
    // Whether the turn was still running when the connection went.
    const bool turn_was_running = !query_complete_event.is_set();
    if (_message_has_terminal_type(msg) || _message_is_idle_turn_state(msg)) query_complete_event.set();
    if (!lost) co_return true;

    // The one-shot query's turn is over and the run is ending: a connection that closes now (the
    // server's normal close after "complete") is no loss.
    if (one_shot && one_shot_query_sent && !turn_was_running) co_return false;
    if (one_shot_query_sent && turn_was_running) turn_ended_by_loss = true;
    co_return co_await handle_connection_loss(msg);
}

platform::awaitable<bool> LegacyRunState::handle_connection_loss(const platform::Json& msg) {
    const std::string detail = _connection_error_detail(msg);
    loss_detail = detail;
    if (_looks_like_auth_error(detail)) {
        const std::optional<std::string> new_token = _try_refresh_token(cfg);
        if (new_token && !new_token->empty()) {
            cfg.token = *new_token;
            client->config().user_token = *new_token;
            bool reconnected = false;
            try {
                co_await client->reconnect();
                reconnected = true;
            } catch (const std::exception& error) {
                platform::rethrow_if_cancellation(error);
            }
            if (reconnected) co_return true;
        }
        console->print("[red]Authentication failed: token is missing, invalid, or expired.[/red]");
    } else {
        console->print("[red]Connection closed unexpectedly:[/red] " + platform::console_safe(detail));
    }
    loss_reported = true;
    stop_event.set();
    co_return false;
}

platform::awaitable<void> LegacyRunState::answer_question(renderer::AskPromptRequest request) {
    // Taken last from the queue: the message that asked.
    ClientAnswerSender sender(*client, &stop_event);
    const std::string freeform = args.default_freeform_answer.value_or("");
    const PromptAndAnswerOptions options{
        .non_interactive = non_interactive,
        .default_freeform_answer = freeform.empty() ? std::string(LEGACY_DEFAULT_FREEFORM_ANSWER) : freeform,
    };
    try {
        co_await prompt_and_answer(*console, std::move(request), sender, options);
    } catch (const platform::KeyboardInterrupt&) {
        // Ctrl+C at a line prompt ends this dialogue without answers; the press itself reaches
        // _handle_sigint through the loop's handler.
    }
}

void LegacyRunState::show_error(const std::exception& error) {
    const CliErrorInfo info = _classify_cli_error(error);
    renderer->render_invocation_error(
        {.summary = info.summary, .hint = info.hint, .detail = info.detail, .debug = args.debug});
}

}  // namespace zelkor::kavrel
