#include "platform/threads.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace zelkor::platform {
namespace {

sigset_t main_thread_signals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) sigaddset(&set, signo);
    // Those that end the process by default and come from outside (a fault is the faulting
    // thread's own, and cannot wait).
    for (const int signo : {SIGABRT, SIGALRM, SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM, SIGPOLL, SIGPWR, SIGSTKFLT, SIGXCPU}) {
        sigaddset(&set, signo);
    }
    return set;
}

}  // namespace

std::thread start_thread(std::function<void()> body) {
    // A new thread inherits the mask of the thread that starts it: blocked here first, it never
    // runs a moment with the signals open.
    const sigset_t blocked = main_thread_signals();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct Restore {
        sigset_t* mask;
        ~Restore() { ::pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } const restore{&previous};
    return std::thread(std::move(body));
}

}  // namespace zelkor::platform
