#pragma once
// Where the program's output left the cursor of the terminal on standard output, kept for the
// ways out that run no destructor (an ending signal's handler, an exit right away): the shell's
// next line must start at the start of an empty line below what the program wrote, not inside a
// drawing in place, nor after a prompt.
//
// The process's standard output channel reports here (see OutputChannel); a signal handler reads
// it. Kept in atomics only.

#include <signal.h>

#include <optional>
#include <string_view>

namespace zelkor::platform {

// Writes `bytes` to `fd`, best effort and bounded: each part waits at most a fifth of a second for
// the terminal to take it, so that one that takes no output never holds a way out (these run with
// the ending signals held). Standard output is written through its description that does not
// block (stdout_write.h), so that a write that found room never waits for more. Async-signal-safe;
// never throws.
void write_on_way_out(int fd, std::string_view bytes) noexcept;

// Bytes just written to standard output, in order: whether they leave the cursor at the start
// of an empty line. Moves inside a drawing in place are not followed (see note_screen_drawing).
void note_screen_output(std::string_view bytes) noexcept;

// Output is kept to be written once the screen takes it (see write_backlog.h): a drawing noted may
// not be on the screen yet, and a way out does not count on where it would be.
void note_screen_output_kept(bool kept) noexcept;

// A drawing in place is on the screen, `rows_above_cursor` of its rows above the cursor's row;
// absent: none is any more (the output noted says where the cursor is).
void note_screen_drawing(std::optional<int> rows_above_cursor) noexcept;

// Shows the cursor on `fd` when this program's output hid it and has not shown it since; writes
// nothing otherwise, so that no escape sequence reaches a screen that was given plain text only
// (a dumb terminal shows it as text). Async-signal-safe.
void show_cursor_on_way_out(int fd) noexcept;

// Writes to `fd` what leaves the screen clean below everything written: the drawing in place
// erased (the start of its top row is then the start of an empty line; the cursor shown when it
// was hidden), or, when the cursor may be inside a line, a line break. It may be when the output
// left it there, or when `keys_echoed`: keys typed and not read were echoed by the terminal. While
// a write is cut (ScreenNotesOpened), or output is kept (note_screen_output_kept), a drawing may
// be half rewritten and its place unknown: the cursor goes to the start of a line of its own and,
// on a screen that was given escape sequences, everything below it is cleared, so that no part of
// the drawing is left under the shell's next line (parts above it may stay; nothing written before
// the drawing is erased). Then the cursor counts as at the start of an empty line, so that a second
// call writes nothing.
// Nothing is written unless `fd` is a terminal this process has in its foreground (from the
// background the screen is the shell's). Async-signal-safe.
void leave_screen_clean(int fd, bool keys_echoed) noexcept;

// Holds back, on this thread and for its lifetime, the ending signals whose handlers leave the
// screen clean (SIGTERM, SIGHUP, SIGQUIT): bytes written to the screen and the note of what they
// did go together, so that a handler never finds a drawing written and not yet noted, nor erased
// and still noted. Handlers run on the main thread (see threads.h), where output is drawn.
class ScreenNotesHeld {
public:
    ScreenNotesHeld() noexcept;
    ~ScreenNotesHeld();
    ScreenNotesHeld(const ScreenNotesHeld&) = delete;
    ScreenNotesHeld& operator=(const ScreenNotesHeld&) = delete;

private:
    sigset_t previous_;
};

// Inside ScreenNotesHeld, for a write to standard output that waits (its reader does not read):
// while it lives, the ending signals are as they were outside every ScreenNotesHeld of this thread
// (free on the main thread; a worker keeps them blocked, see threads.h), so that a write never
// holds off a way out, and the notes count as cut (see leave_screen_clean): what is being drawn
// may be cut anywhere. `in_flight`: the bytes of a write that may itself wait, any part of which
// may be on the screen when a signal lands; empty while only waiting for room.
class ScreenNotesOpened {
public:
    explicit ScreenNotesOpened(std::string_view in_flight = {}) noexcept;
    ~ScreenNotesOpened();
    ScreenNotesOpened(const ScreenNotesOpened&) = delete;
    ScreenNotesOpened& operator=(const ScreenNotesOpened&) = delete;

private:
    sigset_t held_;
    bool opened_ = false;
};

}  // namespace zelkor::platform
