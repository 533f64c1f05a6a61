#include "kavrel/dialogs/session_picker.h"

#include "kavrel/dialogs/relative_time.h"
#include "kavrel/dialogs/session_picker_navigator.h"
#include "kavrel/terminal/console_factory.h"
#include "platform/unicode.h"

#include <cstddef>
#include <memory>

namespace zelkor::kavrel {

namespace {

constexpr int kSessionListLimit = 20;

std::string trimmed_thread_id(const platform::Json& entry) {
    return platform::trim_white_space(platform::text_or_empty(platform::find_member(entry, "thread_id")));
}

std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The row number an answer of decimal digits (any script) names, when it lies in 1..count.
std::optional<std::size_t> row_number(const std::string& answer, std::size_t count) {
    const std::u32string code_points = platform::decode_utf8(answer);
    if (code_points.empty()) return std::nullopt;
    std::size_t value = 0;
    bool too_large = false;
    for (const char32_t c : code_points) {
        const std::optional<int> digit = platform::decimal_digit_value(c);
        if (!digit) return std::nullopt;
        if (!too_large) {
            value = value * 10 + static_cast<std::size_t>(*digit);
            too_large = value > count;  // stays out of range whatever follows
        }
    }
    if (too_large || value < 1) return std::nullopt;
    return value;
}

// The numbered list and its prompt.
std::optional<std::string> pick_from_numbered_list(platform::Console& console, platform::Console& prompt_console,
                                                   const std::vector<platform::Json>& sessions) {
    console.print("[bold cyan]Resume a previous session[/bold cyan]");
    console.print("[dim]Sort: Updated at[/dim]");
    console.print("[dim]Thread ID                              Updated at      Created at[/dim]");
    std::size_t n = 0;
    for (const platform::Json& session : sessions) {
        ++n;
        console.print("  " + std::to_string(n) + ". " + platform::escape_markup(_build_saved_session_label(session)));
    }

    std::string answer;
    try {
        answer = prompt_console.ask("Resume session", std::string("1"));
    } catch (const platform::EndOfInput&) {
        return std::nullopt;
    }
    answer = platform::trim_white_space(answer);

    if (answer.empty()) return non_empty(trimmed_thread_id(sessions.front()));
    if (const std::optional<std::size_t> row = row_number(answer, sessions.size())) {
        return non_empty(trimmed_thread_id(sessions[*row - 1]));
    }
    for (const platform::Json& session : sessions) {
        if (trimmed_thread_id(session) == answer) return answer;
    }
    return std::nullopt;
}

}  // namespace

std::string _build_saved_session_label(const platform::Json& entry) {
    // Values from the file reach the terminal: no control character among them.
    const auto shown = [](std::string text) { return platform::strip_control_characters(text); };
    const std::string created = shown(_format_relative_time(platform::find_member(entry, "created_at")));
    const std::string updated = shown(_format_relative_time(platform::find_member(entry, "updated_at")));
    std::string thread_id = shown(trimmed_thread_id(entry));
    if (thread_id.empty()) thread_id = "-";
    return detail::pad_to_code_points(std::move(thread_id), 36) + "  " + detail::pad_to_code_points(updated, 14) +
           "  " + created;
}

platform::awaitable<std::optional<std::string>> _pick_saved_session_with_line_editor(
    std::vector<platform::Json> sessions) {
    static_cast<void>(sessions);
    co_return std::nullopt;
}

platform::awaitable<std::optional<std::string>> _pick_saved_session(PickSavedSessionOptions options) {
    std::vector<platform::Json> sessions = options.quisset.list_sessions(
        {.endpoint = options.endpoint, .user_id = options.user_id, .limit = kSessionListLimit});
    if (sessions.empty()) sessions = options.quisset.list_sessions({.limit = kSessionListLimit});
    if (sessions.empty()) {
        _print_console_notice(options.console, "No saved sessions found.", {.style = "yellow"});
        co_return std::nullopt;
    }

    std::optional<std::string> chosen = co_await _pick_saved_session_with_line_editor(sessions);
    if (chosen && !chosen->empty()) co_return chosen;

    std::unique_ptr<platform::Console> own_prompt_console;
    platform::Console* prompt_console = options.prompt_console;
    if (prompt_console == nullptr) {
        own_prompt_console = std::make_unique<platform::Console>();
        prompt_console = own_prompt_console.get();
    }
    co_return pick_from_numbered_list(options.console, *prompt_console, sessions);
}

}  // namespace zelkor::kavrel
