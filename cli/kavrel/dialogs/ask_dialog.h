#pragma once
// Answering the agent's questions: the key-driven ask dialog drawn in place below the output
// when the terminal and the console allow it, the line dialogue otherwise (and after Ctrl+C in
// the dialog), then the answers sent back through the client.

#include "kavrel/dialogs/answer_map.h"
#include "kavrel/dialogs/ask_navigator.h"
#include "platform/console.h"
#include "platform/json.h"
#include "renderer/ask_prompt_request.h"
#include "tui/application.h"
#include "tui/screen.h"
#include "tui/style.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::kavrel {

// prompt_and_answer's own default free-form answer (the session runner passes its own).
inline constexpr std::string_view kPromptAndAnswerDefaultFreeformAnswer = "稍后提供";

// A question opens unbidden: when it comes while the user types, its dialog acts on no key until
// the keyboard has been quiet this long (see tui::ApplicationOptions::typing_pause), so that keys
// meant for the prompt never answer it.
inline constexpr std::chrono::milliseconds kAskDialogTypingPause{1000};

// Why a question is no longer asked (nor its answer sent): it belongs to the connection that
// asked it.
enum class QuestionLeft : unsigned char {
    thread_replaced,  // the thread was replaced (/new, /resume) before it was asked or answered
    session_ending,   // the session ends
};

// The line that says so.
inline constexpr std::string_view kQuestionOfEarlierThreadLeft = "A question of the earlier thread was left unanswered.";
inline constexpr std::string_view kQuestionLeftAtSessionEnd = "A question was left unanswered: the session ended.";
std::string_view question_left_text(QuestionLeft why);

// The part of the WebSocket client that the dialogs use: sends the answers to the question of
// agent message `message_id` (an "ask_message" frame). Fails when the client is not connected.
class AnswerSender {
public:
    virtual ~AnswerSender() = default;
    // The arguments stay alive until the operation completes.
    virtual boost::asio::awaitable<void> send_answer(const platform::Json& message_id, const AnswerMap& answers) = 0;
    // Absent while the question may be asked and answered; otherwise why not.
    virtual std::optional<QuestionLeft> question_left() const { return std::nullopt; }
};

struct PromptAndAnswerOptions {
    bool non_interactive = false;
    std::string default_freeform_answer = std::string(kPromptAndAnswerDefaultFreeformAnswer);
    bool suppress_output = false;
    std::chrono::milliseconds typing_pause = kAskDialogTypingPause;
};

// Obtains one answer per question (key-driven dialog, else the line dialogue) and awaits
// `client.send_answer` with the request's message id and the answer map. Errors of the
// dialogs and of the client propagate, and then nothing is sent. A question that `client` says
// is left (before it takes the keyboard, once it has it, and before the answers go) is neither
// asked nor answered: one line says so (none when output is suppressed).
// The request is taken in: its questions, which may be as large as a message, are let go once
// answered, before the answers are written out. The coroutines here take their other records by
// reference: pass named objects, awaited at once.
boost::asio::awaitable<void> prompt_and_answer(platform::Console& console, renderer::AskPromptRequest ask_request,
                                               AnswerSender& client, const PromptAndAnswerOptions& options);
boost::asio::awaitable<void> prompt_and_answer(platform::Console& console, renderer::AskPromptRequest ask_request,
                                               AnswerSender& client);

struct AskUiGateOptions {
    bool non_interactive;
    bool suppress_output;
};

// Whether the key-driven dialog may be used: an interactive run with output, standard input
// interactive, standard output with ANSI and then Unicode, colour not turned off on `console`,
// and the components available. Stops at the first test that fails.
bool _should_use_line_editor_ask_ui(const platform::Console& console, const AskUiGateOptions& options);

// What the key-driven dialogs draw with: the screen (terminal and output channel) and the ask
// style sheet. Built afresh at every call.
struct AskDialogComponents {
    tui::Screen screen;
    tui::StyleSheet style;
};

// The ten classes of the ask style sheet, in order.
tui::StyleSheet _build_ask_style_sheet();

// Calls _configure_line_editor_runtime, then takes the line editor's screen; absent when the line
// editor is not available (detail::line_editor_screen: no terminal to run a dialog on, TERM
// "dumb", or anything fails while looking).
std::optional<AskDialogComponents> _load_line_editor_ask_components();

struct LineEditorAskOptions {
    std::string default_freeform_answer;
    std::chrono::milliseconds typing_pause = kAskDialogTypingPause;
};

// The key-driven dialog, run on the event loop; the answer map, or absent when the components
// are unavailable, when the request has no questions, or when the dialog was left with Ctrl+C
// (or the input ended). Its drawing stays in the terminal.
boost::asio::awaitable<std::optional<AnswerMap>> _prompt_and_answer_with_line_editor(
    const renderer::AskPromptRequest& ask_request, const LineEditorAskOptions& options);

// The dialog's key table on `navigator`; Enter on the last unanswered question stores the map in
// `result` and ends the application, Ctrl+C ends it leaving `result` absent.
tui::KeyBindings _ask_key_bindings(AskPromptNavigator& navigator, std::optional<AnswerMap>& result);

// Asks the running application to redraw.
void _refresh(tui::KeyPressEvent& event);

}  // namespace zelkor::kavrel
