// The legacy runner's set-up, connection, one-shot and interactive branches, and clean-up.

#include "kavrel/legacy/run_cli_legacy.h"

#include "kavrel/runner/quiet_send.h"
#include "kavrel/runner/run_cli.h"
#include "kavrel/runner/session_notices.h"
#include "kavrel/runner/setup_operations.h"
#include "kavrel/runner/turn_waiters.h"
#include "kavrel/startup/cli_errors.h"
#include "kavrel/startup/modes.h"
#include "kavrel/startup/self_upgrade.h"
#include "platform/errors.h"
#include "platform/sigint_loop.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelkor::kavrel {
namespace {

constexpr const char* kAuthFailedLine = "[red]Authentication failed: token is missing, invalid, or expired.[/red]";

const platform::Json* config_payload_of(const RuntimeConfig& cfg) {
    return cfg.config_payload.is_object() ? &cfg.config_payload : nullptr;
}

// The help of the legacy runner's own command table.
std::vector<renderer::HelpRow> legacy_help_rows() {
    return {
        {"/help", "Show this help"},
        {"/quit, /exit", "End the session"},
        {"/upgrade", "Upgrade the client"},
        {"/thread", "Show the current thread id"},
        {"/thinking [id]", "Show cached thinking blocks"},
        {"/clear", "Clear the screen and show the banner"},
        {"/interrupt", "Interrupt the running turn"},
        {"/new", "Start a new thread"},
        {"/resume <thread_id>", "Continue another thread"},
        {"/attach <local_file_path>", "Queue a file for the next query"},
        {"/attachments", "List the queued files"},
        {"/detach <index|all>", "Remove a queued file, or all"},
    };
}

// The first connection, with one token refresh and one more attempt after an
// authentication-looking failure; any failure left ends the run with status 1 (the client is not
// closed: nothing has started on it).
platform::awaitable<void> connect_first(LegacyRunState& state) {
    std::string detail;
    try {
        co_await state.client->connect();
        co_return;
    } catch (const std::exception& error) {
        platform::rethrow_if_cancellation(error);
        detail = platform::error_detail(error);
    }
    if (!_looks_like_auth_error(detail)) {
        state.console->print("[red]Failed to connect:[/red] " + platform::console_safe(detail));
        throw platform::ProcessExit{1};
    }
    const std::optional<std::string> new_token = _try_refresh_token(state.cfg);
    if (new_token && !new_token->empty()) {
        state.cfg.token = *new_token;
        state.client->config().user_token = *new_token;
        try {
            co_await state.client->connect();
            co_return;
        } catch (const std::exception& error) {
            platform::rethrow_if_cancellation(error);
        }
    }
    state.console->print(kAuthFailedLine);
    throw platform::ProcessExit{1};
}

// Always, in this order: the receive task, then the client with a terminate message.
platform::awaitable<void> clean_up(LegacyRunState& state) {
    if (state.recv_task.valid() && !state.recv_task.done()) {
        state.recv_task.cancel();
        try {
            co_await state.recv_task.join();
        } catch (const std::exception&) {
            // Cancelled, or ended by a failure it has already shown.
        }
    }
    // named: g++ 12
    const tessly::CloseOptions close{.send_terminate = true,
                                     .within = close_within(state.one_shot_deadline, state.timings.close_past_time_out,
                                                           state.timings.last_lines_grace)};
    co_await state.client->close(close);
}

platform::awaitable<void> run_interactive(LegacyRunState& state) {
    state.input_task = platform::spawn(state.loop, state.input_loop());
    co_await state.stop_event.wait();
    if (!state.input_task.done()) {
        state.input_task.cancel();
        try {
            co_await state.input_task.join();
        } catch (const std::exception& error) {
            if (!platform::is_cancellation(error)) throw;
        }
    }
}

platform::awaitable<void> run_legacy_with(std::shared_ptr<LegacyRunState> state_ptr,
                                          std::shared_ptr<const LegacyRunSeams> seams_ptr);

}  // namespace

platform::Console _build_legacy_console(bool plain_output) {
    return platform::Console(platform::ConsoleOptions{
        .force_terminal = !plain_output,
        .no_color = plain_output,
        .color_system = plain_output ? platform::ColorSystem::none : platform::ColorSystem::automatic,
        .soft_wrap = true,
    });
}

platform::awaitable<void> _run_cli_legacy_unused(ParsedArgs args) {
    return _run_cli_legacy_unused(std::move(args), LegacyRunSeams{});
}

platform::awaitable<void> _run_cli_legacy_unused(ParsedArgs args, LegacyRunSeams seams) {
    auto state = std::make_shared<LegacyRunState>(std::move(args), seams.timings);
    return run_legacy_with(std::move(state), std::make_shared<const LegacyRunSeams>(std::move(seams)));
}

platform::awaitable<int> _run_legacy_one_shot(LegacyRunState& state) {
    state.one_shot = true;
    // Nowhere to write the answer: no query goes out (the entry names the failure).
    if (state.output_lost) co_return 1;
    const bool sent = co_await state.upload_and_send(*state.args.query);
    if (!sent) {
        // No query went out: the run did not get its answer.
        state.stop_event.set();
        co_return 1;
    }
    state.one_shot_query_sent = true;
    // Nowhere to write the answer: nothing more to do (the entry names the failure).
    if (state.output_lost) co_return 1;

    state.one_shot_deadline = platform::loop_time() + static_cast<double>(state.args.timeout);
    const std::chrono::duration<double> last_lines_grace = state.timings.last_lines_grace;
    state.stdout_deadline.emplace(*state.one_shot_deadline, last_lines_grace.count());
    LegacyRunState* const run = &state;
    QueryCompletionWait wait{
        .timeout_seconds = static_cast<double>(state.args.timeout),
        .idle_finish_seconds = state.idle_finish_seconds,
        .allow_idle_finish = state.non_interactive,
        .saw_completion_activity = [run] { return run->saw_completion_activity || run->saw_turn_activity; },
        .last_activity_at = [run] { return run->last_activity_ts; },
    };
    const std::string wait_result = co_await _wait_for_query_completion(state.query_complete_event, std::move(wait));
    // What the run writes from here on is its last lines: they wait a little for a slow reader.
    state.stdout_deadline->last_lines();
    if (state.output_lost) {
        state.stop_event.set();
        co_return 1;
    }

    int status = 0;
    if (wait_result == "idle_finish" && !state.drew_visible_output) {
        _render_no_final_answer(*state.renderer, state.args.debug);
        co_return 1;
    }
    if (wait_result == "idle_finish") {
        if (!state.plain_output) {
            state.console->print("[dim]No explicit complete received after idle period; returning latest output.[/dim]");
        }
    } else if (wait_result == "timeout") {
        // Without anything drawn there is no "latest output" to return.
        if (state.non_interactive && state.saw_user_visible_output && state.drew_visible_output) {
            if (!state.plain_output) state.console->print("[dim]No explicit complete received; returning latest output.[/dim]");
        } else {
            state.console->print("[red]Timed out waiting for complete (" + std::to_string(state.args.timeout) +
                                 "s)[/red]");
        }
        if (!state.drew_visible_output) status = 1;
    } else if (state.receive_failed && !state.drew_visible_output) {
        // The receive loop's failure (shown) ended the turn before its answer.
        status = 1;
    } else if (state.turn_ended_by_loss && !state.drew_visible_output) {
        // A silent reconnect after a refreshed token leaves this turn without its answer.
        if (!state.loss_reported) {
            state.console->print("[red]Connection closed unexpectedly:[/red] " +
                                 platform::console_safe(state.loss_detail));
        }
        status = 1;
    }
    // Some of the answer could not be read or saved (its line is shown): not a success.
    if (state.renderer->live_content_lost()) status = 1;
    state.renderer->flush_deferred_output();
    const std::string thread_id = state.client->thread_id();
    if (state.saw_user_visible_output && !thread_id.empty() && !state.args.hide_session_details) {
        state.renderer->render_session_notice(_build_one_shot_thread_hint(thread_id));
    }
    state.stop_event.set();
    co_return status;
}

namespace {

platform::awaitable<void> run_legacy_with(std::shared_ptr<LegacyRunState> state_ptr,
                                          std::shared_ptr<const LegacyRunSeams> seams_ptr) {
    const LegacyRunSeams& seams = *seams_ptr;
    LegacyRunState& state = *state_ptr;
    state.exit_process_now = seams.exit_process_now ? seams.exit_process_now
                                                    : std::function<void(int)>(_exit_process_after_double_interrupt);
    if (seams.on_state) seams.on_state(state_ptr);

    // 1-5: configuration, modes, console.
    state.cfg = seams.load_runtime_defaults ? seams.load_runtime_defaults(state.args) : load_runtime_defaults(state.args);
    const platform::Json* payload = config_payload_of(state.cfg);
    state.non_interactive = _should_use_non_interactive(state.args, payload);
    state.plain_output = _should_use_plain_output(state.args, payload);
    state.idle_finish_seconds = _resolve_idle_finish_seconds(state.args, {.non_interactive = state.non_interactive});
    state.console = std::make_unique<platform::Console>(seams.build_console ? seams.build_console(state.plain_output)
                                                                            : _build_legacy_console(state.plain_output));

    // 6: --upgrade instead of a conversation, before the token is looked at.
    if (state.args.upgrade) {
        try {
            _self_upgrade(state.cfg.wheel_server_url, *state.console);
        } catch (const std::exception& error) {
            platform::rethrow_if_cancellation(error);
            state.console->print("[red]upgrade failed:[/red] " + platform::console_safe(platform::error_detail(error)));
            throw platform::ProcessExit{1};
        }
        throw platform::ProcessExit{0};
    }

    // 7: a token is needed.
    if (state.cfg.token.value_or("").empty()) {
        state.console->print(
            "[red]Missing auth token.[/red] Provide [bold]--token[/bold] or set [bold]ZELKOR_AUTH_TOKEN[/bold].");
        _print_purchase_credit_hint(*state.console);
        throw platform::ProcessExit{1};
    }

    // 8-10: session details, the attachment queue (not checked for existence), the renderer.
    state.hide_session_details = _should_hide_session_details(state.args, payload);
    state.parsed_csv_attachments = split_csv_attachments(state.args.attachments);
    if (state.args.attachment) state.all_attachment_paths = *state.args.attachment;
    state.all_attachment_paths.insert(state.all_attachment_paths.end(), state.parsed_csv_attachments.begin(),
                                      state.parsed_csv_attachments.end());
    for (const std::string& path : state.all_attachment_paths) {
        state.pending_attachments.push_back(pellor::LocalAttachment{.path = path});
    }
    renderer::StreamRendererOptions renderer_options{
        .console = *state.console, .plain_output = state.plain_output, .help_rows = legacy_help_rows()};
    state.renderer = seams.make_renderer ? seams.make_renderer(std::move(renderer_options))
                                         : std::make_unique<renderer::StreamRenderer>(std::move(renderer_options));

    // 11-12: events, clocks, the client.
    state.loop = co_await boost::asio::this_coro::executor;
    state.last_activity_ts = platform::loop_time();
    // The thread is not marked as one the user named, whatever its origin.
    state.client = std::make_unique<tessly::AgentWsV3Client>(
        _build_agent_client_config(state.cfg, state.timings, {.debug = state.args.debug, .explicit_thread_id = false}));

    // 13: Ctrl+C belongs to the run from here on.
    const std::weak_ptr<LegacyRunState> weak_state = state_ptr;
    platform::SigintLoopHandler sigint_handler = platform::install_loop_sigint_handler(state.loop, [weak_state] {
        if (const std::shared_ptr<LegacyRunState> live = weak_state.lock()) live->_handle_sigint();
    });

    // Standard output that cannot be written ends the run: the one-shot wait and the session.
    const platform::StdoutFailureWatch output_watch = end_run_when_output_fails(state_ptr);

    // 14-17
    if (state.args.debug) state.console->print(_build_debug_session_line(state.cfg));
    co_await connect_first(state);
    if (!state.client->thread_id().empty()) state.renderer->set_artifact_thread_hint(state.client->thread_id());
    const bool one_shot_query = state.args.query && !state.args.query->empty();
    if (!one_shot_query) state.show_banner();

    // 18 and the main stage, then the clean-up whatever happened.
    state.recv_task = platform::spawn(state.loop, state.receive_loop());
    int exit_status = 0;
    std::exception_ptr branch_failure;
    try {
        if (one_shot_query) {
            exit_status = co_await _run_legacy_one_shot(state);
        } else {
            co_await run_interactive(state);
        }
    } catch (...) {
        branch_failure = std::current_exception();
    }
    co_await clean_up(state);
    // After a second Ctrl+C the process ends by its delayed exit, whatever else remains.
    co_await _finish_run(state.exit_task, branch_failure, exit_status);
}

}  // namespace

}  // namespace zelkor::kavrel
