/*
 * Runs a test body as the foreground job of a fresh session on a pseudo-terminal and reports how
 * it ended. The test process forks a session leader, which opens the terminal as its controlling
 * terminal, forks the job into its own process group, and hands that group the terminal. The
 * leader waits for the job to stop or end, compares the terminal settings, and writes a JobOutcome
 * to the test over a pipe.
 */
#include "support/foreground_job.h"

#include "tui/terminal_signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace zelkor::testing {

// Only the four flag words and the c_cc array are compared; the speed fields of termios are not.
bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

termios settings_of(int fd) {
    termios t{};
    EXPECT_EQ(::tcgetattr(fd, &t), 0);
    return t;
}

JobOutcome run_as_foreground_job(int slave, void (*body)(int fd)) {
    const std::string tty = ::ttyname(slave);
    const termios before = settings_of(slave);
    // A job that failed leaves the terminal as it left it: the next starts from these settings.
    struct Reset {
        int fd;
        termios settings;
        // Runs on every way out of the function, including a failed EXPECT, so the next job starts
        // from `before`.
        ~Reset() { ::tcsetattr(fd, TCSANOW, &settings); }
    } const reset{slave, before};
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    const pid_t leader = ::fork();
    if (leader == 0) {
        ::close(report[0]);
        ::setsid();
        const int fd = ::open(tty.c_str(), O_RDWR);  // the session's controlling terminal
        int go[2];
        if (fd < 0 || ::pipe(go) != 0) ::_exit(1);
        const pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0);
            char byte = 0;
            // The job waits here until the leader has made its group the foreground group, so
            // `body` never runs in the background.
            if (::read(go[0], &byte, 1) != 1) ::_exit(1);
            tui::install_terminal_signal_handlers();
            body(fd);
            ::_exit(0);
        }
        ::setpgid(job, job);
        ::tcsetpgrp(fd, job);
        [[maybe_unused]] const auto started = ::write(go[1], "g", 1);
        JobOutcome outcome;
        ::waitpid(job, &outcome.status, WUNTRACED);
        outcome.as_before = same_settings(settings_of(fd), before);
        // WUNTRACED also returns on a stop; a stopped job is killed and reaped, so none is left
        // behind.
        if (WIFSTOPPED(outcome.status)) {
            ::kill(job, SIGKILL);
            ::waitpid(job, nullptr, 0);
        }
        [[maybe_unused]] const auto reported = ::write(report[1], &outcome, sizeof outcome);
        ::_exit(0);
    }
    ::close(report[1]);
    JobOutcome outcome;
    // The struct is copied byte for byte through the pipe; both ends are the same program.
    EXPECT_EQ(::read(report[0], &outcome, sizeof outcome), static_cast<ssize_t>(sizeof outcome));
    ::close(report[0]);
    ::waitpid(leader, nullptr, 0);
    return outcome;
}

}  // namespace zelkor::testing
