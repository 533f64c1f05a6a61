// The end of an interactive session whose connection could not be restored: the real program on
// a pseudo-terminal, in both ways of reading the user, while the user types at the prompt.

#include "kavrel/runner/runner_timings.h"
#include "kavrel/runner/session_notices.h"
#include "support/pty_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkor::e2e {
namespace {

using ::testing::HasSubstr;
using testing::OutputMode;
using testing::PtySession;
using testing::ZelkorResult;

constexpr const char* kDraft = "half a thought";
constexpr const char* kError = "Error: Failed to reach the websocket endpoint.";

class LostSession : public ::testing::TestWithParam<OutputMode> {};

// The service goes away while a draft waits at the prompt. After the reconnects, the error that
// ended the session and a line saying that it ended are the last lines: no prompt, no draft
// drawn after them, and no toolbar of the prompt left on the screen.
TEST_P(LostSession, EndsWithTheErrorAndALineSayingSoAndNoPromptAfterThem) {
    PtySession session(GetParam());
    session.environment()[std::string(kavrel::kReconnectBackoffVariable)] = "0.05";
    ASSERT_NO_FATAL_FAILURE(session.start());
    ASSERT_TRUE(session.connection_open(0));
    session.terminal().type(kDraft);
    ASSERT_TRUE(session.screen_shows(kDraft)) << session.terminal().transcript();
    const std::size_t from = session.terminal().mark();
    session.server().stop();

    const ZelkorResult result = session.process().wait(PtySession::kWait);
    EXPECT_FALSE(result.timed_out) << session.terminal().transcript();
    EXPECT_EQ(result.status, 0);
    const std::string after = session.terminal().transcript().substr(from);
    EXPECT_THAT(after, HasSubstr("Connection lost. Reconnecting (attempt 1/3)..."));
    std::vector<std::string> screen = session.screen();
    std::erase_if(screen, [](const std::string& line) { return line.find_first_not_of(' ') == std::string::npos; });
    const int error = testing::screen_line_of(screen, kError);
    ASSERT_GE(error, 0) << ::testing::PrintToString(screen);
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(screen.back(), kavrel::SESSION_ENDED_NOTICE) << ::testing::PrintToString(screen);
    // The prompt given up keeps the line typed, as after Enter, and nothing that only an open
    // prompt shows (its toolbar). Plain output cannot take back what it printed: there the notice
    // went below the line typed, the prompt was shown again below it with the draft, and the
    // error starts a line of its own after that.
    const int lost = testing::screen_line_of(screen, "Connection lost.");
    ASSERT_GE(lost, 0) << ::testing::PrintToString(screen);
    if (GetParam() == OutputMode::Plain) {
        EXPECT_EQ(testing::screen_line_of(screen, std::string("> ") + kDraft, lost), error - 1)
            << ::testing::PrintToString(screen);
    } else {
        EXPECT_EQ(testing::screen_line_of(screen, PtySession::kPromptText, lost), -1) << ::testing::PrintToString(screen);
    }
    EXPECT_EQ(testing::screen_line_of(screen, kDraft, error), -1) << ::testing::PrintToString(screen);
}

INSTANTIATE_TEST_SUITE_P(Modes, LostSession, ::testing::Values(OutputMode::LineEditor, OutputMode::Plain),
                         [](const auto& info) { return testing::output_mode_name(info.param); });

}  // namespace
}  // namespace zelkor::e2e
