// The input task of an interactive run: prompt, read, slash commands, query turns.

#include "kavrel/runner/interactive_commands.h"
#include "kavrel/runner/run_state.h"
#include "kavrel/runner/turn_waiters.h"
#include "kavrel/terminal/shell_input.h"
#include "kavrel/terminal/shell_texts.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/unicode.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace zelkor::kavrel {

InteractivePromptState RunState::current_prompt_state() const {
    return InteractivePromptState{
        .language = cfg.language,
        .thread_id = client->thread_id(),
        .pending_attachment_count = pending_attachments.size(),
        .hide_session_details = hide_session_details,
    };
}

void RunState::refresh_prompt_toolbar() {
    if (shell_input) shell_input->refresh_toolbar(current_prompt_state());
}

platform::awaitable<void> RunState::input_loop() {
    // Without the shell's input, its plain mode reads the lines.
    const std::shared_ptr<InteractiveShellInput> reader =
        shell_input ? shell_input : std::make_shared<InteractiveShellInput>(std::nullopt);
    while (!stop_event.is_set()) {
        if (!prompt_ready_event.is_set()) co_await prompt_ready_event.wait();
        if (stop_event.is_set()) co_return;
        renderer->_stop_thinking_status();

        const InteractivePromptState prompt_state = current_prompt_state();
        std::string line;
        bool interrupted = false;
        try {
            line = co_await reader->read_line(prompt_state);
        } catch (const platform::KeyboardInterrupt&) {
            // Ctrl+C typed at the line editor: a key there (it reads raw), no signal.
            interrupted = true;
        } catch (const std::exception& error) {
            platform::rethrow_if_cancellation(error);
            // The end of input, or a read that can no longer succeed (the terminal hung up): the
            // session ends either way rather than prompting into a dead input.
            stop_event.set();
            co_return;
        }
        if (interrupted) {
            _handle_sigint();
            continue;
        }
        // Unicode white space, as the command split trims: a line of U+3000 is no query.
        const std::string raw = platform::trim_white_space(line);
        if (raw.empty()) continue;

        // A failed command or send must not leave the user without a prompt: the error is shown,
        // the gate a failed reconnect closed is opened again, and the next line is read.
        try {
            const std::weak_ptr<RunState> weak_self = weak_from_this();
            const InteractiveCommandOptions command_options{
                .console = *console,
                .renderer = *renderer,
                .client = *client,
                .quisset = *quisset,
                .cfg = cfg,
                .hide_session_details = hide_session_details,
                .show_shell_banner = show_shell_banner,
                .pending_attachments = pending_attachments,
                .stop_event = stop_event,
                .debug = args.debug,
                .before_reconnect =
                    [weak_self](BeginReconnectOptions options) {
                        if (const auto self = weak_self.lock()) self->_begin_reconnect(options);
                    },
                .after_reconnect =
                    [weak_self] {
                        if (const auto self = weak_self.lock()) self->_arm_held_prompt_bound();
                    },
                .rerender_shell_banner_on_reconnect = !use_prompt_shell,
            };
            const bool handled = co_await _handle_interactive_command(raw, command_options);
            if (handled) continue;

            query_complete_event.clear();
            platform::awaitable<std::vector<pellor::AttachmentEntry>> upload = build_query_attachments();
            std::optional<std::vector<pellor::AttachmentEntry>> attachments =
                co_await _uploaded_or_failure_shown(*console, std::move(upload));
            if (!attachments) continue;

            renderer->reset_turn_state();
            tessly::QueryOptions query{
                .attachments = std::move(*attachments),
                .scenario = cfg.scenario,
                .config = cfg.config_payload,
                .system_prompt = args.system_prompt,
                .language = cfg.language,
            };
            end_history_for_query();
            co_await client->send_query(raw, std::move(query));
            turn_in_progress = true;
            pending_attachments.clear();
            co_await _wait_for_interactive_turn_completion(query_complete_event, stop_event);
            renderer->_stop_thinking_status();
        } catch (const platform::KeyboardInterrupt&) {
            // Ctrl+C at a line read of a command (the picker's "Resume session" line) ends the
            // command. The read is in the terminal's line mode, where the press is a SIGINT: the
            // loop's handler has counted it already.
        } catch (const std::exception& error) {
            platform::rethrow_if_cancellation(error);
            show_error(error, true);
            if (!prompt_ready_event.is_set()) {
                _cancel_replay_idle_release();
                _release_prompt_after_replay();
            }
        }
    }
}

}  // namespace zelkor::kavrel
