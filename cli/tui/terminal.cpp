#include "tui/terminal.h"

#include "platform/errors.h"
#include "platform/line_keys.h"
#include "platform/screen_exit.h"
#include "platform/sigint.h"
#include "platform/unicode.h"
#include "tui/terminal_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace zelkor::tui {
namespace {

constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void set_attributes(int fd, const termios& settings) noexcept {
    while (::tcsetattr(fd, TCSANOW, &settings) != 0 && errno == EINTR) {
    }
}

std::atomic<void (*)()> g_restore_hook{nullptr};
std::atomic<void (*)()> g_foreground_hook{nullptr};

void discard_input(int fd) noexcept {
    while (::tcflush(fd, TCIFLUSH) != 0 && errno == EINTR) {
    }
}

// Whether this process may change the terminal on `fd` without being stopped for it: its process
// group is the terminal's foreground group, or the terminal is not its controlling terminal.
// Async-signal-safe.
bool in_foreground(int fd) noexcept {
    const pid_t group = ::tcgetpgrp(fd);
    return group < 0 || group == ::getpgrp();
}

// Gives the terminal on `fd` the settings `saved` back, only while this process is its foreground:
// from the background the terminal is another program's, its settings and the keys typed there
// that program's (with SIGTTOU held, as here, the terminal would take a change from anywhere).
// With `discard`, what the terminal holds unread goes too: keys typed while zelkor had the
// keyboard are its own and must not reach the program that reads the terminal next. Dropped after
// the change, so that nothing typed before it survives. True when restored.
bool restore_settings(int fd, const termios& saved, bool bracketed_paste, bool discard) noexcept {
    if (!in_foreground(fd)) return false;
    if (bracketed_paste) platform::write_on_way_out(fd, kPasteOff);
    if (auto* hook = g_restore_hook.exchange(nullptr)) hook();
    set_attributes(fd, saved);
    if (discard) discard_input(fd);
    return true;
}

// Whether two settings of a terminal have the same modes of input and keys: all that a guard sets
// (the line's settings, which a driver may adjust, are not its).
bool same_modes(const termios& a, const termios& b) noexcept {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The terminal whose typed keys belong to an interactive session (SessionKeys); -1: none.
std::atomic<int> g_session_fd{-1};

// Whether keys typed on the terminal on `fd` wait unread after the terminal echoed them: the echo
// may have left the cursor inside a line. In line mode a line begun is neither readable nor
// counted: a moment without line mode counts it. Async-signal-safe.
bool unread_keys_echoed(int fd) noexcept {
    termios settings{};
    if (!in_foreground(fd) || ::tcgetattr(fd, &settings) != 0 || (settings.c_lflag & ECHO) == 0) return false;
    int unread = 0;
    if ((settings.c_lflag & ICANON) == 0) return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
    termios counting = settings;
    counting.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    counting.c_cc[VMIN] = 0;
    counting.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &counting) != 0) return true;  // cannot tell: as if typed
    const bool typed = ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
    set_attributes(fd, settings);
    return typed;
}

// Whether the terminal on `fd` echoes the line ending of a line typed in its line mode.
bool echoes_line_end(int fd) noexcept {
    termios settings{};
    return ::tcgetattr(fd, &settings) == 0 && (settings.c_lflag & ICANON) != 0 &&
           (settings.c_lflag & (ECHO | ECHONL)) != 0;
}

// Whether `fd` is a terminal, async-signal-safe (isatty() is not on the list).
bool is_terminal(int fd) noexcept {
    termios settings{};
    return ::tcgetattr(fd, &settings) == 0;
}

// Waits until this process may change the terminal on `fd`. tcdrain changes nothing, but the
// terminal answers it as it answers a change: from the background it stops the process (SIGTTOU)
// until it is continued in the foreground, as it stops any job. False when the process never may
// (its process group is orphaned in the background).
bool wait_for_foreground(int fd) noexcept {
    while (::tcdrain(fd) != 0) {
        if (errno != EINTR) return errno != EIO;
    }
    if (auto* hook = g_foreground_hook.exchange(nullptr)) hook();
    return true;
}

// Whether the terminal stops this process for a change made from the background on this thread:
// SIGTTOU is neither ignored nor blocked here. Otherwise the terminal allows the change from
// anywhere, and the foreground need not be waited for (nor would a wait ever end).
bool background_change_stops() noexcept {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (sigismember(&mask, SIGTTOU) == 1) return false;
    struct sigaction action {};
    return ::sigaction(SIGTTOU, nullptr, &action) == 0 && action.sa_handler != SIG_IGN;
}

// The busy section of a guard: the terminal signals are blocked on this thread meanwhile, so no
// handler of this thread finds the guard's slot half done, and no change of the terminal here
// can stop the process while an ending signal waits.
class SignalsHeld {
public:
    SignalsHeld() noexcept {
        const sigset_t held = terminal_signals();
        ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_{};
};

// The guards currently holding a terminal raw, for restore_terminal_now(). Fixed slots and
// atomics only, so that restoring needs no lock and no allocation.
constexpr std::uint64_t kFree = 0;
constexpr std::uint64_t kBusy = ~std::uint64_t{0};

struct Slot {
    std::atomic<std::uint64_t> state{kFree};  // kFree, kBusy (being filled or restored), or a generation
    int fd = -1;
    termios saved{};
    termios raw{};
    RawModeOptions options{};
    bool bracketed_paste = false;
};

// The settings of a guard with `options` over the settings it found.
termios derived_settings(const termios& found, const RawModeOptions& options) noexcept {
    termios raw = found;
    if (options.reader_edits_line) {
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
    } else {
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
        if (options.keep_signals) {
            raw.c_lflag |= ISIG | NOFLSH;
        } else {
            raw.c_lflag &= ~static_cast<tcflag_t>(ISIG);
        }
        raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    }
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

std::array<Slot, 16> g_slots;
std::atomic<std::uint64_t> g_generation{0};
// The guards' terminals are given back for a stop (restore_terminals_for_stop) and not yet taken
// again: they are the shell's meanwhile.
std::atomic<bool> g_given_back{false};
// How many times the terminals were taken back after a stop, each time with the settings found
// then.
std::atomic<unsigned long> g_taken_back{0};

// Claims a slot; -1 when all are taken (the guard then still restores on its own).
int register_guard(int fd, const termios& saved, const termios& raw, const RawModeOptions& options,
                   bool bracketed_paste, std::uint64_t& generation) noexcept {
    for (std::size_t i = 0; i < g_slots.size(); ++i) {
        std::uint64_t expected = kFree;
        if (!g_slots[i].state.compare_exchange_strong(expected, kBusy)) continue;
        g_slots[i].fd = fd;
        g_slots[i].saved = saved;
        g_slots[i].raw = raw;
        g_slots[i].options = options;
        g_slots[i].bracketed_paste = bracketed_paste;
        generation = g_generation.fetch_add(1) + 1;
        g_slots[i].state.store(generation, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

// Whether a guard holding `fd` raw has asked its terminal to mark pastes.
bool marks_pastes(int fd) noexcept {
    for (const Slot& slot : g_slots) {
        const std::uint64_t state = slot.state.load(std::memory_order_acquire);
        if (state != kFree && state != kBusy && slot.fd == fd && slot.bracketed_paste) return true;
    }
    return false;
}

// The slot of the newest guard still active (generation above `below`), claimed; null when none.
// The caller puts the slot's state back (to its generation, or kFree) when done with it.
Slot* claim_newest(std::uint64_t below, std::uint64_t& generation) noexcept {
    for (;;) {
        Slot* newest = nullptr;
        std::uint64_t newest_generation = 0;
        for (Slot& slot : g_slots) {
            const std::uint64_t state = slot.state.load(std::memory_order_acquire);
            if (state != kFree && state != kBusy && state < below && state > newest_generation) {
                newest = &slot;
                newest_generation = state;
            }
        }
        if (newest == nullptr) return nullptr;
        if (!newest->state.compare_exchange_strong(newest_generation, kBusy)) continue;
        generation = newest_generation;
        return newest;
    }
}

// The cursor may be hidden by a drawing: shown again on `fd`, or on standard output when no
// terminal was restored. Only when a drawing did hide it: output that was plain text gets no
// escape sequence on its way out. Never from the background: the screen is another program's.
void show_cursor(int fd) noexcept {
    if (fd < 0 && is_terminal(STDOUT_FILENO)) fd = STDOUT_FILENO;
    if (fd >= 0 && in_foreground(fd)) platform::show_cursor_on_way_out(fd);
}

// Whether every terminal a guard holds may be changed now (see in_foreground).
// With the terminal signals held (SignalsHeld), the answer stays true until they are let go:
// the process cannot be stopped meanwhile, and its terminal is not taken from a running job.
bool guards_in_foreground() noexcept {
    for (const Slot& slot : g_slots) {
        const std::uint64_t state = slot.state.load(std::memory_order_acquire);
        if (state != kFree && state != kBusy && !in_foreground(slot.fd)) return false;
    }
    return true;
}

// Whether some guard holds a terminal now.
bool any_guard() noexcept {
    for (const Slot& slot : g_slots) {
        const std::uint64_t state = slot.state.load(std::memory_order_acquire);
        if (state != kFree && state != kBusy) return true;
    }
    return false;
}

// Whether every terminal a guard holds has the settings its newest guard gave it. A stop this
// process never saw (SIGSTOP) lets the shell put its own settings back, and `fg` does not undo
// that: the terminal is then no longer as the guards left it.
bool terminals_as_left() noexcept {
    for (const Slot& slot : g_slots) {
        const std::uint64_t state = slot.state.load(std::memory_order_acquire);
        if (state == kFree || state == kBusy) continue;
        bool newest = true;
        for (const Slot& other : g_slots) {
            const std::uint64_t other_state = other.state.load(std::memory_order_acquire);
            if (other_state != kFree && other_state != kBusy && other.fd == slot.fd && other_state > state) newest = false;
        }
        termios now{};
        if (newest && ::tcgetattr(slot.fd, &now) == 0 && !same_modes(now, slot.raw)) return false;
    }
    return true;
}

// Puts every guard's raw settings (and marked pastes) back, oldest first so that the innermost
// guard's settings end up in force. Called with the terminal signals held.
void retake_given_back() noexcept {
    std::uint64_t above = 0;
    for (;;) {
        Slot* oldest = nullptr;
        std::uint64_t oldest_generation = kBusy;
        for (Slot& slot : g_slots) {
            const std::uint64_t state = slot.state.load(std::memory_order_acquire);
            if (state != kFree && state != kBusy && state > above && state < oldest_generation) {
                oldest = &slot;
                oldest_generation = state;
            }
        }
        if (oldest == nullptr) break;
        above = oldest_generation;
        if (!oldest->state.compare_exchange_strong(oldest_generation, kBusy)) continue;
        // What the terminal has now is what the user left it with (`stty` while stopped): found
        // again, and the guard's own settings made from it. Oldest first, each inner guard finds
        // the settings of the one around it.
        termios now{};
        if (::tcgetattr(oldest->fd, &now) == 0) {
            oldest->saved = now;
            oldest->raw = derived_settings(now, oldest->options);
        }
        set_attributes(oldest->fd, oldest->raw);
        if (oldest->bracketed_paste) platform::write_on_way_out(oldest->fd, kPasteOn);
        oldest->state.store(above, std::memory_order_release);
    }
    g_taken_back.fetch_add(1);
    g_given_back.store(false);
}

}  // namespace

bool dumb_terminal(const std::optional<std::string>& term) {
    if (!term) return true;
    const std::string name = platform::to_lower(platform::trim_white_space(*term));
    return name.empty() || name == "dumb";
}

// ---------------------------------------------------------------------------------------------
// Size

TerminalSize terminal_size(int fd) noexcept {
    TerminalSize size;
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0) {
        if (ws.ws_col > 0) size.columns = ws.ws_col;
        if (ws.ws_row > 0) size.rows = ws.ws_row;
    }
    return size;
}

// ---------------------------------------------------------------------------------------------
// Raw mode

struct RawModeGuard::State {
    int fd = -1;
    termios saved{};
    bool bracketed_paste = false;
    int slot = -1;
    std::uint64_t generation = 0;
    bool active = false;
};

RawModeGuard::RawModeGuard(int fd, RawModeOptions options) : RawModeGuard(fd, options, true) {}

std::optional<RawModeGuard> RawModeGuard::if_in_foreground(int fd, RawModeOptions options) {
    // Held from the look to the change: the process cannot be stopped between them.
    const SignalsHeld held;
    if (g_given_back.load() || !in_foreground(fd)) return std::nullopt;
    try {
        return RawModeGuard(fd, options, false);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

RawModeGuard::RawModeGuard(int fd, RawModeOptions options, bool wait) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.fd = fd;
    // A guard started in the background waits for the foreground, as any job does, and the
    // guards given back for a stop are taken again first, so that this one nests inside them.
    // The change below is made with SIGTTOU held, when the terminal would no longer stop a
    // process in the background: a stop and `bg` after the wait leave it to the shell, so the
    // look that allows the change is taken again with the stop held, and the wait starts over.
    // Where the terminal stops nothing (SIGTTOU ignored or blocked) there is nothing to wait for:
    // in the background the guard is refused.
    const bool stops = wait && background_change_stops();
    std::optional<SignalsHeld> held;
    while (wait) {
        take_terminals_back();
        if (!wait_for_foreground(fd)) throw std::system_error(EIO, std::generic_category(), "terminal in the background");
        held.emplace();
        if (!g_given_back.load() && in_foreground(fd)) break;
        held.reset();
        if (!stops) throw std::system_error(EIO, std::generic_category(), "terminal in the background");
    }
    // An outer guard of this terminal marks pastes already and stops when it ends.
    s.bracketed_paste = options.bracketed_paste && !marks_pastes(fd);
    if (::tcgetattr(fd, &s.saved) != 0) throw_errno("tcgetattr");
    if (options.reader_edits_line) s.bracketed_paste = false;
    const termios raw = derived_settings(s.saved, options);
    // Registered before the terminal changes: every way out from here on restores it.
    s.slot = register_guard(fd, s.saved, raw, options, s.bracketed_paste, s.generation);
    s.active = true;
    while (::tcsetattr(fd, TCSANOW, &raw) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        restore();
        throw std::system_error(error, std::generic_category(), "tcsetattr");
    }
    if (s.bracketed_paste) platform::write_on_way_out(fd, kPasteOn);
}

RawModeGuard::RawModeGuard(RawModeGuard&& other) noexcept : state_(std::move(other.state_)) {}

RawModeGuard::~RawModeGuard() { restore(); }

void RawModeGuard::restore() noexcept { restore(false); }

void RawModeGuard::restore_discarding_input() noexcept { restore(true); }

void RawModeGuard::restore(bool discard_input) noexcept {
    if (!state_ || !state_->active) return;
    State& s = *state_;
    s.active = false;
    const SignalsHeld held;
    if (s.slot < 0) {
        restore_settings(s.fd, s.saved, s.bracketed_paste, discard_input);
        return;
    }
    Slot& slot = g_slots[static_cast<std::size_t>(s.slot)];
    // Busy while a signal handler on another thread restores or retakes it: wait for that.
    std::uint64_t expected = s.generation;
    while (!slot.state.compare_exchange_strong(expected, kBusy)) {
        // Lost to restore_terminal_now(): the terminal is already back.
        if (expected != kBusy) return;
        expected = s.generation;
    }
    // Given back for a stop, the terminal is as found already, and the shell's; so it is in the
    // background, until a look in the foreground takes the other guards' terminals again.
    if (!g_given_back.load() && !restore_settings(s.fd, slot.saved, s.bracketed_paste, discard_input)) {
        g_given_back.store(true);
    }
    slot.state.store(kFree, std::memory_order_release);
}

termios RawModeGuard::found() const noexcept {
    if (!state_) return termios{};
    const State& s = *state_;
    if (s.slot < 0 || !s.active) return s.saved;
    const SignalsHeld held;
    Slot& slot = g_slots[static_cast<std::size_t>(s.slot)];
    std::uint64_t expected = s.generation;
    while (!slot.state.compare_exchange_strong(expected, kBusy)) {
        if (expected != kBusy) return s.saved;  // restored by a way out meanwhile
        expected = s.generation;
    }
    const termios found = slot.saved;
    slot.state.store(s.generation, std::memory_order_release);
    return found;
}

void restore_terminal_now() noexcept {
    const SignalsHeld held;
    const bool given_back = g_given_back.load();
    // The session's terminal, while it is this process's: its screen is left clean before
    // anything else, as long as the settings still tell whether typed keys were echoed.
    int session = given_back ? -1 : g_session_fd.load();
    if (session >= 0 && !in_foreground(session)) session = -1;
    platform::leave_screen_clean(STDOUT_FILENO, session >= 0 && unread_keys_echoed(session));
    // Newest first, so that nested guards on one terminal leave it as the outermost found it.
    int restored_fd = -1;
    std::uint64_t generation = 0;
    while (Slot* slot = claim_newest(kBusy, generation)) {
        if (!given_back && restore_settings(slot->fd, slot->saved, slot->bracketed_paste, true)) restored_fd = slot->fd;
        slot->state.store(kFree, std::memory_order_release);
    }
    // Also what was typed in the terminal's own line mode, where no guard held it.
    if (session >= 0) discard_input(session);
    show_cursor(restored_fd);
}

SessionKeys::SessionKeys(const Terminal& terminal) noexcept {
    if (!terminal.is_tty()) return;
    int none = -1;
    claimed_ = g_session_fd.compare_exchange_strong(none, terminal.input_fd());
}

SessionKeys::~SessionKeys() {
    if (!claimed_) return;
    const SignalsHeld held;
    const int session = g_session_fd.exchange(-1);
    const bool ours = !g_given_back.load() && in_foreground(session);
    platform::leave_screen_clean(STDOUT_FILENO, ours && unread_keys_echoed(session));
    if (ours) discard_input(session);
}

void restore_terminals_for_stop() noexcept {
    const SignalsHeld held;
    if (g_given_back.load()) return;
    int restored_fd = -1;
    bool held_any = false;
    std::uint64_t below = kBusy;
    std::uint64_t generation = 0;
    while (Slot* slot = claim_newest(below, generation)) {
        // What is unread at a stop is left to the shell, as the terminal's own line mode leaves it
        // (see Terminal::keep_unread_input). A stop sent in the background finds the terminal the
        // shell's already.
        if (restore_settings(slot->fd, slot->saved, slot->bracketed_paste, false)) restored_fd = slot->fd;
        held_any = true;
        slot->state.store(generation, std::memory_order_release);
        below = generation;
    }
    if (held_any) g_given_back.store(true);
    show_cursor(restored_fd);
}

void retake_terminals_after_stop() noexcept {
    const SignalsHeld held;
    if (!guards_in_foreground()) {
        // In the background, whatever stopped the process: the terminals are the shell's, and
        // another program's settings and keys are there, until the foreground is this one's again.
        if (any_guard()) g_given_back.store(true);
        return;
    }
    // In the foreground the terminals are looked at afresh: given back for a stop, or changed
    // by the shell at a stop this process never saw, they are taken again with what they have now.
    if (g_given_back.load() || !terminals_as_left()) retake_given_back();
}

bool terminals_given_back() noexcept { return g_given_back.load(); }

void take_terminals_back() noexcept {
    const bool stops = background_change_stops();
    for (;;) {
        if (!g_given_back.load()) return;
        for (const Slot& slot : g_slots) {
            const std::uint64_t state = slot.state.load(std::memory_order_acquire);
            // Never the foreground's (orphaned in the background): the terminals stay the shell's.
            if (state != kFree && state != kBusy && !wait_for_foreground(slot.fd)) return;
        }
        // As in RawModeGuard: taken again only when still in the foreground with the stop held.
        const SignalsHeld held;
        if (!g_given_back.load()) return;
        if (guards_in_foreground()) {
            retake_given_back();
            return;
        }
        // Nothing stops this thread in the background: a later look takes them.
        if (!stops) return;
    }
}

sigset_t terminal_signals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : {SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGTTOU}) sigaddset(&set, signo);
    return set;
}

void detail::set_restore_hook(void (*hook)()) noexcept { g_restore_hook.store(hook); }

void detail::set_foreground_hook(void (*hook)()) noexcept { g_foreground_hook.store(hook); }

// ---------------------------------------------------------------------------------------------
// Terminal

std::unique_ptr<Terminal> Terminal::open_default() {
    if (::isatty(STDIN_FILENO) == 1) {
        const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) return std::unique_ptr<Terminal>(new Terminal(fd, fd, fd));
    }
    return std::unique_ptr<Terminal>(new Terminal(STDIN_FILENO, STDOUT_FILENO, -1));
}

Terminal::Terminal(int input_fd, int output_fd) : Terminal(input_fd, output_fd, -1) {}

Terminal::Terminal(int input_fd, int output_fd, int owned_fd)
    : input_fd_(input_fd),
      output_fd_(output_fd),
      owned_fd_(owned_fd),
      // Without a private fd, standard input is read as plain lines only, never raw.
      is_tty_(::isatty(input_fd) == 1 && (owned_fd >= 0 || input_fd != STDIN_FILENO)),
      own_lines_(input_fd == STDIN_FILENO ? nullptr : std::make_unique<platform::LineInput>(input_fd)),
      lines_(own_lines_ ? own_lines_.get() : &platform::standard_input()) {}

Terminal::~Terminal() {
    release_keyboard();
    if (owned_fd_ >= 0) ::close(owned_fd_);
}

TerminalSize Terminal::size() const noexcept {
    if (::isatty(output_fd_) == 1) return terminal_size(output_fd_);
    return terminal_size(input_fd_);
}

RawModeGuard Terminal::raw_mode(RawModeOptions options) const {
    if (!is_tty_) throw std::runtime_error("raw mode needs a terminal");
    return RawModeGuard(input_fd_, options);
}

ReadStatus Terminal::read_bytes(std::optional<std::chrono::milliseconds> timeout) {
    int timeout_ms = -1;
    if (timeout) timeout_ms = static_cast<int>(std::clamp<std::int64_t>(timeout->count(), 0, 24 * 3600 * 1000));
    pollfd pfd{input_fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) return ReadStatus::Interrupted;
        throw_errno("poll");
    }
    if (ready == 0) return ReadStatus::Timeout;
    if ((pfd.revents & POLLNVAL) != 0) throw std::system_error(EBADF, std::generic_category(), "poll");
    std::array<char, 4096> buffer{};
    const ssize_t n = ::read(input_fd_, buffer.data(), buffer.size());
    if (n < 0) {
        if (errno == EINTR) return ReadStatus::Interrupted;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadStatus::Timeout;
        if (errno == EIO) return ReadStatus::EndOfInput;  // the terminal hung up
        throw_errno("read");
    }
    if (n == 0) return ReadStatus::EndOfInput;
    feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    return ReadStatus::Ready;
}

void Terminal::feed(std::string_view bytes) {
    const std::lock_guard lock(mutex_);
    decoder_.feed(bytes);
}

void Terminal::keep_unread_input() noexcept {
    // Lines edited here are read as they are typed: what is unread at a stop came after it.
    if (!is_tty_ || reading_line_.load() || editing_lines_.load() > 0 || g_given_back.load() || !in_foreground(input_fd_)) {
        return;
    }
    try {
        drain_input();
    } catch (const std::exception&) {  // what cannot be read now stays in the terminal
    }
}

std::optional<KeyEvent> Terminal::next_key() {
    const std::lock_guard lock(mutex_);
    std::optional<KeyEvent> key = decoder_.next_key();
    if (key && key->key != Key::CursorPositionReport) last_key_time_ = std::chrono::steady_clock::now();
    return key;
}

std::optional<std::chrono::steady_clock::time_point> Terminal::last_key_time() const {
    const std::lock_guard lock(mutex_);
    return last_key_time_;
}

void Terminal::put_back_keys(std::deque<KeyEvent> keys) {
    const std::lock_guard lock(mutex_);
    decoder_.put_back(std::move(keys));
}

void Terminal::drop_read_keys() {
    const std::lock_guard lock(mutex_);
    decoder_.flush_timeout();
    decoder_.take_keys();
}

bool Terminal::has_pending_escape() const {
    const std::lock_guard lock(mutex_);
    return decoder_.has_pending_escape();
}

void Terminal::flush_escape_timeout() {
    const std::lock_guard lock(mutex_);
    decoder_.flush_timeout();
}

KeyRead Terminal::read_key(std::optional<std::chrono::milliseconds> timeout,
                           std::chrono::milliseconds escape_timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = timeout ? std::optional(clock::now() + *timeout) : std::nullopt;
    for (;;) {
        if (auto key = next_key()) return KeyRead{ReadStatus::Ready, std::move(key)};
        std::optional<std::chrono::milliseconds> wait;
        if (deadline) {
            wait = std::max(std::chrono::milliseconds(0),
                            std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()));
        }
        const bool pending = has_pending_escape();
        const bool escape_wait = pending && (!wait || escape_timeout <= *wait);
        if (escape_wait) wait = escape_timeout;
        switch (read_bytes(wait)) {
            case ReadStatus::Ready: break;
            case ReadStatus::Timeout:
                if (!escape_wait) return KeyRead{ReadStatus::Timeout, std::nullopt};
                flush_escape_timeout();
                break;
            case ReadStatus::Interrupted: return KeyRead{ReadStatus::Interrupted, std::nullopt};
            case ReadStatus::EndOfInput:
                flush_escape_timeout();
                if (auto key = next_key()) return KeyRead{ReadStatus::Ready, std::move(key)};
                return KeyRead{ReadStatus::EndOfInput, std::nullopt};
        }
    }
}

bool Terminal::absorb_typeahead() {
    std::vector<KeyEvent> keys;
    {
        const std::lock_guard lock(mutex_);
        decoder_.flush_timeout();
        keys = decoder_.take_keys();
    }
    bool absorbed = false;
    lines_->edit_pending([&](std::string& pending) {
        for (const KeyEvent& key : keys) {
            switch (key.key) {
                case Key::Text:
                case Key::Paste:
                    pending += key.text;
                    absorbed = true;
                    break;
                case Key::Enter:
                    pending += '\n';
                    absorbed = true;
                    break;
                case Key::Backspace: {
                    // Erase the last character of the unfinished line, as the terminal would.
                    const auto line_start = pending.find_last_of("\r\n");
                    std::size_t end = pending.size();
                    const std::size_t floor = line_start == std::string::npos ? 0 : line_start + 1;
                    if (end == floor) break;
                    --end;
                    while (end > floor && (static_cast<unsigned char>(pending[end]) & 0xC0) == 0x80) --end;
                    pending.resize(end);
                    break;
                }
                default: break;  // keys without meaning on a plain line
            }
        }
    });
    return absorbed;
}

void Terminal::drain_input() {
    while (read_bytes(std::chrono::milliseconds(0)) == ReadStatus::Ready) {
    }
}

void Terminal::hold_keyboard(KeyboardHold hold) {
    const std::lock_guard lock(mutex_);
    if (!is_tty_ || hold_) return;
    try {
        if (hold == KeyboardHold::lines) {
            hold_completed_lines();
            hold_.emplace(input_fd_, RawModeOptions{.reader_edits_line = true});
        } else {
            hold_.emplace(input_fd_, RawModeOptions{.bracketed_paste = true, .keep_signals = true});
        }
        hold_kind_ = hold;
        editor_.reset();
        paste_marker_.clear();
    } catch (const std::system_error&) {  // the terminal refuses: it keeps its own echo
    }
}

void Terminal::hold_completed_lines() {
    termios settings{};
    if (!in_foreground(input_fd_) || ::tcgetattr(input_fd_, &settings) != 0 || (settings.c_lflag & ICANON) == 0) return;
    // Each read in the line mode gives one line, text a Ctrl+D handed over, or nothing (a Ctrl+D
    // at an empty line); bounded, as the line mode holds at most a buffer's worth of keys.
    std::array<char, 8192> buffer{};
    for (std::size_t reads = 0; reads < buffer.size(); ++reads) {
        pollfd ready{input_fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 0);
        if (polled < 0 && errno == EINTR) continue;
        // A terminal hung up reads as ended for ever: nothing typed is there.
        if (polled <= 0 || (ready.revents & POLLIN) == 0 || (ready.revents & (POLLHUP | POLLERR)) != 0) break;
        const ssize_t n = ::read(input_fd_, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        lines_->hold_line_mode_read(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

void Terminal::release_keyboard() noexcept { release_keyboard(true); }

void Terminal::release_keyboard(bool discard_input) noexcept {
    const std::lock_guard lock(mutex_);
    if (!hold_) return;
    if (discard_input) hold_->restore_discarding_input();
    hold_.reset();
    editor_.reset();
}

bool Terminal::keyboard_held() const {
    const std::lock_guard lock(mutex_);
    return hold_.has_value();
}

std::optional<KeyboardHold> Terminal::keyboard_hold() const {
    const std::lock_guard lock(mutex_);
    if (!hold_) return std::nullopt;
    return hold_kind_;
}

bool Terminal::keyboard_ours() const {
    return keyboard_held() && !g_given_back.load() && in_foreground(input_fd_);
}

void Terminal::edit_lines(bool on) noexcept { editing_lines_.fetch_add(on ? 1 : -1); }

platform::LineEditing Terminal::line_editing() {
    if (!editor_) {
        find_keys_locked();
        editor_ = std::make_unique<platform::LineKeyEditor>(platform::LineKeys::of(found_), 0);
    }
    return platform::LineEditing{
        .editor = editor_.get(),
        .echo = [this](std::string_view bytes) { echo(bytes); },
        .input = [this](std::string_view bytes) { return as_line_input(bytes); },
    };
}

std::string Terminal::as_line_input(std::string_view bytes) {
    const std::lock_guard lock(mutex_);
    if (hold_kind_ != KeyboardHold::keys) return std::string(bytes);
    // A raw hold leaves to the reader what the terminal's line mode would have done with the keys:
    // Enter as the line end, pastes without their marks (what is pasted is typed text), and the
    // flow-control keys taken.
    static constexpr std::array<std::string_view, 2> kPasteMarks{"\x1b[200~", "\x1b[201~"};
    const std::string in = std::exchange(paste_marker_, {}) + std::string(bytes);
    const tcflag_t input = found_.c_iflag;
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '\x1b') {
            const std::string_view rest = std::string_view(in).substr(i);
            bool mark = false;
            bool begun = false;
            for (const std::string_view paste : kPasteMarks) {
                mark = mark || rest.substr(0, paste.size()) == paste;
                begun = begun || (rest.size() < paste.size() && paste.substr(0, rest.size()) == rest);
            }
            if (mark) {
                i += kPasteMarks[0].size() - 1;
                continue;
            }
            if (begun) {
                paste_marker_ = std::string(rest);
                break;
            }
        }
        if (c == '\r') {
            if ((input & IGNCR) != 0) continue;
            if ((input & ICRNL) != 0) c = '\n';
        } else if (c == '\n' && (input & INLCR) != 0) {
            c = '\r';
        }
        const auto key = static_cast<unsigned char>(c);
        if ((input & IXON) != 0 && key != 0 && (key == found_.c_cc[VSTART] || key == found_.c_cc[VSTOP])) continue;
        out += c;
    }
    return out;
}

void Terminal::echo(std::string_view bytes) {
    if (bytes.empty()) return;
    std::function<void(std::string_view)> to;
    {
        const std::lock_guard lock(mutex_);
        to = echo_;
    }
    if (to) {
        to(bytes);
    } else {
        echo_on_terminal(bytes);
    }
}

void Terminal::echo_on_terminal(std::string_view bytes) noexcept {
    try {
        write_to(input_fd_, bytes);
    } catch (const std::system_error&) {  // as an echo the terminal could not show
    }
}

std::optional<std::optional<std::string>> Terminal::take_held_line(const platform::LineReadOptions& options) {
    std::optional<std::optional<std::string>> ready = lines_->take_ready(options);
    if (!ready) return std::nullopt;
    line_end_echoed_.store(false);
    line_left_open_.store(false);
    if (!*ready) return ready;
    bool echoes = false;
    {
        const std::lock_guard lock(mutex_);
        if (editor_) echoes = editor_->keys().echoes_line_end();
    }
    line_end_echoed_.store(lines_->last_line_ended() && echoes);
    line_left_open_.store(!line_end_echoed_.load());
    return std::optional<std::string>(sanitize_utf8(**ready));
}

void Terminal::drop_line_input() { lines_->drop_held(); }

void Terminal::set_echo(std::function<void(std::string_view)> echo) {
    const std::lock_guard lock(mutex_);
    echo_ = std::move(echo);
}

Terminal::TypedInput Terminal::take_typed_input() {
    TypedInput result;
    for (;;) {
        // A stop asked for before the keys are read comes first: the keys that follow its key
        // are the shell's (the terminal dropped those before it, unless told to keep them).
        take_requested_stop(*this);
        if (!keyboard_ours()) return result;
        const TypedInput typed = take_typed_input_now();
        result.ready = result.ready || typed.ready;
        result.ended = result.ended || typed.ended;
        if (!typed.cut_by_stop) return result;
    }
}

Terminal::TypedInput Terminal::take_typed_input_now() {
    TypedInput result;
    std::array<char, 4096> buffer{};
    for (;;) {
        pollfd ready{input_fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 0);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        ssize_t n = 0;
        {
            // The stop held from the look to the read: one sent meanwhile (the terminal sends it
            // before it takes the keys after its key) is found waiting, not handled only later.
            const StopHeld held;
            if (stop_requested()) {
                result.cut_by_stop = true;
                break;
            }
            if ((ready.revents & POLLIN) != 0) n = ::read(input_fd_, buffer.data(), buffer.size());
        }
        if ((ready.revents & POLLIN) != 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        } else if ((ready.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
            break;
        }
        if (n <= 0) {
            // Hung up: what was typed is the last line.
            lines_->end_input();
            result.ended = true;
            result.ready = true;
            break;
        }
        platform::LineEditing editing;
        bool moved = false;
        {
            const std::lock_guard lock(mutex_);
            if (!hold_) break;
            // Taken back after a stop since the last keys: with the keys the user left.
            if (editor_ && g_taken_back.load() != taken_back_seen_) find_keys_locked();
            editing = line_editing();
            const unsigned long moves = output_moves_.load();
            moved = std::exchange(output_moves_seen_, moves) != moves;
        }
        if (moved) lines_->start_screen_line(*editing.editor);
        const platform::TypedKeys typed =
            lines_->apply_typed(as_line_input(std::string_view(buffer.data(), static_cast<std::size_t>(n))), *editing.editor);
        echo(typed.echo);
        result.ready = result.ready || typed.ready;
    }
    return result;
}

void Terminal::read_line_keys_again() {
    const std::lock_guard lock(mutex_);
    if (hold_) find_keys_locked();
}

platform::LineKeys Terminal::line_keys() const {
    const std::lock_guard lock(mutex_);
    return platform::LineKeys::of(hold_ ? hold_->found() : found_);
}

void Terminal::find_keys_locked() {
    taken_back_seen_ = g_taken_back.load();
    found_ = hold_ ? hold_->found() : termios{};
    if (editor_) editor_->set_keys(platform::LineKeys::of(found_));
}

void Terminal::draw_held_line(std::size_t prompt_columns) {
    platform::LineKeyEditor* editor = nullptr;
    std::optional<platform::LineKeyEditor> unheld;
    {
        const std::lock_guard lock(mutex_);
        if (!is_tty_) return;
        if (hold_) {
            editor = line_editing().editor;
            output_moves_seen_ = output_moves_.load();
        }
    }
    if (editor == nullptr) {
        // The terminal's own line mode edits the line: drawn with its settings.
        termios settings{};
        if (::tcgetattr(input_fd_, &settings) != 0) return;
        unheld.emplace(platform::LineKeys::of(settings), prompt_columns);
        editor = &*unheld;
    }
    echo(lines_->draw_next_line(*editor, prompt_columns));
}

std::optional<std::string> Terminal::read_line(const platform::LineReadOptions& options) {
    // Before anything typed is taken (see platform::LineInput::read_line).
    if (options.ctrl_c == platform::LineReadOptions::CtrlC::Raise) platform::SigintPressesSince::raise_if_pressed();
    struct Reading {
        std::atomic<bool>& flag;
        explicit Reading(std::atomic<bool>& f) : flag(f) { flag.store(true); }
        ~Reading() { flag.store(false); }
    } const reading{reading_line_};
    line_end_echoed_.store(false);
    line_left_open_.store(false);
    // A held keyboard keeps its mode: the line is edited here.
    std::optional<platform::LineEditing> editing;
    {
        const std::lock_guard lock(mutex_);
        if (is_tty_ && hold_) editing = line_editing();
    }
    const bool absorbed = absorb_typeahead();
    if (auto line = lines_->take_buffered_line(options)) return sanitize_utf8(*line);
    try {
        std::optional<std::string> line;
        if (editing) {
            // What the keys typed ahead made of the line shows as the terminal's echo would.
            if (absorbed) draw_held_line(options.prompt_columns);
            line = lines_->read_line(options, *editing);
        } else {
            if (absorbed && is_tty_) {
                // The terminal's echo will show only what is typed from now on.
                const std::string unfinished = lines_->unfinished_line();
                if (!unfinished.empty()) write(unfinished);
            }
            line = lines_->read_line(options);
        }
        if (!line) return std::nullopt;
        if (is_tty_) {
            const bool ended = lines_->last_line_ended();
            if (editing) {
                line_end_echoed_.store(ended && editing->editor->keys().echoes_line_end());
            } else {
                line_end_echoed_.store(ended && echoes_line_end(input_fd_));
            }
            line_left_open_.store(!line_end_echoed_.load());
        }
        return sanitize_utf8(*line);
    } catch (const platform::KeyboardInterrupt&) {
        // Ctrl+C discards the unfinished line, as the terminal does with its own.
        if (is_tty_) lines_->drop_held();
        throw;
    }
}

void Terminal::write(std::string_view text) { write_to(output_fd_, text); }

void Terminal::write_to(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd pfd{fd, POLLOUT, 0};
                ::poll(&pfd, 1, -1);
                continue;
            }
            throw_errno("write");
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool Terminal::owns_foreground() const noexcept { return is_tty_ && ::tcgetpgrp(input_fd_) == ::getpgrp(); }

bool Terminal::holds_line_input() { return lines_->holds_any(); }

std::string Terminal::unfinished_line() { return lines_->unfinished_line(); }

std::string Terminal::next_held_line() { return lines_->next_line(); }

void Terminal::drop_line_input_at_interrupt() {
    termios settings{};
    if (!is_tty_ || ::tcgetattr(input_fd_, &settings) != 0) return;
    if ((settings.c_lflag & ISIG) == 0 || (settings.c_lflag & NOFLSH) != 0) return;
    lines_->drop_held();
}

std::string Terminal::set_aside_line_input() {
    std::string bytes;
    if (!is_tty_) return bytes;
    // What was typed until now, not yet read, is among it.
    if (editing_lines_.load() > 0 && keyboard_ours()) take_typed_input_now();
    lines_->edit_pending([&bytes](std::string& pending) { bytes.swap(pending); });
    return bytes;
}

void Terminal::restore_line_input(std::string bytes) {
    if (bytes.empty()) return;
    lines_->edit_pending([&bytes](std::string& pending) { pending.insert(0, bytes); });
}

Terminal& process_terminal() {
    static const std::unique_ptr<Terminal> terminal = Terminal::open_default();
    return *terminal;
}

}  // namespace zelkor::tui
