/*
 * Implements the test pseudo-terminal. A reader thread started by the constructor polls the master
 * side and a stop pipe, appends whatever the program wrote to `transcript_` under `mutex_`, and
 * signals `changed_` so that `wait_for` and `settle` can re-check. `settle` writes a numbered
 * escape marker through the slave side and waits until `drain` reads it back and `take_markers`
 * removes it. `hold_output` makes `drain` pause before reading until the next `settle`. A
 * process-wide registry maps slave device names to live objects, so that `settle_device` can reach
 * one by name.
 */
#include "support/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <system_error>

namespace zelkor::testing {
namespace {

// The live pseudo-terminals by the name of their slave side.
struct Registry {
    // Guards `by_device`. `settle_device` holds it for the whole `settle` call, so a destructor's
    // `erase` waits until a `settle` already under way on that object returns.
    std::mutex mutex;
    std::map<std::string, PseudoTerminal*> by_device;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

PseudoTerminal::PseudoTerminal(int columns, int rows) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
        throw std::system_error(errno, std::generic_category(), "openpty");
    }
    if (::pipe(stop_pipe_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    // Started only once `master_` and `stop_pipe_` are open, since `drain` polls both from the
    // first moment.
    reader_ = std::thread([this] { drain(); });
    // Registered only when the slave has a name; otherwise `device_` stays empty and the
    // destructor skips the erase.
    if (std::array<char, 256> name{}; ::ttyname_r(slave_, name.data(), name.size()) == 0) {
        device_ = name.data();
        const std::lock_guard lock(registry().mutex);
        registry().by_device[device_] = this;
    }
}

// Unregisters first so `settle_device` cannot reach this object while it is dying. Setting
// `stopping_` wakes a `drain` waiting on `held_`, and the stop byte wakes one blocked in `poll`.
// The join comes before the closes so the reader never touches a closed descriptor.
PseudoTerminal::~PseudoTerminal() {
    if (!device_.empty()) {
        const std::lock_guard lock(registry().mutex);
        registry().by_device.erase(device_);
    }
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    const char stop = 'x';
    [[maybe_unused]] const auto n = ::write(stop_pipe_[1], &stop, 1);
    reader_.join();
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    ::close(slave_);
    ::close(master_);
}

void PseudoTerminal::resize(int columns, int rows) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(master_, TIOCSWINSZ, &size) != 0) throw std::system_error(errno, std::generic_category(), "TIOCSWINSZ");
}

void PseudoTerminal::drain() {
    std::array<char, 4096> buffer{};
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{master_, POLLIN, 0}, pollfd{stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the stop pipe ends the loop, even when output is still pending.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) {
            // A hang-up or error on the master without readable data ends the loop instead of
            // spinning on it.
            if (fds[0].revents != 0) return;
            continue;
        }
        {
            std::unique_lock lock(mutex_);
            // While held, bytes stay in the terminal's buffer, so the program's writes can fill it
            // and block, which `wait_until_output_waits` detects.
            changed_.wait(lock, [this] { return !held_ || stopping_; });
            if (stopping_) return;
        }
        const ssize_t n = ::read(master_, buffer.data(), buffer.size());
        const std::lock_guard lock(mutex_);
        if (n > 0) {
            // A marker may have begun in the previous read.
            const std::size_t before = transcript_.size();
            transcript_.append(buffer.data(), static_cast<std::size_t>(n));
            // Rescans the last 16 old bytes. For example, if the previous read ended with
            // "\x1b[9700" and this one brings "01~", then `before` is 100 and the scan starts at
            // 84.
            take_markers(before > kMarkerLookBack ? before - kMarkerLookBack : 0);
        }
        changed_.notify_all();
        if (n < 0 && errno == EINTR) continue;
        // A zero read or an error such as EIO, once nothing holds the slave open, ends the reader.
        if (n <= 0) return;
    }
}

// Parses digits after each ESC [, limited to the look-back length. For example, "\x1b[970002~"
// with `markers_` at 3 gives number 2, which is recorded and erased. Anything else moves on one
// byte. A marker still lacking its "~" stays and is found on the next read.
void PseudoTerminal::take_markers(std::size_t from) {
    std::size_t at = transcript_.find("\x1b[", from);
    while (at != std::string::npos) {
        std::size_t end = at + 2;
        long value = 0;
        for (; end < transcript_.size() && end - at < kMarkerLookBack; ++end) {
            const char digit = transcript_[end];
            if (digit < '0' || digit > '9') break;
            value = value * 10 + (digit - '0');
        }
        const long number = value - kMarkerBase;
        if (end < transcript_.size() && transcript_[end] == '~' && number >= 0 && number < markers_ &&
            !arrived_.contains(static_cast<int>(number))) {
            arrived_.insert(static_cast<int>(number));
            // After the erase, `at` already points at the text that followed, so nothing is
            // skipped.
            transcript_.erase(at, end + 1 - at);
        } else {
            ++at;
        }
        at = transcript_.find("\x1b[", at);
    }
}

// Loops over partial writes. EINTR retries, while a zero write or any other error throws.
void PseudoTerminal::type(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "write to the pseudo-terminal");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Clears `held_` before writing so `drain` can empty the backlog that precedes the marker. Because
// `markers_` is atomic, concurrent calls get distinct numbers. It returns quietly after 5 seconds
// even if the marker never arrived.
void PseudoTerminal::settle() {
    {
        const std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // The terminal hands output to the master side asynchronously: a marker written after
    // everything else arrives after it.
    const int number = markers_++;
    write_output("\x1b[" + std::to_string(kMarkerBase + number) + "~");
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_.contains(number); });
}

void PseudoTerminal::settle_device(const std::string& device) {
    const std::lock_guard lock(registry().mutex);
    const auto found = registry().by_device.find(device);
    if (found != registry().by_device.end()) found->second->settle();
}

void PseudoTerminal::hold_output() {
    const std::lock_guard lock(mutex_);
    held_ = true;
}

bool wait_until_no_room(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd pfd{fd, POLLOUT, 0};
        // A zero-timeout poll returning 0 means POLLOUT is not ready, so a write would wait. The
        // check repeats every 5 ms until the deadline.
        if (::poll(&pfd, 1, 0) == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool PseudoTerminal::wait_until_output_waits(std::chrono::milliseconds timeout) const {
    // The slave side as the program writes it.
    return wait_until_no_room(slave_, timeout);
}

void PseudoTerminal::write_output(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(slave_, bytes.data(), bytes.size());
        // When the program's event loop made the shared description non-blocking, EAGAIN waits up
        // to 100 ms for room and then retries.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{slave_, POLLOUT, 0};
            ::poll(&pfd, 1, 100);
            continue;
        }
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "write to the pseudo-terminal");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string PseudoTerminal::transcript() const {
    const std::lock_guard lock(mutex_);
    return transcript_;
}

std::size_t PseudoTerminal::mark() const {
    const std::lock_guard lock(mutex_);
    return transcript_.size();
}

// A `from` past the transcript's end never matches until the transcript grows to it. The predicate
// is re-checked on each notify from `drain`.
bool PseudoTerminal::wait_for(std::string_view needle, std::size_t from, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return from <= transcript_.size() && transcript_.find(needle, from) != std::string::npos;
    });
}

bool PseudoTerminal::wait_for_unread_input(std::size_t bytes, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int unread = 0;
        // FIONREAD on the slave counts bytes waiting in the terminal's input. It is polled every 2
        // ms.
        if (::ioctl(slave_, FIONREAD, &unread) == 0 && unread >= 0 && static_cast<std::size_t>(unread) >= bytes) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string PseudoTerminal::take_pending_input() {
    termios saved{};
    if (::tcgetattr(slave_, &saved) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
    // Without line mode every byte is readable, also those of an unfinished line; VMIN 0 and
    // VTIME 0 return at once when there is none.
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(slave_, TCSANOW, &raw) != 0) throw std::system_error(errno, std::generic_category(), "tcsetattr");
    std::string pending;
    char buffer[4096];
    // With VMIN and VTIME at 0, a read returns 0 once the input is empty, which ends the loop.
    for (;;) {
        const ssize_t n = ::read(slave_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
    ::tcsetattr(slave_, TCSANOW, &saved);
    return pending;
}

std::string PseudoTerminal::stty() const {
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
    char head[64];
    // Formats the four flag words in hex as "iflag:oflag:cflag:lflag", then appends ":<hex>" for
    // each `c_cc` entry in order.
    std::snprintf(head, sizeof head, "%x:%x:%x:%x", static_cast<unsigned>(t.c_iflag), static_cast<unsigned>(t.c_oflag),
                  static_cast<unsigned>(t.c_cflag), static_cast<unsigned>(t.c_lflag));
    std::string out = head;
    for (const cc_t c : t.c_cc) {
        char cell[8];
        std::snprintf(cell, sizeof cell, ":%x", static_cast<unsigned>(c));
        out += cell;
    }
    return out;
}

}  // namespace zelkor::testing
