// Ctrl+C and SIGINT wherever zelkor waits for the user: one press is counted once, whoever reads
// it; a notice goes above whatever is drawn; a double press ends zelkor with its usual line and
// nothing else. The real program on a pseudo-terminal, in both ways of reading the user.

#include "kavrel/runner/runner_timings.h"
#include "support/agent_questions.h"
#include "support/pty_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace zelkor::e2e {
namespace {

using testing::Actions;
using testing::Json;
using testing::OutputMode;
using testing::PtySession;
using testing::Script;
using testing::ZelkorResult;

constexpr const char* kSavedThread = "thread-saved";
constexpr const char* kNoTurn = "No active turn to interrupt. Press Ctrl+C again to exit.";
constexpr const char* kInterruptSent = "Interrupt sent. Press Ctrl+C again to exit.";
constexpr const char* kExiting = "Exiting (double Ctrl+C)";

// Ends the session with Ctrl+D once its prompt has opened again after `from` (taken before what
// brought the prompt back was typed), and waits for the end: status 0.
void end_at_prompt(PtySession& session, std::size_t from) {
    ASSERT_TRUE(session.wait_for(PtySession::kPromptText, from)) << session.terminal().transcript();
    session.terminal().type("\x04");
    const ZelkorResult result = session.process().wait(PtySession::kWait);
    EXPECT_FALSE(result.timed_out) << session.terminal().transcript();
    EXPECT_EQ(result.status, 0);
}

class OnePress : public ::testing::TestWithParam<OutputMode> {};

// The "Resume session" line of /resume (in the line editor, where the picker falls back to after
// Ctrl+C in it): one Ctrl+C there is one press. It says that no turn runs, the picker gives up,
// and the session goes on.
TEST_P(OnePress, CtrlCAtTheResumeLineCountsOnce) {
    PtySession session(GetParam());
    session.save_sessions({kSavedThread});
    ASSERT_NO_FATAL_FAILURE(session.start());
    ASSERT_TRUE(session.type_and_wait("/resume\r", kSavedThread)) << session.terminal().transcript();
    if (GetParam() == OutputMode::LineEditor) {
        // A key of the key-driven picker: it gives way to the numbered list and its line.
        ASSERT_TRUE(session.screen_shows(kSavedThread)) << session.terminal().transcript();
        ASSERT_TRUE(session.type_and_wait("\x03", "Resume session")) << session.terminal().transcript();
    } else {
        ASSERT_TRUE(session.wait_for("Resume session")) << session.terminal().transcript();
    }
    const std::size_t from = session.terminal().mark();
    ASSERT_TRUE(session.type_and_wait("\x03", kNoTurn)) << session.terminal().transcript();
    const std::size_t before_thread = session.terminal().mark();
    ASSERT_TRUE(session.type_and_wait("/thread\r", "thread_id=")) << session.terminal().transcript();
    ASSERT_NO_FATAL_FAILURE(end_at_prompt(session, before_thread));
    EXPECT_EQ(session.count(kNoTurn, from), 1u) << session.terminal().transcript();
    EXPECT_EQ(session.count(kExiting, from), 0u) << session.terminal().transcript();
    EXPECT_EQ(session.server().connection_count(), 1u) << "a thread was resumed";
}

INSTANTIATE_TEST_SUITE_P(Modes, OnePress, ::testing::Values(OutputMode::LineEditor, OutputMode::Plain),
                         [](const auto& info) { return testing::output_mode_name(info.param); });

// A place where zelkor waits for the user, opened by `open` on a started session.
struct Place {
    std::string name;
    OutputMode mode;
    // What the service does with a query; absent: it echoes.
    std::function<Script()> script;
    std::function<void(PtySession&)> open;
    // The first row of the drawing (its frame's title) and the row below it; empty for a line.
    std::string title;
    std::string first_row;
    // What the first SIGINT there says.
    std::string notice;
};

void PrintTo(const Place& place, std::ostream* out) { *out << place.name; }

// A turn that asks a question and then runs until the test ends it.
Script asking_turn() {
    return Script{}
        .send(Json{{"type", "metadata"}, {"thread_id", PtySession::kThread}, {"is_new", true}})
        .on("query", Actions{}
                         .send(Json{{"type", "agent_message"}, {"content", "working on it"}})
                         .send(testing::choice_question("ask-1", "Which format?")));
}

void open_question(PtySession& session, const std::string& shown) {
    ASSERT_TRUE(session.type_and_wait("long job\r", "Which format?")) << session.terminal().transcript();
    ASSERT_TRUE(session.screen_shows(shown)) << session.terminal().transcript();
}

void open_picker(PtySession& session, const std::string& shown) {
    ASSERT_TRUE(session.type_and_wait("/resume\r", kSavedThread)) << session.terminal().transcript();
    ASSERT_TRUE(session.screen_shows(shown)) << session.terminal().transcript();
}

const std::vector<Place>& places() {
    static const std::vector<Place> all = {
        {"Dialog", OutputMode::LineEditor, asking_turn,
         [](PtySession& session) { open_question(session, "Enter to confirm"); }, "Agent asked for input",
         "Need input", kInterruptSent},
        {"Picker", OutputMode::LineEditor, nullptr, [](PtySession& session) { open_picker(session, "Resume"); },
         "Resume", "Resume a previous session", kNoTurn},
        {"QuestionLine", OutputMode::Plain, asking_turn,
         [](PtySession& session) { open_question(session, "Your answer"); }, "", "", kInterruptSent},
        {"ResumeLine", OutputMode::Plain, nullptr,
         [](PtySession& session) { open_picker(session, "Resume session"); }, "", "", kNoTurn},
    };
    return all;
}

class SigintFromOutside : public ::testing::TestWithParam<Place> {
protected:
    SigintFromOutside() : session_(GetParam().mode) {
        if (GetParam().script) session_.server().default_script(GetParam().script());
        session_.save_sessions({kSavedThread});
        // The dialog takes keys at once: the test types only what the user chose.
        session_.environment()[std::string(kavrel::kAskDialogTypingPauseVariable)] = "0.001";
    }

    PtySession session_;
};

// The places where something is drawn.
class SigintOverADrawing : public SigintFromOutside {};

// One SIGINT sent to zelkor while a dialog or the picker is drawn: its notice is printed above the
// drawing, which stays whole below it and goes on taking keys.
TEST_P(SigintOverADrawing, ANoticeGoesAboveTheDrawing) {
    const Place& place = GetParam();
    ASSERT_NO_FATAL_FAILURE(session_.start());
    ASSERT_NO_FATAL_FAILURE(place.open(session_));
    std::size_t from = session_.terminal().mark();
    session_.process().send_signal(SIGINT);
    ASSERT_TRUE(session_.wait_for(place.notice, from)) << session_.terminal().transcript();
    const std::vector<std::string> screen = session_.screen();
    const int notice = testing::screen_line_of(screen, place.notice);
    const int title = testing::screen_line_of(screen, place.title, notice + 1);
    ASSERT_GE(notice, 0) << ::testing::PrintToString(screen);
    EXPECT_EQ(screen[static_cast<std::size_t>(notice)].find(place.notice), 0u) << ::testing::PrintToString(screen);
    ASSERT_GT(title, notice) << "the notice is not above the drawing\n" << ::testing::PrintToString(screen);
    EXPECT_EQ(testing::screen_line_of(screen, place.first_row, title + 1), title + 1)
        << ::testing::PrintToString(screen);

    from = session_.terminal().mark();
    if (place.name == "Dialog") {
        session_.terminal().type("\x1b[B\r");  // Down to the second choice, Enter
        const Json answer = session_.server().wait_for_frame(0, "ask_message").json();
        EXPECT_EQ(answer["answers"], (Json{{"Which format?", "Plain"}}));
        ASSERT_TRUE(session_.server().push(0, Json{{"type", "complete"}}));
    } else {
        // The saved thread (the session's own may be listed first once saved).
        ASSERT_TRUE(session_.type_and_wait("saved\r", std::string("resuming thread ") + kSavedThread))
            << session_.terminal().transcript();
    }
    ASSERT_NO_FATAL_FAILURE(end_at_prompt(session_, from));
}

// Two SIGINTs sent to zelkor wherever it waits for the user end it as a double Ctrl+C does: the
// exiting line on a line of its own, no error and no drawing after it, status 0.
TEST_P(SigintFromOutside, TwoEndZelkorWithItsUsualLineAndNoError) {
    const Place& place = GetParam();
    ASSERT_NO_FATAL_FAILURE(session_.start());
    ASSERT_NO_FATAL_FAILURE(place.open(session_));
    const std::size_t from = session_.terminal().mark();
    session_.process().send_signal(SIGINT);
    ASSERT_TRUE(session_.wait_for(place.notice, from)) << session_.terminal().transcript();
    session_.process().send_signal(SIGINT);
    const ZelkorResult result = session_.process().wait(PtySession::kWait);
    EXPECT_FALSE(result.timed_out) << session_.terminal().transcript();
    EXPECT_EQ(result.status, 0);
    const std::string after = session_.terminal().transcript().substr(from);
    EXPECT_EQ(session_.count(kExiting, from), 1u) << after;
    EXPECT_EQ(after.find("Error"), std::string::npos) << after;
    const std::vector<std::string> screen = session_.screen();
    const int exiting = testing::screen_line_of(screen, kExiting);
    ASSERT_GE(exiting, 0) << ::testing::PrintToString(screen);
    EXPECT_EQ(screen[static_cast<std::size_t>(exiting)], kExiting) << ::testing::PrintToString(screen);
    if (!place.title.empty()) {
        // The drawing goes with the session: nothing below the exiting line looks as if it still
        // took keys.
        EXPECT_EQ(testing::screen_line_of(screen, place.title, exiting), -1) << ::testing::PrintToString(screen);
    }
}

std::vector<Place> drawn_places() {
    std::vector<Place> drawn;
    for (const Place& place : places()) {
        if (!place.title.empty()) drawn.push_back(place);
    }
    return drawn;
}

INSTANTIATE_TEST_SUITE_P(Places, SigintFromOutside, ::testing::ValuesIn(places()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Places, SigintOverADrawing, ::testing::ValuesIn(drawn_places()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelkor::e2e
