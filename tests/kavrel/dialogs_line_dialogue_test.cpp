/*
 * Tests the line-by-line ask dialogue, which answers an agent's questions either automatically or
 * from replies typed on a terminal. Each test builds a request from JSON, writes its scripted
 * input into a pipe and closes the write end, then runs the dialogue coroutine on a test loop. A
 * ScopedScreen sends prompt texts to prompt_channel_, which collects them in prompts_, while the
 * console collects the header, questions and choices in printed_. Each test then checks the
 * returned AnswerMap and both texts. The cases cover digit parsing, end of input, odd texts,
 * malformed questions, Ctrl-C, and a loop that keeps running while a prompt waits.
 */
#include "kavrel/dialogs/ask_line_dialogue.h"

#include "dialogs_fixtures.h"
#include "platform/async.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/sigint.h"
#include "support/run_loop.h"
#include "tui/screen.h"
#include "tui/terminal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::kavrel {
namespace {

using renderer::ask_request;

// Lines are printed on a console of their own; the prompts are asked on the default screen, here
// a terminal reading the scripted input from a pipe.
class LineDialogue : public ::testing::Test {
protected:
    // Each test gets a fresh pipe; the terminal reads the scripted input from fds_[0], and fds_[1]
    // stays open until run or the guard thread writes to it and closes it.
    void SetUp() override {
        ASSERT_EQ(::pipe(fds_), 0);
        terminal_ = std::make_unique<tui::Terminal>(fds_[0], fds_[1]);
    }
    // The terminal is destroyed before the descriptors it was built on are closed; the write end
    // is skipped when it has already been closed and set to -1.
    void TearDown() override {
        terminal_.reset();
        ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }

    // Runs the dialogue with `typed` as the whole input (then end of input); a later run of the
    // same test meets end of input at once.
    AnswerMap run(std::string_view request, const BasicInputOptions& options, std::string_view typed = "") {
        // Only the first call writes input; closing the write end at once lets the terminal reach
        // end of input after typed is used up. Setting -1 keeps a later call and TearDown from
        // closing it again.
        if (fds_[1] >= 0) {
            EXPECT_EQ(::write(fds_[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
            ::close(fds_[1]);
            fds_[1] = -1;
        }
        // The screen lasts only for this call, and prompts go to the terminal for input and to
        // prompt_channel_ for checking.
        tui::ScopedScreen screen({terminal_.get(), &prompt_channel_});
        return testing::run_loop(_prompt_and_answer_with_basic_input(console_, ask_request(request), options));
    }

    // Interactive options whose free-form default is "later", the answer the tests expect when a
    // free-form question reaches end of input.
    static BasicInputOptions interactive(bool suppress_output = false) {
        return {.non_interactive = false, .default_freeform_answer = "later", .suppress_output = suppress_output};
    }

    int fds_[2] = {-1, -1};
    std::unique_ptr<tui::Terminal> terminal_;
    std::string printed_;
    std::string prompts_;
    // The console never counts as a terminal and appends everything it prints to printed_, so
    // output can be compared as plain text.
    platform::Console console_{{.force_terminal = false}, [this](std::string_view text) { printed_ += text; }};
    platform::OutputChannel prompt_channel_{[this](std::string_view text) { prompts_ += text; }};
};

// Three questions: a choice question with two labels, a free-form question, and a question whose
// first option has no label, so only "S" is listed and numbered 1.
constexpr std::string_view kMixed = R"({"message_id": "m-7", "questions": [
    {"question": "Color?", "options": [{"label": "red"}, {"label": "blue"}]},
    {"question": "Why?"},
    {"question": "Size?", "options": [{}, {"label": "S"}]}]})";

// Without interaction, the first choice and the default free-form answer are taken, one line is
// printed for each question after the header, and no prompt is shown.
TEST_F(LineDialogue, NonInteractiveAnswersAutomatically) {
    const auto answers = run(kMixed, {.non_interactive = true, .default_freeform_answer = "later", .suppress_output = false});
    EXPECT_EQ(answers, (AnswerMap{{"Color?", "red"}, {"Why?", "later"}, {"Size?", "S"}}));
    EXPECT_EQ(printed_,
              "Agent asked for input id=m-7\n"
              "auto-selected Color?: red\n"
              "auto-filled Why?: later\n"
              "auto-selected Size?: S\n");
    EXPECT_EQ(prompts_, "");
}

TEST_F(LineDialogue, NonInteractiveAndSuppressedIsSilent) {
    // Suppressed output silences the auto lines too, and a non-ASCII default answer passes through
    // unchanged.
    const auto answers = run(kMixed, {.non_interactive = true, .default_freeform_answer = "稍后提供", .suppress_output = true});
    EXPECT_EQ(answers, (AnswerMap{{"Color?", "red"}, {"Why?", "稍后提供"}, {"Size?", "S"}}));
    EXPECT_EQ(printed_, "");
    EXPECT_EQ(prompts_, "");
}

// "2" picks blue, the free-form reply keeps its blanks, and the empty line at Size? takes the
// first choice.
TEST_F(LineDialogue, InteractiveQuestionsAndPrompts) {
    const auto answers = run(kMixed, interactive(), "2\n  because  \n\n");
    EXPECT_EQ(answers, (AnswerMap{{"Color?", "blue"}, {"Why?", "  because  "}, {"Size?", "S"}}));
    EXPECT_EQ(printed_,
              "Agent asked for input id=m-7\n"
              "\nColor?\n"
              "  1. red\n"
              "  2. blue\n"
              "\nSize?\n"
              "  1. S\n");
    // The choice prompts offer 1 as the default number, and the free-form prompt is the question
    // text followed by a colon.
    EXPECT_EQ(prompts_, "Your answer (1): Why?: Your answer (1): ");
}

TEST_F(LineDialogue, SuppressedOutputStillAsks) {
    // With suppress_output only the header is left out; the choices are still printed, as the
    // expected text shows.
    const auto answers = run(kMixed, interactive(/*suppress_output=*/true), "1\nok\n1\n");
    EXPECT_EQ(answers, (AnswerMap{{"Color?", "red"}, {"Why?", "ok"}, {"Size?", "S"}}));
    EXPECT_EQ(printed_, "\nColor?\n  1. red\n  2. blue\n\nSize?\n  1. S\n");  // no header
}

// One scripted reply to a three-choice question and the answer it should give; name labels the
// generated test.
struct ReplyCase {
    std::string name;
    std::string typed;
    std::string answer;
};

// gtest prints a parameter only by its name, which keeps failure messages short.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ChoiceReplies : public LineDialogue, public ::testing::WithParamInterface<ReplyCase> {};

// After trimming, a reply that reads as a decimal number from 1 to 3 picks that label; any other
// non-blank reply becomes the answer in trimmed form, and a blank line or no input picks the first
// label.
TEST_P(ChoiceReplies, DigitsPickAChoiceAnythingElseIsTheAnswer) {
    const auto answers = run(R"({"message_id": 1, "questions": [
        {"question": "Q", "options": [{"label": "A"}, {"label": "B"}, {"label": "C"}]}]})",
                             interactive(), GetParam().typed);
    EXPECT_EQ(answers, (AnswerMap{{"Q", GetParam().answer}}));
}

// Leading zeros are allowed even beyond twenty digits, and fullwidth and Arabic-Indic decimal
// digits count. A superscript, a sign, a decimal point, zero, a number past the last choice or an
// oversized number keeps the typed text, and a trailing CR is dropped.
INSTANTIATE_TEST_SUITE_P(
    LineDialogue, ChoiceReplies,
    ::testing::Values(ReplyCase{"one", "1\n", "A"}, ReplyCase{"leading_zero", "01\n", "A"},
                      ReplyCase{"many_leading_zeros", "0000000000000000000000003\n", "C"},
                      ReplyCase{"blanks_around", "  2 \t\n", "B"}, ReplyCase{"zero", "0\n", "0"},
                      ReplyCase{"past_the_end", "4\n", "4"},
                      ReplyCase{"twenty_nines", "99999999999999999999\n", "99999999999999999999"},
                      ReplyCase{"minus", "-1\n", "-1"}, ReplyCase{"decimal_point", "2.\n", "2."},
                      ReplyCase{"fullwidth_digit", "\xEF\xBC\x93\n", "C"},             // U+FF13
                      ReplyCase{"arabic_indic_digit", "\xD9\xA2\n", "B"},              // U+0662
                      ReplyCase{"superscript_is_no_decimal_digit", "\xC2\xB2\n", "\xC2\xB2"},
                      ReplyCase{"word", " maybe later \n", "maybe later"}, ReplyCase{"empty_line", "\n", "A"},
                      ReplyCase{"blank_line", "   \n", "A"}, ReplyCase{"end_of_input", "", "A"},
                      ReplyCase{"crlf", "3\r\n", "C"}),
    [](const auto& info) { return info.param.name; });

// On a free-form question an empty line is kept as an empty answer, unlike on a choice question,
// and inner and outer spaces are kept.
TEST_F(LineDialogue, FreeFormRepliesAreKeptAsTyped) {
    const auto answers = run(R"({"questions": [{"question": "A"}, {"question": "B"}, {"question": "C"}]})",
                             interactive(), "\n  spaced  \n");
    // An empty line is an empty answer; end of input gives the default.
    EXPECT_EQ(answers, (AnswerMap{{"A", ""}, {"B", "  spaced  "}, {"C", "later"}}));
}

// With no input at all every question still gets an answer: its first choice or the default.
TEST_F(LineDialogue, EndOfInputAnswersEveryRemainingQuestion) {
    const auto answers = run(kMixed, interactive(), "");
    EXPECT_EQ(answers, (AnswerMap{{"Color?", "red"}, {"Why?", "later"}, {"Size?", "S"}}));
}

// A missing or null question text becomes the empty key, so the last two free-form-like answers
// share it.
TEST_F(LineDialogue, EmptyAndRepeatedTexts) {
    const auto answers = run(R"({"questions": [
        {"question": "Same", "options": [{"label": "x"}]},
        {"options": [{"label": "p"}, {"label": "q"}]},
        {"question": null},
        {"question": "Same", "options": [{"label": "y"}, {"label": "z"}]}]})",
                             interactive(), "1\n2\nfree\n2\n");
    // The empty text is a key like any other here; the second "Same" replaces the first in place.
    EXPECT_EQ(answers.entries(), (std::vector<AnswerMap::Entry>{{"Same", "z"}, {"", "free"}}));
    EXPECT_NE(printed_.find("\n\n  1. p\n"), std::string::npos);  // an empty bold line
    EXPECT_NE(prompts_.find("Your answer (1): : "), std::string::npos);  // an empty prompt text
}

// An empty question list prints only the header and returns an empty map.
TEST_F(LineDialogue, NoQuestionsPrintsOnlyTheHeader) {
    EXPECT_EQ(run(R"({"message_id": "m", "questions": []})", interactive()), AnswerMap{});
    EXPECT_EQ(printed_, "Agent asked for input id=m\n");
}

// Brackets and escape sequences in the id, question and label are not interpreted: answers keep
// them as they are, and printed text keeps everything except the ESC byte itself.
TEST_F(LineDialogue, OutsideTextIsPrintedAsItIs) {
    const auto answers =
        run(R"({"message_id": "[red]id", "questions": [{"question": "[bold]Q\u001b[31m", "options": [{"label": "a\\[b]"}]}]})",
            interactive(), "1\n");
    EXPECT_EQ(answers, (AnswerMap{{"[bold]Q\x1b[31m", "a\\[b]"}}));
    EXPECT_EQ(printed_, "Agent asked for input id=[red]id\n\n[bold]Q[31m\n  1. a\\[b]\n");
}

// The malformed second question throws TypeError only after the first one has been asked and
// answered, so the header and the first prompt remain.
TEST_F(LineDialogue, AQuestionOfTheWrongShapeFailsWhenReached) {
    EXPECT_THROW(run(R"({"message_id": "m", "questions": [{"question": "Fine?"}, 42]})", interactive(), "yes\n"),
                 platform::TypeError);
    EXPECT_EQ(printed_, "Agent asked for input id=m\n");
    EXPECT_EQ(prompts_, "Fine?: ");
}

// A Ctrl-C press simulated before the run makes the first prompt throw KeyboardInterrupt after the
// first question was printed. Presses are taken before and after, and the owner is uninstalled, so
// no press is left over for other tests.
TEST_F(LineDialogue, CtrlCAtAPromptEndsTheDialogue) {
    platform::install_sigint_owner();
    platform::take_sigint_presses();
    platform::simulate_sigint();
    EXPECT_THROW(run(kMixed, interactive(), "2\n"), platform::KeyboardInterrupt);
    EXPECT_EQ(printed_, "Agent asked for input id=m-7\n\nColor?\n  1. red\n  2. blue\n");  // what was printed stays
    platform::take_sigint_presses();
    platform::uninstall_sigint_owner();
}

// The loop goes on while a line prompt waits for the user: here a task of the same loop types
// the answer once it sees the prompt. (A guard ends the input after a while, so that a prompt
// that blocked the loop fails the test instead of hanging it.)
TEST_F(LineDialogue, TheLoopGoesOnWhileAPromptWaits) {
    // This test sets up the screen itself instead of calling run, because it writes into the pipe
    // only later, from inside the loop.
    tui::ScopedScreen screen({terminal_.get(), &prompt_channel_});
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    // The guard waits up to ten seconds for done; if none comes, it closes the write end, so a
    // prompt blocking the loop hits end of input, answers "red" and fails the check rather than
    // hanging.
    std::thread guard([&] {
        std::unique_lock lock(mutex);
        if (done_changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) return;
        ::close(fds_[1]);
        fds_[1] = -1;
    });
    // The task can only get past this polling loop if the prompt leaves the loop free to resume
    // it; it then types the second choice.
    auto type_when_asked = [this]() -> boost::asio::awaitable<void> {
        while (prompts_.find("Your answer") == std::string::npos) co_await testing::yield_to_loop();
        EXPECT_EQ(::write(fds_[1], "2\n", 2), 2);
    };
    // Runs the typing task next to the dialogue on the same executor and cancels it once the
    // answers are in.
    auto ask = [&]() -> boost::asio::awaitable<AnswerMap> {
        const platform::Executor loop = co_await boost::asio::this_coro::executor;
        platform::Task<void> typing = platform::spawn(loop, type_when_asked());
        const BasicInputOptions options = interactive();
        const renderer::AskPromptRequest request =
            ask_request(R"({"questions": [{"question": "Color?", "options": [{"label": "red"}, {"label": "blue"}]}]})");
        AnswerMap answers = co_await _prompt_and_answer_with_basic_input(console_, request, options);
        typing.cancel();
        co_return answers;
    };
    const AnswerMap answers = testing::run_loop(ask());
    {
        // done is set under the mutex and announced, so the guard returns without touching the
        // pipe; joining before the check keeps the thread from outliving the test.
        const std::lock_guard lock(mutex);
        done = true;
    }
    done_changed.notify_all();
    guard.join();
    EXPECT_EQ(answers, (AnswerMap{{"Color?", "blue"}}));
}

}  // namespace
}  // namespace zelkor::kavrel
