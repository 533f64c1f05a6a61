#pragma once
// The one reader of terminal input.
//
// Interactive input is read from a private fd on the controlling terminal (/dev/tty), never from
// fd 0: an event-loop stream on it may set O_NONBLOCK, which on fd 0 would leak to the parent
// shell. When standard input is not a terminal, lines are read from fd 0 in blocking mode and
// no raw mode exists.
//
// Every reader (the line editor, the dialogs, the blocking line prompts) takes its input from the
// same Terminal, so bytes typed ahead while one of them is active reach the next one.

#include "platform/line_input.h"
#include "tui/key_decoder.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::tui {

struct TerminalSize {
    int columns = 80;
    int rows = 24;
    friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// A terminal that understands no escape sequence: TERM unset, empty or "dumb" (any case, blanks
// around ignored). On such a terminal nothing draws in place and nothing is coloured.
bool dumb_terminal(const std::optional<std::string>& term);

// The window size of the terminal on `fd`; 80x24 for a value the terminal does not report (or
// when `fd` is not a terminal).
TerminalSize terminal_size(int fd) noexcept;

struct RawModeOptions {
    // Ask the terminal to mark pastes (ESC [ ?2004h) while raw, and stop on restore. Inside a
    // guard of the same terminal that already asked, nothing is sent either way.
    bool bracketed_paste = false;
    // Leave ISIG on, so that Ctrl+C, Ctrl+Z and Ctrl+\ still send their signals, and keep the
    // input typed so far when they do (NOFLSH).
    bool keep_signals = false;
    // Only the terminal's line editing and echo go (ICANON, ECHO, ECHONL); everything else stays
    // as set (the signal keys, the input processing). The reader then edits the line itself (see
    // platform/line_keys.h). The other options are then not used.
    bool reader_edits_line = false;
};

// Puts the terminal on `fd` in raw mode and restores the saved settings when destroyed (or at
// restore()). Raw: no line editing (ICANON), no echo, Ctrl+C/Ctrl+Z/Ctrl+\ arrive as keys (ISIG),
// no Ctrl+V literal-next (IEXTEN), CR and LF arrive as typed (ICRNL, INLCR, IGNCR), Ctrl+S and
// Ctrl+Q arrive as keys (IXON); output processing (OPOST) stays on so "\n" still moves to column 0.
// Settings change with TCSANOW: input typed meanwhile is kept.
class RawModeGuard {
public:
    // Throws std::system_error when `fd` is not a terminal.
    explicit RawModeGuard(int fd, RawModeOptions options = {});
    // Only when this process may change the terminal now, without a wait: in its foreground, and
    // the terminals not given back for a stop. Absent otherwise, or when the terminal refuses.
    static std::optional<RawModeGuard> if_in_foreground(int fd, RawModeOptions options);
    ~RawModeGuard();
    RawModeGuard(RawModeGuard&& other) noexcept;
    RawModeGuard& operator=(RawModeGuard&&) = delete;
    RawModeGuard(const RawModeGuard&) = delete;
    RawModeGuard& operator=(const RawModeGuard&) = delete;

    // Restores now; later calls and the destructor do nothing.
    void restore() noexcept;
    // The same, and what the terminal holds unread is discarded: keys typed while this guard
    // had the keyboard, that no reader of this program will take any more.
    void restore_discarding_input() noexcept;

private:
    RawModeGuard(int fd, RawModeOptions options, bool wait_for_foreground);
    void restore(bool discard_input) noexcept;

    struct State;
    std::unique_ptr<State> state_;
};

// Restores every terminal a RawModeGuard currently holds raw (innermost first), for a path that
// leaves with _exit() or a signal and runs no destructor: pastes no longer marked, the cursor
// shown, and the terminal's unread input discarded (keys typed for this program must not run in
// the next one). Before that the screen is left clean below what was drawn (see
// platform::leave_screen_clean), and afterwards the input of an interactive session's terminal
// (see SessionKeys) is discarded too, also where nothing holds it raw. Terminals given back for a
// stop are the shell's: left as they are. Async-signal-safe; the guards then do nothing.
void restore_terminal_now() noexcept;

class Terminal;

// An interactive session's claim on what is typed on its terminal, from construction to
// destruction: what the session has not read when it ends is discarded with it — a line begun in
// the terminal's own line mode and the lines typed ahead included — so that nothing typed for
// this program runs in the program that reads the terminal next. The end of the claim does so,
// as the last thing the session does with the terminal, and so does restore_terminal_now() on a
// way out that runs no destructor (an ending signal, an exit right away); both first leave the
// screen clean. A one-shot run reads no key and makes no claim: what is typed then is the
// shell's. One at a time; nothing unless the terminal is_tty().
class SessionKeys {
public:
    explicit SessionKeys(const Terminal& terminal) noexcept;
    ~SessionKeys();
    SessionKeys(const SessionKeys&) = delete;
    SessionKeys& operator=(const SessionKeys&) = delete;

private:
    bool claimed_ = false;
};

// For a stop (Ctrl+Z): the same as restore_terminal_now(), but the guards stay, given back until
// their raw settings (and marked pastes) are taken back. While given back, a guard that ends
// leaves the terminal alone, and a new guard takes them all back first. Async-signal-safe.
void restore_terminals_for_stop() noexcept;
// Takes the terminals given back for a stop again, only when this process is in the foreground
// of each: a continue in the background (`bg`, or the SIGCONT after `kill %1`) touches nothing,
// since any change of the terminal from there would stop the process again (SIGTTOU).
// Async-signal-safe.
void retake_terminals_after_stop() noexcept;
// The same for a reader that needs the keyboard now: in the background the terminal stops the
// process (SIGTTOU), as it stops any job, until it is in the foreground again. Not for a signal
// handler.
void take_terminals_back() noexcept;

// The signals blocked while a terminal changes hands: those whose handlers restore or take back
// terminals (SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT), and SIGTTOU, so that no change of a
// terminal made meanwhile can stop the process while the others wait.
sigset_t terminal_signals() noexcept;

namespace detail {
// Tests only: called once, inside the next restore of a terminal's settings (pastes no longer
// marked, the settings not yet back), so that a test can send a signal there.
void set_restore_hook(void (*hook)()) noexcept;
// Tests only: called once, right after the next wait for the terminal's foreground succeeds
// (before the terminal changes hands), so that a test can move the process to the background there.
void set_foreground_hook(void (*hook)()) noexcept;
}  // namespace detail

enum class ReadStatus {
    Ready,        // bytes arrived (read_bytes) / a key is returned (read_key)
    Timeout,      // nothing arrived in time
    Interrupted,  // a signal interrupted the wait (EINTR); the caller decides what it means
    EndOfInput,   // the input ended (end of file, or the terminal hung up)
};

struct KeyRead {
    ReadStatus status = ReadStatus::Timeout;
    std::optional<KeyEvent> key{};  // present exactly when status is Ready
};

class Terminal {
public:
    // The process's input: a private fd on /dev/tty (opened O_RDWR|O_NOCTTY|O_CLOEXEC) when
    // standard input is a terminal and the controlling terminal can be opened; otherwise
    // standard input and output themselves, as a non-terminal.
    static std::unique_ptr<Terminal> open_default();

    // Over fds the caller owns (a pseudo-terminal's slave in tests). is_tty() when the input is
    // a terminal other than fd 0 (fd 0 itself is only ever read as plain lines).
    Terminal(int input_fd, int output_fd);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool is_tty() const noexcept { return is_tty_; }
    // For an event-loop stream when is_tty() (then a private fd); bytes read there go to feed().
    int input_fd() const noexcept { return input_fd_; }
    int output_fd() const noexcept { return output_fd_; }
    TerminalSize size() const noexcept;

    // Raw mode on the input terminal; throws std::runtime_error when !is_tty().
    RawModeGuard raw_mode(RawModeOptions options = {}) const;

    // Waits up to `timeout` (forever when absent) for input and decodes what arrives into the
    // shared key queue. Never retries a wait interrupted by a signal.
    ReadStatus read_bytes(std::optional<std::chrono::milliseconds> timeout);

    // Decodes bytes read by someone else from input_fd() into the shared key queue.
    void feed(std::string_view bytes);
    // Decodes what the terminal holds unread into the shared key queue, so that it outlives a
    // stop (which discards the terminal's input) as the next reader's type-ahead. Nothing while
    // the terminal is given back or this process is not in its foreground (the input is then
    // the shell's), nor while read_line() reads (on another thread): its line is its own.
    void keep_unread_input() noexcept;

    // The shared key queue and its escape timing (see KeyDecoder).
    std::optional<KeyEvent> next_key();
    // When a key other than a cursor-position report was last taken from the queue (by any
    // reader); absent before the first. Tells whether the user is typing.
    std::optional<std::chrono::steady_clock::time_point> last_key_time() const;
    // Keys taken from the queue and not used go back in front of it, for the next reader.
    void put_back_keys(std::deque<KeyEvent> keys);
    bool has_pending_escape() const;
    void flush_escape_timeout();

    // The next key, reading as needed: waits up to `timeout` (forever when absent); a held ESC
    // becomes the Escape key after `escape_timeout` of silence.
    KeyRead read_key(std::optional<std::chrono::milliseconds> timeout,
                     std::chrono::milliseconds escape_timeout = kEscapeTimeout);

    // Blocking line prompt in cooked mode (the terminal's own line editing and echo). Returns the
    // line without its ending (by default LF, CR or CR LF), with malformed UTF-8 replaced; absent
    // at end of input (an unterminated last line is returned first). Keys typed ahead in raw mode
    // and not yet taken start the line: text, pastes, Enter and Backspace are applied, other keys
    // dropped; an unfinished line from them is echoed before reading on. A line begun with text
    // the terminal no longer holds (taken out of its line mode, or typed ahead in raw mode) is
    // edited by this read with the terminal's own keys, its line editing and echo off meanwhile
    // (see platform/line_keys.h).
    // By default Ctrl+C ends the prompt with KeyboardInterrupt (platform::check_interrupt with
    // even_in_loop_mode): the wait also watches the Ctrl+C eventfd, so a press ends it on a thread
    // that blocks SIGINT too. Any other signal's interruption is retried.
    // Over standard input, the lines come from platform::standard_input(), shared with every
    // other plain read of it. Safe on a worker thread (the loop then goes on meanwhile); in the
    // background of the terminal it waits for the foreground without stopping the process.
    std::optional<std::string> read_line(const platform::LineReadOptions& options = {});
    // Whether the terminal echoed the line ending of the line the last read_line() returned, as
    // it was typed during that read: the cursor then starts an empty line below it.
    bool line_end_echoed() const noexcept { return line_end_echoed_.load(); }
    // Whether the line the last read_line() returned from the terminal left the cursor on it:
    // a Ctrl+D ended it, or its ending was not echoed.
    bool line_left_open() const noexcept { return line_left_open_.load(); }

    // Writes all of `text` to the output fd; throws std::system_error on failure.
    void write(std::string_view text);

    // Whether this process is the foreground of the terminal (false when !is_tty()).
    bool owns_foreground() const noexcept;

    // For a line read in the terminal's own line mode, while no read_line() runs: the line the
    // terminal holds unfinished (its line editing gives nothing to a reader before Enter) is taken
    // into the line bytes held for the next read_line(), through a moment without line mode. True
    // when any line bytes are held then (a line begun, or whole lines typed ahead). Only a
    // terminal in line mode, in the foreground, is read.
    bool hold_unfinished_line();
    // hold_unfinished_line() for output about to be written while no read_line() runs: whether
    // the terminal's echo of what it took from the terminal now (the user's typing since the last
    // time) left the cursor inside a line. Nothing is taken while read_line() reads on another
    // thread: its line is its own.
    bool hold_typed_input();
    // The line begun and not yet entered among the bytes held for read_line(), as typed.
    std::string unfinished_line();
    // What the next read_line() starts with among the bytes held, as typed: the first line
    // entered ahead with its LF, or else the line begun.
    std::string next_held_line();
    // After a Ctrl+C: unless the terminal keeps its input at a signal key (NOFLSH, as while the
    // keyboard is held), it dropped what was typed and not read, and the line bytes held for
    // read_line() were typed before the press as well: they go too, as for any program.
    void drop_line_input_at_interrupt();
    // Takes every line byte typed so far (held or in the terminal, see hold_unfinished_line) out
    // of the next reads' way, for restore_line_input(): a line read for something else meanwhile
    // takes only what is typed after. Nothing unless is_tty(): lines piped in are read in order.
    std::string set_aside_line_input();
    // Puts bytes set aside back in front of those held.
    void restore_line_input(std::string bytes);

    // Keeps the keyboard between prompts until release_keyboard() (or the end of the Terminal):
    // the terminal stays raw but for its signal keys (see RawModeOptions::keep_signals) with
    // pastes marked, so that nothing typed is echoed over the output, and what is typed waits
    // unread in the terminal's input for the next reader — a prompt takes it as its type-ahead
    // (a paste stays one paste). read_line() gives the terminal back its own line editing and
    // echo while it reads. A raw-mode guard taken meanwhile nests inside. Does nothing when
    // !is_tty(), when the keyboard is held already, or when the terminal refuses the settings.
    void hold_keyboard();
    // Gives the keyboard back for good: what was typed meanwhile and is still unread in the
    // terminal is discarded with it (the keys were typed for this program, not the next one).
    void release_keyboard() noexcept;
    bool keyboard_held() const;

    // The session on this terminal is ending: no line prompt (see line_prompt.h) shows itself from
    // now on, so that what ends the session is the last thing it prints. For good.
    void end_line_prompts() noexcept { line_prompts_ended_ = true; }
    bool line_prompts_ended() const noexcept { return line_prompts_ended_; }

private:
    Terminal(int input_fd, int output_fd, int owned_fd);
    static void write_to(int fd, std::string_view text);
    // Moves typed-ahead keys into the pending line bytes; true when any text arrived that way.
    bool absorb_typeahead();
    // Decodes every byte the input holds now, without waiting.
    void drain_input();
    // What a terminal in its line mode, in the foreground, holds unread (a line begun included),
    // moved to the bytes held for read_line() (see platform::LineInput::hold_line_mode_read and
    // hold_open_line); true when the terminal's echo of it left the cursor inside a line.
    bool take_line_mode_input();
    void release_keyboard(bool discard_input) noexcept;

    int input_fd_;
    int output_fd_;
    int owned_fd_;
    bool is_tty_;
    mutable std::mutex mutex_;
    KeyDecoder decoder_;
    std::unique_ptr<platform::LineInput> own_lines_;  // for an input other than standard input
    platform::LineInput* lines_;                      // own_lines_, or platform::standard_input()
    std::optional<RawModeGuard> hold_;                // while the keyboard is held
    std::optional<std::chrono::steady_clock::time_point> last_key_time_;
    std::atomic<bool> reading_line_{false};
    std::atomic<bool> line_end_echoed_{false};
    std::atomic<bool> line_left_open_{false};
    std::atomic<bool> line_prompts_ended_{false};
};

// The process-wide Terminal (open_default() on first use).
Terminal& process_terminal();

}  // namespace zelkor::tui
