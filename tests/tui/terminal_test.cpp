#include "tui/terminal.h"

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/screen_exit.h"
#include "platform/sigint.h"
#include "support/foreground_job.h"
#include "support/run_loop.h"
#include "support/screen_emulator.h"
#include "tui/line_keyboard.h"
#include "tui/line_prompt.h"
#include "tui/terminal_signals.h"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <utility>
#include <vector>

namespace zelkor::tui {
namespace {

using namespace std::chrono_literals;

using testing::JobOutcome;
using testing::run_as_foreground_job;
using testing::same_settings;
using testing::settings_of;

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        ASSERT_GT(n, 0) << std::strerror(errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Everything readable on `fd` within a short quiet period.
std::string drain(int fd, std::chrono::milliseconds quiet = 50ms) {
    std::string out;
    char buffer[512];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(quiet.count())) <= 0) return out;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// What arrives on `fd` until `needle` has been seen (or 2 s passed).
std::string read_until(int fd, std::string_view needle) {
    std::string out;
    char buffer[512];
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Bytes waiting unread in the terminal's input once raw (line mode would hide an unfinished line).
std::size_t unread_bytes(int fd) {
    int count = -1;
    EXPECT_EQ(::ioctl(fd, FIONREAD, &count), 0);
    return static_cast<std::size_t>(std::max(count, 0));
}

// Waits until the terminal holds `bytes` unread (typed bytes reach it a little after the write).
bool wait_for_unread(int fd, std::size_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (unread_bytes(fd) < bytes) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Everything unread in the terminal's input, whatever its line mode; the settings stay as found.
std::string take_unread(int fd) {
    const termios saved = settings_of(fd);
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    EXPECT_EQ(::tcsetattr(fd, TCSANOW, &raw), 0);
    std::string out;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::tcsetattr(fd, TCSANOW, &saved);
    return out;
}

class Pty : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
    void TearDown() override {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    void close_master() {
        ::close(master_);
        master_ = -1;
    }
    int master_ = -1;
    int slave_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Raw mode

TEST_F(Pty, RawModeSetsTheFlagsAndRestores) {
    const termios before = settings_of(slave_);
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
        RawModeGuard guard(slave_);
        const termios raw = settings_of(slave_);
        EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(raw.c_iflag & (ICRNL | INLCR | IGNCR | IXON), 0u);
        EXPECT_NE(raw.c_oflag & OPOST, 0u);
        EXPECT_EQ(raw.c_cc[VMIN], 1);
        EXPECT_EQ(raw.c_cc[VTIME], 0);
    }
    EXPECT_TRUE(same_settings(settings_of(slave_), before));
}

TEST_F(Pty, RawModeRestoresWhenAnExceptionPasses) {
    const termios before = settings_of(slave_);
    EXPECT_THROW(
        {
            RawModeGuard guard(slave_);
            throw std::runtime_error("boom");
        },
        std::runtime_error);
    EXPECT_TRUE(same_settings(settings_of(slave_), before));
    EXPECT_THROW(
        {
            RawModeGuard guard(slave_);
            throw platform::KeyboardInterrupt{};
        },
        platform::KeyboardInterrupt);
    EXPECT_TRUE(same_settings(settings_of(slave_), before));
}

TEST_F(Pty, RestoreNowUndoesNestedGuardsAndDisarmsThem) {
    const termios before = settings_of(slave_);
    {
        RawModeGuard outer(slave_);
        RawModeGuard inner(slave_);
        restore_terminal_now();
        EXPECT_TRUE(same_settings(settings_of(slave_), before));
        // A later change must survive the guards' destructors: they have nothing left to do.
        termios changed = before;
        changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &changed), 0);
    }
    EXPECT_EQ(settings_of(slave_).c_lflag & ECHO, 0u);
}

TEST_F(Pty, EarlyRestoreAndMovedGuardRestoreOnce) {
    const termios before = settings_of(slave_);
    auto make = [&] { return RawModeGuard(slave_); };
    RawModeGuard guard = make();
    RawModeGuard moved(std::move(guard));
    EXPECT_EQ(settings_of(slave_).c_lflag & ICANON, 0u);
    moved.restore();
    EXPECT_TRUE(same_settings(settings_of(slave_), before));
}

TEST_F(Pty, BracketedPasteIsSwitchedOnAndOff) {
    {
        RawModeGuard guard(slave_, {.bracketed_paste = true});
        EXPECT_EQ(read_until(master_, "\x1b[?2004h"), "\x1b[?2004h");
    }
    EXPECT_EQ(read_until(master_, "\x1b[?2004l"), "\x1b[?2004l");
    RawModeGuard guard(slave_, {.bracketed_paste = true});
    EXPECT_EQ(read_until(master_, "\x1b[?2004h"), "\x1b[?2004h");
    platform::note_screen_output("\x1b[?25l");  // a drawing hid the cursor
    restore_terminal_now();
    EXPECT_EQ(read_until(master_, "\x1b[?25h"), "\x1b[?2004l\x1b[?25h");  // and the cursor shown
    guard.restore();
    EXPECT_EQ(drain(master_, 5ms), "");  // the guard had nothing left to undo
}

// The cursor is shown on the way out only when the output hid it: output that was plain text (a
// dumb terminal shows every escape sequence as text) gets no sequence it did not ask for.
TEST_F(Pty, TheWayOutShowsOnlyACursorTheOutputHid) {
    const struct {
        const char* name;
        std::string output;  // what went to the screen before the way out
        bool stop;           // a stop (Ctrl+Z), else an ending signal
        std::string written;
    } cases[] = {
        {"plain text, ending", "plain text\n", false, ""},
        {"plain text, stop", "plain text\n", true, ""},
        {"hidden, ending", "\x1b[?25l", false, "\x1b[?25h"},
        {"hidden, stop", "\x1b[?25l", true, "\x1b[?25h"},
        {"hidden and shown again", "\x1b[?25lx\x1b[?25h\r\n", false, ""},
        {"another mode", "\x1b[?1l\x1b[?2004l", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            RawModeGuard guard(slave_);
            platform::note_screen_output(c.output);
            if (c.stop) {
                restore_terminals_for_stop();
                retake_terminals_after_stop();
            } else {
                restore_terminal_now();
            }
        }
        EXPECT_EQ(drain(master_, 20ms), c.written);
        // Shown once: the next way out has nothing to show.
        RawModeGuard guard(slave_);
        restore_terminal_now();
        EXPECT_EQ(drain(master_, 20ms), "");
    }
}

TEST(RawMode, RefusesANonTerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_THROW(RawModeGuard guard(fds[0]), std::system_error);
    Terminal terminal(fds[0], fds[1]);
    EXPECT_FALSE(terminal.is_tty());
    EXPECT_THROW(terminal.raw_mode(), std::runtime_error);
    ::close(fds[0]);
    ::close(fds[1]);
}

// ---------------------------------------------------------------------------------------------
// Keys through a real terminal

TEST_F(Pty, RawKeysArriveAsTyped) {
    Terminal terminal(slave_, slave_);
    ASSERT_TRUE(terminal.is_tty());
    auto guard = terminal.raw_mode();
    write_all(master_, "\x1b[Aq\r\x03\x1a");
    const std::vector<KeyEvent> expected = {
        KeyEvent{.key = Key::Up},
        KeyEvent{.key = Key::Text, .text = "q"},
        KeyEvent{.key = Key::Enter},  // CR, not turned into LF
        KeyEvent{.key = Key::Ctrl, .letter = 'c'},  // Ctrl+C is a key, not a signal
        KeyEvent{.key = Key::Ctrl, .letter = 'z'},
    };
    for (const auto& want : expected) {
        const KeyRead got = terminal.read_key(2s);
        ASSERT_EQ(got.status, ReadStatus::Ready);
        EXPECT_EQ(got.key, want);
    }
}

TEST_F(Pty, LoneEscapeAfterSilenceAndTimeout) {
    Terminal terminal(slave_, slave_);
    auto guard = terminal.raw_mode();
    EXPECT_EQ(terminal.read_key(5ms).status, ReadStatus::Timeout);
    write_all(master_, "\x1b");
    const KeyRead got = terminal.read_key(2s, /*escape_timeout=*/5ms);
    ASSERT_EQ(got.status, ReadStatus::Ready);
    EXPECT_EQ(got.key, KeyEvent{.key = Key::Escape});
}

TEST_F(Pty, HangUpEndsKeyReading) {
    Terminal terminal(slave_, slave_);
    auto guard = terminal.raw_mode();
    write_all(master_, "x");
    EXPECT_EQ(terminal.read_key(2s).key, (KeyEvent{.key = Key::Text, .text = "x"}));
    close_master();
    EXPECT_EQ(terminal.read_key(2s).status, ReadStatus::EndOfInput);
}

TEST_F(Pty, SizeFromTheTerminal) {
    winsize ws{};
    ws.ws_col = 132;
    ws.ws_row = 43;
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
    EXPECT_EQ(Terminal(slave_, slave_).size(), (TerminalSize{132, 43}));
    ws.ws_col = 0;
    ws.ws_row = 0;
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
    EXPECT_EQ(terminal_size(slave_), (TerminalSize{80, 24}));
}

TEST(TerminalSize, FallbackForANonTerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(terminal_size(fds[0]), (TerminalSize{80, 24}));
    EXPECT_EQ(Terminal(fds[0], fds[1]).size(), (TerminalSize{80, 24}));
    ::close(fds[0]);
    ::close(fds[1]);
}

// ---------------------------------------------------------------------------------------------
// Line prompts (cooked mode)

using Line = std::optional<std::string>;

struct LineCase {
    const char* name;
    std::string typed;           // what the user types, before the reads
    std::vector<Line> expected;  // results of consecutive read_line() calls
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CookedLines : public Pty, public ::testing::WithParamInterface<LineCase> {};

TEST_P(CookedLines, ReadsScriptedInput) {
    const LineCase& c = GetParam();
    Terminal terminal(slave_, slave_);
    write_all(master_, c.typed);
    for (const auto& want : c.expected) EXPECT_EQ(terminal.read_line(), want);
}

// Typed in the terminal's line mode before the keyboard is held for lines (as while zelkor
// starts), what was typed reads as it does from the terminal: a Ctrl+D, which a read without the
// line mode takes as a NUL, is still an end of input or a hand-over of the line. The job's exit
// status tells the first read that differed (10 + its number).
const LineCase* g_held_case = nullptr;

void read_held_lines(int fd) {
    Terminal terminal(fd, fd);
    terminal.hold_keyboard(KeyboardHold::lines);
    int read = 1;
    for (const Line& want : g_held_case->expected) {
        if (terminal.read_line() != want) ::_exit(10 + read);
        ++read;
    }
}

TEST_P(CookedLines, ReadTheSameOnceHeld) {
    g_held_case = &GetParam();
    write_all(master_, g_held_case->typed);
    // Held once the terminal has taken every line typed (it echoes each ending): an erase typed
    // later would find nothing to erase in it, as it would after any read.
    const auto lines = std::count_if(g_held_case->typed.begin(), g_held_case->typed.end(),
                                     [](char c) { return c == '\n' || c == '\r'; });
    std::string echoed;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::count(echoed.begin(), echoed.end(), '\n') < lines && std::chrono::steady_clock::now() < deadline) {
        echoed += drain(master_, 5ms);
    }
    ASSERT_EQ(std::count(echoed.begin(), echoed.end(), '\n'), lines) << echoed;
    const JobOutcome outcome = run_as_foreground_job(slave_, read_held_lines);
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.status;
    drain(master_, 5ms);
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, CookedLines,
    ::testing::Values(
        LineCase{"two_lines", "first line\nsecond\n", {"first line", "second"}},
        LineCase{"empty_line_is_not_end", "\n", {""}},
        LineCase{"blanks_kept", "  two  \n", {"  two  "}},
        LineCase{"enter_as_cr", "abc\r", {"abc"}},
        LineCase{"utf8", "\xE4\xB8\xAD\xE6\x96\x87\n", {"\xE4\xB8\xAD\xE6\x96\x87"}},
        LineCase{"terminal_erase_applies", "abx\x7f" "c\n", {"abc"}},
        LineCase{"end_of_input", "\x04", {std::nullopt}},
        LineCase{"input_goes_on_after_end", "\x04next\n", {std::nullopt, "next"}},
        LineCase{"ctrl_d_hands_the_line_over", "par\x04tial\n", {"partial"}},
        LineCase{"unterminated_last_line", "partial\x04\x04\x04", {"partial", std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// While the keyboard is held for lines, the terminal's mode stays as it was taken (no line mode, no
// echo) and the line is edited here by the keys the terminal's settings name, text typed before
// the read (during a turn) included; it is drawn as the terminal's echo would draw it, so that
// each erase takes what is shown, and what is sent is what was shown.
struct EditedLineCase {
    const char* name;
    std::string taken;           // typed first, and taken into the line before the read
    std::string typed;           // typed at the read
    std::vector<Line> expected;  // results of consecutive read_line() calls
    std::string shown;           // the echo of what was typed after the taken text (empty: not checked)
    std::function<void(termios&)> keys = nullptr;  // the terminal's settings, changed
};

void PrintTo(const EditedLineCase& c, std::ostream* os) { *os << c.name; }

const EditedLineCase* g_edited_case = nullptr;
int g_edited_master = -1;

void type_from_the_job(std::string_view keys) {
    while (!keys.empty()) {
        const ssize_t n = ::write(g_edited_master, keys.data(), keys.size());
        if (n <= 0) ::_exit(4);
        keys.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Exit status 10 + the number of the first read that differed; 2 when the line mode is not back
// once the keyboard is given back, 3 when the terminal's mode was not the held one. The keys are
// typed from the job (a thread of the test forking meanwhile could leave the job's allocator
// locked).
void read_edited_lines(int fd) {
    Terminal terminal(fd, fd);
    terminal.hold_keyboard(KeyboardHold::lines);
    termios held{};
    if (::tcgetattr(fd, &held) != 0 || (held.c_lflag & (ICANON | ECHO)) != 0) ::_exit(3);
    type_from_the_job(g_edited_case->taken);
    if (!wait_for_unread(fd, g_edited_case->taken.size())) ::_exit(5);
    terminal.take_typed_input();
    type_from_the_job(g_edited_case->typed);
    int read = 1;
    for (const Line& want : g_edited_case->expected) {
        if (terminal.read_line() != want) ::_exit(10 + read);
        ++read;
    }
    termios now{};
    if (::tcgetattr(fd, &now) != 0 || !same_settings(now, held)) ::_exit(3);
    terminal.release_keyboard();
    if (::tcgetattr(fd, &now) != 0 || (now.c_lflag & (ICANON | ECHO)) != static_cast<tcflag_t>(ICANON | ECHO)) ::_exit(2);
}

class EditedLines : public Pty, public ::testing::WithParamInterface<EditedLineCase> {};

TEST_P(EditedLines, TheTerminalsKeysActOnTheWholeLineWhileHeld) {
    g_edited_case = &GetParam();
    if (g_edited_case->keys) {
        termios settings = settings_of(slave_);
        g_edited_case->keys(settings);
        ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &settings), 0);
    }
    g_edited_master = master_;
    const JobOutcome outcome = run_as_foreground_job(slave_, read_edited_lines);
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.status;
    const std::string echoed = drain(master_, 20ms);
    if (!g_edited_case->shown.empty()) {
        EXPECT_EQ(echoed, g_edited_case->shown);
    }
}

void erase_is_ctrl_h_and_kill_ctrl_x(termios& settings) {
    settings.c_cc[VERASE] = 0x08;
    settings.c_cc[VKILL] = 0x18;
}

void kill_without_erasing(termios& settings) { settings.c_lflag &= ~static_cast<tcflag_t>(ECHOKE); }

void control_characters_not_shown(termios& settings) { settings.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL); }

INSTANTIATE_TEST_SUITE_P(
    Terminal, EditedLines,
    ::testing::Values(
        EditedLineCase{"enter", "wrong words", "\n", {"wrong words"}, "wrong words\r\n"},
        EditedLineCase{"erase", "wrong words", "\x7f\x7f\x7f\x7f\x7fthing\n", {"wrong thing"},
                       "wrong words\b \b\b \b\b \b\b \b\b \bthing\r\n"},
        EditedLineCase{"word_erase", "wrong words", "\x17" "fixed\n", {"wrong fixed"},
                       "wrong words\b \b\b \b\b \b\b \b\b \bfixed\r\n"},
        EditedLineCase{"word_erase_passes_blanks_first", "one two  ", "\x17\x17!\n", {"!"}, ""},
        EditedLineCase{"kill", "wrong words", "\x15" "fixed\n", {"fixed"}, ""},
        EditedLineCase{"kill_then_nothing_to_erase", "wrong", "\x15\x7f\x17ok\n", {"ok"}, ""},
        EditedLineCase{"nul_is_no_key", "wrong words", std::string("\0!\n", 3), {"wrong words!"}, "wrong words!\r\n"},
        EditedLineCase{"nul_taken_is_no_key", std::string("\0late", 5), "\n", {"late"}, "late\r\n"},
        EditedLineCase{"ctrl_d_hands_over_then_ends_input", "wrong words", "\x04\x04\x04", {"wrong words", std::nullopt}, ""},
        EditedLineCase{"ctrl_d_handed_over_is_out_of_reach", "wrong words", "\x04\x7f\x15!\n", {"wrong words!"}, ""},
        EditedLineCase{"ctrl_d_after_a_kill_ends_input", "wrong words", "\x15\x04next\n", {std::nullopt, "next"}, ""},
        EditedLineCase{"whole_utf8_characters", "caf\xC3\xA9 \xE4\xB8\xAD", "\x7f\x7f\x7f\n", {"caf"},
                       "caf\xC3\xA9 \xE4\xB8\xAD\b\b  \b\b\b \b\b \b\r\n"},
        EditedLineCase{"a_combining_mark_goes_with_its_letter", "ne\xCC\x81", "\x7f\n", {"n"}, "ne\xCC\x81\b \b\r\n"},
        EditedLineCase{"control_characters_show_as_two_cells", "a", "\x01\x7f\n", {"a"}, "a^A\b\b  \b\b\r\n"},
        EditedLineCase{"control_characters_show_as_nothing_without_echoctl", "fo\x01", "\x7fX\n", {"foX"}, "foX\r\n",
                       control_characters_not_shown},
        // The tab goes to its stop (column 8) and its erase back to where it began (column 2).
        EditedLineCase{"a_tab_is_drawn_to_its_stop_and_erased_back", "ab", "\t\x7f" "c\n", {"abc"},
                       "ab\t\b\b\b\b\b\bc\r\n"},
        EditedLineCase{"literal_next", "wrong", "\x16\x17\n", {"wrong\x17"}, "wrong^\b^W\r\n"},
        EditedLineCase{"literal_next_then_an_erase_takes_the_character_whole", "wrong", "\x16\x17\x7f\n", {"wrong"},
                       "wrong^\b^W\b\b  \b\b\r\n"},
        EditedLineCase{"literal_next_without_echoctl", "fo", "\x16\x17\x7fX\n", {"foX"}, "foX\r\n",
                       control_characters_not_shown},
        // A NUL is no text even as a literal: the literal-next takes it and nothing more, and the
        // erase after it erases.
        EditedLineCase{"literal_next_takes_a_nul_alone", "ab", std::string("\x16\0\x7f\n", 4), {"a"},
                       "ab^\b \b\b \b\r\n"},
        EditedLineCase{"erase_the_settings_name", "wrong words", "\x08\x08X\x7f\n", {"wrong worX\x7f"},
                       "wrong words\b \b\b \bX^?\r\n", erase_is_ctrl_h_and_kill_ctrl_x},
        EditedLineCase{"kill_the_settings_name", "wrong words", "\x15\x18ok\n", {"ok"}, "", erase_is_ctrl_h_and_kill_ctrl_x},
        EditedLineCase{"kill_shown_as_the_terminal_is_set", "wrong", "\x15ok\n", {"ok"}, "wrong^U\r\nok\r\n",
                       kill_without_erasing},
        EditedLineCase{"lines_typed_on", "wrong", "\x7f\nsecond\x17third\n", {"wron", "third"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pty, HangUpIsEndOfInput) {
    Terminal terminal(slave_, slave_);
    close_master();
    EXPECT_EQ(terminal.read_line(), std::nullopt);
}

TEST_F(Pty, LinePromptTakesKeysTypedAheadInRawMode) {
    Terminal terminal(slave_, slave_);
    {
        auto guard = terminal.raw_mode();
        write_all(master_, "x\r");
        ASSERT_EQ(terminal.read_key(2s).key, (KeyEvent{.key = Key::Text, .text = "x"}));
        ASSERT_EQ(terminal.read_key(2s).key, KeyEvent{.key = Key::Enter});
        // Read by the event loop's stream while the dialog was still open.
        terminal.feed("yez\x7fs\rnext\r\x1b[A");
    }
    EXPECT_EQ(terminal.read_line(), "yes");
    EXPECT_EQ(terminal.read_line(), "next");
    EXPECT_EQ(drain(master_, 5ms), "");  // complete lines are not echoed again
}

// A read stopped from another thread ends without a line and loses none: what the terminal holds
// is the next read's.
TEST_F(Pty, AStoppedLineReadLeavesTheLineForTheNextRead) {
    Terminal terminal(slave_, slave_);
    const auto stop = std::make_shared<platform::LineReadStop>();
    stop->signal();
    write_all(master_, "first\n");
    EXPECT_THROW(terminal.read_line({.stop = stop}), platform::LineReadStopped);
    EXPECT_EQ(terminal.read_line(), "first");
}

TEST_F(Pty, UnfinishedTypeAheadIsEchoedAndContinued) {
    Terminal terminal(slave_, slave_);
    terminal.feed("par");
    std::thread typist([&] {
        // The prompt echoes the typed-ahead part before it waits for the terminal.
        EXPECT_EQ(read_until(master_, "par"), "par");
        write_all(master_, "tial\n");
    });
    EXPECT_EQ(terminal.read_line(), "partial");
    typist.join();
}

// ---------------------------------------------------------------------------------------------
// Line prompts and signals

// Waits until `tid` sleeps in the kernel (the reader blocks in poll).
void wait_until_blocked(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int i = 0; i < 5000; ++i) {
        std::ifstream stat(path);
        std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close_paren = content.rfind(')');
        if (close_paren != std::string::npos && close_paren + 2 < content.size() && content[close_paren + 2] == 'S') {
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
    FAIL() << "reader never blocked";
}

std::atomic<int> g_usr1_count{0};
extern "C" void count_usr1(int) { g_usr1_count.fetch_add(1); }

class LineSignals : public Pty {
protected:
    void SetUp() override {
        Pty::SetUp();
        platform::install_sigint_owner();
        platform::take_sigint_presses();
    }
    void TearDown() override {
        platform::set_sigint_loop_mode(false);
        platform::take_sigint_presses();
        platform::uninstall_sigint_owner();
        Pty::TearDown();
    }

    // Runs read_line on a thread of its own; `while_blocked` runs once that thread waits.
    template <typename F>
    std::variant<Line, platform::KeyboardInterrupt> read_line_while(Terminal& terminal, F while_blocked) {
        std::promise<pid_t> tid;
        std::promise<std::variant<Line, platform::KeyboardInterrupt>> result;
        std::thread reader([&] {
            tid.set_value(::gettid());
            try {
                result.set_value(terminal.read_line());
            } catch (const platform::KeyboardInterrupt& interrupt) {
                result.set_value(interrupt);
            }
        });
        const pid_t reader_tid = tid.get_future().get();
        wait_until_blocked(reader_tid);
        while_blocked(reader.native_handle());
        auto future = result.get_future();
        if (future.wait_for(5s) != std::future_status::ready) {
            write_all(master_, "\n");  // unblock before failing
            reader.join();
            ADD_FAILURE() << "read_line did not return";
            return Line{};
        }
        reader.join();
        return future.get();
    }
};

TEST_F(LineSignals, CtrlCEndsThePromptWithKeyboardInterrupt) {
    Terminal terminal(slave_, slave_);
    const auto outcome = read_line_while(terminal, [](pthread_t reader) { ::pthread_kill(reader, SIGINT); });
    EXPECT_TRUE(std::holds_alternative<platform::KeyboardInterrupt>(outcome));
    EXPECT_EQ(platform::sigint_pending_presses(), 0u);  // the prompt consumed its press
    // The prompt works again afterwards.
    write_all(master_, "again\n");
    EXPECT_EQ(terminal.read_line(), "again");
}

TEST_F(LineSignals, PressWithoutSignalWakesThePrompt) {
    Terminal terminal(slave_, slave_);
    const auto outcome = read_line_while(terminal, [](pthread_t) { platform::simulate_sigint(); });
    EXPECT_TRUE(std::holds_alternative<platform::KeyboardInterrupt>(outcome));
}

TEST_F(LineSignals, LoopModeLeavesThePressForTheLoop) {
    platform::set_sigint_loop_mode(true);
    Terminal terminal(slave_, slave_);
    const auto outcome = read_line_while(terminal, [](pthread_t reader) { ::pthread_kill(reader, SIGINT); });
    EXPECT_TRUE(std::holds_alternative<platform::KeyboardInterrupt>(outcome));
    EXPECT_EQ(platform::sigint_pending_presses(), 1u);
}

TEST_F(LineSignals, PendingPressEndsThePromptAtOnce) {
    Terminal terminal(slave_, slave_);
    platform::simulate_sigint();
    write_all(master_, "ignored\n");
    EXPECT_THROW(terminal.read_line(), platform::KeyboardInterrupt);
}

// A prompt's line read on a worker: a Ctrl+C from the moment the prompt shows ends the read,
// also one that the loop's handler took before the worker began reading; the line typed after it
// is the next reader's. Both a prompt that yields the line and one that keeps it.
TEST_F(LineSignals, APressTheLoopTookBeforeTheWorkerReadEndsThePromptsRead) {
    platform::set_sigint_loop_mode(true);
    Terminal terminal(slave_, slave_);
    for (const bool yields : {false, true}) {
        SCOPED_TRACE(yields ? "yields" : "keeps");
        int shown = 0;
        LinePromptOptions pressed{
            .show =
                [&shown] {
                    ++shown;
                    // Pressed as the prompt appears, and taken by the loop's handler at once.
                    platform::simulate_sigint();
                    EXPECT_EQ(platform::take_sigint_presses(), 1u);
                },
            .read = {},
            .yields = yields,
        };
        write_all(master_, "typed after it\n");
        ASSERT_THROW(testing::run_loop(read_line_async(terminal, std::move(pressed))), platform::KeyboardInterrupt);
        EXPECT_EQ(shown, 1);
        LinePromptOptions next{.show = [] {}, .read = {}, .yields = yields};
        EXPECT_EQ(testing::run_loop(read_line_async(terminal, std::move(next))), "typed after it");
    }
}

TEST_F(LineSignals, OtherSignalsAreRetried) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = count_usr1;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait really sees EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    g_usr1_count = 0;

    Terminal terminal(slave_, slave_);
    const auto outcome = read_line_while(terminal, [&](pthread_t reader) {
        ::pthread_kill(reader, SIGUSR1);
        while (g_usr1_count.load() == 0) std::this_thread::sleep_for(1ms);
        write_all(master_, "still here\n");
    });
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(g_usr1_count.load(), 1);
    ASSERT_TRUE(std::holds_alternative<Line>(outcome));
    EXPECT_EQ(std::get<Line>(outcome), "still here");
}

// A line prompt asked to show itself again below a notice (a first Ctrl+C's) shows nothing more
// once the session on its terminal began to end meanwhile (a second Ctrl+C): the notice of the
// end stays the session's last line. The line is still read. (Over a pipe the prompt is shown
// again at once, without stopping its read: the order of the loop's handlers is the whole story.)
TEST(LinePrompt, ShowsItselfNoMoreOnceTheSessionEnds) {
    for (const bool ending : {false, true}) {
        SCOPED_TRACE(ending ? "ending" : "going on");
        int input[2];
        ASSERT_EQ(::pipe(input), 0);
        const int discard = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(discard, 0);
        {
            Terminal piped(input[0], discard);
            int shown = 0;
            const auto read = [&]() -> boost::asio::awaitable<std::optional<std::string>> {
                LinePromptOptions options{.show = [&shown] { ++shown; },
                                          .read = {.ctrl_c = platform::LineReadOptions::CtrlC::ToLoop},
                                          .yields = false};
                const auto executor = co_await boost::asio::this_coro::executor;
                platform::Task<std::optional<std::string>> prompt =
                    platform::spawn(executor, read_line_async(piped, std::move(options)));
                while (shown == 0) co_await platform::sleep_for(1ms);
                show_waiting_line_again();
                if (ending) piped.end_line_prompts();
                co_await boost::asio::post(executor, boost::asio::use_awaitable);
                write_all(input[1], "typed\n");
                co_return co_await prompt.join();
            };
            EXPECT_EQ(testing::run_loop(read()), "typed");
            EXPECT_EQ(shown, ending ? 1 : 2);
        }
        ::close(input[0]);
        ::close(input[1]);
        ::close(discard);
    }
}

// ---------------------------------------------------------------------------------------------
// The keyboard held between prompts

TEST_F(Pty, HeldKeyboardKeepsSignalsAndPastesAcrossANestedRawGuard) {
    const termios before = settings_of(slave_);
    Terminal terminal(slave_, slave_);
    terminal.hold_keyboard();
    EXPECT_EQ(read_until(master_, "\x1b[?2004h"), "\x1b[?2004h");
    const termios held = settings_of(slave_);
    EXPECT_EQ(held.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(held.c_lflag & (ISIG | NOFLSH), ISIG | NOFLSH);
    {
        auto prompt = terminal.raw_mode({.bracketed_paste = true});
        EXPECT_EQ(settings_of(slave_).c_lflag & ISIG, 0u);
    }
    EXPECT_TRUE(same_settings(settings_of(slave_), held));
    EXPECT_EQ(drain(master_, 5ms), "");  // pastes stay marked: the outer hold asked for it
    terminal.release_keyboard();
    EXPECT_EQ(read_until(master_, "\x1b[?2004l"), "\x1b[?2004l");
    EXPECT_TRUE(same_settings(settings_of(slave_), before));
}

TEST_F(Pty, KeysTypedWhileHeldAreNotEchoedAndReachTheNextReader) {
    Terminal terminal(slave_, slave_);
    terminal.hold_keyboard();
    ASSERT_EQ(read_until(master_, "\x1b[?2004h"), "\x1b[?2004h");
    write_all(master_, "ab\x1b[200~x\ry\r\tz\x1b[201~\x04");
    EXPECT_EQ(drain(master_, 20ms), "");
    const std::vector<KeyEvent> expected{
        {.key = Key::Text, .text = "a"},
        {.key = Key::Text, .text = "b"},
        {.key = Key::Paste, .text = "x\ry\r\tz"},
        {.key = Key::Ctrl, .letter = 'd'},
    };
    for (const KeyEvent& want : expected) {
        const KeyRead got = terminal.read_key(2s);
        ASSERT_EQ(got.status, ReadStatus::Ready);
        EXPECT_EQ(got.key, want);
    }
    terminal.release_keyboard();
}

// A line read while the keyboard is held for the line editor (a question's numbered line) keeps
// the terminal as held: the read edits and echoes the line itself, from what was typed before it
// on, with the terminal's keys; Enter comes as CR there and pastes come marked, as the terminal's
// line mode would not have them.
TEST_F(Pty, LinePromptWhileHeldEchoesAndHoldsAgain) {
    Terminal terminal(slave_, slave_);
    terminal.hold_keyboard();
    ASSERT_EQ(read_until(master_, "\x1b[?2004h"), "\x1b[?2004h");
    const termios held = settings_of(slave_);
    write_all(master_, "pre");  // typed while held: kept, not echoed
    std::thread typist([&] {
        EXPECT_EQ(read_until(master_, "pre"), "pre");
        write_all(master_, "\x1b[200~fi\x1b[201~x\r");
        EXPECT_EQ(read_until(master_, "fix\r\n"), "fix\r\n");
    });
    EXPECT_EQ(terminal.read_line(), "prefix");
    typist.join();
    EXPECT_TRUE(same_settings(settings_of(slave_), held));
    EXPECT_TRUE(terminal.keyboard_held());
    terminal.release_keyboard();
}

// A prompt shown while output is held back (a batch of messages not yet let out): the held output,
// the prompt and the keys typed at it reach the terminal in that order, and the keys' erase goes
// back from where the prompt left them (a tab to its stop after the prompt's two columns).
TEST_F(Pty, APromptShownWhileOutputIsHeldComesBeforeItsKeysWhichGoOnFromIt) {
    Terminal terminal(slave_, slave_);
    platform::OutputChannel channel([this](std::string_view text) { write_all(slave_, text); });
    std::promise<void> shown;
    bool told = false;
    auto read = [&]() -> platform::awaitable<std::optional<std::string>> {
        const platform::Executor executor = co_await boost::asio::this_coro::executor;
        const LineKeyboard keyboard(terminal, executor, LineKeyboardOptions{.session = true, .output = &channel});
        platform::OutputBatch batch;
        batch.begin(channel);
        channel.write("held output\n");
        LinePromptOptions options{.show =
                                      [&] {
                                          channel.write("> ");
                                          terminal.draw_held_line(2);
                                          if (!std::exchange(told, true)) shown.set_value();
                                      },
                                  .read = {.prompt_columns = 2},
                                  .output = &channel};
        std::optional<std::string> line = co_await read_line_async(terminal, std::move(options));
        batch.end();
        co_return line;
    };
    std::string screen;
    const std::optional<std::string> line = testing::run_loop_while(
        [&] {
            shown.get_future().wait();
            write_all(master_, "a\tb\x7f\x7f" "c\r");
            screen = read_until(master_, "c\r\n");
        },
        read());
    EXPECT_EQ(line, "ac");
    testing::ScreenEmulator emulator(80, 24);
    emulator.feed(screen);
    EXPECT_EQ(emulator.lines(), (std::vector<std::string>{"held output", "> ac"})) << screen;
}

// Keys typed while zelkor has the keyboard and never read are its own: they go when it gives the
// keyboard back for good or leaves (restore_terminal_now), never when a prompt's guard inside it
// ends (they are the next prompt's type-ahead).
TEST_F(Pty, UnreadKeysGoWithTheHeldKeyboardNotWithANestedGuard) {
    struct Case {
        std::string name;
        std::function<void(Terminal&)> leave;
    };
    const std::vector<Case> cases = {
        {"release", [](Terminal& terminal) { terminal.release_keyboard(); }},
        {"restore now", [](Terminal&) { restore_terminal_now(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const termios before = settings_of(slave_);
        Terminal terminal(slave_, slave_);
        terminal.hold_keyboard();
        ASSERT_EQ(read_until(master_, "\x1b[?2004h"), "\x1b[?2004h");
        write_all(master_, "echo typed\r");
        ASSERT_TRUE(wait_for_unread(slave_, 11));
        { auto prompt = terminal.raw_mode({.bracketed_paste = true}); }
        EXPECT_EQ(unread_bytes(slave_), 11u);
        c.leave(terminal);
        EXPECT_NE(read_until(master_, "\x1b[?2004l").find("\x1b[?2004l"), std::string::npos);
        EXPECT_TRUE(same_settings(settings_of(slave_), before));
        EXPECT_EQ(take_unread(slave_), "");
        terminal.release_keyboard();
        drain(master_, 5ms);
    }
}

// A stop gives the terminal back as found, with what it holds unread left to the shell (what zelkor
// keeps it reads first), and keeps the guards: continuing takes the keyboard again with the same
// settings, and the guards still restore.
TEST_F(Pty, StopRestoresAndContinueTakesTheKeyboardAgain) {
    const termios before = settings_of(slave_);
    Terminal terminal(slave_, slave_);
    terminal.hold_keyboard();
    ASSERT_EQ(read_until(master_, "\x1b[?2004h"), "\x1b[?2004h");
    std::optional<RawModeGuard> prompt(terminal.raw_mode({.bracketed_paste = true}));
    const termios raw = settings_of(slave_);
    write_all(master_, "typed");
    ASSERT_TRUE(wait_for_unread(slave_, 5));

    platform::note_screen_output("\x1b[?25l");  // a drawing hid the cursor
    restore_terminals_for_stop();
    EXPECT_EQ(read_until(master_, "\x1b[?25h"), "\x1b[?2004l\x1b[?25h");
    EXPECT_TRUE(same_settings(settings_of(slave_), before));
    EXPECT_EQ(take_unread(slave_), "typed");

    retake_terminals_after_stop();
    EXPECT_EQ(read_until(master_, "\x1b[?2004h"), "\x1b[?2004h");
    EXPECT_TRUE(same_settings(settings_of(slave_), raw));  // the innermost guard's settings

    prompt.reset();
    EXPECT_EQ(settings_of(slave_).c_lflag & ISIG, static_cast<tcflag_t>(ISIG));  // the hold's again
    terminal.release_keyboard();
    EXPECT_EQ(read_until(master_, "\x1b[?2004l"), "\x1b[?2004l");
    EXPECT_TRUE(same_settings(settings_of(slave_), before));
}

// ---------------------------------------------------------------------------------------------
// A signal while a guard gives the terminal back

std::atomic<int> g_signal_in_restore{0};
void send_signal_in_restore() { ::raise(g_signal_in_restore.load()); }

// A guard whose restore gets g_signal_in_restore in the middle: pastes no longer marked, the
// settings not yet back.
void restore_with_a_signal_inside(int fd) {
    RawModeGuard guard(fd, {.bracketed_paste = true});
    detail::set_restore_hook(send_signal_in_restore);
    guard.restore();
}

// A signal that ends or stops the process while a guard gives the terminal back waits until the
// guard is done: the process never ends or stops with the terminal half given back.
TEST_F(Pty, ASignalDuringARestoreWaitsForIt) {
    for (const int signo : {SIGTERM, SIGHUP, SIGTSTP}) {
        SCOPED_TRACE(::sigabbrev_np(signo));
        g_signal_in_restore = signo;
        const JobOutcome outcome = run_as_foreground_job(slave_, restore_with_a_signal_inside);
        if (signo == SIGTSTP) {
            EXPECT_TRUE(WIFSTOPPED(outcome.status) && WSTOPSIG(outcome.status) == SIGTSTP) << outcome.status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == signo) << outcome.status;
        }
        EXPECT_TRUE(outcome.as_before);
        const std::string shown = drain(master_, 20ms);
        EXPECT_GT(shown.rfind("\x1b[?2004l") + 1, shown.rfind("\x1b[?2004h") + 1) << shown;
    }
}

// ---------------------------------------------------------------------------------------------
// A stop and `bg` after the wait for the foreground

std::atomic<int> g_job_terminal{-1};
// What a stop and `bg` leave: the shell's process group (the session leader's) has the terminal.
void move_to_the_background() { ::tcsetpgrp(g_job_terminal.load(), ::getsid(0)); }

// A new guard; the job ends without restoring anything, so its terminal shows what changed.
void take_a_new_guard(int fd) {
    g_job_terminal = fd;
    detail::set_foreground_hook(move_to_the_background);
    [[maybe_unused]] const auto* guard = new RawModeGuard(fd);
}

// A guard given back for a stop, taken back.
void take_a_given_back_guard_back(int fd) {
    [[maybe_unused]] const auto* guard = new RawModeGuard(fd);
    restore_terminals_for_stop();
    g_job_terminal = fd;
    detail::set_foreground_hook(move_to_the_background);
    take_terminals_back();
}

// The terminal is changed with SIGTTOU held, when it would no longer stop a process in the
// background: if the process lost the foreground after its wait for it, it leaves the terminal to
// the shell and the terminal stops it, as any job, until `fg`.
TEST_F(Pty, TheForegroundLostAfterTheWaitLeavesTheTerminalAlone) {
    const std::vector<std::pair<std::string, void (*)(int)>> cases = {
        {"a new guard", take_a_new_guard},
        {"a guard taken back after a stop", take_a_given_back_guard_back},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        const JobOutcome outcome = run_as_foreground_job(slave_, body);
        EXPECT_TRUE(WIFSTOPPED(outcome.status) && WSTOPSIG(outcome.status) == SIGTTOU) << outcome.status;
        EXPECT_TRUE(outcome.as_before);
        drain(master_, 5ms);
    }
}

// A line begun while the keyboard is held for lines is the next read's, also while its keys wait
// unread: set aside for another read (a question's), it is no longer there for a read, and put
// back, it is again. The job's exit status tells what it found.
void set_the_begun_line_aside(int fd) {
    Terminal terminal(fd, fd);
    terminal.hold_keyboard(KeyboardHold::lines);
    terminal.edit_lines(true);
    type_from_the_job("half a thou");
    if (!wait_for_unread(fd, 11)) ::_exit(2);
    if (terminal.set_aside_line_input() != "half a thou" || terminal.holds_line_input()) ::_exit(5);
    terminal.restore_line_input("half a thou");
    if (terminal.unfinished_line() != "half a thou") ::_exit(6);
    terminal.edit_lines(false);
}

TEST_F(Pty, ALineBegunWhileHeldIsSetAsideForAnotherReadAndPutBack) {
    g_edited_master = master_;
    const JobOutcome outcome = run_as_foreground_job(slave_, set_the_begun_line_aside);
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.status;
    EXPECT_TRUE(outcome.as_before);
    drain(master_, 5ms);
}

// ---------------------------------------------------------------------------------------------
// Line prompts without a terminal (piped standard input)

TEST(PipedLines, StandardInputIsOneReaderForEveryPrompt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    write_all(fds[1], "picked\nnext\r\nlast\n");
    ::close(fds[1]);
    {
        Terminal terminal(STDIN_FILENO, STDOUT_FILENO);
        EXPECT_EQ(terminal.read_line(), "picked");
        // A plain read elsewhere gets what the terminal's read took from the pipe with its line.
        EXPECT_EQ(platform::read_stdin_line(), "next\r");
        EXPECT_EQ(terminal.read_line(), "last");
        EXPECT_EQ(platform::read_stdin_line(), std::nullopt);
    }
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
}

TEST(PipedLines, LineEndingsAndEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Terminal terminal(fds[0], STDOUT_FILENO);
    write_all(fds[1], "one\r\ntwo\rthree\n\nbad\xFF\nlast");
    ::close(fds[1]);
    const std::vector<Line> expected = {"one", "two", "three", "", "bad\xEF\xBF\xBD", "last", std::nullopt, std::nullopt};
    for (const auto& want : expected) EXPECT_EQ(terminal.read_line(), want);
    ::close(fds[0]);
}

TEST(PipedLines, CarriageReturnAndLineFeedSplitAcrossReads) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Terminal terminal(fds[0], STDOUT_FILENO);
    write_all(fds[1], "a\r");
    EXPECT_EQ(terminal.read_line(), "a");
    write_all(fds[1], "\nb\n");
    EXPECT_EQ(terminal.read_line(), "b");
    ::close(fds[1]);
    EXPECT_EQ(terminal.read_line(), std::nullopt);
    ::close(fds[0]);
}

}  // namespace
}  // namespace zelkor::tui
