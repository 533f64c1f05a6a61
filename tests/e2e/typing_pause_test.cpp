// The pause in typing that a question's dialog waits for when it opens as the user types: the
// real program on a pseudo-terminal, with the line editor.

#include "kavrel/dialogs/ask_navigator.h"
#include "kavrel/runner/runner_timings.h"
#include "support/agent_questions.h"
#include "support/pty_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::e2e {
namespace {

using testing::Actions;
using testing::Json;
using testing::OutputMode;
using testing::PtySession;
using testing::ZelkorResult;

// A question opens as the user types, with a flood of messages behind it that keeps the event
// loop busy while the dialog waits for the user to pause. The dialog says that it waits; once the
// user has paused it says that it takes keys, and the next Enter answers. Several rounds: the
// end of the pause and the flood race.
TEST(TypingPause, EndsOnABusyLoopAndTheNextKeyAnswers) {
    constexpr int kRounds = 3;
    constexpr int kFlood = 8000;
    constexpr std::chrono::milliseconds kKeyGap{100};
    // Well above the gap between two keys, also when a loaded machine holds the typist back.
    const std::chrono::duration<double> pause = testing::scaled_wait(std::chrono::duration<double>(0.5));
    PtySession session(OutputMode::LineEditor);
    session.environment()[std::string(kavrel::kAskDialogTypingPauseVariable)] = std::to_string(pause.count());
    ASSERT_NO_FATAL_FAILURE(session.start());
    ASSERT_TRUE(session.connection_open(0));
    const std::string parts = testing::Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}).dump();
    std::vector<std::size_t> still_to_come;  // of each flood, when its dialog took keys
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string id = "ask-" + std::to_string(round);
        Actions question;
        question.send(testing::choice_question(id, "Which format?"));
        for (int i = 0; i < kFlood; ++i) {
            char content[32];
            std::snprintf(content, sizeof content, "flood %d.%04d", round, i);
            question.send_text(R"({"type": "agent_message", "content": ")" + std::string(content) +
                               R"(", "parts": )" + parts + "}");
            // Paced: the messages keep coming while the dialog waits for the pause and after.
            if (i % 8 == 7) question.pause(std::chrono::milliseconds(1));
        }
        const std::size_t from = session.terminal().mark();
        bool drawn = false;
        bool pushed = false;
        std::atomic<int> typed{0};
        // Handing the flood to the server takes a while: the user types on meanwhile.
        std::thread push([&] {
            while (typed.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pushed = session.server().run(0, question);
        });
        for (int key = 0; key < 100 && !drawn; ++key) {
            session.terminal().type("x");
            ++typed;
            std::this_thread::sleep_for(kKeyGap);
            drawn = session.terminal().transcript().find(kavrel::kAskWaitingHint, from) != std::string::npos;
        }
        push.join();
        ASSERT_TRUE(pushed);
        ASSERT_TRUE(drawn) << session.terminal().transcript().substr(from);
        // The user has stopped: the dialog says that it takes keys (the boxes of earlier rounds
        // stay above it).
        ASSERT_TRUE(session.screen_comes_to(testing::dialog_takes_keys)) << session.terminal().transcript().substr(from);
        // The binding, then each round's question and flood.
        const std::size_t all = 1 + static_cast<std::size_t>(round + 1) * (1 + kFlood);
        still_to_come.push_back(all - std::min(all, session.server().connection(0).frames_sent));
        session.terminal().type("\r");
        const Json answer = session.server().wait_for_frame(0, "ask_message", PtySession::kWait).json();
        EXPECT_EQ(answer["message_id"], id);
        EXPECT_EQ(answer["answers"], (Json{{"Which format?", "Markdown"}}));
        char last[32];
        std::snprintf(last, sizeof last, "flood %d.%04d", round, kFlood - 1);
        ASSERT_TRUE(session.wait_for(last, from)) << session.terminal().transcript().substr(from, 2000);
    }
    // Every key typed before a pause stayed the prompt's.
    ASSERT_TRUE(session.type_and_wait("\r", "echo: xx")) << session.terminal().transcript();
    ASSERT_TRUE(session.screen_shows(PtySession::kPromptText));
    session.terminal().type("\x04");
    const ZelkorResult result = session.process().wait(PtySession::kWait);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
    std::cout << "[ MEASURED ] messages of " << kFlood << " still to come when the dialog took keys:";
    for (const std::size_t left : still_to_come) std::cout << ' ' << left;
    std::cout << '\n';
}

// Ctrl+C while the dialog waits for a pause in the user's typing acts at once, as it does once the
// dialog takes keys: the question goes to its numbered line. The keys typed before it stay the
// prompt's.
TEST(TypingPause, CtrlCActsAtOnceWhileTheDialogWaits) {
    constexpr std::chrono::milliseconds kKeyGap{100};  // well within the dialog's pause
    PtySession session(OutputMode::LineEditor);
    ASSERT_NO_FATAL_FAILURE(session.start());
    ASSERT_TRUE(session.connection_open(0));
    const std::size_t from = session.terminal().mark();
    std::string typed;
    bool waiting = false;
    // The question comes while the user types, and the user types on.
    for (int key = 0; key < 100 && !waiting; ++key) {
        session.terminal().type("x");
        typed += "x";
        if (key == 1) {
            ASSERT_TRUE(session.server().push(0, testing::choice_question("ask-1", "Which format?")));
        }
        std::this_thread::sleep_for(kKeyGap);
        waiting = session.terminal().transcript().find(kavrel::kAskWaitingHint, from) != std::string::npos;
    }
    ASSERT_TRUE(waiting) << session.terminal().transcript().substr(from);
    ASSERT_TRUE(session.type_and_wait("\x03", "Your answer")) << session.terminal().transcript().substr(from);
    session.terminal().type("2\r");
    const Json answer = session.server().wait_for_frame(0, "ask_message", PtySession::kWait).json();
    EXPECT_EQ(answer["answers"], (Json{{"Which format?", "Plain"}}));
    ASSERT_TRUE(session.type_and_wait("\r", "echo: " + typed)) << session.terminal().transcript().substr(from);
    session.terminal().type("\x04");
    const ZelkorResult result = session.process().wait(PtySession::kWait);
    EXPECT_EQ(result.status, 0);
    // The press was the dialog's, no interrupt of a turn.
    EXPECT_EQ(session.count("No active turn", from), 0u) << session.terminal().transcript().substr(from);
}

}  // namespace
}  // namespace zelkor::e2e
