#pragma once
// A job of its own on a pseudo-terminal, as a shell runs zelkor: for what a signal or a stop does
// to the terminal, observed by the job's session leader, not by the test process.

#include <termios.h>

namespace zelkor::testing {

// Whether two terminal settings are the same (flags and control characters).
bool same_settings(const termios& a, const termios& b);
// The settings of the terminal on `fd` (a failure is a test failure).
termios settings_of(int fd);

struct JobOutcome {
    int status = 0;          // the job's wait status when it stopped or ended
    bool as_before = false;  // the terminal's settings then were those from before the job
};

// Runs `body` with the terminal signal handlers installed, in a process of its own that is the
// foreground job of a session on the pseudo-terminal `slave` (a shell's child, as zelkor runs);
// its session leader reports how the job stopped or ended, and the terminal's settings at that
// moment. `body` gets the job's descriptor of the terminal. Between fork and exit only what the
// body needs runs: this process may have threads.
JobOutcome run_as_foreground_job(int slave, void (*body)(int fd));

}  // namespace zelkor::testing
