#pragma once
// The terminal left as found when a signal ends or stops the process.
//
// Termination (SIGTERM, SIGHUP when the window closes or the connection drops, SIGQUIT from
// Ctrl+\): the handler leaves the terminal as found (restore_terminal_now: what is drawn in place
// erased, or the line left open ended, so that the shell's next line starts clean; settings,
// pastes no longer marked, cursor shown; the keys typed for an interactive session discarded),
// then ends the process by the same signal at its default action, so that the parent sees how it
// ended. Every other signal that ends a process by default (a crash, an abort, SIGUSR1, ...) does
// the same, where nothing else handles it (a sanitizer's report of a crash stays its own).
// Stop (SIGTSTP: Ctrl+Z during a turn, or sent from outside): while an event loop takes the stops
// (take_stops_on_loop) the handler only counts and wakes it, and the loop stops the process through
// suspend_process(); otherwise the handler does the same itself, without keeping any input.
// Continue (SIGCONT): counted, an eventfd wakes the event loop, where whatever is drawn in place
// draws itself again whole (never from the handler), and the terminals are looked at afresh,
// however the stop came (also a SIGSTOP, which runs no handler): in their foreground, taken again
// with the settings found there; in the background nothing of them is touched (they are another
// program's, and the terminal would stop the process again) until the foreground is this one's.
// Signals ignored when the program started (nohup) stay ignored. Every handler is
// async-signal-safe, and none can be stopped while it holds the others back. Every other thread
// blocks these signals (platform::start_thread), so that the handlers run on the event-loop
// thread.

#include <signal.h>

namespace zelkor::tui {

class Terminal;

// Installs the handlers (idempotent). Call from the main thread before any other thread exists.
void install_terminal_signal_handlers();

// Whether the stop handler is installed, i.e. whether a Ctrl+Z read as a key may stop the process
// through suspend_process().
bool process_can_suspend() noexcept;

// Stops the process as Ctrl+Z does at a shell's prompt: what `terminal` (when given) holds unread
// is kept as its type-ahead where it was typed before the stop (see Terminal::keep_unread_input),
// the terminals are given back as found, the process stops (SIGTSTP at its default action, with the
// ending signals free to end it meanwhile), and once it continues in the foreground the keyboard is
// taken again. Returns once it continues (at once when the process group has no shell to continue
// it: the system then drops the stop); continued in the background, the terminals stay given back
// (see take_terminals_back). Does nothing unless process_can_suspend(). Not for a signal handler
// when `terminal` is given.
void suspend_process(Terminal* terminal = nullptr) noexcept;

// Whether the SIGQUIT handler is installed, i.e. whether a Ctrl+\ read as a key may end the
// process through quit_process().
bool process_can_quit() noexcept;

// Ends the process as Ctrl+\ does at a shell's prompt: the terminals restored as found, then
// SIGQUIT, whose handler ends the process by that signal. Does nothing unless process_can_quit().
void quit_process() noexcept;

// Continues counted and not yet taken; taking them also drains continued_eventfd().
unsigned take_continues() noexcept;

// Readable while continues are pending; -1 before the handlers are installed.
int continued_eventfd() noexcept;

// While a loop takes the stops (see take_stops_on_loop; counted), the stop handler counts a
// request and makes stop_eventfd() readable instead of stopping the process itself.
void hand_stops_to_loop(bool on) noexcept;
// Stop requests counted and not yet taken; taking them also drains stop_eventfd().
unsigned take_stop_requests() noexcept;
// Of the stop requests, those the terminal sent (its suspend key typed) and not yet taken.
unsigned take_typed_stops() noexcept;
// Whether a stop request waits to be taken, or SIGTSTP waits to be handled (held, see StopHeld).
// What the terminal holds unread then came after the stop key: a reader that reads it first would
// take keys typed for the shell.
bool stop_requested() noexcept;
// Holds SIGTSTP on this thread while it lives: a stop sent meanwhile waits, seen by
// stop_requested(), and is handled when it ends. For a look and a read that must not be parted by
// the handler: a signal is handled at any moment after it is sent.
class StopHeld {
public:
    StopHeld() noexcept;
    ~StopHeld();
    StopHeld(const StopHeld&) = delete;
    StopHeld& operator=(const StopHeld&) = delete;

private:
    sigset_t previous_{};
};
// Takes the stop requests now, on the loop: suspend_process(&terminal) when there are any.
void take_requested_stop(Terminal& terminal) noexcept;
// Readable while stop requests are pending; -1 before the handlers are installed.
int stop_eventfd() noexcept;

}  // namespace zelkor::tui
