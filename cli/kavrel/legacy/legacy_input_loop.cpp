// The legacy input loop: a plain line read on a worker, the inline slash commands, and query
// turns, one at a time (no line is read while a turn runs).

#include "kavrel/legacy/legacy_run_state.h"
#include "kavrel/runner/interactive_commands.h"
#include "kavrel/runner/turn_waiters.h"
#include "kavrel/terminal/shell_input.h"
#include "platform/errors.h"
#include "platform/unicode.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelkor::kavrel {
namespace {

// The usage line for "/detach", printed both for the bare word and for an argument that is neither
// "all" nor an index `_parse_detach_index` accepts.
constexpr const char* kDetachUsage = "[red]Usage: /detach <index|all>[/red]";

// The argument of a prefix row: `raw` (trimmed) begins with `word` and one blank; the rest,
// trimmed, which is then never empty.
std::optional<std::string> argument_after(const std::string& raw, std::string_view word) {
    // A row no longer than the word (the bare "/resume") gets nothing and falls to its usage
    // branch, and the blank after the word keeps "/attachments" from matching "/attach". Because
    // `raw` is trimmed, a row that passes ends in a non-blank character, so the argument is never
    // empty: "/resume  abc" gives "abc".
    if (raw.size() <= word.size() || raw.compare(0, word.size(), word) != 0 || raw[word.size()] != ' ') {
        return std::nullopt;
    }
    return platform::trim_white_space(std::string_view(raw).substr(word.size() + 1));
}

}  // namespace

void LegacyRunState::show_banner() {
    // The user id shows as empty when none is configured, and the thread id is read at call time,
    // so the banner drawn after "/new", "/resume" or "/clear" shows the thread the client holds
    // then.
    renderer->render_banner({.endpoint = cfg.url,
                             .user_id = cfg.user_id.value_or(""),
                             .thread_id = client->thread_id(),
                             .language = cfg.language,
                             .hide_session_details = hide_session_details});
}

platform::awaitable<void> LegacyRunState::input_loop() {
    while (!stop_event.is_set()) {
        std::string line;
        try {
            auto reader = read_line;
            // The lambda keeps its own copy of `read_line`, so the worker thread never reads the
            // state's member while the read blocks.
            auto read = [reader] {
                const std::string prompt = "\n> ";
                return reader ? reader(prompt) : _read_raw_shell_input({.prompt = prompt});
            };
            line = co_await platform::run_blocking(std::move(read));
        } catch (const std::exception& error) {
            // A cancellation is not end of input: `run_interactive` cancels this task after
            // `stop_event` is set, and the cancellation must leave the coroutine.
            platform::rethrow_if_cancellation(error);
            // The end of input, or a read that can no longer succeed: the session ends rather
            // than prompting into a dead input.
            stop_event.set();
            co_return;
        }
        const std::string raw = platform::trim_white_space(line);
        // A blank line is neither a command nor a query; the prompt is shown again.
        if (raw.empty()) continue;

        // A failed command or send is shown and the prompt comes back.
        try {
            // Commands are tried first; any text that names no command, even one starting with
            // "/", goes to the agent as a query.
            const bool handled = co_await run_inline_command(raw);
            if (handled) continue;
            // The turn is awaited before the next read, so no line is read while a turn runs.
            co_await send_query_turn(raw);
        } catch (const std::exception& error) {
            platform::rethrow_if_cancellation(error);
            show_error(error);
        }
    }
}

platform::awaitable<bool> LegacyRunState::upload_and_send(const std::string& text) {
    // Cleared before the upload, so the wait that follows sees this turn's end and not the
    // previous turn's.
    query_complete_event.clear();
    platform::awaitable<std::vector<pellor::AttachmentEntry>> upload = build_query_attachments();
    std::optional<std::vector<pellor::AttachmentEntry>> attachments =
        co_await _uploaded_or_failure_shown(*console, std::move(upload));
    // `_uploaded_or_failure_shown` yields no value when the upload failed, and the failure has
    // been shown by then.
    if (!attachments) co_return false;

    tessly::QueryOptions query{
        .attachments = std::move(*attachments),
        .scenario = cfg.scenario,
        .config = cfg.config_payload,
        .system_prompt = args.system_prompt,
        .language = cfg.language,
    };
    co_await client->send_query(text, std::move(query));
    co_return true;
}

platform::awaitable<void> LegacyRunState::send_query_turn(const std::string& raw) {
    // A failed upload sends nothing and keeps the queue as it was.
    const bool sent = co_await upload_and_send(raw);
    if (!sent) co_return;
    // The queue is emptied only after the send returned. A failed upload, or a throw from
    // `send_query`, leaves it as it was.
    pending_attachments.clear();
    // Returns when the turn completes or when `stop_event` is set, for example by a lost
    // connection.
    co_await _wait_for_interactive_turn_completion(query_complete_event, stop_event);
}

// Exact words are checked before the prefix forms that share them, such as "/thinking" before
// "/thinking <id>". The bare "/attach", "/resume" and "/detach" can sit after their prefix forms
// because `argument_after` rejects them.
platform::awaitable<bool> LegacyRunState::run_inline_command(const std::string& raw) {
    using platform::console_safe;
    if (raw == "/quit" || raw == "/exit") {
        stop_event.set();
    } else if (raw == "/help") {
        renderer->render_help();
    } else if (raw == "/upgrade") {
        try {
            // A failed upgrade is printed rather than thrown, so the session goes on.
            co_await _run_self_upgrade_on_worker(*console, cfg.wheel_server_url, self_upgrade);
        } catch (const std::exception& error) {
            platform::rethrow_if_cancellation(error);
            console->print("[red]upgrade failed:[/red] " + console_safe(platform::error_detail(error)));
        }
    } else if (raw == "/thread") {
        const std::string thread_id = client->thread_id();
        const std::string shown =
            thread_id.empty() ? std::string("(not yet assigned)") : console_safe(thread_id, {.one_line = true});
        console->print("[dim]thread_id=" + shown + "[/dim]");
    } else if (raw == "/thinking") {
        renderer->render_thinking_history();
    } else if (const std::optional<std::string> thinking_id = argument_after(raw, "/thinking")) {
        renderer->render_thinking_history(*thinking_id);
    } else if (raw == "/clear") {
        console->clear();
        show_banner();
    } else if (raw == "/interrupt") {
        co_await client->send_interrupt();
    } else if (raw == "/new") {
        const tessly::ReconnectOptions reconnect{.new_thread = true};
        co_await client->reconnect(reconnect);
        show_banner();
    } else if (const std::optional<std::string> resume_thread_id = argument_after(raw, "/resume")) {
        const tessly::ReconnectOptions reconnect{.thread_id = *resume_thread_id};
        co_await client->reconnect(reconnect);
        show_banner();
    } else if (const std::optional<std::string> path = argument_after(raw, "/attach")) {
        // The path is not checked here. The number printed is its 1-based place in the queue, the
        // index "/detach" takes.
        pending_attachments.push_back(pellor::LocalAttachment{.path = *path});
        console->print("[green]queued attachment[/green] #" + std::to_string(pending_attachments.size()) + ": " +
                       console_safe(*path, {.one_line = true}));
    } else if (raw == "/attachments") {
        if (pending_attachments.empty()) {
            console->print("[dim]no queued attachments[/dim]");
        } else {
            console->print("[bold cyan]Queued attachments[/bold cyan]");
            std::size_t idx = 0;
            for (const pellor::LocalAttachment& item : pending_attachments) {
                console->print("  " + std::to_string(++idx) + ". " + console_safe(item.path, {.one_line = true}));
            }
        }
    } else if (const std::optional<std::string> argument = argument_after(raw, "/detach")) {
        detach(*argument);
    } else if (raw == "/attach") {
        // The bare words get their usage lines rather than going to the agent.
        console->print("[red]Usage: /attach <local_file_path>[/red]");
    } else if (raw == "/resume") {
        console->print("[red]Usage: /resume <thread_id>[/red]");
    } else if (raw == "/detach") {
        console->print(kDetachUsage);
    } else {
        // False makes the input loop send `raw` as a query.
        co_return false;
    }
    co_return true;
}

void LegacyRunState::detach(const std::string& argument) {
    // Lower-cased, so "ALL" clears the queue as "all" does.
    const std::string token = platform::to_lower(argument);
    if (token == "all") {
        pending_attachments.clear();
        console->print("[green]cleared queued attachments[/green]");
        return;
    }
    const std::optional<long long> remove_idx = _parse_detach_index(token);
    if (!remove_idx) {
        console->print(kDetachUsage);
        return;
    }
    // The lower bound is checked first, so the cast to unsigned never sees a negative value. With
    // two files queued, both "/detach 0" and "/detach 3" are out of range.
    if (*remove_idx < 1 || static_cast<unsigned long long>(*remove_idx) > pending_attachments.size()) {
        console->print("[red]attachment index out of range[/red]");
        return;
    }
    // The index is 1-based: "/detach 2" erases the second element.
    const auto at = pending_attachments.begin() + static_cast<std::ptrdiff_t>(*remove_idx - 1);
    // Copied before the erase, which invalidates `at`; the copy's path is printed.
    const pellor::LocalAttachment removed = *at;
    pending_attachments.erase(at);
    console->print("[green]removed attachment[/green] " + platform::console_safe(removed.path, {.one_line = true}));
}

}  // namespace zelkor::kavrel
