/*
 * Tests AskPromptNavigator, the state behind the interactive ask dialog. It reads a request into
 * questions with labels, renders styled fragments, and changes state through move_question,
 * move_option, custom-mode toggles, typing, backspace and accept_current. Each test builds a
 * navigator from JSON through the navigator helper, calls its methods directly, and checks public
 * fields, rendered fragments or answers. The Step factories wrap single calls, so table cases can
 * replay key sequences. accept_current returns nullopt while some question is unanswered and the
 * whole AnswerMap once every question is confirmed.
 */
#include "kavrel/dialogs/ask_navigator.h"

#include "dialogs_fixtures.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using renderer::ask_request;
using tui::StyledFragments;

// Only the default free-form answer is set; "later" is what blank custom answers turn into
// throughout these tests.
AskPromptNavigator navigator(std::string_view json, std::string default_answer = "later") {
    return AskPromptNavigator(ask_request(json), {.default_freeform_answer = std::move(default_answer)});
}

// ---- Reading the request ----------------------------------------------------------------------

TEST(AskNavigator, ReadsQuestionsAndLabels) {
    // Labels come only from string or nonzero number members, so null, missing, empty, zero and
    // false are dropped and 7 becomes "7". Question texts follow the same rule. Options that are
    // null, an empty object, an empty string, 0 or false mean no choices rather than an error.
    const auto nav = navigator(R"({"message_id": "m", "questions": [
        {"question": "Pick", "options": [{"label": "A"}, {"label": null}, {}, {"label": ""}, {"label": 7},
                                         {"label": 0}, {"label": false}, {"label": "B", "other": 1}]},
        {"question": 42, "options": []},
        {"options": null},
        {"question": "", "options": {}},
        {"question": "  spaced  ", "options": ""},
        {"question": 0, "options": 0},
        {"question": false, "options": false}
    ]})");
    ASSERT_EQ(nav.questions.size(), 7u);
    EXPECT_EQ(nav.questions[0].question_text, "Pick");
    EXPECT_EQ(nav.questions[0].labels, (std::vector<std::string>{"A", "7", "B"}));
    EXPECT_EQ(nav.questions[1].question_text, "42");
    EXPECT_EQ(nav.questions[2].question_text, "");
    EXPECT_EQ(nav.questions[3].question_text, "");
    EXPECT_EQ(nav.questions[4].question_text, "  spaced  ");  // not trimmed
    EXPECT_EQ(nav.questions[5].question_text, "");            // the number zero is empty-like
    EXPECT_EQ(nav.questions[6].question_text, "");
    for (std::size_t i = 1; i < nav.questions.size(); ++i) EXPECT_TRUE(nav.questions[i].labels.empty()) << i;
    // A new navigator starts on the first question, outside custom mode, and keeps the message id
    // as text.
    EXPECT_EQ(nav.current_index, 0u);
    EXPECT_FALSE(nav.custom_mode);
    EXPECT_EQ(nav.message_id, "m");
    // A first question without choices opens the custom input at once.
    EXPECT_TRUE(navigator(R"({"questions": [{"question": "Why?"}, {"question": "x", "options": [{"label": "A"}]}]})")
                    .custom_mode);
}

// A question given as its text alone, and choices given as their labels alone, as the agent sent
// them (the request keeps the message's own list).
TEST(AskNavigator, ReadsQuestionsAndChoicesGivenAsTexts) {
    // Bare strings work as question texts and as labels, and an empty string label is dropped like
    // an empty label member.
    const auto nav = navigator(R"({"questions": ["Name?", {"question": "Pick", "options": ["A", {"label": "B"}, ""]}]})");
    ASSERT_EQ(nav.questions.size(), 2u);
    EXPECT_EQ(nav.questions[0].question_text, "Name?");
    EXPECT_TRUE(nav.questions[0].labels.empty());
    EXPECT_EQ(nav.questions[1].question_text, "Pick");
    EXPECT_EQ(nav.questions[1].labels, (std::vector<std::string>{"A", "B"}));
}

TEST(AskNavigator, QuestionsAndOptionsOfTheWrongShapeAreTypeErrors) {
    // Non-empty values of the wrong kind throw at construction: a question that is a number or
    // null, options that are a non-empty string, a number, true or an object, or a list entry that
    // is a number or null.
    const std::vector<std::string> cases{
        R"({"questions": [7]})",
        R"({"questions": [null]})",
        R"({"questions": [{"question": "x", "options": "A,B"}]})",
        R"({"questions": [{"question": "x", "options": 3}]})",
        R"({"questions": [{"question": "x", "options": true}]})",
        R"({"questions": [{"question": "x", "options": {"label": "A"}}]})",
        R"({"questions": [{"question": "x", "options": [{"label": "A"}, 7]}]})",
        R"({"questions": [{"question": "x", "options": [null]}]})",
    };
    for (const auto& json : cases) EXPECT_THROW(navigator(json), platform::TypeError) << json;
}

// ---- Rendering --------------------------------------------------------------------------------

TEST(AskNavigator, FirstRenderOfAQuestionWithTwoChoices) {
    // The title ends with the message id, the hint is followed by a blank line, the current tab
    // has a filled dot, the highlighted choice has the pointer and a filled circle, and a choice
    // question ends with the Tab hint.
    auto nav = navigator(R"({"message_id": "msg-1", "questions": [
        {"question": "Which one?", "options": [{"label": "A"}, {"label": "B"}]}]})");
    const StyledFragments expected{
        {"class:ask-title", "Need input · msg-1\n"},
        {"class:ask-hint", "Use ↑↓ to choose • ←→ to switch • Enter to confirm • Tab custom answer\n\n"},
        {"class:ask-tab-current", " ● Q1 "},
        {"", "\n\n"},
        {"class:ask-question", "Which one?\n"},
        {"class:ask-option-selected", " ❯ ◉ A\n"},
        {"class:ask-option", "   ○ B\n"},
        {"", "\n"},
        {"class:ask-hint", "Tab to type a custom answer for this question\n"},
    };
    EXPECT_EQ(nav.render_fragments(), expected);

    // While the dialog waits for a pause in the user's typing, the hint says so instead; the
    // rest is drawn as ever.
    nav.waiting_for_typing_pause = true;
    StyledFragments waiting = expected;
    waiting[1] = {"class:ask-hint", "Waiting for a pause in your typing before taking keys…\n\n"};
    EXPECT_EQ(nav.render_fragments(), waiting);
    // With no change the first choice answers, and since it is the only question the map comes
    // back at once.
    EXPECT_EQ(nav.accept_current(), (AnswerMap{{"Which one?", "A"}}));
}

TEST(AskNavigator, RenderOfTabsCustomInputAndFreeForm) {
    // A numeric message id is shown as its digits.
    auto nav = navigator(R"({"message_id": 17, "questions": [
        {"question": "Q one", "options": [{"label": "A"}, {"label": "B"}]},
        {"question": "Q two"},
        {"question": "Q three", "options": [{"label": "C"}]}]})");
    // In custom mode no choice is highlighted, and the Tab hint is replaced by the custom input
    // line with its text and a cursor.
    nav.toggle_custom_mode();
    nav.append_custom_text("hi");
    const StyledFragments custom{
        {"class:ask-title", "Need input · 17\n"},
        {"class:ask-hint", "Use ↑↓ to choose • ←→ to switch • Enter to confirm • Tab custom answer\n\n"},
        {"class:ask-tab-current", " ● Q1 "},
        {"class:ask-tab", " ○ Q2 "},
        {"class:ask-tab", " ○ Q3 "},
        {"", "\n\n"},
        {"class:ask-question", "Q one\n"},
        {"class:ask-option", "   ○ A\n"},  // nothing is highlighted while typing
        {"class:ask-option", "   ○ B\n"},
        {"", "\n"},
        {"class:ask-custom-label", "Custom answer: "},
        {"class:ask-custom-text", "hi"},
        {"class:ask-custom-cursor", "▌"},
        {"", "\n"},
    };
    EXPECT_EQ(nav.render_fragments(), custom);

    EXPECT_EQ(nav.accept_current(), std::nullopt);  // moves on to Q2, which has no choices
    // An answered question's tab shows a check mark. A question without choices opens in custom
    // mode with its own empty text and a free-form hint.
    const StyledFragments free_form{
        {"class:ask-title", "Need input · 17\n"},
        {"class:ask-hint", "Use ↑↓ to choose • ←→ to switch • Enter to confirm • Tab custom answer\n\n"},
        {"class:ask-tab", " ✓ Q1 "},
        {"class:ask-tab-current", " ● Q2 "},
        {"class:ask-tab", " ○ Q3 "},
        {"", "\n\n"},
        {"class:ask-question", "Q two\n"},
        {"class:ask-hint", " Free-form answer required\n"},
        {"", "\n"},
        {"class:ask-custom-label", "Custom answer: "},
        {"class:ask-custom-text", ""},
        {"class:ask-custom-cursor", "▌"},
        {"", "\n"},
    };
    EXPECT_EQ(nav.render_fragments(), free_form);

    nav.move_question(-1);  // back to the confirmed first question: its tab is checked and current
    const auto fragments = nav.render_fragments();
    EXPECT_EQ(fragments[2], (tui::StyledFragment{"class:ask-tab-current", " ✓ Q1 "}));
}

// With no questions the render is one fragment, and the calls that need the current question throw
// out_of_range. backspace, move_question and answers return quietly.
TEST(AskNavigator, NoQuestions) {
    auto nav = navigator(R"({"message_id": "m", "questions": []})");
    EXPECT_EQ(nav.render_fragments(), (StyledFragments{{"", "No questions."}}));
    EXPECT_FALSE(nav.custom_mode);
    EXPECT_THROW(nav.current(), std::out_of_range);
    EXPECT_THROW(nav.accept_current(), std::out_of_range);
    EXPECT_THROW(nav.toggle_custom_mode(), std::out_of_range);
    EXPECT_THROW(nav.cancel_custom_mode(), std::out_of_range);
    EXPECT_THROW(nav.move_option(1), std::out_of_range);
    nav.backspace_custom_text();  // its mode test ends it first
    nav.move_question(1);
    EXPECT_EQ(nav.answers(), AnswerMap{});
    EXPECT_EQ(nav._next_unanswered_index({.start = 0}), std::nullopt);
    EXPECT_THROW(nav.append_custom_text("x"), std::out_of_range);
    EXPECT_TRUE(nav.custom_mode);  // set before the failure
}

// ---- Transitions ------------------------------------------------------------------------------

using Step = std::function<void(AskPromptNavigator&)>;
// Each factory binds one navigator call and its argument, so a case can list keystrokes as values.
Step question(long long delta) { return [delta](AskPromptNavigator& n) { n.move_question(delta); }; }
Step option(long long delta) { return [delta](AskPromptNavigator& n) { n.move_option(delta); }; }
Step tab() { return [](AskPromptNavigator& n) { n.toggle_custom_mode(); }; }
Step type(std::string text) { return [text](AskPromptNavigator& n) { n.append_custom_text(text); }; }
Step backspace() { return [](AskPromptNavigator& n) { n.backspace_custom_text(); }; }
Step leave() { return [](AskPromptNavigator& n) { n.cancel_custom_mode(); }; }
// As a step, Enter always expects nullopt, so it is only used while some question stays
// unanswered.
Step enter() { return [](AskPromptNavigator& n) { EXPECT_EQ(n.accept_current(), std::nullopt); }; }

// Two choice questions with three and two labels, then a free-form one, so both wrapping and the
// automatic opening of free-form input show.
constexpr std::string_view kThree = R"({"questions": [
    {"question": "Q1", "options": [{"label": "a"}, {"label": "b"}, {"label": "c"}]},
    {"question": "Q2", "options": [{"label": "x"}, {"label": "y"}]},
    {"question": "Q3"}]})";

TEST(AskNavigator, Transitions) {
    struct Case {
        std::string name;
        std::string_view request;
        std::vector<Step> steps;
        std::size_t current_index;
        bool custom_mode;
        std::size_t selected_index;   // of the current question
        std::string custom_text;      // of the current question
    };
    // Moves wrap by the count: option(7) on three labels lands on 1, and -3000000001 lands on 2
    // since it is -1 mod 3. Landing on the free-form Q3 opens custom mode. Back on an unconfirmed
    // choice question, custom mode stays closed, but the draft text and the highlight remain.
    const std::vector<Case> cases{
        {"option up from the first wraps to the last", kThree, {option(-1)}, 0, false, 2, ""},
        {"option down from the last wraps to the first", kThree, {option(-1), option(1)}, 0, false, 0, ""},
        {"any delta", kThree, {option(7)}, 0, false, 1, ""},
        {"large negative delta", kThree, {option(-3000000001LL)}, 0, false, 2, ""},
        {"question left from the first shows the last", kThree, {question(-1)}, 2, true, 0, ""},
        {"question right from the last shows the first", kThree, {question(-1), question(1)}, 0, false, 0, ""},
        {"options do not move while typing", kThree, {tab(), option(1)}, 0, true, 0, ""},
        {"typing opens the custom input", kThree, {type("hé")}, 0, true, 0, "hé"},
        {"backspace removes a whole character", kThree, {tab(), type("a你"), backspace()}, 0, true, 0, "a"},
        {"backspace on empty text", kThree, {tab(), backspace()}, 0, true, 0, ""},
        {"backspace outside typing does nothing", kThree, {type("ab"), leave(), backspace()}, 0, false, 0, "ab"},
        {"typed text survives leaving and moving away",
         kThree, {option(1), tab(), type("draft"), question(1), question(-1)}, 0, false, 1, "draft"},
        {"tab and leave on a free-form question keep it open", kThree, {question(2), tab(), leave()}, 2, true, 0, ""},
        {"enter moves to the next unanswered question", kThree, {enter()}, 1, false, 0, ""},
        {"enter on the last wraps to the first unanswered", kThree, {question(2), enter()}, 0, false, 0, ""},
    };
    // Every case replays its steps on a fresh navigator and checks the position, the mode, the
    // highlight and the text of the question it ends on.
    for (const auto& c : cases) {
        auto nav = navigator(c.request);
        for (const auto& step : c.steps) step(nav);
        EXPECT_EQ(nav.current_index, c.current_index) << c.name;
        EXPECT_EQ(nav.custom_mode, c.custom_mode) << c.name;
        EXPECT_EQ(nav.current().selected_index, c.selected_index) << c.name;
        EXPECT_EQ(nav.current().custom_text, c.custom_text) << c.name;
    }
}

TEST(AskNavigator, ConfirmingProducesTheAnswers) {
    struct Case {
        std::string name;
        std::string_view request;
        std::vector<Step> steps;  // before the final Enter
        AnswerMap answers;
    };
    constexpr std::string_view kOne = R"({"questions": [{"question": "Q", "options": [{"label": "A"}, {"label": "B"}]}]})";
    constexpr std::string_view kFree = R"({"questions": [{"question": "Q"}]})";
    // Blank typed text, including an ideographic space, counts as nothing typed and gives the
    // default; other text is trimmed. Once custom mode is left, by Tab or by cancel, the
    // highlighted choice answers even though text was typed.
    const std::vector<Case> cases{
        {"highlighted choice", kOne, {option(1)}, {{"Q", "B"}}},
        {"tab with nothing typed answers the default, not the choice", kOne, {tab()}, {{"Q", "later"}}},
        {"blanks only answer the default", kOne, {tab(), type(" \t\u3000")}, {{"Q", "later"}}},
        {"typed text is trimmed", kOne, {tab(), type("  yes  ")}, {{"Q", "yes"}}},
        {"leaving the custom input answers the choice", kOne, {tab(), type("yes"), tab()}, {{"Q", "A"}}},
        {"escape leaves too", kOne, {tab(), type("yes"), leave()}, {{"Q", "A"}}},
        {"free-form blank gets the default", kFree, {}, {{"Q", "later"}}},
        {"free-form typed", kFree, {type("  because ")}, {{"Q", "because"}}},
    };
    // Each request has one question, so the final accept_current returns the full map.
    for (const auto& c : cases) {
        auto nav = navigator(c.request);
        for (const auto& step : c.steps) step(nav);
        EXPECT_EQ(nav.accept_current(), c.answers) << c.name;
    }
}

// Confirming with custom text records that text as the answer. Going back reopens custom mode on
// that question, and toggling out switches the answer to the highlighted choice while the text
// stays stored.
TEST(AskNavigator, CustomAnswerOfAConfirmedQuestion) {
    auto nav = navigator(kThree);
    nav.toggle_custom_mode();
    nav.append_custom_text("mine");
    EXPECT_EQ(nav.accept_current(), std::nullopt);  // Q1 answered with its custom text
    nav.move_question(-1);
    EXPECT_TRUE(nav.custom_mode);  // shown again with the custom input open
    nav.cancel_custom_mode();       // closes it, but the custom text stays the answer
    EXPECT_FALSE(nav.custom_mode);
    EXPECT_EQ(nav.answers().get("Q1"), "mine");
    nav.move_question(1);
    nav.move_question(-1);
    EXPECT_TRUE(nav.custom_mode);   // moving away and back reopens it
    nav.toggle_custom_mode();       // switches the answer to the highlighted choice at once
    EXPECT_FALSE(nav.custom_mode);
    EXPECT_EQ(nav.answers().get("Q1"), "a");
    EXPECT_TRUE(nav.questions[0].answered);
    EXPECT_EQ(nav.questions[0].custom_text, "mine");
}

// Q3 and Q2 are confirmed before Q1, yet the map lists its entries in question order.
TEST(AskNavigator, OrderOfConfirmationAndTheMap) {
    auto nav = navigator(kThree);
    nav.move_question(2);
    nav.append_custom_text("three");
    EXPECT_EQ(nav.accept_current(), std::nullopt);
    EXPECT_EQ(nav.current_index, 0u);  // wrapped to the first unanswered
    nav.move_question(1);
    EXPECT_EQ(nav.accept_current(), std::nullopt);
    EXPECT_EQ(nav.current_index, 0u);
    // The search starts at start, wraps past the end, and skips answered questions, so starts 1
    // and 5 both find Q1, the only one still open.
    EXPECT_EQ(nav._next_unanswered_index({.start = 1}), 0u);
    EXPECT_EQ(nav._next_unanswered_index({.start = 5}), 0u);
    // The last confirmation returns the map and leaves current_index where it was.
    const auto answers = nav.accept_current();
    ASSERT_TRUE(answers);
    EXPECT_EQ(answers->entries(), (std::vector<AnswerMap::Entry>{{"Q1", "a"}, {"Q2", "x"}, {"Q3", "three"}}));
    EXPECT_EQ(nav.current_index, 0u);  // stays where it was
    EXPECT_EQ(nav._next_unanswered_index({.start = 0}), std::nullopt);
    // Confirming again when all are answered returns the map at once.
    nav.move_question(1);
    // Moving the highlight on an already answered question and confirming again updates its answer
    // to "y".
    nav.move_option(1);
    EXPECT_EQ(nav.accept_current()->get("Q2"), "y");
}

// A question with empty text must still be confirmed but leaves no entry in the map, unlike in the
// line dialogue. The second "Same" overwrites the first and keeps its place, and the JSON follows
// that order.
TEST(AskNavigator, SameTextsAndEmptyTexts) {
    auto nav = navigator(R"({"questions": [
        {"question": "Same", "options": [{"label": "first"}]},
        {"question": "", "options": [{"label": "hidden"}]},
        {"question": "Other", "options": [{"label": "o"}]},
        {"question": "Same", "options": [{"label": "second"}]}]})");
    EXPECT_EQ(nav.accept_current(), std::nullopt);
    EXPECT_EQ(nav.accept_current(), std::nullopt);  // the empty text must be confirmed too
    EXPECT_EQ(nav.accept_current(), std::nullopt);
    const auto answers = nav.accept_current();
    ASSERT_TRUE(answers);
    EXPECT_EQ(answers->entries(), (std::vector<AnswerMap::Entry>{{"Same", "second"}, {"Other", "o"}}));
    EXPECT_EQ(platform::write_json(answers->to_json()), R"({"Same": "second", "Other": "o"})");
}

}  // namespace
}  // namespace zelkor::kavrel
