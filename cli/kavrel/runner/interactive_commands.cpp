// The interactive shell's slash commands.

#include "kavrel/runner/interactive_commands.h"

#include "kavrel/dialogs/session_picker.h"
#include "kavrel/runner/session_notices.h"
#include "kavrel/startup/self_upgrade.h"
#include "kavrel/terminal/shell_texts.h"
#include "platform/errors.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <utility>

namespace zelkor::kavrel {
namespace {

using platform::console_safe;

// Draws the banner from the current settings and the client's thread id as it is at call time, so
// after a reconnect the new thread shows.
void render_banner_step(const InteractiveCommandOptions& options) {
    _render_shell_banner(options.renderer, {.show_banner = options.show_shell_banner,
                                            .endpoint = options.cfg.url,
                                            .user_id = options.cfg.user_id.value_or(""),
                                            .thread_id = options.client.thread_id(),
                                            .language = options.cfg.language,
                                            .hide_session_details = options.hide_session_details});
}

void redraw_after_reconnect(const InteractiveCommandOptions& options) {
    // Redraws only when the banner is shown and the options ask for it; the input loop asks only
    // when it is not using the prompt shell.
    if (!options.show_shell_banner || !options.rerender_shell_banner_on_reconnect) return;
    options.console.clear();
    render_banner_step(options);
}

platform::awaitable<void> run_upgrade(const InteractiveCommandOptions& options) {
    // A failed upgrade is reported as an invocation error and the command returns normally, so the
    // session and its prompt go on; cancellation still propagates.
    try {
        co_await _run_self_upgrade_on_worker(options.console, options.cfg.wheel_server_url, options.self_upgrade);
    } catch (const std::exception& error) {
        platform::rethrow_if_cancellation(error);
        options.renderer.render_invocation_error(
            {.summary = "Upgrade failed.",
             .hint = "Check the wheel server URL and network connectivity, then retry.",
             .detail = platform::error_detail(error),
             .debug = options.debug});
    }
}

void list_attachments(const InteractiveCommandOptions& options) {
    if (options.pending_attachments.empty()) {
        options.console.print("[dim]no queued attachments[/dim]");
        return;
    }
    options.console.print("[bold cyan]Queued attachments[/bold cyan]");
    // Positions count from 1, the same numbering /detach takes.
    std::size_t position = 0;
    for (const pellor::LocalAttachment& entry : options.pending_attachments) {
        ++position;
        options.console.print("  " + std::to_string(position) + ". " + console_safe(entry.path, {.one_line = true}));
    }
}

void detach(const InteractiveCommandOptions& options, const std::string& argument) {
    static constexpr const char* usage = "[red]Usage: /detach <index|all>[/red]";
    // An empty argument, like one that is neither "all" nor a number, prints the usage line.
    if (argument.empty()) {
        options.console.print(usage);
        return;
    }
    std::string lowered = argument;
    // Lower-cased byte by byte so "ALL" and "All" also clear the queue; digits pass through
    // unchanged.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered == "all") {
        options.pending_attachments.clear();
        options.console.print("[green]cleared queued attachments[/green]");
        return;
    }
    const std::optional<long long> index = _parse_detach_index(lowered);
    if (!index) {
        options.console.print(usage);
        return;
    }
    auto& queue = options.pending_attachments;
    // Indexes are 1-based: with 3 queued, 0, -1 and 4 are out of range and 2 erases the second
    // entry.
    if (*index < 1 || static_cast<unsigned long long>(*index) > queue.size()) {
        options.console.print("[red]attachment index out of range[/red]");
        return;
    }
    const auto at = queue.begin() + static_cast<std::ptrdiff_t>(*index - 1);
    // The path is copied before the erase invalidates the element it lives in.
    const std::string path = at->path;
    queue.erase(at);
    options.console.print("[green]removed attachment[/green] " + console_safe(path, {.one_line = true}));
}

}  // namespace

// The upgrade prints from its worker thread; every write is handed to the loop, which puts it on
// the run's console, so it never races the loop's own drawing.
platform::awaitable<void> _run_self_upgrade_on_worker(platform::Console& console, std::string wheel_server_url,
                                                      SelfUpgradeFunction upgrade) {
    // The loop's executor is captured so the worker's writes can be posted back to it.
    const platform::Executor executor = co_await boost::asio::this_coro::executor;
    platform::Console* const target = &console;
    // The worker console copies the target's terminal, colour and soft-wrap settings so its text
    // is laid out as the run's console would; each chunk is copied into a std::string because the
    // view need not outlive the call, and the posted handler writes it to the target's channel on
    // the loop.
    auto worker_console = std::make_shared<platform::Console>(
        platform::ConsoleOptions{.force_terminal = target->is_terminal(),
                                 .no_color = !target->color_enabled(),
                                 .soft_wrap = target->soft_wrap()},
        [executor, target](std::string_view text) {
            boost::asio::post(executor, [target, line = std::string(text)] { target->channel().write(line); });
        });
    // With no upgrade function given, the real self-upgrade runs.
    if (!upgrade) upgrade = [](std::string_view url, platform::Console& out) { _self_upgrade(url, out); };
    auto job = [upgrade, worker_console, url = std::move(wheel_server_url)] { upgrade(url, *worker_console); };
    // The job holds its own copies of the function, the shared worker console and the URL, so
    // nothing on this coroutine's frame is touched from the worker.
    co_await platform::run_blocking(std::move(job));
}

// Turns an upload failure into a printed line and an empty result; the input loop then skips the
// query and keeps the queued attachments.
platform::awaitable<std::optional<std::vector<pellor::AttachmentEntry>>> _uploaded_or_failure_shown(
    platform::Console& console, platform::awaitable<std::vector<pellor::AttachmentEntry>> upload) {
    try {
        co_return co_await std::move(upload);
    } catch (const std::exception& error) {
        platform::rethrow_if_cancellation(error);
        console.print("[red]failed to upload attachments:[/red] " +
                      console_safe(platform::error_detail(error), {.one_line = true}));
    }
    co_return std::nullopt;
}

std::optional<long long> _parse_detach_index(std::string_view argument) {
    std::size_t at = 0;
    bool negative = false;
    if (at < argument.size() && (argument[at] == '+' || argument[at] == '-')) {
        negative = argument[at] == '-';
        ++at;
    }
    // A bare sign or an empty text is no number.
    if (at == argument.size()) return std::nullopt;
    long long value = 0;
    // Once the value reaches cap, further digits are ignored, so value * 10 + 9 never overflows; a
    // very long digit string stays a large value rather than wrapping round to a small,
    // valid-looking index.
    constexpr long long cap = std::numeric_limits<long long>::max() / 10 - 1;
    for (; at < argument.size(); ++at) {
        const char c = argument[at];
        // Any non-digit after the sign rejects the whole text: "2x" and " 2" give no index, while
        // "+3" gives 3 and "-2" gives -2.
        if (c < '0' || c > '9') return std::nullopt;
        if (value < cap) value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// Returns true when the line was a known slash command and has been handled; false for text not
// starting with / and for an unknown command, which the input loop then sends as a query.
platform::awaitable<bool> _handle_interactive_command(std::string raw, const InteractiveCommandOptions& options) {
    auto [command, argument] = _split_shell_command(raw);
    if (command.empty() || command.front() != '/') co_return false;

    if (command == "/quit" || command == "/exit") {
        // Only sets the stop event; the input loop sees it and ends after this returns.
        options.stop_event.set();
    } else if (command == "/help" || command == "/") {
        options.renderer.render_help();
    } else if (command == "/upgrade") {
        co_await run_upgrade(options);
    } else if (command == "/thread") {
        const std::string thread_id = options.client.thread_id();
        options.console.print("[dim]thread_id=" + (thread_id.empty() ? std::string("(not yet assigned)")
                                                                     : console_safe(thread_id, {.one_line = true})) +
                              "[/dim]");
    } else if (command == "/thinking") {
        if (argument.empty()) {
            options.renderer.render_thinking_history();
        } else {
            options.renderer.render_thinking_history(argument);
        }
    } else if (command == "/clear") {
        options.console.clear();
        render_banner_step(options);
    } else if (command == "/interrupt") {
        co_await options.client.send_interrupt();
    } else if (command == "/new") {
        // before_reconnect is told no history is expected, since a new thread has none;
        // after_reconnect, the redraw and the notice follow only if the reconnect returns, a
        // failure throwing past them to the input loop.
        if (options.before_reconnect) options.before_reconnect({.expect_history = false});
        const tessly::ReconnectOptions reconnect{.new_thread = true};
        co_await options.client.reconnect(reconnect);
        if (options.after_reconnect) options.after_reconnect();
        redraw_after_reconnect(options);
        // The notice reads the thread id after the reconnect, so it names the new thread.
        options.renderer.render_session_notice(_build_new_session_notice(options.client.thread_id()));
    } else if (command == "/resume") {
        std::string thread_id = argument;
        if (thread_id.empty()) {
            const PickSavedSessionOptions pick{.console = options.console,
                                               .quisset = options.quisset,
                                               .endpoint = options.cfg.url,
                                               .user_id = options.cfg.user_id.value_or(""),
                                               .prompt_console = options.picker_prompt_console};
            const std::optional<std::string> chosen = co_await _pick_saved_session(pick);
            // A cancelled pick or an empty choice counts as handled: nothing is sent and no
            // reconnect starts.
            if (!chosen || chosen->empty()) co_return true;
            thread_id = *chosen;
        }
        // The request notice is drawn before the reconnect, naming the thread asked for even if
        // the reconnect then fails.
        options.renderer.render_session_notice(_build_resume_request_notice(thread_id));
        if (options.before_reconnect) options.before_reconnect({.expect_history = true});
        const tessly::ReconnectOptions reconnect{.thread_id = thread_id};
        co_await options.client.reconnect(reconnect);
        if (options.after_reconnect) options.after_reconnect();
        redraw_after_reconnect(options);
    } else if (command == "/attach") {
        if (argument.empty()) {
            options.console.print("[red]Usage: /attach <local_file_path>[/red]");
        } else {
            // Only queued here; the file goes up with the next query. The path is stored as typed,
            // with no check here that it exists.
            options.pending_attachments.push_back(pellor::LocalAttachment{.path = argument});
            options.console.print("[green]queued attachment[/green] #" +
                                  std::to_string(options.pending_attachments.size()) + ": " + console_safe(argument, {.one_line = true}));
        }
    } else if (command == "/attachments") {
        list_attachments(options);
    } else if (command == "/detach") {
        detach(options, argument);
    } else {
        co_return false;
    }
    co_return true;
}

}  // namespace zelkor::kavrel
