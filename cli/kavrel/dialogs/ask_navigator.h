#pragma once
// The state of answering one question request in the key-driven ask dialog: which question is
// on screen, which choice is highlighted, whether a custom answer is being typed, which questions
// are confirmed. Pure: one operation per key, fragments to draw, and the answer map once the last
// unanswered question is confirmed.

#include "kavrel/dialogs/answer_map.h"
#include "platform/json.h"
#include "renderer/ask_prompt_request.h"
#include "tui/style.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::kavrel {

// One question as the dialogs read it from a question map (or a question's text alone).
struct AskQuestion {
    std::string text;                 // "" when the "question" value is empty-like
    std::vector<std::string> labels;  // the non-empty-like "label" values of "options", in order
};

// Reads one question map, or a question given as its text alone, whose options may also be
// given as their labels alone (as the agent sent them: the request is not rewritten);
// platform::TypeError when it is neither a map nor a text, when a non-empty-like "options" is not
// a list, or when an option is neither a map nor a text.
AskQuestion _read_ask_question(const platform::Json& question);

// The text form of a request's message id, as the dialogs show it.
std::string _ask_message_id_text(const platform::Json& message_id);

struct AskPromptQuestionState {
    std::string question_text;
    std::vector<std::string> labels;
    std::size_t selected_index = 0;
    std::string custom_text{};
    bool use_custom_text = false;
    bool answered = false;

    friend bool operator==(const AskPromptQuestionState&, const AskPromptQuestionState&) = default;
};

// The hint line under the title: the keys, or, while the dialog waits for a pause in typing, that.
inline constexpr std::string_view kAskKeysHint = "Use ↑↓ to choose • ←→ to switch • Enter to confirm • Tab custom answer";
inline constexpr std::string_view kAskWaitingHint = "Waiting for a pause in your typing before taking keys…";

struct AskPromptNavigatorOptions {
    std::string default_freeform_answer;
};

class AskPromptNavigator {
public:
    // platform::TypeError for a request whose questions are not of the shapes above.
    AskPromptNavigator(const renderer::AskPromptRequest& ask_request, AskPromptNavigatorOptions options);

    platform::Json message_id;
    std::string default_freeform_answer;
    std::vector<AskPromptQuestionState> questions;
    std::size_t current_index = 0;
    bool custom_mode = false;
    // The dialog acts on no key yet (it opened as the user typed and waits for a pause): its
    // hint says so in place of the keys, until it takes them.
    bool waiting_for_typing_pause = false;

    // The question on screen itself; std::out_of_range without questions.
    AskPromptQuestionState& current();
    const AskPromptQuestionState& current() const;

    void move_question(long long delta);
    void move_option(long long delta);
    void toggle_custom_mode();
    void append_custom_text(const std::string& value);
    void backspace_custom_text();
    void cancel_custom_mode();

    std::string _resolved_answer(const AskPromptQuestionState& question) const;
    // The answer map once every question is answered, otherwise absent (and the next unanswered
    // question is shown).
    std::optional<AnswerMap> accept_current();
    // Questions with an empty text take part but have no entry.
    AnswerMap answers() const;

    struct NextUnansweredOptions {
        std::size_t start;
    };
    std::optional<std::size_t> _next_unanswered_index(NextUnansweredOptions options) const;

    tui::StyledFragments render_fragments() const;

private:
    // custom_mode as a question shown anew wants it.
    void show_question(std::size_t index);
};

}  // namespace zelkor::kavrel
