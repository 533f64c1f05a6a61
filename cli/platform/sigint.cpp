/*
 * Counts SIGINT presses from an installed handler and hands them to code that waits. The handler
 * bumps three counters and writes to a shared eventfd and to each active listener's eventfd, so
 * that a poll wakes at once. check_interrupt consumes one pending press for each KeyboardInterrupt
 * it throws, and drains the shared eventfd once none is left. In loop mode pending presses are
 * left alone; SigintPressesSince instead compares the never-consumed total with a snapshot.
 * Listeners claim a slot only after install_sigint_owner.
 */
#include "platform/sigint.h"

#include "platform/errors.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <optional>

namespace zelkor::platform {
namespace {

// Presses not yet consumed: check_interrupt takes them one at a time, take_sigint_presses all at
// once.
std::atomic<unsigned> g_presses{0};
std::atomic<unsigned long> g_press_count{0};  // every press, never consumed
std::atomic<unsigned> g_typed_presses{0};     // presses the terminal sent, not yet taken
// Shared wake-up descriptor, made by the first install_sigint_owner and kept across uninstall and
// reinstall.
std::atomic<int> g_eventfd{-1};
std::atomic<bool> g_installed{false};
// When set, check_interrupt leaves presses unconsumed unless asked, and interruptible_sleep sleeps
// without polling the eventfd.
std::atomic<bool> g_loop_mode{false};

// The listeners' wake-ups. An eventfd, once made for a slot, is never closed: the handler may
// still be writing to it as its listener goes.
struct ListenerSlot {
    std::atomic<bool> active{false};
    std::atomic<int> fd{-1};
};
std::array<ListenerSlot, 8> g_listeners;

void wake(int fd) noexcept {
    if (fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
}

// Only atomics and write() run here; errno is restored because a write may change it under the
// interrupted code. A null info, as from simulate_sigint, counts as not typed.
extern "C" void on_sigint(int /*signo*/, siginfo_t* info, void* /*context*/) {
    const int saved_errno = errno;
    if (signal_sent_by_terminal(info)) g_typed_presses.fetch_add(1, std::memory_order_relaxed);
    g_presses.fetch_add(1, std::memory_order_relaxed);
    g_press_count.fetch_add(1, std::memory_order_relaxed);
    wake(g_eventfd.load(std::memory_order_relaxed));
    for (const ListenerSlot& slot : g_listeners) {
        if (slot.active.load()) wake(slot.fd.load());
    }
    errno = saved_errno;
}

// An eventfd read returns and zeroes its whole counter, so on the non-blocking descriptor the loop
// ends at the first read that fails with EAGAIN.
void drain(int fd) noexcept {
    std::uint64_t value = 0;
    while (::read(fd, &value, sizeof value) > 0) {
    }
}

void drain_eventfd() noexcept {
    const int fd = g_eventfd.load();
    if (fd >= 0) drain(fd);
}

}  // namespace

void install_sigint_owner() {
    // A second install while installed does nothing.
    if (g_installed.exchange(true)) return;
    if (g_eventfd.load() < 0) {
        g_eventfd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }
    // Typed presses counted before this install are forgotten.
    g_typed_presses.store(0);
    struct sigaction action {};
    action.sa_sigaction = on_sigint;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: blocking reads end with EINTR so prompts can react.
    action.sa_flags = SA_SIGINFO;
    ::sigaction(SIGINT, &action, nullptr);
}

void uninstall_sigint_owner() {
    if (!g_installed.exchange(false)) return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    g_loop_mode.store(false);
    // Pending presses are dropped and the eventfd drained, so a later install starts from none.
    take_sigint_presses();
}

bool sigint_owner_installed() noexcept { return g_installed.load(); }

unsigned sigint_pending_presses() noexcept { return g_presses.load(); }

unsigned long sigint_press_count() noexcept { return g_press_count.load(); }

namespace {
// Press total when the innermost live SigintPressesSince on this thread was made; its destructor
// restores the outer one, so scopes nest.
thread_local std::optional<unsigned long> t_presses_since;
}  // namespace

SigintPressesSince::SigintPressesSince(unsigned long count) noexcept : previous_(t_presses_since) {
    t_presses_since = count;
}

SigintPressesSince::~SigintPressesSince() { t_presses_since = previous_; }

bool SigintPressesSince::pressed() noexcept {
    return t_presses_since && g_press_count.load() != *t_presses_since;
}

void SigintPressesSince::raise_if_pressed() {
    if (!pressed()) return;
    // A press still pending is consumed and thrown here; if the loop already took it, the total
    // still moved and the next line throws anyway.
    check_interrupt(/*even_in_loop_mode=*/true);
    throw KeyboardInterrupt{};  // the loop's handler took it already
}

bool signal_sent_by_terminal(const siginfo_t* info) noexcept {
    // A kill() says who sent it (SI_USER, SI_QUEUE, ...); the kernel's own, SI_KERNEL.
    return info != nullptr && info->si_code == SI_KERNEL;
}

// Decrements only above zero; the compare-exchange retry keeps an increment from the handler
// between load and store from being lost.
bool take_typed_sigint_press() noexcept {
    unsigned current = g_typed_presses.load();
    while (current > 0 && !g_typed_presses.compare_exchange_weak(current, current - 1)) {
    }
    return current > 0;
}

unsigned take_sigint_presses() noexcept {
    drain_eventfd();
    return g_presses.exchange(0);
}

int sigint_eventfd() noexcept { return g_eventfd.load(); }

bool sigint_loop_mode() noexcept { return g_loop_mode.load(); }

void set_sigint_loop_mode(bool on) noexcept { g_loop_mode.store(on); }

void check_interrupt(bool even_in_loop_mode) {
    if (g_presses.load() == 0) return;
    if (g_loop_mode.load()) {
        if (even_in_loop_mode) throw KeyboardInterrupt{};
        return;
    }
    // Consume one press: each press interrupts one blocking step.
    unsigned current = g_presses.load();
    while (current > 0 && !g_presses.compare_exchange_weak(current, current - 1)) {
    }
    // Drained only when the last press goes: with two pending, the first call leaves the eventfd
    // readable, so a poll still wakes for the second.
    if (g_presses.load() == 0) drain_eventfd();
    throw KeyboardInterrupt{};
}

void interruptible_sleep(std::chrono::duration<double> duration) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(duration);
    for (;;) {
        check_interrupt();
        const auto now = clock::now();
        if (now >= deadline) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        const int fd = g_eventfd.load();
        // One millisecond past what is left, clamped to 1..1000: with 250.6 ms left the cast gives
        // 250 and the wait is 251, so the wake lands at or after the deadline; longer waits are
        // split into one-second steps.
        const int timeout_ms = static_cast<int>(std::clamp<long long>(left + 1, 1, 1000));
        if (fd >= 0 && !g_loop_mode.load()) {
            pollfd pfd{fd, POLLIN, 0};
            ::poll(&pfd, 1, timeout_ms);
        } else {
            ::usleep(static_cast<useconds_t>(timeout_ms) * 1000U);
        }
    }
}

void simulate_sigint() noexcept { on_sigint(SIGINT, nullptr, nullptr); }

// Before install_sigint_owner no slot is claimed.
SigintListener::SigintListener() noexcept {
    if (!g_installed.load()) return;
    for (std::size_t i = 0; i < g_listeners.size(); ++i) {
        ListenerSlot& slot = g_listeners[i];
        bool expected = false;
        // Compare-exchange claims a slot so two listeners never share one; with all eight taken
        // this listener gets none.
        if (!slot.active.compare_exchange_strong(expected, true)) continue;
        int fd = slot.fd.load();
        if (fd < 0) {
            fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            // Out of descriptors: the slot is released again and this listener holds none.
            if (fd < 0) {
                slot.active.store(false);
                return;
            }
            slot.fd.store(fd);
        }
        drain(fd);  // what an earlier listener left
        slot_ = static_cast<int>(i);
        fd_ = fd;
        return;
    }
}

SigintListener::~SigintListener() {
    if (slot_ >= 0) g_listeners[static_cast<std::size_t>(slot_)].active.store(false);
}

bool SigintListener::take() noexcept {
    if (fd_ < 0) return false;
    std::uint64_t value = 0;
    bool pressed = false;
    while (::read(fd_, &value, sizeof value) > 0) pressed = true;
    return pressed;
}

}  // namespace zelkor::platform
