#pragma once
// Bytes to standard output that never hold off a way out. A reader that stops reading (a pipe
// nobody empties, a pager left waiting, a terminal stopped by Ctrl+S, a remote session that hung)
// makes a write wait; the wait lets the ending signals in (SIGTERM, SIGHUP and SIGQUIT end the
// process at once: see ScreenNotesOpened in screen_exit.h) and ends at the output's deadline when
// one is set (a one-shot run's --timeout): what is left of the output is then dropped. The
// deadline bounds only that wait: what standard output takes at once (a file, a device, a pipe or
// a socket with room) is written before and after it alike.
//
// The ending signals are held only around writes that cannot wait: a pipe or a terminal is written
// through a description of its own opened not to block (standard output's own is shared with the
// caller: its flags are never changed), a socket by sends that do not block. Anything else (a
// file, a device, a terminal that cannot be opened again) is written as it is, in parts, with the
// ending signals free while a part may wait. A file is never opened again (its offset is shared).

#include <string_view>

namespace zelkor::platform {

// Writes all of `text` to standard output, handing each part to `written` once it is out (with the
// ending signals held as they were when called). Returns 0 when all of it went out, or was
// dropped at the deadline (then, and from then on, everything but the run's last lines is
// dropped: what would follow is torn from what was lost); otherwise the error (an errno value) of
// the write that failed. One caller at a time (the standard output channel's lock).
int write_stdout(std::string_view text, void (*written)(std::string_view) noexcept);

// The description of standard output's pipe or terminal that does not block, for a way out's
// bytes (see write_on_way_out); -1 when there is none. Async-signal-safe.
int stdout_nonblocking_fd() noexcept;

// While it lives, no write to standard output waits past loop time (platform::loop_time())
// `deadline`: a write that would drops what is left of the output. One at a time.
class StdoutDeadline {
public:
    // `last_lines_grace`: how many seconds past the deadline the run's last lines may wait.
    StdoutDeadline(double deadline, double last_lines_grace) noexcept;
    ~StdoutDeadline();
    StdoutDeadline(const StdoutDeadline&) = delete;
    StdoutDeadline& operator=(const StdoutDeadline&) = delete;

    // From now on what is written is the run's last lines (its outcome, its hints): they may wait
    // for a reader that is reading until the grace past the deadline has passed, and when the
    // output was cut they still go, each starting on a line of its own.
    void last_lines() noexcept;

private:
    long long own_;
    long long grace_;
    long long previous_;
    long long previous_last_lines_;
};

}  // namespace zelkor::platform
