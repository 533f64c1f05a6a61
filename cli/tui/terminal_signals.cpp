#include "tui/terminal_signals.h"

#include "tui/terminal.h"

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

std::atomic<bool> g_installed{false};
std::atomic<bool> g_stop_handled{false};
std::atomic<int> g_continue_fd{-1};
std::atomic<unsigned> g_continues{0};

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

extern "C" void on_ending_signal(int signo) {
    restore_terminal_now();
    raise_with_default_action(signo);
    ::_exit(128 + signo);  // not reached: the signal ends the process
}

extern "C" void on_stop_signal(int signo) {
    const int saved_errno = errno;
    struct sigaction own {};
    ::sigaction(signo, nullptr, &own);
    restore_terminals_for_stop();
    raise_with_default_action(signo);  // stops here until continued
    // Blocked again until this handler returns, then back to the handler.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
    ::sigaction(signo, &own, nullptr);
    retake_terminals_after_stop();
    errno = saved_errno;
}

extern "C" void on_continue(int /*signo*/) {
    const int saved_errno = errno;
    g_continues.fetch_add(1, std::memory_order_relaxed);
    const int fd = g_continue_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
    }
    errno = saved_errno;
}

// Installs `handler` for `signo` unless the signal was ignored when the program started;
// true when installed.
bool handle(int signo, void (*handler)(int)) {
    struct sigaction previous {};
    if (::sigaction(signo, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return false;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // The terminal must not change under a handler that is restoring it.
    for (const int ending : kEndingSignals) sigaddset(&action.sa_mask, ending);
    sigaddset(&action.sa_mask, SIGTSTP);
    action.sa_flags = SA_RESTART;
    return ::sigaction(signo, &action, nullptr) == 0;
}

}  // namespace

void install_terminal_signal_handlers() {
    if (g_installed.exchange(true)) return;
    g_continue_fd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    handle(SIGCONT, on_continue);
    for (const int signo : kEndingSignals) handle(signo, on_ending_signal);
    g_stop_handled.store(handle(SIGTSTP, on_stop_signal));
}

bool process_can_suspend() noexcept { return g_stop_handled.load(); }

void suspend_process() noexcept {
    if (process_can_suspend()) ::raise(SIGTSTP);
}

unsigned take_continues() noexcept {
    const int fd = g_continue_fd.load();
    if (fd >= 0) {
        std::uint64_t value = 0;
        while (::read(fd, &value, sizeof value) > 0) {
        }
    }
    return g_continues.exchange(0);
}

int continued_eventfd() noexcept { return g_continue_fd.load(); }

}  // namespace zelkor::tui
