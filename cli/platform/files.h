#pragma once
// Files: the home folder, "~" expansion, folder creation, whole-file reads and crash-safe
// whole-file replacement.
//
// Replacement writes a temporary sibling and renames it onto the target, so a reader (or a crash)
// sees either the old or the new file, never a torn one. Several zelkor processes may run at once
// (an agent host can start many) and they share one fixed temporary name per file (auth.tmp,
// sessions.tmp): without coordination two writers would truncate and fill the same temporary file
// and one would rename the other's half-written data into place, and a read-modify-write would lose
// the other's update. Every replacement therefore runs under an exclusive flock() on the folder
// that holds the file (FolderLock); locked_update() keeps the lock across its read as well.
//
// Waiting for the lock is bounded (kFolderLockWait by default): a lock that another process holds
// for longer (a stopped or stuck zelkor, or `flock` run by hand) fails the replacement instead of
// freezing the caller.
//
// Only regular files are read or replaced: a FIFO, a device or a folder in a file's place is an
// error, found without opening it in a blocking way.
//
// Errors are std::filesystem::filesystem_error (a std::runtime_error) carrying the path and errno.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::platform {

// $HOME when set and not empty, else the home folder of the user in the password database.
// Throws std::runtime_error when neither gives one.
std::filesystem::path home_folder();

// Replaces a leading "~" (the whole path, or "~" followed by "/") with the home folder; every other
// path, "~user/..." included, comes back unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path);

// Creates `folder` and every missing folder above it (mkdir -p). Only `folder` itself is made with
// `mode`; missing parents get the default 0777; the umask applies as to mkdir. A folder that exists
// already is accepted and keeps its mode (nothing is chmod-ed). Returns true when `folder` itself
// was created. Throws when a component exists but is not a folder, or mkdir fails.
bool create_folders(const std::filesystem::path& folder, mode_t mode = 0777);

// No read limit: read_file() reads the whole file whatever its size.
inline constexpr std::size_t kUnlimitedRead = static_cast<std::size_t>(-1);

// The program's own folder, ".zelkor" in the home folder. It holds the login and the history, so
// whoever creates it makes it private.
std::filesystem::path app_folder();

// create_folders(folder, mode) for a folder that may lie in app_folder(): when the app folder is
// on the way and missing, it is created first, with mode 0700.
bool create_folders_in_app_folder(const std::filesystem::path& folder, mode_t mode = 0777);

// The whole content of a regular file. Anything else in its place (a FIFO, a device, a folder)
// throws without blocking, and so does a file of more than `max_bytes` bytes (EFBIG).
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes = kUnlimitedRead);

// The same, or nullopt when nothing exists at `path` (any other failure throws).
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path,
                                               std::size_t max_bytes = kUnlimitedRead);

// The temporary sibling through which `path` is replaced: the last suffix of the file name
// replaced by ".tmp" (sessions.json -> sessions.tmp, a.b.json -> a.b.tmp); a name without a
// suffix, or whose only dot is its first character, gets ".tmp" appended (store -> store.tmp,
// .store -> .store.tmp). Throws std::invalid_argument for a path without a file name.
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// How long a FolderLock waits for a lock that someone else holds, unless told otherwise.
inline constexpr std::chrono::milliseconds kFolderLockWait{3000};

// An exclusive advisory lock (flock) on a folder, held from construction to destruction. Waits
// at most `wait` while another process (or another FolderLock in this one) holds it, then throws
// filesystem_error (EWOULDBLOCK); a Ctrl+C during the wait throws KeyboardInterrupt (checkpoint
// mode). A contended lock is waited for in the kernel's queue on a helper thread, which lets it
// go at once should it get it after the wait has ended. A process has at most one such helper per
// folder: a later lock of a folder whose helper is still blocked (its caller timed out) waits on
// that helper rather than starting another. The folder must exist. An empty path means ".".
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder,
                        std::chrono::milliseconds wait_bound = kFolderLockWait);
    ~FolderLock();
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&&) = delete;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // The descriptor of the folder (opened read-only), e.g. to fsync it.
    int fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// Whether `error` is the refusal of a FolderLock whose wait ended while another process still
// held the lock (the one failure that trying again later can mend).
bool is_folder_lock_busy(const std::exception& error) noexcept;

// File mode of a replaced file: a value is set on the temporary file (fchmod) before its first
// byte is written and so is the mode of the result; nullopt means the platform default (0666
// less the umask, for a newly created temporary file).
using FileMode = std::optional<mode_t>;

// Replaces `path` with `content`: under the FolderLock of its folder (waiting at most
// `lock_wait`), removes whatever a failed save left at temp_sibling(path) (a file, a link, a
// folder), creates it afresh (O_CREAT | O_EXCL | O_NOFOLLOW, `mode` set before the first byte),
// fsyncs it, renames it onto `path` and fsyncs the folder. The folder must exist, and `path`
// must be a regular file or nothing (anything else throws, untouched). On failure before the
// rename the temporary file is removed and the target is untouched; once renamed, the save has
// succeeded (a failed sync of the folder is not an error).
void replace_file(const std::filesystem::path& path, std::string_view content, FileMode mode,
                  std::chrono::milliseconds lock_wait = kFolderLockWait);

// The content update function of locked_update: gets the current content (nullopt when the file
// does not exist) and returns the new content, or nullopt to leave the file as it is.
using ContentUpdate = std::function<std::optional<std::string>(const std::optional<std::string>& current)>;

// Read-modify-write under one FolderLock of the file's folder: reads `path`, calls `update`, and
// when it returns content replaces `path` with it through the temporary file `temp` (a sibling in
// the same folder) exactly as replace_file does. Concurrent updates from other processes are
// serialised, so none is lost. Returns true when the file was written. An exception from `update`
// propagates and leaves the file untouched.
bool locked_update(const std::filesystem::path& path, const std::filesystem::path& temp, FileMode mode,
                   const ContentUpdate& update, std::chrono::milliseconds lock_wait = kFolderLockWait);

// The content function of locked_replace: runs under the lock, reads whatever it needs itself and
// returns the new content, or nullopt to leave the file as it is.
using ContentProducer = std::function<std::optional<std::string>()>;

// The last say on a replacement: called under the lock once the new content is written and synced,
// with the rename that puts it in place. It makes that rename (returning true; an exception from
// the rename passes through it) or gives the replacement up (false). A caller that stops waiting
// for a save on another thread uses it to know for sure whether the save took effect.
using ReplaceCommit = std::function<bool(const std::function<void()>& rename)>;

// locked_update for callers that read the file in their own way (for example taking an unreadable
// file as empty instead of failing): calls `produce` under the FolderLock of the file's folder and,
// when it returns content, replaces `path` with it through `temp` exactly as replace_file does.
// Returns true when the file was written. An exception from `produce` leaves the file untouched.
// A `commit` that gives the replacement up leaves it untouched too, with the temporary file
// removed, and fails the call with ECANCELED.
bool locked_replace(const std::filesystem::path& path, const std::filesystem::path& temp, FileMode mode,
                    const ContentProducer& produce, std::chrono::milliseconds lock_wait = kFolderLockWait,
                    const ReplaceCommit& commit = {});

namespace detail {

// The steps of a replacement, for the test seam below.
enum class ReplaceStep {
    created,  // temporary file open, mode set, nothing written yet (fd valid)
    written,  // all bytes written, not yet synced (fd valid)
    synced,   // fsync done (fd valid)
    renamed,  // renamed onto the target, folder not yet synced (fd -1)
};
using ReplaceHook = std::function<void(ReplaceStep step, int temp_fd)>;

// Tests only: calls `hook` at each step of every replacement (an exception from it fails the
// replacement there). Set it while no replacement runs; an empty hook removes it.
void set_replace_hook(ReplaceHook hook);

// Helper threads of FolderLock blocked in flock right now, whether or not a caller still waits.
std::size_t blocked_lock_helpers() noexcept;

}  // namespace detail

}  // namespace zelkor::platform
