#include "platform/process.h"

#include "platform/sigint.h"
#include "platform/threads.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace zelkor::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Longest wait between two Ctrl+C checks.
constexpr std::chrono::milliseconds kInterruptCheck{100};

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

void check(int rc, const std::string& program) {
    if (rc != 0) throw ProcessStartError(program, rc);
}

// posix_spawn attributes and file actions, with the settings every child gets: an empty signal
// mask (worker threads block SIGINT, a child must not inherit that) and SIGPIPE / SIGXFSZ at their
// default action (a program expects those, whatever this process ignores).
class SpawnSetup {
public:
    SpawnSetup(const std::string& program, short flags) : program_(program) {
        check(::posix_spawn_file_actions_init(&actions_), program_);
        if (const int rc = ::posix_spawnattr_init(&attr_); rc != 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
            throw ProcessStartError(program_, rc);
        }
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        check(::posix_spawnattr_setsigmask(&attr_, &none), program_);
        check(::posix_spawnattr_setsigdefault(&attr_, &defaults), program_);
        check(::posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK |
                                                                    POSIX_SPAWN_SETSIGDEF)),
              program_);
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attr_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void open(int fd, const char* path, int flags) {
        check(::posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0), program_);
    }
    void dup2(int from, int to) { check(::posix_spawn_file_actions_adddup2(&actions_, from, to), program_); }
    // Nothing else of ours leaks into the child (descriptors opened without O_CLOEXEC elsewhere).
    void close_the_rest() { check(::posix_spawn_file_actions_addclosefrom_np(&actions_, 3), program_); }
    void chdir(const std::filesystem::path& folder) {
        check(::posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str()), program_);
    }
    void new_process_group() { check(::posix_spawnattr_setpgroup(&attr_, 0), program_); }

    pid_t spawn(const std::vector<std::string>& argv, char* const* envp) {
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        check(::posix_spawnp(&pid, program_.c_str(), &actions_, &attr_, args.data(), envp), program_);
        return pid;
    }

private:
    std::string program_;
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
};

// The inherited environment with `additions` put in (replacing variables of the same name).
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& additions) {
    std::vector<std::string> merged;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string name(text.substr(0, text.find('=')));
        if (additions.count(name) == 0) merged.emplace_back(text);
    }
    for (const auto& [name, value] : additions) merged.push_back(name + "=" + value);
    return merged;
}

// Owns the started child: on every exit path that has not reaped it (time-out, Ctrl+C, any
// error) its whole process group is killed and the child reaped, so no zombie is left.
class Child {
public:
    explicit Child(pid_t pid) noexcept : pid_(pid) {}
    ~Child() {
        if (!reaped_) {
            kill_group();
            reap();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void kill_group() const noexcept {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);  // also when it moved to another group
    }

    // Blocking; returns the wait status (-1 when it was not ours to reap).
    int reap() noexcept {
        int status = 0;
        pid_t rc;
        while ((rc = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return rc == pid_ ? status : -1;
    }

    // Non-blocking; the wait status once the child has ended.
    std::optional<int> try_reap() noexcept {
        int status = 0;
        const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
        if (rc == 0 || (rc < 0 && errno == EINTR)) return std::nullopt;
        reaped_ = true;
        return rc == pid_ ? status : -1;
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

// Reads what one pipe has; false at its end.
bool read_some(int fd, std::string& into) {
    std::array<char, 64 * 1024> buffer;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
        into.append(buffer.data(), static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;
}

void fill_status(ProcessResult& result, int status) {
    if (status < 0) return;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
}

}  // namespace

ProcessStartError::ProcessStartError(std::string program, int error_number)
    : std::runtime_error("Cannot start " + (program.empty() ? std::string("a program") : program) + ": " +
                         std::strerror(error_number)),
      program_(std::move(program)),
      error_number_(error_number) {}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw ProcessStartError("", EINVAL);
    const std::string& program = argv.front();

    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) throw ProcessStartError(program, errno);
    Fd out_read(out_pipe[0]);
    Fd out_write(out_pipe[1]);
    if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) throw ProcessStartError(program, errno);
    Fd err_read(err_pipe[0]);
    Fd err_write(err_pipe[1]);

    const std::vector<std::string> env_text = merged_environment(options.environment);
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (const std::string& entry : env_text) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    {
        SpawnSetup setup(program, POSIX_SPAWN_SETPGROUP);
        setup.new_process_group();
        setup.open(STDIN_FILENO, "/dev/null", O_RDONLY);
        setup.dup2(out_write.get(), STDOUT_FILENO);
        setup.dup2(err_write.get(), STDERR_FILENO);
        setup.close_the_rest();
        if (options.cwd) setup.chdir(*options.cwd);
        pid = setup.spawn(argv, envp.data());
    }
    Child child(pid);
    // Only the child may hold the write ends, or the pipes would never reach their end.
    out_write.reset();
    err_write.reset();
    ::fcntl(out_read.get(), F_SETFL, ::fcntl(out_read.get(), F_GETFL) | O_NONBLOCK);
    ::fcntl(err_read.get(), F_SETFL, ::fcntl(err_read.get(), F_GETFL) | O_NONBLOCK);

    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + std::max(*options.timeout, std::chrono::milliseconds(0));

    ProcessResult result;
    bool out_open = true;
    bool err_open = true;
    // A Ctrl+C wakes the wait at once through the SIGINT eventfd (checkpoint mode only).
    bool watch_sigint = sigint_eventfd() >= 0;
    std::chrono::milliseconds exit_poll{1};
    std::optional<int> status;
    for (;;) {
        check_interrupt();
        if (!out_open && !err_open) {
            // Both outputs ended: the child is exiting, or closed them and runs on.
            status = child.try_reap();
            if (status) break;
        }
        std::chrono::milliseconds wait = kInterruptCheck;
        if (deadline) {
            const auto now = Clock::now();
            if (now >= *deadline) {
                result.timed_out = true;
                break;
            }
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
        }
        if (!out_open && !err_open) {
            wait = std::min(wait, exit_poll);
            exit_poll = std::min(exit_poll * 2, std::chrono::milliseconds(64));
        }

        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        int out_index = -1;
        int err_index = -1;
        int sigint_index = -1;
        if (out_open) {
            out_index = static_cast<int>(count);
            fds[count++] = pollfd{out_read.get(), POLLIN, 0};
        }
        if (err_open) {
            err_index = static_cast<int>(count);
            fds[count++] = pollfd{err_read.get(), POLLIN, 0};
        }
        if (watch_sigint && !sigint_loop_mode()) {
            sigint_index = static_cast<int>(count);
            fds[count++] = pollfd{sigint_eventfd(), POLLIN, 0};
        }
        const int ready = ::poll(fds.data(), count, static_cast<int>(wait.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (out_index >= 0 && fds[static_cast<std::size_t>(out_index)].revents != 0) {
            out_open = read_some(out_read.get(), result.stdout_text);
        }
        if (err_index >= 0 && fds[static_cast<std::size_t>(err_index)].revents != 0) {
            err_open = read_some(err_read.get(), result.stderr_text);
        }
        if (sigint_index >= 0 && fds[static_cast<std::size_t>(sigint_index)].revents != 0) {
            check_interrupt();
            // Readable without a pending press (drained elsewhere): fall back to the periodic check.
            watch_sigint = false;
        }
    }

    if (result.timed_out) {
        // Stop reading now: whatever still holds the pipes (a grandchild) is killed with the group.
        child.kill_group();
        status = child.reap();
    }
    fill_status(result, *status);
    return result;
}

bool launch_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    pid_t pid = -1;
    try {
        SpawnSetup setup(argv.front(), POSIX_SPAWN_SETSID);
        setup.open(STDIN_FILENO, "/dev/null", O_RDONLY);
        setup.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
        setup.open(STDERR_FILENO, "/dev/null", O_WRONLY);
        setup.close_the_rest();
        pid = setup.spawn(argv, environ);
    } catch (const ProcessStartError&) {
        return false;
    }
    try {
        start_thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the child stays a zombie until this process ends; it did start.
    }
    return true;
}

}  // namespace zelkor::platform
