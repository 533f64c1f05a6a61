/*
 * Tests run_process and launch_detached against real programs: exit codes and signals, both
 * captured output streams, working folder and environment, start failures as exceptions, timeouts,
 * Ctrl+C, and detached launches. Each test runs in a fixture that installs the SIGINT owner and
 * drains pending presses before and after, so a simulated press cannot leak into another test.
 * After the runs, waitpid checks that no child is left, and grandchildren are polled through /proc
 * until they end or are only zombies.
 */
#include "platform/process.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sigint.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

// True when this test process has no child left, running or zombie.
bool no_children_left() {
    errno = 0;
    // waitpid returns 0 while children still run and a pid when it reaps a zombie, so only -1 with
    // ECHILD means none at all.
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The process is gone or only a zombie waiting for its new parent (it no longer runs).
bool process_ended(pid_t pid) {
    // When the process is gone the file cannot be read, getline fails and the process counts as
    // ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The stat line is "pid (name) state ...", and the name may hold spaces or ')', so the last
    // ')' is searched. In "123 (sleep) Z 1", ')' is at 10 and the state 'Z' at 12.
    const auto after_name = line.rfind(')');
    return after_name != std::string::npos && after_name + 2 < line.size() && line[after_name + 2] == 'Z';
}

// Polls every 5 ms; false only once the bound has passed with the process still running.
bool ends_within(pid_t pid, std::chrono::milliseconds bound) {
    const auto give_up = Clock::now() + bound;
    while (!process_ended(pid)) {
        if (Clock::now() > give_up) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Drains presses after installing and before uninstalling, so a press from simulate_sigint in one
// test never reaches the next; dir_ is a fresh folder per test.
class Process : public ::testing::Test {
protected:
    void SetUp() override {
        install_sigint_owner();
        take_sigint_presses();
    }
    void TearDown() override {
        take_sigint_presses();
        uninstall_sigint_owner();
    }
    TempDir dir_;
};

TEST_F(Process, ExitCodesOutputsAndArgumentsWithoutShell) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<int> exit_code;
        std::optional<int> term_signal;
        std::string out;
        std::string err;
    };
    // "$HOME", "*" and the double space come back unchanged, showing arguments are passed without
    // a shell; a process killed by a signal has no exit code.
    const std::vector<Case> cases = {
        {{"echo", "a  b", "$HOME", "*"}, 0, std::nullopt, "a  b $HOME *\n", ""},
        {{"true"}, 0, std::nullopt, "", ""},
        {{"sh", "-c", "printf out; printf err >&2; exit 3"}, 3, std::nullopt, "out", "err"},
        {{"sh", "-c", "kill -TERM $$"}, std::nullopt, SIGTERM, "", ""},
        {{"cat"}, 0, std::nullopt, "", ""},  // standard input is /dev/null: ends at once
        {{"readlink", "/proc/self/fd/0"}, 0, std::nullopt, "/dev/null\n", ""},
    };
    for (const auto& c : cases) {
        const ProcessResult result = run_process(c.argv, {.timeout = 10s});
        EXPECT_FALSE(result.timed_out) << c.argv.back();
        EXPECT_EQ(result.exit_code, c.exit_code) << c.argv.back();
        EXPECT_EQ(result.term_signal, c.term_signal) << c.argv.back();
        EXPECT_EQ(result.stdout_text, c.out) << c.argv.back();
        EXPECT_EQ(result.stderr_text, c.err) << c.argv.back();
        // The TERM case has no exit code, and nullopt == 0 is false, so it is expected not to
        // succeed.
        EXPECT_EQ(result.succeeded(), c.exit_code == 0) << c.argv.back();
    }
    // Every run above must have reaped its own child.
    EXPECT_TRUE(no_children_left());
}

TEST_F(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // All of stderr first, then all of stdout: a reader that drains one stream at a time blocks.
    const auto start = Clock::now();
    const ProcessResult result = run_process(
        {"sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o"},
        {.timeout = 20s});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, std::string(1048576, 'o'));
    EXPECT_EQ(result.stderr_text, std::string(1048576, 'e'));
    // Well under the 20 s timeout: a deadlock would run into it.
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(Process, WorkingFolderAndEnvironment) {
    ::setenv("ZELKOR_TEST_INHERITED", "kept", 1);
    ::setenv("ZELKOR_TEST_REPLACED", "old", 1);
    // The given variables replace or add to the inherited environment; ZELKOR_TEST_INHERITED still
    // comes through, and "a b=c" reaches the child whole.
    const ProcessResult result =
        run_process({"sh", "-c", "pwd; echo \"$ZELKOR_TEST_INHERITED|$ZELKOR_TEST_REPLACED|$ZELKOR_TEST_ADDED\""},
                    {.cwd = dir_.path(),
                     .environment = {{"ZELKOR_TEST_REPLACED", "new"}, {"ZELKOR_TEST_ADDED", "a b=c"}}});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, dir_.path().native() + "\nkept|new|a b=c\n");
}

TEST_F(Process, CannotStartIsNotAFailedRun) {
    const fs::path not_executable = dir_.path() / "script";
    std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
    ::chmod(not_executable.c_str(), 0644);
    struct Case {
        std::vector<std::string> argv;
        ProcessOptions options;
        int error_number;
    };
    // A program not on PATH, a missing path, a file without the execute bit, a missing working
    // folder and an empty argv each throw ProcessStartError with that errno, and its message names
    // argv[0].
    const std::vector<Case> cases = {
        {{"zelkor-no-such-program-xyz"}, {}, ENOENT},
        {{(dir_.path() / "missing").native()}, {}, ENOENT},
        {{not_executable.native()}, {}, EACCES},
        {{"true"}, {.cwd = dir_.path() / "no-such-folder"}, ENOENT},
        {{}, {}, EINVAL},
    };
    for (const auto& c : cases) {
        try {
            run_process(c.argv, c.options);
            ADD_FAILURE() << "started: " << (c.argv.empty() ? "" : c.argv[0]);
        } catch (const ProcessStartError& error) {
            EXPECT_EQ(error.error_number(), c.error_number) << error.what();
            if (!c.argv.empty()) {
                EXPECT_NE(std::string(error.what()).find(c.argv[0]), std::string::npos) << error.what();
            }
        }
    }
    // A program that runs and fails is a result, not an error.
    EXPECT_EQ(run_process({"false"}).exit_code, 1);
    EXPECT_TRUE(no_children_left());
}

TEST_F(Process, TimeOutKillsAndReaps) {
    const auto start = Clock::now();
    // exec makes sleep the child itself; the output written before the kill is still returned.
    const ProcessResult result = run_process({"sh", "-c", "echo started; exec sleep 30"}, {.timeout = 1s});
    const auto took = Clock::now() - start;
    EXPECT_TRUE(result.timed_out);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.term_signal, SIGKILL);
    EXPECT_EQ(result.exit_code, std::nullopt);
    EXPECT_EQ(result.stdout_text, "started\n");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s) << "the child's 30 s are cut short";
    EXPECT_TRUE(no_children_left());
}

TEST_F(Process, GrandchildHoldingThePipesDoesNotStretchTheWait) {
    struct Case {
        const char* script;
        std::optional<int> exit_code;  // the child's own end
    };
    // The backgrounded sleep inherits the pipes and its pid is echoed, so stdout is read back as
    // the grandchild's pid.
    const std::vector<Case> cases = {
        {"sleep 30 & echo $!; sleep 30", std::nullopt},  // child and grandchild both run on
        {"sleep 30 & echo $!; exit 4", 4},              // child gone, grandchild holds the pipes
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        // Long enough for the child to reach its own end on a loaded machine.
        const ProcessResult result = run_process({"sh", "-c", c.script}, {.timeout = 2s});
        EXPECT_LT(Clock::now() - start, 10s) << c.script << ": not the 30 s of the pipes' holder";
        // Both cases are expected to end as timed out, yet the second still records the child's
        // own exit code 4.
        EXPECT_TRUE(result.timed_out) << c.script;
        if (c.exit_code) {
            EXPECT_EQ(result.exit_code, c.exit_code) << c.script;
        }
        EXPECT_TRUE(no_children_left()) << c.script;
        // stdout_text is "<pid>\n"; stol stops at the newline.
        const pid_t grandchild = static_cast<pid_t>(std::stol(result.stdout_text));
        // The grandchild must end soon after, so the wait does not leave it running.
        EXPECT_TRUE(ends_within(grandchild, 2s)) << c.script << ": grandchild " << grandchild << " still runs";
    }
}

TEST_F(Process, ChildThatClosesItsOutputIsStillWaitedFor) {
    const auto start = Clock::now();
    // Closing both outputs gives end-of-file at once; the at-least-300 ms check proves the wait
    // still lasts until the exit.
    const ProcessResult result = run_process({"sh", "-c", "exec >&- 2>&-; sleep 0.3; exit 5"}, {.timeout = 5s});
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 5);
    EXPECT_TRUE(no_children_left());
}

TEST_F(Process, CtrlCEndsTheWaitAfterKillingTheGroup) {
    const fs::path pid_file = dir_.path() / "grandchild";
    // Ctrl+C must end the wait both without and with a timeout.
    for (const bool with_timeout : {false, true}) {
        const auto start = Clock::now();
        fs::remove(pid_file);
        std::thread presser([&pid_file] {
            // Presses once the grandchild runs (its pid written).
            const auto give_up = Clock::now() + 5s;
            while (!fs::exists(pid_file) && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(20ms);
            simulate_sigint();
        });
        ProcessOptions options;
        if (with_timeout) options.timeout = 30s;
        bool interrupted = false;
        try {
            // "sh" becomes $0 of the script and the pid file its $1.
            run_process({"sh", "-c", "sleep 30 & echo $! > \"$1\"; sleep 30", "sh", pid_file.native()}, options);
        } catch (const KeyboardInterrupt&) {
            interrupted = true;
        }
        presser.join();
        EXPECT_TRUE(interrupted);
        // Far under the 30 s sleeps: the press cut the wait short.
        EXPECT_LT(Clock::now() - start, 1s);
        EXPECT_TRUE(no_children_left());
        // value_or("0") makes a missing file fail the ASSERT_GT below instead of making stol
        // throw.
        const pid_t grandchild = static_cast<pid_t>(std::stol(read_file_if_exists(pid_file).value_or("0")));
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(ends_within(grandchild, 2s)) << "grandchild " << grandchild << " still runs";
    }
}

TEST_F(Process, LaunchDetachedStartsWithNullStdioAndIsReaped) {
    const fs::path report = dir_.path() / "report";
    const fs::path done = dir_.path() / "done";
    // The report is written under one name and then moved, so once "done" exists it is complete.
    // Field 6 of /proc/<pid>/stat is the session id.
    ASSERT_TRUE(launch_detached(
        {"sh", "-c",
         // Read before any redirection of the shell's own: a redirection changes its descriptors.
         "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
         "printf '%s\\n%s\\n' $$ \"$fds\" > \"$1\"; cut -d' ' -f6 /proc/$$/stat >> \"$1\"; mv \"$1\" \"$2\"",
         "sh", report.native(), done.native()}));
    const auto give_up = Clock::now() + 5s;
    while (!fs::exists(done) && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(done));
    std::ifstream in(done);
    std::string pid_line, fd0, fd1, fd2, sid;
    in >> pid_line >> fd0 >> fd1 >> fd2 >> sid;
    const pid_t pid = static_cast<pid_t>(std::stol(pid_line));
    EXPECT_EQ(fd0, "/dev/null");
    EXPECT_EQ(fd1, "/dev/null");
    EXPECT_EQ(fd2, "/dev/null");
    EXPECT_EQ(sid, pid_line);  // a session of its own: a Ctrl+C in our terminal does not reach it
    // Once it exits, the background reaper collects it: no zombie is left behind.
    const auto reaped_by = Clock::now() + 5s;
    while (::kill(pid, 0) == 0 && Clock::now() < reaped_by) std::this_thread::sleep_for(5ms);
    EXPECT_NE(::kill(pid, 0), 0) << "child " << pid << " not reaped";

    // A start failure gives false here instead of the exception run_process throws.
    EXPECT_FALSE(launch_detached({"zelkor-no-such-program-xyz"}));
    EXPECT_FALSE(launch_detached({}));
}

}  // namespace
}  // namespace zelkor::platform
