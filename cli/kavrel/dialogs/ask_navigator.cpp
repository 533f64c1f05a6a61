/*
 * Holds the state of the key-driven ask dialog. The request's questions are parsed into
 * per-question states, each with a selected option, custom text, answered flag and custom-text
 * choice. A single dialog-wide custom_mode flag and the current question index sit beside them.
 * Key handlers move the cursor, edit custom text or accept. accept_current marks the question
 * answered and jumps to the next unanswered one, returning the full answer map once none remain.
 * render_fragments draws from the same state, and show_question re-derives custom_mode whenever
 * the current question changes.
 */
#include "kavrel/dialogs/ask_navigator.h"

#include "platform/errors.h"
#include "platform/unicode.h"

#include <stdexcept>

namespace zelkor::kavrel {
namespace {

// (index + delta) mod size, with the result in 0..size-1 for any delta.
std::size_t wrap(std::size_t index, long long delta, std::size_t size) {
    const auto n = static_cast<long long>(size);
    // Taking delta % n first keeps the sum small for any delta. For example, index 0, delta -1,
    // size 3 gives -1 % 3 = -1, then + 3 = 2. Callers check that size is not zero before calling.
    long long result = (static_cast<long long>(index) + delta % n) % n;
    if (result < 0) result += n;
    return static_cast<std::size_t>(result);
}

}  // namespace

AskQuestion _read_ask_question(const platform::Json& question) {
    AskQuestion out;
    if (question.is_string()) {
        out.text = question.get<std::string>();
        return out;
    }
    if (!question.is_object()) throw platform::TypeError("a question must be a map or a text");
    out.text = platform::text_or_empty(platform::find_member(question, "question"));
    const platform::Json* options = platform::find_member(question, "options");
    // Missing or empty options leave a free-form question with no labels.
    if (platform::is_empty_like(options)) return out;
    if (!options->is_array()) throw platform::TypeError("the options of a question must be a list of maps");
    for (const auto& option : *options) {
        if (!option.is_object() && !option.is_string()) throw platform::TypeError("an option must be a map or a text");
        const platform::Json* label = option.is_string() ? &option : platform::find_member(option, "label");
        // Options whose label is judged empty are skipped, so a question can have fewer labels
        // than options.
        if (!platform::is_empty_like(label)) out.labels.push_back(platform::text_or_empty(label));
    }
    return out;
}

std::string _ask_message_id_text(const platform::Json& message_id) { return platform::text_form(message_id); }

AskPromptNavigator::AskPromptNavigator(const renderer::AskPromptRequest& ask_request, AskPromptNavigatorOptions options)
    : message_id(ask_request.message_id), default_freeform_answer(std::move(options.default_freeform_answer)) {
    questions.reserve(ask_request.questions.size());
    for (const auto& question : ask_request.questions) {
        AskQuestion read = _read_ask_question(question);
        questions.push_back(AskPromptQuestionState{.question_text = std::move(read.text), .labels = std::move(read.labels)});
    }
    // The constructor does not call show_question, so custom_mode is set here for the first
    // question: free-form questions start in custom mode.
    custom_mode = !questions.empty() && questions.front().labels.empty();
}

AskPromptQuestionState& AskPromptNavigator::current() {
    // Only a request without questions can reach this; the dialog is never run for one.
    if (current_index >= questions.size()) throw std::out_of_range("the question request has no questions");
    return questions[current_index];
}

const AskPromptQuestionState& AskPromptNavigator::current() const {
    if (current_index >= questions.size()) throw std::out_of_range("the question request has no questions");
    return questions[current_index];
}

void AskPromptNavigator::show_question(std::size_t index) {
    current_index = index;
    const auto& question = questions[index];
    // custom_mode is restored per question: the custom-text choice made earlier, or always on for
    // a question without labels.
    custom_mode = question.use_custom_text || question.labels.empty();
}

void AskPromptNavigator::move_question(long long delta) {
    if (questions.empty()) return;
    show_question(wrap(current_index, delta, questions.size()));
}

void AskPromptNavigator::move_option(long long delta) {
    if (custom_mode) return;
    auto& question = current();
    if (question.labels.empty()) return;
    question.selected_index = wrap(question.selected_index, delta, question.labels.size());
}

void AskPromptNavigator::toggle_custom_mode() {
    auto& question = current();
    if (question.labels.empty()) {
        custom_mode = true;
        return;
    }
    custom_mode = !custom_mode;
    // Leaving custom mode returns the question's answer to its selected option; the typed custom
    // text is kept for a later Tab.
    if (!custom_mode) question.use_custom_text = false;
}

void AskPromptNavigator::append_custom_text(const std::string& value) {
    custom_mode = true;
    current().custom_text += value;
}

void AskPromptNavigator::backspace_custom_text() {
    if (!custom_mode) return;
    auto& text = current().custom_text;
    const std::size_t length = platform::code_point_length(text);
    // Removes the last code point, not the last byte, so a multi-byte character goes whole.
    if (length > 0) text = platform::slice_code_points(text, 0, length - 1);
}

void AskPromptNavigator::cancel_custom_mode() {
    // A question without labels stays in custom mode, since it has nothing else to show.
    if (!current().labels.empty()) custom_mode = false;
}

std::string AskPromptNavigator::_resolved_answer(const AskPromptQuestionState& question) const {
    if (question.use_custom_text || question.labels.empty()) {
        std::string trimmed = platform::trim_white_space(question.custom_text);
        // Blank or whitespace-only custom text is answered with the default free-form answer.
        return trimmed.empty() ? default_freeform_answer : trimmed;
    }
    return question.labels.at(question.selected_index);
}

std::optional<AnswerMap> AskPromptNavigator::accept_current() {
    auto& question = current();
    if (custom_mode) {
        // Records for later resolution whether this question's answer is its custom text or its
        // option. A question without labels is read from its custom text either way.
        question.use_custom_text = true;
    } else if (!question.labels.empty()) {
        question.use_custom_text = false;
    }
    question.answered = true;
    // The search wraps around. For example, with three questions, accepting Q3 starts at index 3 %
    // 3 = 0, so a skipped Q1 is shown next.
    const auto next = _next_unanswered_index({.start = current_index + 1});
    if (!next) return answers();
    show_question(*next);
    return std::nullopt;
}

AnswerMap AskPromptNavigator::answers() const {
    AnswerMap map;
    map.reserve(questions.size());
    for (const auto& question : questions) {
        // Questions with empty text get no entry in the map.
        if (question.question_text.empty()) continue;
        map.set(question.question_text, _resolved_answer(question));
    }
    return map;
}

std::optional<std::size_t> AskPromptNavigator::_next_unanswered_index(NextUnansweredOptions options) const {
    const std::size_t n = questions.size();
    if (n == 0) return std::nullopt;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t index = (options.start % n + k) % n;
        if (!questions[index].answered) return index;
    }
    return std::nullopt;
}

tui::StyledFragments AskPromptNavigator::render_fragments() const {
    if (questions.empty()) return {{"", "No questions."}};
    tui::StyledFragments out;
    out.push_back({"class:ask-title", "Need input · " + _ask_message_id_text(message_id) + "\n"});
    // waiting_for_typing_pause is set by the window just before each draw, so the hint follows the
    // typing pause.
    out.push_back({"class:ask-hint", std::string(waiting_for_typing_pause ? kAskWaitingHint : kAskKeysHint) + "\n\n"});
    for (std::size_t i = 0; i < questions.size(); ++i) {
        const bool is_current = i == current_index;
        // A check mark for answered, a filled dot for the current question, and a hollow dot
        // otherwise.
        const char* marker = questions[i].answered ? "✓" : (is_current ? "●" : "○");
        out.push_back({is_current ? "class:ask-tab-current" : "class:ask-tab",
                       std::string(" ") + marker + " Q" + std::to_string(i + 1) + " "});
    }
    out.push_back({"", "\n\n"});
    // questions is non-empty here, so current() does not throw.
    const auto& question = current();
    out.push_back({"class:ask-question", question.question_text + "\n"});
    if (question.labels.empty()) {
        out.push_back({"class:ask-hint", " Free-form answer required\n"});
    } else {
        for (std::size_t i = 0; i < question.labels.size(); ++i) {
            // In custom mode no option is highlighted, which shows that the custom text is what
            // Enter will accept.
            const bool highlighted = i == question.selected_index && !custom_mode;
            if (highlighted) {
                out.push_back({"class:ask-option-selected", " ❯ ◉ " + question.labels[i] + "\n"});
            } else {
                out.push_back({"class:ask-option", "   ○ " + question.labels[i] + "\n"});
            }
        }
    }
    if (custom_mode) {
        out.push_back({"", "\n"});
        out.push_back({"class:ask-custom-label", "Custom answer: "});
        out.push_back({"class:ask-custom-text", question.custom_text});
        out.push_back({"class:ask-custom-cursor", "▌"});
        out.push_back({"", "\n"});
    } else if (!question.labels.empty()) {
        out.push_back({"", "\n"});
        out.push_back({"class:ask-hint", "Tab to type a custom answer for this question\n"});
    }
    return out;
}

}  // namespace zelkor::kavrel
