// Preloaded into zelkor (LD_PRELOAD) by the tests that widen a window of its terminal handling:
// while the test says so, zelkor is held inside a change of its terminal's mode, or right after it
// wrote a given text, until the test lets it go. Async-signal-safe (zelkor changes its terminal
// inside signal handlers): system calls only, no allocation, no stdio.
//
// ZELKOR_TEST_HOLD names a control file. While it exists, its content says what to hold:
//   "take-before"   a tcsetattr that turns the line mode off to read keys (VMIN of 1 or more),
//                   held before the change is made
//   "take-after"    the same, held once the change is made
//   "switch-after"  any tcsetattr that turns the line mode off, held once the change is made
//   "worker-switch-after"  the same made on a thread other than the main one (where the ending
//                   signals' handlers run), held once the change is made
//   "write-after T" a write to standard output that holds the text T, held once it is written
// Each hold appends "held\n" to the control file's name with ".hits" added, then "done\n" once
// the control file is removed (or 30 seconds passed: a test that failed never hangs zelkor).

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using tcsetattr_fn = int (*)(int, int, const termios*);
using write_fn = ssize_t (*)(int, const void*, size_t);

tcsetattr_fn g_tcsetattr = nullptr;
write_fn g_write = nullptr;
char g_control[512] = {0};
char g_hits[520] = {0};

// The functions wrapped: looked up when first needed (something may write before this library's
// constructor ran).
tcsetattr_fn real_tcsetattr() {
    if (g_tcsetattr == nullptr) g_tcsetattr = reinterpret_cast<tcsetattr_fn>(::dlsym(RTLD_NEXT, "tcsetattr"));
    return g_tcsetattr;
}

write_fn real_write() {
    if (g_write == nullptr) g_write = reinterpret_cast<write_fn>(::dlsym(RTLD_NEXT, "write"));
    return g_write;
}

__attribute__((constructor)) void load() {
    real_tcsetattr();
    real_write();
    const char* control = ::getenv("ZELKOR_TEST_HOLD");
    if (control == nullptr || std::strlen(control) + 6 > sizeof g_control) return;
    std::strcpy(g_control, control);
    std::strcpy(g_hits, control);
    std::strcat(g_hits, ".hits");
}

// What the control file says now ("" when it is not there).
std::size_t read_control(char* out, std::size_t size) {
    if (g_control[0] == '\0') return 0;
    const int saved = errno;
    std::size_t length = 0;
    const int fd = ::open(g_control, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = ::read(fd, out, size - 1);
        if (n > 0) length = static_cast<std::size_t>(n);
        ::close(fd);
    }
    out[length] = '\0';
    errno = saved;
    return length;
}

void note(const char* what) {
    const int saved = errno;
    const int fd = ::open(g_hits, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = real_write()(fd, what, std::strlen(what));
        ::close(fd);
    }
    errno = saved;
}

// Held until the control file is gone.
void hold() {
    note("held\n");
    const int saved = errno;
    const timespec moment{0, 1000000};
    for (int waited = 0; waited < 30000 && ::access(g_control, F_OK) == 0; ++waited) ::nanosleep(&moment, nullptr);
    errno = saved;
    note("done\n");
}

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Whether `fd` writes where standard output goes: zelkor may write it through a description of
// its own (one that does not block).
bool writes_to_stdout(int fd) {
    if (fd == STDOUT_FILENO) return true;
    struct stat out {};
    struct stat other {};
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(fd, &other) == 0 && out.st_dev == other.st_dev &&
           out.st_ino == other.st_ino;
}

}  // namespace

extern "C" int tcsetattr(int fd, int actions, const termios* settings) {
    char control[256];
    const bool line_mode_off = settings != nullptr && (settings->c_lflag & ICANON) == 0;
    if (line_mode_off && read_control(control, sizeof control) > 0) {
        const bool takes = settings->c_cc[VMIN] >= 1;
        if (starts_with(control, "take-before") && takes) hold();
        const int result = real_tcsetattr()(fd, actions, settings);
        const bool worker = ::gettid() != ::getpid();
        if ((starts_with(control, "take-after") && takes) || starts_with(control, "switch-after") ||
            (starts_with(control, "worker-switch-after") && worker)) {
            hold();
        }
        return result;
    }
    return real_tcsetattr()(fd, actions, settings);
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    const ssize_t written = real_write()(fd, data, size);
    char control[256];
    if (written > 0 && read_control(control, sizeof control) > 0 && starts_with(control, "write-after ") &&
        writes_to_stdout(fd)) {
        const char* text = control + std::strlen("write-after ");
        const std::size_t length = std::strlen(text);
        const char* bytes = static_cast<const char*>(data);
        for (std::size_t i = 0; length > 0 && i + length <= static_cast<std::size_t>(written); ++i) {
            if (std::memcmp(bytes + i, text, length) == 0) {
                hold();
                break;
            }
        }
    }
    return written;
}
