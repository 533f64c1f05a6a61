#pragma once
// Writes that never hold the event loop. A terminal stopped by Ctrl+S, or a pipe whose reader
// pauses, takes no output for a while: what a descriptor does not take at once is kept, in order,
// and the loop writes it as soon as there is room, going on meanwhile (keys are read, lines sent,
// timers run, stops and ending signals taken). What is kept is bounded: past the bound a write
// waits for room, with the ending signals free (see ScreenNotesOpened), as a write without a loop
// does.

#include "platform/async.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace zelkor::platform {

struct WriteBacklogOptions {
    std::size_t bound = 64 * 1024;  // bytes kept at most
    // Told of each part once it is out (on the thread that wrote it).
    void (*written)(std::string_view) noexcept = nullptr;
    // A write failed (an errno value): what is kept, and everything after, is dropped.
    std::function<void(int)> failed = {};
    // The bytes are the screen's output (see screen_exit.h): written with the ending signals held,
    // each part with its note, and while some are kept a way out knows that the drawing it would
    // erase may not be on the screen yet.
    bool screen = false;
};

class WriteBacklog {
public:
    // Writes to `fd`, which stays the caller's and must not block (O_NONBLOCK); the loop of
    // `loop` writes what is kept. Loop thread.
    WriteBacklog(int fd, const Executor& loop, WriteBacklogOptions options);
    // Writes what is kept first (see flush). Loop thread.
    ~WriteBacklog();
    WriteBacklog(const WriteBacklog&) = delete;
    WriteBacklog& operator=(const WriteBacklog&) = delete;

    // Writes `bytes` after what is kept: what the descriptor takes now goes at once, the rest is
    // kept for the loop. Any thread; writes are made in the order of the calls.
    void write(std::string_view bytes);
    // Writes everything kept, waiting for room as long as it takes (the ending signals free).
    void flush();
    bool holds_any() const;

    struct State;  // shared with the loop's wait for room

private:
    std::shared_ptr<State> state_;
};

// While it lives (an interactive session at a terminal), no write to standard output holds the
// loop of `loop`: standard output, when it is a pipe or a terminal (written through its
// description that does not block, see stdout_write.h), writes through a WriteBacklog. What is
// kept when it ends is written then, waiting for room. A failed write is reported as any failed
// write to standard output. Loop thread; one at a time.
class StdoutOnLoop {
public:
    explicit StdoutOnLoop(const Executor& loop);
    ~StdoutOnLoop();
    StdoutOnLoop(const StdoutOnLoop&) = delete;
    StdoutOnLoop& operator=(const StdoutOnLoop&) = delete;

private:
    std::unique_ptr<WriteBacklog> backlog_;
};

// Standard output's backlog while a StdoutOnLoop lives and writes through one; null otherwise.
// The standard output channel's sink writes through it; call with that channel's lock held.
WriteBacklog* stdout_backlog() noexcept;

// Bytes shown beside standard output's own on the same terminal (the echo of what is typed),
// written in order with them, also while they wait for room, and noted on the screen as they are:
// true when written so (standard output writes through its backlog now). Call with the standard
// output channel's lock held.
bool write_beside_stdout(std::string_view bytes);

}  // namespace zelkor::platform
