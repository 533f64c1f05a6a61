#include "platform/screen_exit.h"

#include "platform/stdout_write.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace zelkor::platform {
namespace {

// Where the output left the cursor.
enum Line : int {
    kEmptyLine = 0,  // at the start of an empty line
    kLineStart = 1,  // at the start of a line that may hold text
    kInLine = 2,     // inside a line
};

std::atomic<int> g_line{kEmptyLine};
std::atomic<int> g_drawing_rows{-1};  // rows of the drawing above the cursor; -1: none drawn
// The output hid the cursor (ESC [ ? 25 l) and has not shown it again (ESC [ ? 25 h).
std::atomic<bool> g_cursor_hidden{false};
// The output has written an escape sequence: the screen is not one of plain text.
std::atomic<bool> g_escapes_written{false};

// A write cut with the ending signals free (ScreenNotesOpened).
enum Cut : int {
    kNotCut = 0,
    kWaitingForRoom = 1,  // between writes: what is out is noted
    kInWrite = 2,         // inside a write: any part of it may be out
};
std::atomic<int> g_cut{kNotCut};
// Output is kept to be written later (note_screen_output_kept): the notes count as waiting for room.
std::atomic<bool> g_kept{false};

// The ending signals whose handlers read the notes.
constexpr std::array<int, 3> kEndingSignals{SIGTERM, SIGHUP, SIGQUIT};

sigset_t ending_signals() noexcept {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signo : kEndingSignals) sigaddset(&ending, signo);
    return ending;
}

// This thread's ScreenNotesHeld, and the mask outside the outermost one.
thread_local int t_held_depth = 0;
thread_local sigset_t t_mask_outside;

// What the final byte of a control sequence (ESC [ ... final) does to the line.
int after_sequence(int line, char final_byte) noexcept {
    switch (final_byte) {
        case 'J':  // erase below
        case 'K':  // erase to the end of the line
            return line == kInLine ? line : kEmptyLine;
        case 'A':  // up or down: another line, that may hold text
        case 'B': return line == kEmptyLine ? kLineStart : line;
        case 'C':  // right, or to a column
        case 'G':
        case 'H': return kInLine;
        default: return line;  // styles, modes, requests
    }
}

}  // namespace

void write_on_way_out(int fd, std::string_view bytes) noexcept {
    constexpr int kWritableWithinMs = 200;
    if (fd == STDOUT_FILENO && stdout_nonblocking_fd() >= 0) fd = stdout_nonblocking_fd();
    while (!bytes.empty()) {
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, kWritableWithinMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (pfd.revents & POLLOUT) == 0) return;
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void note_screen_output(std::string_view bytes) noexcept {
    int line = g_line.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x1B) {
            g_escapes_written.store(true, std::memory_order_relaxed);
            if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
                std::size_t end = i + 2;
                while (end < bytes.size() && (static_cast<unsigned char>(bytes[end]) < 0x40 || bytes[end] > 0x7E)) ++end;
                if (end >= bytes.size()) break;
                if ((bytes[end] == 'l' || bytes[end] == 'h') && bytes.substr(i + 2, end - i - 2) == "?25") {
                    g_cursor_hidden.store(bytes[end] == 'l', std::memory_order_relaxed);
                }
                line = after_sequence(line, bytes[end]);
                i = end;
            } else {
                ++i;  // a sequence of two bytes
            }
        } else if (c == '\n') {
            line = kEmptyLine;
        } else if (c == '\r') {
            if (line == kInLine) line = kLineStart;
        } else if (c >= 0x20 || c == '\t') {
            line = kInLine;
        }
    }
    g_line.store(line, std::memory_order_relaxed);
}

void note_screen_output_kept(bool kept) noexcept { g_kept.store(kept, std::memory_order_relaxed); }

void note_screen_drawing(std::optional<int> rows_above_cursor) noexcept {
    g_drawing_rows.store(rows_above_cursor ? *rows_above_cursor : -1);
}

void show_cursor_on_way_out(int fd) noexcept {
    if (fd >= 0 && g_cursor_hidden.exchange(false)) write_on_way_out(fd, "\x1b[?25h");
}

void leave_screen_clean(int fd, bool keys_echoed) noexcept {
    const int rows = g_drawing_rows.exchange(-1);
    const int line = g_line.exchange(kEmptyLine);
    int cut = g_cut.exchange(kNotCut);
    if (cut == kNotCut && g_kept.load()) cut = kWaitingForRoom;
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) return;
    const pid_t group = ::tcgetpgrp(fd);
    if (group >= 0 && group != ::getpgrp()) return;
    char bytes[48];
    std::size_t size = 0;
    auto add = [&bytes, &size](const char* text) {
        while (*text != '\0' && size < sizeof bytes) bytes[size++] = *text++;
    };
    if (cut != kNotCut) {
        // The drawing noted may be half rewritten, the cursor anywhere in it: a line of its own,
        // and below it nothing of the drawing.
        if (cut == kInWrite || line != kEmptyLine || keys_echoed) add("\r\n");
        if (g_escapes_written.load()) add("\x1b[J");
    } else if (rows >= 0) {
        // Back to the start of the drawing's top row, everything from there down cleared, and
        // the cursor shown as a finished drawing leaves it.
        add("\r");
        if (rows > 0) {
            char digits[12];
            int count = 0;
            for (int n = rows; n > 0 && count < 11; n /= 10) digits[count++] = static_cast<char>('0' + n % 10);
            add("\x1b[");
            while (count > 0 && size < sizeof bytes) bytes[size++] = digits[--count];
            add("A");
        }
        add("\x1b[J");
        if (g_cursor_hidden.exchange(false)) add("\x1b[?25h");
    } else if (line != kEmptyLine || keys_echoed) {
        add("\r\n");
    }
    write_on_way_out(fd, std::string_view(bytes, size));
}

ScreenNotesHeld::ScreenNotesHeld() noexcept {
    const sigset_t ending = ending_signals();
    ::pthread_sigmask(SIG_BLOCK, &ending, &previous_);
    if (t_held_depth++ == 0) t_mask_outside = previous_;
}

ScreenNotesHeld::~ScreenNotesHeld() {
    --t_held_depth;
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

ScreenNotesOpened::ScreenNotesOpened(std::string_view in_flight) noexcept {
    if (in_flight.find('\x1b') != std::string_view::npos) g_escapes_written.store(true);
    g_cut.store(in_flight.empty() ? kWaitingForRoom : kInWrite);
    if (t_held_depth == 0) return;
    // Only those the held sections blocked: a signal blocked outside them stays blocked.
    sigset_t open;
    sigemptyset(&open);
    for (const int signo : kEndingSignals) {
        if (sigismember(&t_mask_outside, signo) == 0) sigaddset(&open, signo);
    }
    opened_ = ::pthread_sigmask(SIG_UNBLOCK, &open, &held_) == 0;
}

ScreenNotesOpened::~ScreenNotesOpened() {
    if (opened_) ::pthread_sigmask(SIG_SETMASK, &held_, nullptr);
    g_cut.store(kNotCut);
}

}  // namespace zelkor::platform
