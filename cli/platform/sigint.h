#pragma once
// The one owner of Ctrl+C for the whole process.
//
// A plain sigaction handler sets an atomic counter and writes to an eventfd (both
// async-signal-safe). Two modes:
//  - checkpoint mode (default once installed): blocking steps call check_interrupt() at their
//    checkpoints (curl progress callback, interruptible sleeps, child waits, line prompts), which
//    throws KeyboardInterrupt when a press is pending;
//  - loop mode (while a session runner has a handler installed): presses are delivered to that
//    handler on the event-loop thread, once per press; check_interrupt() does not throw then,
//    except where a caller asks for it (a blocking line prompt of a dialog).
// Until install_sigint_owner() is called SIGINT keeps its default disposition.

#include <signal.h>

#include <chrono>
#include <optional>

namespace zelkor::platform {

// Installs the handler (idempotent). Call from the main thread before any worker exists.
void install_sigint_owner();

// Restores the default disposition (the program then ends as interrupted on Ctrl+C).
void uninstall_sigint_owner();

bool sigint_owner_installed() noexcept;

// Presses received and not yet consumed.
unsigned sigint_pending_presses() noexcept;

// Every press since the process started, consumed or not.
unsigned long sigint_press_count() noexcept;

// While one lives on a thread, the line reads of that thread take a press made since `count`
// (sigint_press_count() when their prompt was shown) as made during the read: a worker's read
// that began after the press, which the loop's handler has counted already, ends as well.
class SigintPressesSince {
public:
    explicit SigintPressesSince(unsigned long count) noexcept;
    ~SigintPressesSince();
    SigintPressesSince(const SigintPressesSince&) = delete;
    SigintPressesSince& operator=(const SigintPressesSince&) = delete;

    // Whether a press came since the count of the newest one alive on this thread.
    static bool pressed() noexcept;
    // Throws KeyboardInterrupt when pressed(), as a press during a read does (consumed in
    // checkpoint mode, left to the loop's handler in loop mode).
    static void raise_if_pressed();

private:
    std::optional<unsigned long> previous_;
};

// Consumes and returns the pending presses (also drains the eventfd).
unsigned take_sigint_presses() noexcept;

// Whether the terminal sent the signal `info` tells of: its signal key was typed (a signal sent
// with kill() from outside was not). Async-signal-safe.
bool signal_sent_by_terminal(const siginfo_t* info) noexcept;

// Takes one press the terminal sent (the interrupt key typed, see signal_sent_by_terminal) and not
// yet taken; false when none is left. The terminal echoes such a key, where its echo is on.
bool take_typed_sigint_press() noexcept;

// The eventfd the handler writes to (-1 before installation); readable while presses are pending.
int sigint_eventfd() noexcept;

// True while a loop handler owns the presses (loop mode).
bool sigint_loop_mode() noexcept;
void set_sigint_loop_mode(bool on) noexcept;

// Throws KeyboardInterrupt when a press is pending in checkpoint mode (consuming it).
// With `even_in_loop_mode`, also in loop mode, without consuming the press: the loop still
// delivers it to its handler.
void check_interrupt(bool even_in_loop_mode = false);

// Sleeps for `duration`, waking early to throw KeyboardInterrupt at a Ctrl+C (checkpoint mode).
void interruptible_sleep(std::chrono::duration<double> duration);

// Raises a press as if Ctrl+C had been typed (tests).
void simulate_sigint() noexcept;

// A wake-up of its own for one waiter: its fd() becomes readable at every press made while it
// lives, and nobody else drains it. The owner's eventfd is drained by whoever takes the presses
// (the loop handler), so a second waiter watching that one can miss a press. fd() is -1 when every
// slot is taken (a few exist) or the owner is not installed.
class SigintListener {
public:
    SigintListener() noexcept;
    ~SigintListener();
    SigintListener(const SigintListener&) = delete;
    SigintListener& operator=(const SigintListener&) = delete;

    int fd() const noexcept { return fd_; }
    // Empties fd(); true when a press had come since the last call.
    bool take() noexcept;

private:
    int slot_ = -1;
    int fd_ = -1;
};

}  // namespace zelkor::platform
