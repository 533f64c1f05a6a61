/*
 * Tests how zelkor_main dispatches a command line to the commands it is given. call_main builds a
 * C-style argv from a word list and passes the EntryCommands of a Recorder. Each Recorder lambda
 * logs its call and notes whether a Ctrl+C owner was installed while it ran. The checks cover the
 * exit status, the order of calls, what reaches stderr, and how interrupts end the process. The
 * run command is called with an owner installed, while login and logout are not.
 */
#include "kavrel/startup/entry.h"

#include "platform/errors.h"
#include "platform/sigint.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

// Commands that record what the entry asked of them; `run_action` decides how the run ends.
struct Recorder {
    // Each command invoked, in order. login adds " debug" under --debug, and run appends its
    // query, so the strings also carry those arguments.
    std::vector<std::string> calls;
    // Called last inside the run command; cases replace it with a throwing lambda to choose how
    // the run ends.
    std::function<void()> run_action = [] {};
    std::function<void()> login_action = [] {};
    // Overwritten by every command that records it, so it reflects only the last such command
    // called.
    bool owner_installed_in_command = false;

    EntryCommands commands() {
        return {
            .initialize_console = [this] { calls.push_back("console"); },
            .login =
                [this](bool debug) {
                    calls.push_back(debug ? "login debug" : "login");
                    owner_installed_in_command = platform::sigint_owner_installed();
                    login_action();
                },
            .logout =
                [this] {
                    calls.push_back("logout");
                    owner_installed_in_command = platform::sigint_owner_installed();
                },
            .run =
                [this](const ParsedArgs& args) {
                    // An absent query appends nothing, which leaves "run " with its trailing
                    // space, as the empty-argument case expects.
                    calls.push_back("run " + args.query.value_or(""));
                    owner_installed_in_command = platform::sigint_owner_installed();
                    run_action();
                },
        };
    }
};

// argv[0] is fixed at "zelkor", so argc counts it. Two words give argc 3, followed by a trailing
// nullptr. The c_str pointers stay valid because `words` outlives the call.
int call_main(const std::vector<std::string>& words, const EntryCommands& commands) {
    std::vector<const char*> argv{"zelkor"};
    for (const auto& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    return zelkor_main(static_cast<int>(words.size() + 1), argv.data(), commands);
}

TEST(Entry, DispatchesCommands) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> calls;
        int status;
    };
    // An empty word list runs with no query. "--timeout abc" fails to parse and gives status 2,
    // and "-v" ends with status 0. Both still set up the console but reach no command.
    const std::vector<Case> cases = {
        {{}, {"console", "run "}, 0},
        {{"run", "--query", "hi"}, {"console", "run hi"}, 0},
        {{"--debug", "login"}, {"console", "login debug"}, 0},
        {{"login"}, {"console", "login"}, 0},
        {{"logout"}, {"console", "logout"}, 0},
        // Console set-up comes first; parse errors and help end before any command.
        {{"--timeout", "abc"}, {"console"}, 2},
        {{"-v", "login"}, {"console"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        Recorder recorder;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The output is captured and thrown away so help and error text stay out of the test log.
        // Each capture must be read back before the next one starts.
        const int status = call_main(c.words, recorder.commands());
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(recorder.calls, c.calls);
    }
}

// Checks that the Ctrl+C owner is absent while login and logout run, so those commands see the
// default Ctrl+C behaviour.
TEST(Entry, LoginAndLogoutKeepTheDefaultCtrlC) {
    for (const std::string command : {"login", "logout"}) {
        Recorder recorder;
        EXPECT_EQ(call_main({command}, recorder.commands()), 0);
        EXPECT_FALSE(recorder.owner_installed_in_command) << command;
    }
}

TEST(Entry, HowTheRunCommandEnds) {
    struct Case {
        std::string name;
        std::function<void()> action;
        int status;
        std::string err;
    };
    // A KeyboardInterrupt out of run ends quietly with status 0, and a ProcessExit passes its
    // status through. Other failures give status 1 and a stderr line. Nested causes are joined
    // with ": ", and ESC is removed while the tab and the rest stay. An empty message is replaced
    // by "RuntimeError", and a thrown non-exception by "unknown error".
    const std::vector<Case> cases = {
        {"normal end", [] {}, 0, ""},
        {"Ctrl+C before the runner's handler", [] { throw platform::KeyboardInterrupt{}; }, 0, ""},
        {"exit request 1", [] { throw platform::ProcessExit{1}; }, 1, ""},
        {"exit request 0", [] { throw platform::ProcessExit{0}; }, 0, ""},
        {"ordinary error", [] { throw std::runtime_error("boom"); }, 1, "boom\n"},
        {"error with a cause",
         [] {
             try {
                 throw std::runtime_error("inner");
             } catch (...) {
                 std::throw_with_nested(std::runtime_error("outer"));
             }
         },
         1, "outer: inner\n"},
        {"control sequences are dropped", [] { throw std::runtime_error("a\x1b[2Jb\tc"); }, 1,
         "a[2Jb\tc\n"},
        {"error without text", [] { throw std::runtime_error(""); }, 1, "RuntimeError\n"},
        {"not an exception", [] { throw 42; }, 1, "unknown error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        recorder.run_action = c.action;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = call_main({}, recorder.commands());
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, c.err);
        // Holds in every case: the run command is always invoked with the Ctrl+C owner installed,
        // whatever it then throws.
        EXPECT_TRUE(recorder.owner_installed_in_command);
    }
}

TEST(Entry, APressDuringTheRunCommandEndsQuietly) {
    Recorder recorder;
    // The raised SIGINT is taken by the owner, so check_interrupt is expected to throw before
    // FAIL. The entry then returns 0 with nothing on stderr.
    recorder.run_action = [] {
        ::raise(SIGINT);  // a real Ctrl+C, taken by the owner installed for the run command
        platform::check_interrupt();
        FAIL() << "the press was not seen";
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call_main({"--query", "q"}, recorder.commands()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(EntryDeathTest, AnInterruptOutsideTheRunCommandEndsAsInterrupted) {
    // The "threadsafe" style re-runs the test binary for the child, instead of forking the current
    // process as it is.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With no owner installed during login, a KeyboardInterrupt escaping it must end the child by
    // SIGINT rather than with an exit status.
    EXPECT_EXIT(
        {
            Recorder recorder;
            recorder.login_action = [] { throw platform::KeyboardInterrupt{}; };
            call_main({"login"}, recorder.commands());
        },
        ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace zelkor::kavrel
