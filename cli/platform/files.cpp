#include "platform/files.h"

#include "platform/sigint.h"
#include "platform/threads.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zelkor::platform {
namespace fs = std::filesystem;

namespace {

detail::ReplaceHook g_replace_hook;

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error_number) {
    throw fs::filesystem_error(what, path, std::error_code(error_number, std::generic_category()));
}

std::string strip_trailing_slashes(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Closes a descriptor on every exit path.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

fs::path folder_of(const fs::path& path) {
    fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// Refuses what is not a regular file: opening a FIFO would wait for a writer, and a device may
// never end.
void require_regular(const fs::path& path, const struct stat& info) {
    if (S_ISREG(info.st_mode)) return;
    throw_errno("not a regular file", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
}

std::optional<std::string> read_whole(const fs::path& path, bool missing_ok, std::size_t max_bytes) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (missing_ok && errno == ENOENT) return std::nullopt;
        throw_errno("cannot open file", path, errno);
    }
    require_regular(path, info);
    // Non-blocking, in case something other than a regular file took the name since the look.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (missing_ok && errno == ENOENT) return std::nullopt;
        throw_errno("cannot open file", path, errno);
    }
    if (::fstat(fd.get(), &info) != 0) throw_errno("cannot examine file", path, errno);
    require_regular(path, info);
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size > max_bytes) throw_errno("file too large", path, EFBIG);
    std::string content;
    content.reserve(size);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot read file", path, errno);
        }
        // The file may grow while it is read.
        if (static_cast<std::size_t>(n) > max_bytes - content.size()) throw_errno("file too large", path, EFBIG);
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return content;
}

// Removes whatever a failed save left at the temporary path: a file, a link (not what it points
// to) or a folder with its content. Absence is fine.
void remove_stale(const fs::path& temp) {
    if (::unlink(temp.c_str()) == 0 || errno == ENOENT) return;
    if (errno != EISDIR && errno != EPERM) throw_errno("cannot remove stale temporary file", temp, errno);
    std::error_code error;
    fs::remove_all(temp, error);
    if (error) throw fs::filesystem_error("cannot remove stale temporary file", temp, error);
}

void run_hook(detail::ReplaceStep step, int fd) {
    if (g_replace_hook) g_replace_hook(step, fd);
}

// The replacement proper; the caller holds the folder's lock (`folder_fd`).
void write_replacement(int folder_fd, const fs::path& path, const fs::path& temp, std::string_view content,
                       FileMode mode, const ReplaceCommit& commit = {}) {
    // rename() would put the file in place of a FIFO, a device or a folder: refuse those.
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0) {
        require_regular(path, target);
    } else if (errno != ENOENT) {
        throw_errno("cannot examine file", path, errno);
    }
    // Under the lock no other save is using the temporary path: anything there is stale.
    remove_stale(temp);
    Fd fd(::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode.value_or(0666)));
    if (fd.get() < 0) throw_errno("cannot create temporary file", temp, errno);
    bool renamed = false;
    try {
        // A new file gets the mode less the umask: set the exact one before any byte is written.
        if (mode && ::fchmod(fd.get(), *mode) != 0) throw_errno("cannot set file mode", temp, errno);
        run_hook(detail::ReplaceStep::created, fd.get());

        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno("cannot write temporary file", temp, errno);
            }
            done += static_cast<std::size_t>(n);
        }
        run_hook(detail::ReplaceStep::written, fd.get());

        if (::fsync(fd.get()) != 0) throw_errno("cannot sync temporary file", temp, errno);
        run_hook(detail::ReplaceStep::synced, fd.get());
        if (::close(fd.release()) != 0) throw_errno("cannot close temporary file", temp, errno);

        const auto rename = [&] {
            if (::rename(temp.c_str(), path.c_str()) != 0) throw_errno("cannot replace file", path, errno);
            renamed = true;
        };
        if (!commit) {
            rename();
        } else if (!commit(rename)) {
            throw_errno("the replacement was given up", path, ECANCELED);
        }
    } catch (...) {
        if (!renamed) {
            fd.reset();
            ::unlink(temp.c_str());
        }
        throw;
    }
    run_hook(detail::ReplaceStep::renamed, -1);
    // Makes the rename itself durable where the file system allows; the new content is in place
    // either way, so a failure here does not fail the save.
    ::fsync(folder_fd);
}

}  // namespace

fs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return strip_trailing_slashes(home);
    }
    long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1U << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
            return strip_trailing_slashes(found->pw_dir);
        }
        throw std::runtime_error("Could not determine home directory.");
    }
}

fs::path expand_user(const fs::path& path) {
    const std::string& text = path.native();
    if (text.empty() || text[0] != '~' || (text.size() > 1 && text[1] != '/')) return path;
    std::string home = home_folder().native();
    while (!home.empty() && home.back() == '/') home.pop_back();
    std::string expanded = home + text.substr(1);
    return expanded.empty() ? fs::path("/") : fs::path(expanded);
}

bool create_folders(const fs::path& folder, mode_t mode) {
    fs::path target = folder;
    // "a/b/" names the folder "a/b": its parent is "a", not "a/b".
    while (target.has_relative_path() && target.filename().empty()) target = target.parent_path();
    if (target.empty()) return false;

    const auto try_mkdir = [&target, mode]() -> std::optional<bool> {
        if (::mkdir(target.c_str(), mode) == 0) return true;
        const int error_number = errno;
        if (error_number == EEXIST) {
            struct stat info {};
            if (::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return false;
            throw_errno("cannot create folder", target, ENOTDIR);
        }
        if (error_number == ENOENT) return std::nullopt;
        throw_errno("cannot create folder", target, error_number);
    };

    if (auto created = try_mkdir()) return *created;
    const fs::path parent = target.parent_path();
    if (parent.empty() || parent == target) throw_errno("cannot create folder", target, ENOENT);
    create_folders(parent, 0777);
    if (auto created = try_mkdir()) return *created;
    throw_errno("cannot create folder", target, ENOENT);
}

fs::path app_folder() { return home_folder() / ".zelkor"; }

bool create_folders_in_app_folder(const fs::path& folder, mode_t mode) {
    std::optional<fs::path> app;
    try {
        app = app_folder();
    } catch (const std::runtime_error&) {
        // No home folder: nothing can lie in the app folder.
    }
    if (app) {
        const fs::path inside = fs::absolute(folder).lexically_normal().lexically_relative(*app);
        const bool below = !inside.empty() && *inside.begin() != "..";
        if (below) {
            const bool made = create_folders(*app, 0700);
            if (inside == ".") return made;
        }
    }
    return create_folders(folder, mode);
}

std::string read_file(const fs::path& path, std::size_t max_bytes) { return *read_whole(path, false, max_bytes); }

std::optional<std::string> read_file_if_exists(const fs::path& path, std::size_t max_bytes) {
    return read_whole(path, true, max_bytes);
}

fs::path temp_sibling(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") {
        throw std::invalid_argument("no file name in path: " + path.native());
    }
    const std::size_t dot = name.rfind('.');
    const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    return path.parent_path() / (stem + ".tmp");
}

namespace {

// An flock(LOCK_EX) waited for on a helper thread: flock has no time-out, and retrying with
// LOCK_NB loses, again and again, to a process that takes the lock back at once. The helper
// owns a reference to the state: when every caller has given up, the lock it may still get is
// released as the last reference goes.
struct LockWait {
    std::mutex mutex;
    int fd = -1;              // the folder's descriptor; a caller takes it once locked
    bool done = false;
    int error_number = 0;     // of flock, when done
    int wake_fd = -1;         // eventfd, readable once done

    ~LockWait() {
        if (fd >= 0) ::close(fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }
};

// The one wait per folder (by device and inode) in this process. A caller that timed out leaves
// its helper blocked in flock; the next caller for that folder waits on the same helper instead
// of starting another, so a lock held elsewhere for long never piles up blocked threads.
struct FolderKey {
    dev_t device;
    ino_t inode;
    bool operator<(const FolderKey& other) const {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};
std::mutex g_waits_mutex;
std::map<FolderKey, std::weak_ptr<LockWait>>& folder_waits() {
    static auto* waits = new std::map<FolderKey, std::weak_ptr<LockWait>>();  // never destroyed: helpers may outlive main
    return *waits;
}
std::atomic<std::size_t> g_blocked_helpers{0};

void lock_in_background(const std::shared_ptr<LockWait>& wait) {
    ++g_blocked_helpers;
    try {
        start_thread([wait] {
            int rc = 0;
            while ((rc = ::flock(wait->fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
            const int error_number = rc == 0 ? 0 : errno;
            --g_blocked_helpers;
            const std::lock_guard<std::mutex> hold(wait->mutex);
            wait->done = true;
            wait->error_number = error_number;
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(wait->wake_fd, &one, sizeof one);
        }).detach();
    } catch (...) {
        --g_blocked_helpers;
        throw;
    }
}

// The wait for the folder open as `fd`: the one already running in this process, or a new one
// that takes over `fd`.
std::shared_ptr<LockWait> shared_wait(Fd& fd, const fs::path& where) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw_errno("cannot examine folder", where, errno);
    const FolderKey key{info.st_dev, info.st_ino};
    const std::lock_guard<std::mutex> hold(g_waits_mutex);
    auto& waits = folder_waits();
    if (auto running = waits[key].lock()) {
        const std::lock_guard<std::mutex> hold_wait(running->mutex);
        // Not yet locked, or locked and not yet taken: either way this is the folder's wait.
        if (!running->done || (running->error_number == 0 && running->fd >= 0)) return running;
    }
    auto wait = std::make_shared<LockWait>();
    wait->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wait->wake_fd < 0) throw_errno("cannot lock folder", where, errno);
    wait->fd = fd.release();
    lock_in_background(wait);
    waits[key] = wait;
    // Forget folders whose waits have ended.
    std::erase_if(waits, [](const auto& item) { return item.second.expired(); });
    return wait;
}

// Waits until the helper is done or the deadline passes (a Ctrl+C in checkpoint mode throws).
void wait_for_helper(const LockWait& wait, std::chrono::steady_clock::time_point deadline) {
    bool watch_sigint = true;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd fds[2] = {{wait.wake_fd, POLLIN, 0}, {sigint_eventfd(), POLLIN, 0}};
        const nfds_t count = (watch_sigint && fds[1].fd >= 0 && !sigint_loop_mode()) ? 2 : 1;
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left_ms, 60000)));
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) return;
        check_interrupt();
        // A press that is not ours to take (the loop's handler took it): stop watching for more,
        // rather than waking again and again.
        if (ready > 0 && count == 2 && (fds[1].revents & POLLIN) != 0) watch_sigint = false;
    }
}

}  // namespace

FolderLock::FolderLock(const fs::path& folder, std::chrono::milliseconds wait_bound) {
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    const auto deadline = std::chrono::steady_clock::now() + wait_bound;
    for (;;) {
        Fd fd(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) throw_errno("cannot open folder", where, errno);
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd.release();
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) throw_errno("cannot lock folder", where, errno);

        const std::shared_ptr<LockWait> wait = shared_wait(fd, where);
        wait_for_helper(*wait, deadline);

        const std::lock_guard<std::mutex> hold(wait->mutex);
        if (wait->done && wait->error_number != 0) throw_errno("cannot lock folder", where, wait->error_number);
        if (wait->done && wait->fd >= 0) {
            fd_ = std::exchange(wait->fd, -1);
            return;
        }
        // Another caller of this process took the lock this wait got: wait again, if time is left.
        if (!wait->done || std::chrono::steady_clock::now() >= deadline) {
            throw_errno("another process holds the lock on the folder", where, EWOULDBLOCK);
        }
    }
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the flock
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

bool is_folder_lock_busy(const std::exception& error) noexcept {
    const auto* file_error = dynamic_cast<const fs::filesystem_error*>(&error);
    return file_error != nullptr && file_error->code() == std::errc::operation_would_block;
}

void replace_file(const fs::path& path, std::string_view content, FileMode mode, std::chrono::milliseconds lock_wait) {
    const FolderLock lock(folder_of(path), lock_wait);
    write_replacement(lock.fd(), path, temp_sibling(path), content, mode);
}

bool locked_update(const fs::path& path, const fs::path& temp, FileMode mode, const ContentUpdate& update,
                   std::chrono::milliseconds lock_wait) {
    return locked_replace(
        path, temp, mode, [&path, &update]() { return update(read_file_if_exists(path)); }, lock_wait);
}

bool locked_replace(const fs::path& path, const fs::path& temp, FileMode mode, const ContentProducer& produce,
                    std::chrono::milliseconds lock_wait, const ReplaceCommit& commit) {
    const FolderLock lock(folder_of(path), lock_wait);
    const std::optional<std::string> next = produce();
    if (!next) return false;
    write_replacement(lock.fd(), path, temp, *next, mode, commit);
    return true;
}

namespace detail {

void set_replace_hook(ReplaceHook hook) { g_replace_hook = std::move(hook); }

std::size_t blocked_lock_helpers() noexcept { return g_blocked_helpers.load(); }

}  // namespace detail

}  // namespace zelkor::platform
