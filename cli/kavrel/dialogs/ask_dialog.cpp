#include "kavrel/dialogs/ask_dialog.h"

#include "kavrel/dialogs/ask_line_dialogue.h"
#include "kavrel/terminal/console_factory.h"
#include "kavrel/terminal/console_runtime.h"
#include "kavrel/terminal/line_editor_components.h"
#include "kavrel/terminal/line_editor_runtime.h"
#include "platform/errors.h"
#include "platform/unicode.h"
#include "tui/layout.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace zelkor::kavrel {
namespace {

// Text a key may add to a custom answer: not empty, printable characters only (so no line
// break, carriage return or tab).
bool typeable(std::string_view text) {
    if (text.empty()) return false;
    for (char32_t c : platform::decode_utf8(text)) {
        if (!platform::is_printable(c)) return false;
    }
    return true;
}

// The handlers of the key table, each acting on the navigator of one dialog.
struct AskKeyHandlers {
    AskPromptNavigator& navigator;
    std::optional<AnswerMap>& result;

    void _go_left(tui::KeyPressEvent& event) {
        navigator.move_question(-1);
        _refresh(event);
    }
    void _go_right(tui::KeyPressEvent& event) {
        navigator.move_question(1);
        _refresh(event);
    }
    void _go_up(tui::KeyPressEvent& event) {
        navigator.move_option(-1);
        _refresh(event);
    }
    void _go_down(tui::KeyPressEvent& event) {
        navigator.move_option(1);
        _refresh(event);
    }
    void _toggle_custom(tui::KeyPressEvent& event) {
        navigator.toggle_custom_mode();
        _refresh(event);
    }
    void _leave_custom(tui::KeyPressEvent& event) {
        navigator.cancel_custom_mode();
        _refresh(event);
    }
    void _backspace(tui::KeyPressEvent& event) {
        navigator.backspace_custom_text();
        _refresh(event);
    }
    void _accept(tui::KeyPressEvent& event) {
        if (auto answers = navigator.accept_current()) {
            result = std::move(*answers);
            event.app.exit();
            return;
        }
        _refresh(event);
    }
    void _cancel(tui::KeyPressEvent& event) {
        result.reset();
        event.app.exit();
    }
    void _type_text(tui::KeyPressEvent& event) {
        if (!navigator.custom_mode) return;
        const std::string text = event.text();
        if (!typeable(text)) return;
        navigator.append_custom_text(text);
        _refresh(event);
    }
};

// The line bytes typed so far, set aside while a question reads its answers by lines, and put
// back for the prompt afterwards. Keys held for the line editor are its own.
class TypedAhead {
public:
    explicit TypedAhead(tui::Terminal& terminal) : terminal_(terminal) {
        if (terminal_.keyboard_hold() != tui::KeyboardHold::keys) bytes_ = terminal_.set_aside_line_input();
    }
    ~TypedAhead() { terminal_.restore_line_input(std::move(bytes_)); }
    TypedAhead(const TypedAhead&) = delete;
    TypedAhead& operator=(const TypedAhead&) = delete;

private:
    tui::Terminal& terminal_;
    std::string bytes_;
};

}  // namespace

std::string_view question_left_text(QuestionLeft why) {
    return why == QuestionLeft::session_ending ? kQuestionLeftAtSessionEnd : kQuestionOfEarlierThreadLeft;
}

void _refresh(tui::KeyPressEvent& event) { event.app.invalidate(); }

tui::KeyBindings _ask_key_bindings(AskPromptNavigator& navigator, std::optional<AnswerMap>& result) {
    auto handlers = std::make_shared<AskKeyHandlers>(AskKeyHandlers{navigator, result});
    using Handler = void (AskKeyHandlers::*)(tui::KeyPressEvent&);
    auto bind = [&handlers](Handler handler) {
        return [handlers, handler](tui::KeyPressEvent& event) { ((*handlers).*handler)(event); };
    };
    tui::KeyBindings bindings;
    bindings.add({.key = tui::Key::Left}, bind(&AskKeyHandlers::_go_left));
    bindings.add({.key = tui::Key::Right}, bind(&AskKeyHandlers::_go_right));
    bindings.add({.key = tui::Key::Up}, bind(&AskKeyHandlers::_go_up));
    bindings.add({.key = tui::Key::Down}, bind(&AskKeyHandlers::_go_down));
    bindings.add({.key = tui::Key::Tab}, bind(&AskKeyHandlers::_toggle_custom));
    bindings.add({.key = tui::Key::ShiftTab}, bind(&AskKeyHandlers::_leave_custom));
    bindings.add({.key = tui::Key::Escape}, bind(&AskKeyHandlers::_leave_custom));
    bindings.add({.key = tui::Key::Backspace}, bind(&AskKeyHandlers::_backspace));
    bindings.add({.key = tui::Key::Enter}, bind(&AskKeyHandlers::_accept));
    bindings.add(tui::ctrl_key('c'), bind(&AskKeyHandlers::_cancel));
    bindings.add_catch_all(bind(&AskKeyHandlers::_type_text));
    return bindings;
}

tui::StyleSheet _build_ask_style_sheet() {
    return tui::StyleSheet({
        {"ask-title", "bold ansibrightcyan"},
        {"ask-hint", "ansibrightblack"},
        {"ask-question", "bold"},
        {"ask-tab", "ansibrightblack"},
        {"ask-tab-current", "bold ansibrightcyan"},
        {"ask-option", ""},
        {"ask-option-selected", "bold ansibrightgreen"},
        {"ask-custom-label", "bold ansibrightmagenta"},
        {"ask-custom-text", ""},
        {"ask-custom-cursor", "bold ansibrightcyan"},
    });
}

std::optional<AskDialogComponents> _load_line_editor_ask_components() {
    _configure_line_editor_runtime();
    const std::optional<tui::Screen> screen = detail::line_editor_screen();
    if (!screen) return std::nullopt;
    return AskDialogComponents{.screen = *screen, .style = _build_ask_style_sheet()};
}

bool _should_use_line_editor_ask_ui(const platform::Console& console, const AskUiGateOptions& options) {
    if (options.non_interactive || options.suppress_output) return false;
    if (!_stdin_is_interactive()) return false;
    if (!_stdout_supports_ansi() || !_stdout_supports_unicode()) return false;
    if (console.no_color()) return false;
    return _load_line_editor_ask_components().has_value();
}

boost::asio::awaitable<std::optional<AnswerMap>> _prompt_and_answer_with_line_editor(
    const renderer::AskPromptRequest& ask_request, const LineEditorAskOptions& options) {
    auto components = _load_line_editor_ask_components();
    if (!components) co_return std::nullopt;
    AskPromptNavigator navigator(ask_request, {.default_freeform_answer = options.default_freeform_answer});
    // Without questions nearly every key of the dialog would fail: the line dialogue answers
    // such a request (with an empty map).
    if (navigator.questions.empty()) co_return std::nullopt;

    std::optional<AnswerMap> result;
    // Drawn while the application runs: it tells whether keys are taken yet.
    const tui::Application* running = nullptr;
    auto window = std::make_shared<tui::Window>(
        [&navigator, &running] {
            navigator.waiting_for_typing_pause = running != nullptr && running->waiting_for_typing_pause();
            return navigator.render_fragments();
        },
        tui::WindowOptions{.wrap_lines = true});
    auto frame = std::make_shared<tui::Frame>(window, "Agent asked for input");
    auto root = std::make_shared<tui::VStack>(std::vector<std::shared_ptr<const tui::Container>>{frame});
    // The question comes unbidden: keys typed for the prompt as it opens must not answer it. A
    // notice printed meanwhile (a SIGINT from outside) goes above the box.
    tui::Application app(root, _ask_key_bindings(navigator, result), components->style,
                         tui::ApplicationOptions{.erase_when_done = false,
                                                 .output_above = true,
                                                 .typing_pause = options.typing_pause});
    running = &app;
    co_await app.run(components->screen);
    co_return result;
}

boost::asio::awaitable<void> prompt_and_answer(platform::Console& console, renderer::AskPromptRequest ask_request,
                                               AnswerSender& client, const PromptAndAnswerOptions& options) {
    const AskUiGateOptions gate{.non_interactive = options.non_interactive, .suppress_output = options.suppress_output};
    // A question waits (for the keyboard, for its answers) while the user may replace its thread
    // or end the session: it is asked and answered only while the connection that asked it is
    // the one in use.
    const auto left = [&client, &console, &options] {
        const std::optional<QuestionLeft> why = client.question_left();
        if (why && !options.suppress_output) {
            _print_console_notice(console, std::string(question_left_text(*why)), {.style = "yellow"});
        }
        return why.has_value();
    };
    if (left()) co_return;
    // The question has the keyboard from here until it is answered: a prompt open on the
    // terminal gives it up meanwhile (its draft kept) and is drawn again afterwards. The keys
    // typed for that prompt as the dialog opened wait with this claim (also through a line
    // dialogue after Ctrl+C) and go back to the prompt with the keyboard.
    std::optional<tui::KeyboardClaim> keyboard;
    tui::Terminal& terminal = *tui::default_screen().terminal;
    if (!options.non_interactive) {
        keyboard.emplace(terminal);
        // A line the user had begun at a plain prompt stays the prompt's: the question waits for
        // it, and says so.
        std::function<void()> announce = [&console] {
            _print_console_notice(console, "\nA question came while you were typing: it is asked once that line is entered.",
                                  {.style = "yellow"});
        };
        co_await keyboard->acquire(std::move(announce));
        if (left()) co_return;
    }
    std::optional<AnswerMap> answers;
    if (_should_use_line_editor_ask_ui(console, gate)) {
        const LineEditorAskOptions dialog_options{.default_freeform_answer = options.default_freeform_answer,
                                                  .typing_pause = options.typing_pause};
        answers = co_await _prompt_and_answer_with_line_editor(ask_request, dialog_options);
    }
    if (!answers) {
        // Lines typed before the question came (ahead of the next prompt, during a turn) are that
        // prompt's: the answers are read from what is typed after.
        std::optional<TypedAhead> typed_ahead;
        if (!options.non_interactive) typed_ahead.emplace(terminal);
        const BasicInputOptions basic{.non_interactive = options.non_interactive,
                                      .default_freeform_answer = options.default_freeform_answer,
                                      .suppress_output = options.suppress_output};
        answers = co_await _prompt_and_answer_with_basic_input(console, ask_request, basic);
    }
    if (left()) co_return;
    // Answered: the questions are let go before the answers are written out.
    ask_request.questions = std::vector<platform::Json>();
    co_await client.send_answer(ask_request.message_id, *answers);
}

boost::asio::awaitable<void> prompt_and_answer(platform::Console& console, renderer::AskPromptRequest ask_request,
                                               AnswerSender& client) {
    PromptAndAnswerOptions options;
    co_await prompt_and_answer(console, std::move(ask_request), client, options);
}

}  // namespace zelkor::kavrel
