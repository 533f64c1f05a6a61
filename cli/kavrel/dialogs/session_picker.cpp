/*
 * Offers saved conversation threads for resuming and returns the chosen trimmed thread id.
 * _pick_saved_session lists up to 20 sessions for the endpoint and user, falls back to the 20 most
 * recent of all, and prints a notice when there are none. It then tries the key-driven picker,
 * built from a SessionPickerNavigator, a window, a frame, a stack and the key table here. When
 * that picker gives no id, it prints the numbered list and reads a "Resume session" line. The key
 * lambdas and the window lambda hold the navigator and the result by reference, so both live in
 * the picker coroutine until app.run finishes.
 */
#include "kavrel/dialogs/session_picker.h"

#include "kavrel/dialogs/ask_dialog.h"
#include "kavrel/dialogs/relative_time.h"
#include "kavrel/terminal/console_factory.h"
#include "kavrel/terminal/console_runtime.h"
#include "kavrel/terminal/line_editor_components.h"
#include "kavrel/terminal/line_editor_runtime.h"
#include "platform/console_prompt.h"
#include "platform/unicode.h"
#include "tui/line_prompt.h"
#include "tui/layout.h"

#include <cstddef>
#include <memory>

namespace zelkor::kavrel {

namespace {

// Applies to both list_sessions calls, the scoped one and the fallback.
constexpr int kSessionListLimit = 20;

// Uses the same trimming the navigator applies, so ids typed at the prompt compare against what
// was shown.
std::string trimmed_thread_id(const platform::Json& entry) {
    return platform::trim_white_space(platform::text_or_empty(platform::find_member(entry, "thread_id")));
}

// Text a key may add to the filter: not empty, and printable characters only (no control,
// format, private-use or unassigned character, no separator but the blank).
bool printable(std::string_view text) {
    // Empty key text adds nothing to the filter.
    if (text.empty()) return false;
    for (const char32_t c : platform::decode_utf8(text)) {
        if (!platform::is_printable(c)) return false;
    }
    return true;
}

// A row whose thread id is blank yields no choice rather than an empty id.
std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The row number an answer of decimal digits (any script) names, when it lies in 1..count.
std::optional<std::size_t> row_number(const std::string& answer, std::size_t count) {
    // Digits from any script count, through decimal_digit_value.
    const std::u32string code_points = platform::decode_utf8(answer);
    if (code_points.empty()) return std::nullopt;
    std::size_t value = 0;
    bool too_large = false;
    for (const char32_t c : code_points) {
        const std::optional<int> digit = platform::decimal_digit_value(c);
        if (!digit) return std::nullopt;
        if (!too_large) {
            value = value * 10 + static_cast<std::size_t>(*digit);
            // Accumulation stops once the value passes count, which also keeps long digit strings
            // from overflowing. With 20 rows, "0003" gives 3, while "25" becomes too large at 25
            // and is rejected.
            too_large = value > count;  // stays out of range whatever follows
        }
    }
    // "0" and "00" give 0 and are rejected.
    if (too_large || value < 1) return std::nullopt;
    return value;
}

// The numbered list and its prompt.
platform::awaitable<std::optional<std::string>> pick_from_numbered_list(platform::Console& console,
                                                                         platform::Console* scripted_prompts,
                                                                         const std::vector<platform::Json>& sessions) {
    console.print("[bold cyan]Resume a previous session[/bold cyan]");
    console.print("[dim]Sort: Updated at[/dim]");
    console.print("[dim]Thread ID                              Updated at      Created at[/dim]");
    std::size_t n = 0;
    for (const platform::Json& session : sessions) {
        ++n;
        // Rows are numbered from 1, matching row_number's range.
        console.print("  " + std::to_string(n) + ". " + platform::console_safe(_build_saved_session_label(session)));
    }

    // Read off the loop: a stop or a Ctrl+C at this line is taken at once.
    std::string answer;
    bool ended = false;
    // Only end of input is caught and turned into absent. Other errors, including Ctrl+C,
    // propagate.
    try {
        std::string prompt = "Resume session";
        // The default row "1" and an empty answer below both pick the first session.
        std::optional<std::string> default_row = "1";
        if (scripted_prompts != nullptr) {
            answer = co_await platform::ask_async(*scripted_prompts, std::move(prompt), std::move(default_row));
        } else {
            // The line waits for the user: a question asked meanwhile has the line first.
            platform::Console prompts = tui::default_prompt_console(console.color_enabled());
            const tui::AskLineOptions yielding{.yields = true};
            answer = co_await tui::ask_async(prompts, std::move(prompt), std::move(default_row), yielding);
        }
    } catch (const platform::EndOfInput&) {
        ended = true;
    }
    if (ended) co_return std::nullopt;
    answer = platform::trim_white_space(answer);

    // Answers resolve in this order: empty picks the first row, a number in range picks that row,
    // an exact thread id is returned as typed, and anything else gives absent. With 5 rows, "3"
    // picks row 3 even if some thread id is "3".
    if (answer.empty()) co_return non_empty(trimmed_thread_id(sessions.front()));
    if (const std::optional<std::size_t> row = row_number(answer, sessions.size())) {
        co_return non_empty(trimmed_thread_id(sessions[*row - 1]));
    }
    for (const platform::Json& session : sessions) {
        if (trimmed_thread_id(session) == answer) co_return answer;
    }
    co_return std::nullopt;
}

}  // namespace

std::string _build_saved_session_label(const platform::Json& entry) {
    // Values from the file reach the terminal: no control character among them, one row each.
    const auto shown = [](const std::string& text) { return platform::console_safe(text, {.one_line = true, .markup = false}); };
    // shown strips control characters and joins lines before padding, so the columns stay on one
    // row.
    const std::string created = shown(_format_relative_time(platform::find_member(entry, "created_at")));
    const std::string updated = shown(_format_relative_time(platform::find_member(entry, "updated_at")));
    std::string thread_id = shown(trimmed_thread_id(entry));
    if (thread_id.empty()) thread_id = "-";
    // Padding counts code points, not display width. Longer values are kept whole and push later
    // columns right.
    return detail::pad_to_code_points(std::move(thread_id), 36) + "  " + detail::pad_to_code_points(updated, 14) +
           "  " + created;
}

std::optional<SessionPickerComponents> _load_line_editor_session_picker_components() {
    // Runs before the screen lookup and before any terminal checks; its errors are not caught.
    _configure_line_editor_runtime();
    const std::optional<tui::Screen> screen = detail::line_editor_screen();
    if (!screen) return std::nullopt;
    return SessionPickerComponents{.screen = *screen};
}

tui::KeyBindings _session_picker_key_bindings(SessionPickerNavigator& navigator, std::optional<std::string>& result) {
    const auto _go_up = [&navigator](tui::KeyPressEvent& event) {
        navigator.move(-1);
        _refresh(event);
    };
    const auto _go_down = [&navigator](tui::KeyPressEvent& event) {
        navigator.move(1);
        _refresh(event);
    };
    const auto _backspace = [&navigator](tui::KeyPressEvent& event) {
        navigator.backspace_filter();
        _refresh(event);
    };
    const auto _accept = [&navigator, &result](tui::KeyPressEvent& event) {
        // Enter ends the picker even when the filter matches nothing; current_thread_id is then
        // absent.
        result = navigator.current_thread_id();
        event.app.exit();
    };
    const auto _cancel = [&result](tui::KeyPressEvent& event) {
        result.reset();
        event.app.exit();
    };
    const auto _type_text = [&navigator](tui::KeyPressEvent& event) {
        const std::string text = event.text();
        // Text that is not printable is ignored, and the picker is not redrawn.
        if (!printable(text)) return;
        navigator.append_filter(text);
        _refresh(event);
    };
    tui::KeyBindings bindings;
    bindings.add({.key = tui::Key::Up}, _go_up);
    bindings.add({.key = tui::Key::Down}, _go_down);
    bindings.add({.key = tui::Key::Backspace}, _backspace);
    bindings.add({.key = tui::Key::Enter}, _accept);
    bindings.add({.key = tui::Key::Escape}, _cancel);
    bindings.add(tui::ctrl_key('c'), _cancel);
    // Receives every key not bound above.
    bindings.add_catch_all(_type_text);
    return bindings;
}

platform::awaitable<std::optional<std::string>> _pick_saved_session_with_line_editor(
    const std::vector<platform::Json>& sessions) {
    // The components are loaded before the terminal checks, so the runtime is configured even on a
    // non-interactive terminal.
    const std::optional<SessionPickerComponents> components = _load_line_editor_session_picker_components();
    if (!components) co_return std::nullopt;
    if (!_stdin_is_interactive() || !_stdout_supports_ansi() || !_stdout_supports_unicode()) co_return std::nullopt;
    const std::optional<AskDialogComponents> ask = _load_line_editor_ask_components();
    if (!ask) co_return std::nullopt;
    // Throws platform::TypeError for a session that is not a map, and that error reaches the
    // caller. Entries without a thread id are dropped, so the picker may have nothing to show.
    SessionPickerNavigator navigator(sessions);
    if (navigator.entries.empty()) co_return std::nullopt;

    std::optional<std::string> result;
    // The window calls render_fragments on each draw, which also clamps the navigator's selection.
    auto window = std::make_shared<tui::Window>([&navigator] { return navigator.render_fragments(); },
                                                tui::WindowOptions{.wrap_lines = true});
    auto frame = std::make_shared<tui::Frame>(window, "Resume");
    auto root = std::make_shared<tui::VStack>(std::vector<std::shared_ptr<const tui::Container>>{frame});
    // The receive loop and the Ctrl+C notices print meanwhile: above the picker.
    tui::Application app(root, _session_picker_key_bindings(navigator, result), ask->style,
                         tui::ApplicationOptions{.erase_when_done = true, .output_above = true});
    co_await app.run(components->screen);
    // Set only by the Enter and cancel bindings.
    co_return result;
}

platform::awaitable<std::optional<std::string>> _pick_saved_session(const PickSavedSessionOptions& options) {
    std::vector<platform::Json> sessions = options.quisset.list_sessions(
        {.endpoint = options.endpoint, .user_id = options.user_id, .limit = kSessionListLimit});
    if (sessions.empty()) sessions = options.quisset.list_sessions({.limit = kSessionListLimit});
    if (sessions.empty()) {
        _print_console_notice(options.console, "No saved sessions found.", {.style = "yellow"});
        co_return std::nullopt;
    }

    std::optional<std::string> chosen = co_await _pick_saved_session_with_line_editor(sessions);
    // Absent or empty results, including Esc and Ctrl+C in the picker, fall back to the numbered
    // list.
    if (chosen && !chosen->empty()) co_return chosen;

    std::optional<std::string> picked =
        co_await pick_from_numbered_list(options.console, options.prompt_console, sessions);
    co_return picked;
}

}  // namespace zelkor::kavrel
