#pragma once
// The terminal left as found when a signal ends or stops the process.
//
// Termination (SIGTERM, SIGHUP when the window closes or the connection drops, SIGQUIT from
// Ctrl+\): the handler restores every terminal held raw (restore_terminal_now: settings, pastes
// no longer marked, cursor shown, held input discarded), then ends the process by the same signal
// at its default action, so that the parent sees how it ended.
// Stop (SIGTSTP, Ctrl+Z): the terminal is restored as for a termination, but the raw-mode guards
// stay; once the process continues the handler takes the keyboard again.
// Continue (SIGCONT): counted, and an eventfd wakes the event loop, where whatever is drawn in
// place draws itself again whole (never from the handler).
// Signals ignored when the program started (nohup) stay ignored. Every handler is
// async-signal-safe. Worker threads block these signals (platform's worker pool), so that the
// handlers run on the event-loop thread.

namespace zelkor::tui {

// Installs the handlers (idempotent). Call from the main thread before any other thread exists.
void install_terminal_signal_handlers();

// Whether the stop handler is installed, i.e. whether a Ctrl+Z read as a key may stop the process
// through suspend_process().
bool process_can_suspend() noexcept;

// Stops the process as Ctrl+Z does at a shell's prompt, the terminal restored meanwhile; returns
// once it continues (at once when the process group has no shell to continue it: the system then
// drops the stop). Does nothing unless process_can_suspend().
void suspend_process() noexcept;

// Continues counted and not yet taken; taking them also drains continued_eventfd().
unsigned take_continues() noexcept;

// Readable while continues are pending; -1 before the handlers are installed.
int continued_eventfd() noexcept;

}  // namespace zelkor::tui
