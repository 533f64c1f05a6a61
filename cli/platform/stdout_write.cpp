#include "platform/stdout_write.h"

#include "platform/screen_exit.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>

namespace zelkor::platform {
namespace {

using std::chrono::steady_clock;

// How standard output is written without holding off a way out.
enum class Way {
    own,     // through a description of our own that does not block (a pipe, a terminal)
    socket,  // with sends that do not block
    as_is,   // as it is, in parts, the ending signals free meanwhile
};

// What descriptor 1 refers to: when that changes (redirected in the process), the way is chosen afresh.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    dev_t special = 0;
    mode_t mode = 0;
    bool operator==(const Identity&) const = default;
};

struct Target {
    Way way = Way::as_is;
    int fd = STDOUT_FILENO;
};

std::atomic<int> g_own_fd{-1};
// The loop time of the deadline, in nanoseconds of the steady clock; 0: none.
std::atomic<long long> g_deadline{0};
// The same for the run's last lines (StdoutDeadline::last_lines); 0: none are written yet.
std::atomic<long long> g_last_lines_until{0};
// A write found no room in time: what was left of it was dropped.
std::atomic<bool> g_cut{false};
// The last byte that went out did not end a line.
std::atomic<bool> g_mid_line{false};

// A part written as it is: no more than a pipe with room takes at once.
constexpr std::size_t kPart = PIPE_BUF;

std::optional<Identity> identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, S_ISCHR(st.st_mode) ? st.st_rdev : 0, st.st_mode & S_IFMT};
}

// Standard output's pipe or terminal opened again, not to block; -1 when it is neither (or the
// master side of a pseudo-terminal: opening that makes a new one), or cannot be opened. Only a
// description open for writing is: opened again, a pipe's reading end (the placeholder of a
// closed standard output) would give a working writing end whose only reader is this process.
int open_own(const Identity& identity) {
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0 || ((flags & O_ACCMODE) != O_WRONLY && (flags & O_ACCMODE) != O_RDWR)) return -1;
    const bool pipe = S_ISFIFO(identity.mode);
    termios settings{};
    int number = 0;
    const bool terminal = S_ISCHR(identity.mode) && ::tcgetattr(STDOUT_FILENO, &settings) == 0 &&
                          ::ioctl(STDOUT_FILENO, TIOCGPTN, &number) != 0;
    if (!pipe && !terminal) return -1;
    const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (identity_of(fd) != identity) {
        ::close(fd);
        return -1;
    }
    return fd;
}

const Target& current_target() {
    static Target target;
    static std::optional<Identity> decided_for;
    const std::optional<Identity> identity = identity_of(STDOUT_FILENO);
    if (identity && identity == decided_for) return target;
    if (target.way == Way::own) {
        // The way out no longer takes it before it goes.
        g_own_fd.store(-1);
        ::close(target.fd);
    }
    target = Target{};
    decided_for = identity;
    if (!identity) return target;  // closed: the write says so
    if (S_ISSOCK(identity->mode)) {
        target.way = Way::socket;
    } else if (const int own = open_own(*identity); own >= 0) {
        target.way = Way::own;
        target.fd = own;
        g_own_fd.store(own);
    }
    return target;
}

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// A socket reports room (POLLOUT) only once most of its buffer is free: one whose reader reads
// steadily but slowly may take a short write long before. Past the deadline the run's last lines
// try it again this often while their grace lasts.
constexpr int kSocketLookAgainMs = 20;

// How long a write may wait for room, in steady-clock nanoseconds.
struct Bound {
    long long until = 0;            // 0: no bound
    long long look_again_from = 0;  // from then on a socket is tried again now and then; 0: never
};

// Milliseconds from `now` until `until`, rounded up; 0 once it has passed.
int ms_until(long long until, long long now) {
    const long long left = std::max(until - now, 0LL);
    return static_cast<int>(std::min<long long>((left + 999'999) / 1'000'000, INT_MAX));
}

// Waits until `fd` takes bytes (or has an error for the write to tell), with the ending signals
// free, within `bound`: once its end has passed it only looks, and from `look_again_from` on it
// returns every kSocketLookAgainMs for the write to be tried again. False when no room came in
// time.
bool wait_for_room(int fd, Bound bound) {
    for (;;) {
        const long long now = now_ns();
        int timeout_ms = bound.until == 0 ? -1 : ms_until(bound.until, now);
        const bool last_look = timeout_ms == 0;
        bool look_again = false;
        if (bound.look_again_from != 0 && !last_look) {
            const int to_look = std::max(ms_until(bound.look_again_from, now), kSocketLookAgainMs);
            look_again = timeout_ms < 0 || to_look < timeout_ms;
            if (look_again) timeout_ms = to_look;
        }
        pollfd pfd{fd, POLLOUT, 0};
        int ready = 0;
        {
            const ScreenNotesOpened open;
            ready = ::poll(&pfd, 1, timeout_ms);
        }
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
        if (ready == 0 && (last_look || look_again)) return look_again;
    }
}

// Writes all of `text` to `target` (the ending signals held as they were when called) unless it
// must wait for room past its bound: then what is left is dropped, and the output is cut. Returns
// 0 or the error of a write that failed.
int write_all(const Target& target, std::string_view text, void (*written)(std::string_view) noexcept, Bound bound) {
    while (!text.empty()) {
        ssize_t n = 0;
        if (target.way == Way::as_is) {
            if (!wait_for_room(STDOUT_FILENO, bound)) {
                g_cut.store(true);
                return 0;
            }
            const std::string_view part = text.substr(0, kPart);
            const ScreenNotesOpened open(part);
            n = ::write(STDOUT_FILENO, part.data(), part.size());
        } else if (target.way == Way::socket) {
            n = ::send(STDOUT_FILENO, text.data(), text.size(), MSG_DONTWAIT);
        } else {
            n = ::write(target.fd, text.data(), text.size());
        }
        if (n > 0) {
            const std::string_view out = text.substr(0, static_cast<std::size_t>(n));
            g_mid_line.store(out.back() != '\n');
            written(out);
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // No room now (standard output itself may not block either: a terminal shared with a
            // non-blocking input).
            if (!wait_for_room(target.fd, bound)) {
                g_cut.store(true);
                return 0;
            }
            continue;
        }
        return n < 0 ? errno : EIO;
    }
    return 0;
}

}  // namespace

int write_stdout(std::string_view text, void (*written)(std::string_view) noexcept) {
    const Target& target = current_target();
    const long long last_lines_until = g_last_lines_until.load();
    const bool last_lines = last_lines_until != 0;
    Bound bound{.until = g_deadline.load()};
    if (last_lines) {
        bound.until = last_lines_until;
        if (target.way == Way::socket) bound.look_again_from = g_deadline.load();
    }
    if (g_cut.load()) {
        // What would follow is torn from what was lost; only the run's last lines still go, on a
        // line of their own.
        if (!last_lines) return 0;
        if (g_mid_line.load()) {
            const int error = write_all(target, "\n", written, bound);
            if (error != 0 || g_mid_line.load()) return error;
        }
    }
    return write_all(target, text, written, bound);
}

int stdout_nonblocking_fd() noexcept { return g_own_fd.load(); }

StdoutDeadline::StdoutDeadline(double deadline, double last_lines_grace) noexcept
    : own_(std::max(static_cast<long long>(std::ceil(deadline * 1e9)), 1LL)),
      grace_(std::max(static_cast<long long>(std::ceil(last_lines_grace * 1e9)), 0LL)),
      previous_(g_deadline.exchange(own_)),
      previous_last_lines_(g_last_lines_until.exchange(0)) {}

void StdoutDeadline::last_lines() noexcept {
    if (g_deadline.load() == own_) g_last_lines_until.store(own_ + grace_);
}

StdoutDeadline::~StdoutDeadline() {
    long long expected = own_;
    if (g_deadline.compare_exchange_strong(expected, previous_)) g_last_lines_until.store(previous_last_lines_);
}

}  // namespace zelkor::platform
