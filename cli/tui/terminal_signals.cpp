#include "tui/terminal_signals.h"

#include "platform/sigint.h"
#include "tui/line_keyboard.h"
#include "tui/signal_key_echo.h"
#include "tui/terminal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace zelkor::tui {
namespace {

constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
// The other signals whose default action ends the process, with a core or without: a crash
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE), an abort, a limit reached, one sent by mistake. The terminal
// is left as found for them too, and they then end the process as they would have.
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS,  SIGILL,  SIGFPE,  SIGTRAP,   SIGSYS,    SIGXCPU, SIGXFSZ,
                                 SIGALRM, SIGUSR1, SIGUSR2, SIGPROF, SIGPOLL, SIGVTALRM, SIGSTKFLT, SIGPWR};

std::atomic<bool> g_installed{false};
std::atomic<bool> g_stop_handled{false};
std::atomic<bool> g_quit_handled{false};
std::atomic<int> g_continue_fd{-1};
std::atomic<unsigned> g_continues{0};
std::atomic<int> g_stop_fd{-1};
std::atomic<unsigned> g_stop_requests{0};
std::atomic<unsigned> g_typed_stops{0};  // of the stop requests, those the terminal sent
std::atomic<int> g_stop_takers{0};

void set_default_action(int signo) noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
}

// Delivers `signo` to this thread at its default action: sent while blocked (inside its own
// handler), it takes effect when unblocked.
void raise_with_default_action(int signo) noexcept {
    set_default_action(signo);
    ::raise(signo);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// Counts one event and wakes the loop through `fd`. The eventfd's own count is the count: taking
// it is one read, which takes every event counted until then and none after, so that no event is
// both missed by the wake-up and taken later, nor taken twice.
void count_and_wake(std::atomic<unsigned>& counter, const std::atomic<int>& fd) noexcept {
    const int wake = fd.load(std::memory_order_relaxed);
    const std::uint64_t one = 1;
    if (wake < 0 || ::write(wake, &one, sizeof one) != sizeof one) counter.fetch_add(1, std::memory_order_relaxed);
}

unsigned take_counted(std::atomic<unsigned>& counter, const std::atomic<int>& fd) noexcept {
    std::uint64_t taken = counter.exchange(0);
    const int wake = fd.load();
    std::uint64_t value = 0;
    if (wake >= 0 && ::read(wake, &value, sizeof value) == sizeof value) taken += value;
    return static_cast<unsigned>(taken);
}

// Stops the process at SIGTSTP's default action and returns once it continues. Meanwhile the
// signals that end or continue it are free, also inside a handler that blocks them: `kill %1`
// sends its signal and then SIGCONT, and the signal must end the process as it continues.
void stop_here() noexcept {
    const sigset_t held = terminal_signals();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &held, &previous);
    struct sigaction own {};
    ::sigaction(SIGTSTP, nullptr, &own);
    set_default_action(SIGTSTP);
    ::raise(SIGTSTP);
    sigset_t open = previous;
    for (const int signo : kEndingSignals) sigdelset(&open, signo);
    sigdelset(&open, SIGTSTP);
    sigdelset(&open, SIGCONT);
    ::pthread_sigmask(SIG_SETMASK, &open, nullptr);  // stops here until continued
    ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
    ::sigaction(SIGTSTP, &own, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

extern "C" void on_ending_signal(int signo, siginfo_t* info, void* /*context*/) {
    if (signo == SIGQUIT && platform::signal_sent_by_terminal(info)) echo_quit_key_now();
    restore_terminal_now();
    raise_with_default_action(signo);
    ::_exit(128 + signo);  // not reached: the signal ends the process
}

extern "C" void on_fatal_signal(int signo) {
    restore_terminal_now();
    // At its default action, as if never handled: the same end, the same core.
    raise_with_default_action(signo);
}

extern "C" void on_stop_signal(int /*signo*/, siginfo_t* info, void* /*context*/) {
    const int saved_errno = errno;
    if (g_stop_takers.load() > 0) {
        if (platform::signal_sent_by_terminal(info)) g_typed_stops.fetch_add(1);
        count_and_wake(g_stop_requests, g_stop_fd);
    } else {
        suspend_process();
    }
    errno = saved_errno;
}

extern "C" void on_continue(int /*signo*/, siginfo_t* /*info*/, void* /*context*/) {
    const int saved_errno = errno;
    count_and_wake(g_continues, g_continue_fd);
    retake_terminals_after_stop();
    errno = saved_errno;
}

// Installs `handler` for `signo` unless the signal was ignored when the program started;
// true when installed.
bool handle(int signo, void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction previous {};
    if (::sigaction(signo, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return false;
    struct sigaction action {};
    action.sa_sigaction = handler;
    // The terminal must not change under a handler that is restoring it.
    action.sa_mask = terminal_signals();
    // With who sent the signal: a key typed is echoed where the terminal's echo is off.
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    return ::sigaction(signo, &action, nullptr) == 0;
}

}  // namespace

void install_terminal_signal_handlers() {
    if (g_installed.exchange(true)) return;
    g_continue_fd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    g_stop_fd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    handle(SIGCONT, on_continue);
    for (const int signo : kEndingSignals) {
        const bool handled = handle(signo, on_ending_signal);
        if (signo == SIGQUIT) g_quit_handled.store(handled);
    }
    g_stop_handled.store(handle(SIGTSTP, on_stop_signal));
    for (const int signo : kFatalSignals) {
        // Only where nothing took the signal before (a sanitizer reports a crash in its own
        // handler, a profiler samples with SIGPROF): the default action is what is kept.
        struct sigaction before {};
        if (::sigaction(signo, nullptr, &before) != 0 || (before.sa_flags & SA_SIGINFO) != 0 || before.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        action.sa_mask = terminal_signals();
        for (const int fatal : kFatalSignals) sigaddset(&action.sa_mask, fatal);
        // On the stack of signals where one is set up (for a stack overflow).
        action.sa_flags = SA_ONSTACK;
        ::sigaction(signo, &action, nullptr);
    }
}

bool process_can_suspend() noexcept { return g_stop_handled.load(); }

void suspend_process(Terminal* terminal) noexcept {
    if (!process_can_suspend()) return;
    if (terminal != nullptr) terminal->keep_unread_input();
    restore_terminals_for_stop();
    stop_here();
    // Continued in the foreground, the continue handler has taken the keyboard again; this takes
    // it when the stop was dropped and no continue came.
    retake_terminals_after_stop();
}

bool process_can_quit() noexcept { return g_quit_handled.load(); }

void quit_process() noexcept {
    if (!process_can_quit()) return;
    restore_terminal_now();
    ::raise(SIGQUIT);
}

unsigned take_continues() noexcept { return take_counted(g_continues, g_continue_fd); }

int continued_eventfd() noexcept { return g_continue_fd.load(); }

void hand_stops_to_loop(bool on) noexcept { g_stop_takers.fetch_add(on ? 1 : -1); }

unsigned take_stop_requests() noexcept { return take_counted(g_stop_requests, g_stop_fd); }

unsigned take_typed_stops() noexcept { return g_typed_stops.exchange(0); }

bool stop_requested() noexcept {
    sigset_t pending;
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGTSTP) == 1) return true;
    if (g_stop_requests.load() > 0) return true;
    const int fd = g_stop_fd.load();
    pollfd ready{fd, POLLIN, 0};
    return fd >= 0 && ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

StopHeld::StopHeld() noexcept {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    ::pthread_sigmask(SIG_BLOCK, &stop, &previous_);
}

StopHeld::~StopHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void take_requested_stop(Terminal& terminal) noexcept {
    if (take_stop_requests() == 0) return;
    // The suspend key typed shows where the keys typed before it left the cursor (every key is read
    // as it comes while a keyboard edits the lines), as the terminal shows it.
    try {
        for (unsigned typed = take_typed_stops(); typed > 0; --typed) LineKeyboard::echo_signal_key(terminal, SIGTSTP);
    } catch (...) {  // an echo that cannot be written does not keep the process from stopping
    }
    suspend_process(&terminal);
}

int stop_eventfd() noexcept { return g_stop_fd.load(); }

}  // namespace zelkor::tui
