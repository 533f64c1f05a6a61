// The receive loop: the one consumer of the client's message queue, dispatching each message by
// its type (binding, drift notice, title, rendering, questions, end of turn, connection loss).

#include "kavrel/dialogs/ask_dialog.h"
#include "kavrel/runner/client_answer_sender.h"
#include "kavrel/runner/message_classification.h"
#include "kavrel/runner/run_state.h"
#include "kavrel/runner/session_notices.h"
#include "kavrel/terminal/console_factory.h"
#include "platform/errors.h"
#include "platform/unicode.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace zelkor::kavrel {
namespace {

std::string raw_type_text(const platform::Json& msg) {
    const platform::Json* type = platform::find_member(msg, "type");
    return (type != nullptr && type->is_string()) ? type->get<std::string>() : std::string();
}

}  // namespace

platform::awaitable<void> RunState::receive_loop() {
    // The task may outlive the frame that spawned it.
    const std::shared_ptr<RunState> self = shared_from_this();
    std::exception_ptr failure;
    struct EndBatch {
        platform::OutputBatch& batch;
        ~EndBatch() { batch.end(); }
    } const end_batch{output_batch};
    auto& queue = client->incoming_queue();
    try {
        while (!stop_event.is_set()) {
            std::optional<platform::Json> msg = queue.try_get();
            if (!msg && output_batch.open()) {
                // Frames the connection already holds arrive a loop turn apart: the batch stays
                // open while a turn of the loop brings more, and goes out once one brings none.
                const auto executor = co_await boost::asio::this_coro::executor;
                co_await boost::asio::post(executor, boost::asio::use_awaitable);
                msg = queue.try_get();
            }
            if (!msg) {
                output_batch.end();
                msg = co_await queue.get();
            }
            if (console != nullptr) output_batch.begin(console->channel());
            const bool go_on = co_await dispatch_message(*msg);
            if (!go_on) co_return;
        }
        co_return;
    } catch (const std::exception& error) {
        if (platform::is_cancellation(error)) throw;
        failure = std::current_exception();
    }
    // A step without a handler failed: nothing more would be received, so the session ends
    // rather than leaving the user waiting on a silent run.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        show_error(error, false);
    }
    query_complete_event.set();
    stop_event.set();
}

platform::awaitable<bool> RunState::dispatch_message(platform::Json& msg) {
    // The raw type; the classifiers normalise for themselves.
    const std::string msg_type = raw_type_text(msg);
    if (msg_type != "_connection_error") reconnect_attempt = 0;
    if (msg_type == "metadata" || msg_type == "config") {
        if (msg_type == "metadata") {
            apply_binding(msg);
        } else {
            apply_config(msg);
        }
        // Not rendered, but what could not be read of it is still named.
        renderer->render_unread_members(msg);
        co_return true;
    }
    if (msg_type == "topic_message") apply_topic_title(msg);
    co_return co_await render_path(msg, msg_type);
}

void RunState::apply_binding(const platform::Json& msg) {
    // An id no real thread has (huge, or made to steer the terminal) binds nothing.
    const std::string offered =
        platform::trim_white_space(platform::text_or_empty(platform::find_member(msg, "thread_id")));
    if (!offered.empty() && !_is_usable_thread_id(offered)) {
        if (!ignored_binding_reported && console != nullptr) {
            ignored_binding_reported = true;
            _print_ignored_binding_notice(*console);
        }
        return;
    }
    const std::optional<tessly::SessionBindingUpdate> binding = client->apply_metadata(msg);
    if (!binding) return;
    renderer->set_artifact_thread_hint(binding->active_thread_id);
    if (binding_notice_pending) {
        _emit_session_notice(_build_session_binding_notice(*binding),
                             {.warning = binding->server_overrode_requested_thread});
        binding_notice_pending = false;
    }
    decide_replay(*binding);
    refresh_prompt_toolbar();
    const quisset::UpsertSessionArgs entry{
        .thread_id = binding->active_thread_id,
        .endpoint = cfg.url,
        .user_id = cfg.user_id.value_or(""),
        .language = cfg.language,
        .cwd = workspace_cwd,
        .branch = workspace_branch,
    };
    write_saved_session({.thread_id = entry.thread_id, .binding = entry, .title = {}});
}

void RunState::apply_config(const platform::Json& msg) {
    if (!cfg.explicit_thread_id) return;
    const ResumeDriftRequest request{
        .requested_scenario = cfg.scenario,
        .requested_language = cfg.language,
        .requested_config = cfg.config_payload,
    };
    _emit_session_notice(_build_resume_drift_notice(msg, request), {.warning = true});
}

void RunState::apply_topic_title(const platform::Json& msg) {
    const std::string topic_title = _extract_topic_message_title(msg);
    const std::string thread_id = client->thread_id();
    if (topic_title.empty() || thread_id.empty()) return;
    write_saved_session({.thread_id = thread_id, .binding = std::nullopt, .title = topic_title});
}

platform::awaitable<bool> RunState::render_path(platform::Json& msg, const std::string& msg_type) {
    const bool historical = history_replay_active && msg_type != "resume_complete";
    // The one turn of a one-shot run is over and the run is ending: a connection that closes now
    // is no loss worth a reconnect or a notice.
    const bool one_shot_finished = one_shot && one_shot_query_sent && query_complete_event.is_set();
    if (historical) {
        if (_message_is_user_visible_output(msg, {.plain_output = plain_output})) replay_user_visible_seen = true;
        if (_message_has_terminal_type(msg)) replay_terminal_boundary_seen = true;
        _arm_replay_idle_release();
    } else {
        if (_message_counts_as_completion_activity(msg, {.plain_output = plain_output})) {
            saw_completion_activity = true;
            completion_activity_event.set();
            last_activity_ts = platform::loop_time();
        }
        if (_message_is_user_visible_output(msg, {.plain_output = plain_output})) saw_user_visible_output = true;
    }

    // A one-shot run for a chat host does not draw a named thread's history: the host has it.
    const bool draw = !(historical && one_shot && plain_output);
    const platform::Json* type = platform::find_member(msg, "type");
    if (draw && !historical && type != nullptr && _normalize_message_type(*type) == "ask_message") {
        start_notice_on_own_line();
    }
    std::optional<renderer::AskPromptRequest> ask_request;
    if (draw) ask_request = renderer->render_message(msg, {.historical = historical});
    if (ask_request && !historical) {
        output_batch.end();
        co_await answer_question(std::move(*ask_request));
    }
    // A question that could not be read is not answered (its line says so): a one-shot run has
    // no answer to wait for, and ends its turn.
    if (draw && !historical && one_shot && renderer->live_question_unread()) {
        turn_in_progress = false;
        query_complete_event.set();
    }

    if (msg_type == "resume_complete") {
        _cancel_replay_idle_release();
        _release_prompt_after_replay();
        binding_notice_pending = false;
    }
    if (_message_has_terminal_type(msg)) {
        turn_in_progress = false;
        query_complete_event.set();
    }
    if (_message_is_idle_turn_state(msg)) {
        turn_in_progress = false;
        query_complete_event.set();
    }
    if (msg_type == "_connection_error") {
        if (one_shot_finished) co_return false;
        if (one_shot) one_shot_lost_connection = _connection_error_detail(msg);
        output_batch.end();
        co_return co_await handle_connection_loss(msg);
    }
    co_return true;
}

platform::awaitable<void> RunState::answer_question(renderer::AskPromptRequest request) {
    // Taken last from the queue: the message that asked.
    ClientAnswerSender sender(*client, &stop_event);
    const std::string freeform = args.default_freeform_answer.value_or("");
    const PromptAndAnswerOptions options{
        .non_interactive = non_interactive,
        .default_freeform_answer = freeform.empty() ? std::string(DEFAULT_FREEFORM_ANSWER) : freeform,
        .suppress_output = non_interactive && plain_output,
        .typing_pause = timings.ask_dialog_typing_pause,
    };
    std::exception_ptr failure;
    try {
        co_await prompt_and_answer(*console, std::move(request), sender, options);
    } catch (const platform::KeyboardInterrupt&) {
        // Ctrl+C at a line prompt ends this dialogue without answers; the press itself reaches
        // _handle_sigint through the loop's handler.
    } catch (const std::exception& error) {
        if (platform::is_cancellation(error)) throw;
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // Most often the connection dropped while the dialog was open: its connection error waits
    // in the queue and gets the reconnect policy.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        show_error(error, true);
    }
}

}  // namespace zelkor::kavrel
