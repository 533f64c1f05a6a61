#include "tui/signal_key_echo.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace zelkor::tui {
namespace {

// One word, so that a handler never finds it half set: the fd in the low 32 bits, then the length
// of the echo and its two bytes.
std::atomic<std::uint64_t> g_quit_echo{0};

}  // namespace

void set_quit_key_echo(int fd, std::string_view echo) noexcept {
    if (fd < 0 || echo.empty() || echo.size() > 2) {
        g_quit_echo.store(0);
        return;
    }
    std::uint64_t word = static_cast<std::uint32_t>(fd) | (std::uint64_t{echo.size()} << 32);
    for (std::size_t i = 0; i < echo.size(); ++i) word |= std::uint64_t{static_cast<unsigned char>(echo[i])} << (40 + 8 * i);
    g_quit_echo.store(word);
}

void echo_quit_key_now() noexcept {
    const std::uint64_t word = g_quit_echo.load();
    const auto length = static_cast<std::size_t>((word >> 32) & 0xff);
    if (length == 0) return;
    const int fd = static_cast<int>(static_cast<std::uint32_t>(word));
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0 || (settings.c_lflag & ECHO) != 0) return;
    const char bytes[2] = {static_cast<char>((word >> 40) & 0xff), static_cast<char>((word >> 48) & 0xff)};
    const int saved_errno = errno;
    [[maybe_unused]] const ssize_t written = ::write(fd, bytes, length);
    errno = saved_errno;
}

}  // namespace zelkor::tui
