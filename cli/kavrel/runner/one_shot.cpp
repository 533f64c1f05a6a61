// The one-shot run (--query): one query with the attachments queued by option, one wait for
// completion, time-out or idle finish, and the report.

#include "kavrel/runner/interactive_commands.h"
#include "kavrel/runner/run_cli.h"
#include "kavrel/runner/session_notices.h"
#include "kavrel/runner/turn_waiters.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::kavrel {

void _render_no_final_answer(renderer::StreamRenderer& renderer, bool debug) {
    renderer.render_invocation_error(
        {.summary = "No final answer received.",
         .hint = "The server stopped after internal activity without a user-visible reply. Retry with --debug "
                 "to inspect raw events.",
         .detail = std::nullopt,
         .debug = debug});
}
namespace {

// A run on a named thread first lets the thread's history go by; when it does not end in time
// the gate is released by force, so that nothing live is ever taken for history.
platform::awaitable<void> wait_for_history_replay(RunState& state) {
    const std::chrono::duration<double> bound(state.timings.one_shot_replay_wait_seconds);
    co_await wait_for_either_event(state.prompt_ready_event, state.stop_event, bound);
    if (!state.prompt_ready_event.is_set()) {
        state._cancel_replay_idle_release();
        state._release_prompt_after_replay();
    }
}

}  // namespace

platform::awaitable<int> _run_one_shot(RunState& state) {
    state.recv_task = platform::spawn(state.loop, state.receive_loop());
    if (state.cfg.explicit_thread_id) {
        co_await wait_for_history_replay(state);
        // Nowhere to write the answer: nothing more to do (the entry names the failure).
        if (state.output_lost) co_return 1;
        // The connection was lost for good meanwhile (already reported): no query, no answer.
        if (state.stop_event.is_set()) co_return 1;
    }
    state.query_complete_event.clear();

    platform::awaitable<std::vector<pellor::AttachmentEntry>> upload = state.build_query_attachments();
    std::optional<std::vector<pellor::AttachmentEntry>> attachments =
        co_await _uploaded_or_failure_shown(*state.console, std::move(upload));
    if (!attachments) {
        state.stop_event.set();
        co_return 1;
    }
    if (state.output_lost) co_return 1;

    state.renderer->reset_turn_state();
    tessly::QueryOptions query{
        .attachments = std::move(*attachments),
        .scenario = state.cfg.scenario,
        .config = state.cfg.config_payload,
        .system_prompt = state.args.system_prompt,
        .language = state.cfg.language,
    };
    state.end_history_for_query();
    co_await state.client->send_query(*state.args.query, std::move(query));
    state.turn_in_progress = true;
    state.one_shot_query_sent = true;

    state.one_shot_deadline = platform::loop_time() + static_cast<double>(state.args.timeout);
    const std::chrono::duration<double> last_lines_grace = state.timings.last_lines_grace;
    state.stdout_deadline.emplace(*state.one_shot_deadline, last_lines_grace.count());
    RunState* const run = &state;
    QueryCompletionWait wait{
        .timeout_seconds = static_cast<double>(state.args.timeout),
        .idle_finish_seconds = state.idle_finish_seconds,
        .allow_idle_finish = state.non_interactive,
        .saw_completion_activity = [run] { return run->saw_completion_activity; },
        .last_activity_at = [run] { return run->last_activity_ts; },
        .activity_seen_event = &state.completion_activity_event,
    };
    const std::string wait_result = co_await _wait_for_query_completion(state.query_complete_event, std::move(wait));
    // What the run writes from here on is its last lines: they wait a little for a slow reader.
    state.stdout_deadline->last_lines();
    if (state.output_lost) {
        state.stop_event.set();
        co_return 1;
    }

    if (wait_result == "idle_finish" && !state.saw_user_visible_output) {
        _render_no_final_answer(*state.renderer, state.args.debug);
        co_return 1;
    }
    // The turn was cut off before anything visible arrived. A double Ctrl+C ends the process
    // by itself, with 0.
    if (wait_result == "completed" && !state.saw_user_visible_output && !state.exit_task.valid()) {
        if (state.one_shot_lost_connection) {
            // Unless the policy already gave up and showed it.
            if (!state.stop_event.is_set()) state.show_lost_connection(*state.one_shot_lost_connection);
            co_return 1;
        }
        // The receive loop failed and ended the session (its error shown).
        if (state.stop_event.is_set()) co_return 1;
    }
    int status = 0;
    if (wait_result == "idle_finish") {
        if (!state.plain_output) {
            state.console->print("[dim]No explicit complete received after idle period; returning latest output.[/dim]");
        }
    } else if (wait_result == "timeout") {
        if (!state.non_interactive || !state.saw_user_visible_output) {
            state.console->print("[red]Timed out waiting for complete (" + std::to_string(state.args.timeout) +
                                 "s)[/red]");
        } else if (!state.plain_output) {
            state.console->print("[dim]No explicit complete received; returning latest output.[/dim]");
        }
        // Nothing to return: the caller must not take the run for a success.
        if (!state.saw_user_visible_output) status = 1;
    }
    state.renderer->flush_deferred_output();
    const std::string thread_id = state.client->thread_id();
    if (state.saw_user_visible_output && !thread_id.empty() && !state.args.hide_session_details) {
        state.renderer->render_session_notice(_build_one_shot_thread_hint(thread_id));
    }
    // Some of the answer could not be read or saved (its line is shown): the caller must not take
    // the run for a success.
    if (state.renderer->live_content_lost()) status = 1;
    state.stop_event.set();
    co_return status;
}

}  // namespace zelkor::kavrel
