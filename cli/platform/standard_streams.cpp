#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zelkor::platform {
namespace {

bool is_closed(int fd) noexcept { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// The lowest free descriptor, reading as empty and failing every write; -1 when none can be made.
int open_placeholder() noexcept {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) return null;
    int ends[2];
    if (::pipe(ends) != 0) return -1;
    ::close(ends[1]);
    return ends[0];
}

}  // namespace

void hold_closed_standard_streams(int, char**, char**) noexcept {
    const int saved_errno = errno;
    // In order: with the lower ones open, the placeholder opened takes the number to hold.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // Nothing can be opened now: neither can anything take the number.
        if (is_closed(fd) && open_placeholder() < 0) break;
    }
    errno = saved_errno;
}

}  // namespace zelkor::platform
