#include "tui/signal_key_echo.h"

#include "platform/screen_exit.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace zelkor::tui {
namespace {

// One word, so that a handler never finds it half set: the fd in the low 32 bits, then the length
// of the echo, its two bytes, and whether the fd is standard output's terminal.
std::atomic<std::uint64_t> g_quit_echo{0};
constexpr int kOnOutputBit = 56;

}  // namespace

void set_quit_key_echo(int fd, std::string_view echo, bool on_output) noexcept {
    if (fd < 0 || echo.empty() || echo.size() > 2) {
        g_quit_echo.store(0);
        return;
    }
    std::uint64_t word = static_cast<std::uint32_t>(fd) | (std::uint64_t{echo.size()} << 32);
    for (std::size_t i = 0; i < echo.size(); ++i) word |= std::uint64_t{static_cast<unsigned char>(echo[i])} << (40 + 8 * i);
    if (on_output) word |= std::uint64_t{1} << kOnOutputBit;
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
    // The handler of an ending signal runs where the notes are made, never inside one: the way
    // out that follows knows that the cursor is inside a line.
    if (((word >> kOnOutputBit) & 1) != 0) platform::note_screen_output(std::string_view(bytes, length));
}

}  // namespace zelkor::tui
