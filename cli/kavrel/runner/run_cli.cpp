#include "kavrel/runner/run_cli.h"

#include "kavrel/runner/help_rows.h"
#include "kavrel/runner/quiet_send.h"
#include "kavrel/runner/setup_operations.h"
#include "kavrel/runner/turn_waiters.h"
#include "kavrel/startup/cli_errors.h"
#include "kavrel/startup/modes.h"
#include "kavrel/startup/self_upgrade.h"
#include "kavrel/terminal/console_factory.h"
#include "kavrel/terminal/console_runtime.h"
#include "kavrel/terminal/shell_input.h"
#include "kavrel/terminal/shell_texts.h"
#include "platform/errors.h"
#include "platform/sigint_loop.h"
#include "platform/threads.h"
#include "platform/unicode.h"
#include "platform/write_backlog.h"
#include "renderer/live_status_ticker.h"
#include "tui/application.h"
#include "tui/line_keyboard.h"
#include "tui/line_prompt.h"
#include "tui/terminal.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelkor::kavrel {
namespace {

platform::Console build_console_with(const RunCliSeams& seams, bool plain_output) {
    if (seams.build_console) return seams.build_console(plain_output);
    return _build_console({.plain_output = plain_output});
}

std::unique_ptr<renderer::StreamRenderer> make_renderer_with(const RunCliSeams& seams,
                                                             renderer::StreamRendererOptions options) {
    if (seams.make_renderer) return seams.make_renderer(std::move(options));
    return std::make_unique<renderer::StreamRenderer>(std::move(options));
}

// Shows a classified failure of set-up and ends the run with status 1.
[[noreturn]] void fail_setup(RunState& state, const std::exception& error, bool during_connect) {
    const CliErrorInfo info = _classify_cli_error(error, {.during_connect = during_connect});
    state.renderer->render_invocation_error(
        {.summary = info.summary, .hint = info.hint, .detail = info.detail, .debug = state.args.debug});
    throw platform::ProcessExit{1};
}

const platform::Json* config_payload_of(const RuntimeConfig& cfg) {
    return cfg.config_payload.is_object() ? &cfg.config_payload : nullptr;
}

// The first connection, with one token refresh and one more attempt after an authentication-looking
// failure. Any failure left ends the run with status 1.
platform::awaitable<void> connect_first(RunState& state) {
    std::exception_ptr failure;
    std::string detail;
    try {
        co_await state.client->connect();
        co_return;
    } catch (const std::exception& error) {
        platform::rethrow_if_cancellation(error);
        failure = std::current_exception();
        detail = platform::error_detail(error);
    }
    if (_looks_like_auth_error(detail)) {
        const std::optional<std::string> new_token = _try_refresh_token(state.cfg);
        if (new_token && !new_token->empty()) {
            state.cfg.token = *new_token;
            state.client->config().user_token = *new_token;
            try {
                co_await state.client->connect();
                co_return;
            } catch (const std::exception& error) {
                platform::rethrow_if_cancellation(error);
                failure = std::current_exception();
            }
        }
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        fail_setup(state, error, true);
    }
}

// The final clean-up, in this order, once per run whatever ended the branch.
platform::awaitable<void> final_cleanup(RunState& state, platform::Task<void>& ticker) {
    if (ticker.valid()) ticker.cancel();
    state.turn_in_progress = false;
    state._cancel_replay_idle_release();
    std::exception_ptr receive_failure;
    if (state.recv_task.valid() && !state.recv_task.done()) {
        state.recv_task.cancel();
        try {
            co_await state.recv_task.join();
        } catch (const std::exception& error) {
            if (!platform::is_cancellation(error)) receive_failure = std::current_exception();
        } catch (...) {
            receive_failure = std::current_exception();
        }
    }
    // The last save of the session, within one bound, before the process may end.
    co_await state.finish_saved_session_writes();
    // named: g++ 12
    const tessly::CloseOptions close{.send_terminate = true,
                                     .within = close_within(state.one_shot_deadline, state.timings.close_past_time_out,
                                                           state.timings.last_lines_grace)};
    co_await state.client->close(close);
    if (receive_failure) std::rethrow_exception(receive_failure);
}

platform::awaitable<void> run_interactive(RunState& state) {
    state.recv_task = platform::spawn(state.loop, state.receive_loop());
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

}  // namespace

std::vector<std::string> split_csv_attachments(const std::optional<std::string>& text) {
    std::vector<std::string> pieces;
    if (!text || text->empty()) return pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text->find(',', start);
        const std::string piece =
            platform::trim_white_space(std::string_view(*text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!piece.empty()) pieces.push_back(piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return pieces;
}

std::string _build_debug_session_line(const RuntimeConfig& cfg) {
    // The values come from outside (the user service, metadata, the environment).
    const auto safe = [](std::string_view value) { return platform::console_safe(value, {.one_line = true}); };
    auto shown = [&safe](const std::optional<std::string>& value) { return safe(value ? *value : std::string("None")); };
    const std::string token_preview = cfg.token.value_or("").empty() ? "<none>" : "***";
    std::vector<std::string> parts;
    if (!cfg.thread_id.value_or("").empty()) parts.push_back("thread_id=" + safe(*cfg.thread_id));
    if (!cfg.language.value_or("").empty()) parts.push_back("User_language=" + safe(*cfg.language));
    parts.push_back("userToken=" + token_preview + "…");
    std::string url_base = cfg.url;
    while (!url_base.empty() && url_base.back() == '/') url_base.pop_back();
    std::string query;
    for (const std::string& part : parts) {
        if (!query.empty()) query += "&";
        query += part;
    }
    return "[dim]debug: session_id=" + shown(cfg.thread_id) + "  user_id=" + shown(cfg.user_id) +
           "\n  ws_url: " + safe(url_base) + "/" + shown(cfg.user_id) + "?" + query + "[/dim]";
}

platform::StdoutFailureWatch end_run_when_output_fails(const platform::Executor& loop, std::function<void()> end) {
    auto shared_end = std::make_shared<std::function<void()>>(std::move(end));
    return platform::StdoutFailureWatch([loop, shared_end] {
        if (platform::stdout_reader_gone()) return;
        boost::asio::post(loop, [shared_end] { (*shared_end)(); });
    });
}

void _exit_process_after_double_interrupt(int status) {
    // A stalled reader of our output could block the flush: the process ends a second later
    // whatever the flush has reached.
    platform::start_thread([status] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ::_exit(status);
    }).detach();
    tui::restore_terminal_now();
    platform::exit_process_now(status);
}

platform::awaitable<void> run_cli(ParsedArgs args) {
    return run_cli(std::move(args), RunCliSeams{});
}

namespace {
// The run itself. Its parameters cannot throw when moved into the frame (g++ 12 warns about the
// frame's deallocation on that path otherwise).
platform::awaitable<void> run_cli_with(std::shared_ptr<RunState> state_ptr, std::shared_ptr<const RunCliSeams> seams_ptr);
}  // namespace

platform::awaitable<void> run_cli(ParsedArgs args, RunCliSeams seams) {
    auto state = std::make_shared<RunState>(std::move(args), seams.timings);
    return run_cli_with(std::move(state), std::make_shared<const RunCliSeams>(std::move(seams)));
}

namespace {

platform::awaitable<void> run_cli_with(std::shared_ptr<RunState> state_ptr, std::shared_ptr<const RunCliSeams> seams_ptr) {
    const RunCliSeams& seams = *seams_ptr;
    RunState& state = *state_ptr;
    state.exit_process_now = seams.exit_process_now ? seams.exit_process_now
                                                    : std::function<void(int)>(_exit_process_after_double_interrupt);
    if (seams.on_state) seams.on_state(state_ptr);

    // 1-4: bootstrap console and renderer, which show a failure of the configuration step.
    state.use_prompt_shell = _should_use_prompt_shell(state.args);
    state.bootstrap_plain_output = _should_use_plain_output(state.args, nullptr);
    state.bootstrap_console = std::make_unique<platform::Console>(build_console_with(seams, state.bootstrap_plain_output));
    state.console = state.bootstrap_console.get();
    state.renderer = make_renderer_with(
        seams, {.console = *state.console,
                .plain_output = state.bootstrap_plain_output,
                .render_profile = _resolve_render_profile({.plain_output = state.bootstrap_plain_output})});

    // 5: the runtime configuration.
    try {
        state.cfg = seams.load_runtime_defaults ? seams.load_runtime_defaults(state.args)
                                                : load_runtime_defaults(state.args);
    } catch (const std::exception& error) {
        platform::rethrow_if_cancellation(error);
        fail_setup(state, error, false);
    }

    // 6-11: the modes, and console and renderer for them.
    const platform::Json* payload = config_payload_of(state.cfg);
    state.non_interactive = _should_use_non_interactive(state.args, payload);
    state.plain_output = _should_use_plain_output(state.args, payload);
    state.show_shell_banner = _should_render_shell_banner(state.args, {.non_interactive = state.non_interactive});
    state.idle_finish_seconds = _resolve_idle_finish_seconds(state.args, {.non_interactive = state.non_interactive});
    if (state.plain_output != state.bootstrap_plain_output) {
        state.run_console = std::make_unique<platform::Console>(build_console_with(seams, state.plain_output));
        state.console = state.run_console.get();
    }
    state.renderer = make_renderer_with(
        seams, {.console = *state.console,
                .plain_output = state.plain_output,
                .render_profile = _resolve_render_profile({.plain_output = state.plain_output}),
                .sticky_collection_plan_live = state.show_shell_banner && state.use_prompt_shell,
                .help_rows = slash_command_help_rows()});

    // 12: --upgrade instead of a conversation.
    if (state.args.upgrade) {
        try {
            _self_upgrade(state.cfg.wheel_server_url, *state.console);
        } catch (const std::exception& error) {
            platform::rethrow_if_cancellation(error);
            state.renderer->render_invocation_error(
                {.summary = "Upgrade failed.",
                 .hint = "Check the wheel server URL and network connectivity, then retry.",
                 .detail = platform::error_detail(error),
                 .debug = state.args.debug});
            throw platform::ProcessExit{1};
        }
        throw platform::ProcessExit{0};
    }

    // 13: the runtime contract.
    try {
        _validate_runtime_contract(state.cfg);
    } catch (const std::exception& error) {
        platform::rethrow_if_cancellation(error);
        fail_setup(state, error, false);
    }

    // 14-15
    state.hide_session_details = _should_hide_session_details(state.args, payload);
    state.parsed_csv_attachments = split_csv_attachments(state.args.attachments);
    if (state.args.attachment) state.all_attachment_paths = *state.args.attachment;
    state.all_attachment_paths.insert(state.all_attachment_paths.end(), state.parsed_csv_attachments.begin(),
                                      state.parsed_csv_attachments.end());

    // 16-17: events are new and clear; flags and clocks start.
    state.loop = co_await boost::asio::this_coro::executor;
    state.last_activity_ts = platform::loop_time();

    // 18-22
    for (const std::string& path : state.all_attachment_paths) {
        state.pending_attachments.push_back(pellor::LocalAttachment{.path = path});
    }
    state.quisset.emplace();
    state.quisset->lock_wait = state.timings.saved_session_lock_wait;
    state.workspace_cwd = std::filesystem::current_path().string();
    state.workspace_branch = _detect_git_branch(state.workspace_cwd);
    if (state.show_shell_banner && state.use_prompt_shell) state.shell_input = std::make_shared<InteractiveShellInput>();
    state.turn_in_progress = false;

    // 23-26: live status and the prompt gate.
    state.interactive_live_status = _stdout_supports_ansi() && _stdout_supports_unicode();
    state.base_live_status_enabled = state.show_shell_banner ? state.interactive_live_status : true;
    const bool one_shot_query = state.args.query && !state.args.query->empty();
    // Every interactive run, plain output and piped lines included: the named thread's history is
    // shown as history (a question in it is shown, never asked) before the first prompt opens.
    state.prompt_waits_on_gate = !one_shot_query;
    if (state.prompt_waits_on_gate && state.cfg.explicit_thread_id) {
        state.binding_notice_pending = true;
        state.replay_boundary_pending = true;
    } else if (one_shot_query && state.cfg.explicit_thread_id) {
        // The named thread's history must be over before the query goes out, so that none of it
        // is taken as the answer; no binding notice in a one-shot run.
        state.replay_boundary_pending = true;
    } else {
        state.prompt_ready_event.set();
    }
    // What is typed on the terminal from here on is the session's, and what it does not read dies
    // with it, whatever way it ends. A one-shot run reads no key: what is typed then is the shell's.
    std::optional<tui::SessionKeys> session_keys;
    tui::Terminal* const terminal = tui::default_screen().terminal;
    if (!one_shot_query && terminal != nullptr) session_keys.emplace(*terminal);
    // Nor does any write hold the session: output stopped by Ctrl+S (or a pipe that waits) waits on
    // the loop, while keys are read, lines sent and stops taken. What waits goes out before the
    // session lets go of the terminal.
    std::optional<platform::StdoutOnLoop> stdout_on_loop;
    if (session_keys && terminal->is_tty()) stdout_on_loop.emplace(state.loop);
    // Plain output at a terminal: the session takes the terminal once, out of its line mode and
    // echo, and reads and edits every line itself; what is typed is echoed as it comes, and output
    // that comes after it starts a line of its own.
    std::optional<tui::LineKeyboard> line_keyboard;
    const bool line_editor = state.shell_input && state.shell_input->uses_line_editor();
    if (session_keys && !line_editor && state.console != nullptr) {
        line_keyboard.emplace(*terminal, state.loop,
                              tui::LineKeyboardOptions{.session = true, .output = &state.console->channel()});
    }
    // Keys typed before the first prompt opens (while connecting, while the prompt is held for
    // the thread's history) are held as during a turn: not echoed over the output, the prompt's
    // line once it opens, kept across a Ctrl+Z, and discarded on every way out.
    if (state.shell_input) state.shell_input->hold_keyboard(state.loop);
    state.renderer->set_live_status_enabled(state.base_live_status_enabled);

    // 27: the client.
    state.client = std::make_unique<tessly::AgentWsV3Client>(_build_agent_client_config(
        state.cfg, state.timings, {.debug = state.args.debug, .explicit_thread_id = state.cfg.explicit_thread_id}));

    // 28-29: Ctrl+C belongs to the run from here on.
    const std::weak_ptr<RunState> weak_state = state_ptr;
    platform::SigintLoopHandler sigint_handler = platform::install_loop_sigint_handler(state.loop, [weak_state] {
        if (const std::shared_ptr<RunState> live = weak_state.lock()) live->_handle_sigint();
    });

    // Standard output that cannot be written ends the run: the one-shot wait and the session.
    const platform::StdoutFailureWatch output_watch = end_run_when_output_fails(state_ptr);

    // 30-33
    if (state.args.debug) state.console->print(_build_debug_session_line(state.cfg));
    co_await connect_first(state);
    state._arm_held_prompt_bound();
    if (!state.client->thread_id().empty()) state.renderer->set_artifact_thread_hint(state.client->thread_id());
    _render_shell_banner(*state.renderer, {.show_banner = state.show_shell_banner,
                                           .endpoint = state.cfg.url,
                                           .user_id = state.cfg.user_id.value_or(""),
                                           .thread_id = state.client->thread_id(),
                                           .language = state.cfg.language,
                                           .hide_session_details = state.hide_session_details});

    // 35: the mode branch, then the final clean-up whatever happened.
    platform::Task<void> ticker;
    if (!state.plain_output) {
        ticker = platform::spawn(state.loop, renderer::drive_live_status(*state.renderer, renderer::LIVE_STATUS_TICK_INTERVAL));
    }
    // A live status fitted to the old width would wrap, or leave room unused: refit it at once.
    platform::Task<void> resize_watch;
    if (!state.plain_output) {
        resize_watch = platform::spawn(state.loop, tui::redraw_on_resize([&state] {
            if (state.renderer) state.renderer->redraw_live_status();
        }));
    }
    int exit_status = 0;
    std::exception_ptr branch_failure;
    try {
        if (one_shot_query) {
            state.one_shot = true;
            exit_status = co_await _run_one_shot(state);
        } else {
            co_await run_interactive(state);
        }
    } catch (...) {
        branch_failure = std::current_exception();
    }
    resize_watch.cancel();
    co_await final_cleanup(state, ticker);
    // After a second Ctrl+C the process ends by its delayed exit, whatever else remains.
    co_await _finish_run(state.exit_task, branch_failure, exit_status);
}

}  // namespace

}  // namespace zelkor::kavrel
