#include "platform/files.h"

#include "platform/sigint.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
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

std::optional<std::string> read_whole(const fs::path& path, bool missing_ok) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (missing_ok && errno == ENOENT) return std::nullopt;
        throw_errno("cannot open file", path, errno);
    }
    std::string content;
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot read file", path, errno);
        }
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return content;
}

void run_hook(detail::ReplaceStep step, int fd) {
    if (g_replace_hook) g_replace_hook(step, fd);
}

// The replacement proper; the caller holds the folder's lock (`folder_fd`).
void write_replacement(int folder_fd, const fs::path& path, const fs::path& temp, std::string_view content,
                       FileMode mode) {
    const mode_t create_mode = mode.value_or(0666);
    Fd fd(::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, create_mode));
    if (fd.get() < 0) throw_errno("cannot create temporary file", temp, errno);
    bool renamed = false;
    try {
        // An existing temporary file (left by a failed save) keeps its old mode through O_TRUNC,
        // and a new one gets the mode less the umask: set it before any byte can be read by others.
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

        if (::rename(temp.c_str(), path.c_str()) != 0) throw_errno("cannot replace file", path, errno);
        renamed = true;
    } catch (...) {
        if (!renamed) {
            fd.reset();
            ::unlink(temp.c_str());
        }
        throw;
    }
    run_hook(detail::ReplaceStep::renamed, -1);
    // Makes the rename itself durable.
    if (::fsync(folder_fd) != 0) throw_errno("cannot sync folder", folder_of(path), errno);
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

std::string read_file(const fs::path& path) { return *read_whole(path, false); }

std::optional<std::string> read_file_if_exists(const fs::path& path) { return read_whole(path, true); }

fs::path temp_sibling(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") {
        throw std::invalid_argument("no file name in path: " + path.native());
    }
    const std::size_t dot = name.rfind('.');
    const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    return path.parent_path() / (stem + ".tmp");
}

FolderLock::FolderLock(const fs::path& folder) {
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    Fd fd(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw_errno("cannot open folder", where, errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw_errno("cannot lock folder", where, errno);
        check_interrupt();
    }
    fd_ = fd.release();
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the flock
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

void replace_file(const fs::path& path, std::string_view content, FileMode mode) {
    const FolderLock lock(folder_of(path));
    write_replacement(lock.fd(), path, temp_sibling(path), content, mode);
}

bool locked_update(const fs::path& path, const fs::path& temp, FileMode mode, const ContentUpdate& update) {
    return locked_replace(path, temp, mode, [&path, &update]() { return update(read_file_if_exists(path)); });
}

bool locked_replace(const fs::path& path, const fs::path& temp, FileMode mode, const ContentProducer& produce) {
    const FolderLock lock(folder_of(path));
    const std::optional<std::string> next = produce();
    if (!next) return false;
    write_replacement(lock.fd(), path, temp, *next, mode);
    return true;
}

namespace detail {

void set_replace_hook(ReplaceHook hook) { g_replace_hook = std::move(hook); }

}  // namespace detail

}  // namespace zelkor::platform
