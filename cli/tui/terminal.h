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
#include "platform/line_keys.h"
#include "tui/key_decoder.h"

#include <signal.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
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
    // as set (the signal keys, the input processing, NOFLSH). The reader then edits the line
    // itself (see platform/line_keys.h). The other options are then not used.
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

    // The settings this guard found, which it restores: those in force when it was taken, or,
    // once it took the terminal back after a stop, those the terminal had then (the user may
    // change them while the program is stopped).
    termios found() const noexcept;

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
// stop are the shell's: left as they are; so is a terminal whose foreground is another job's,
// however the process came to the background (its settings and the keys typed there are that
// job's). Async-signal-safe; the guards then do nothing.
void restore_terminal_now() noexcept;

class Terminal;

// How a held keyboard holds the terminal (Terminal::hold_keyboard).
enum class KeyboardHold {
    keys,   // for the line editor: raw but for the signal keys, pastes marked
    lines,  // for lines read and edited here: without line editing and echo only
};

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

// For a stop (Ctrl+Z): the same as restore_terminal_now(), but what the terminal holds unread is
// left to the shell (it came after the stop key), and the guards stay, given back until
// their raw settings (and marked pastes) are taken back. While given back, a guard that ends
// leaves the terminal alone, and a new guard takes them all back first. A guard that ends in the
// background gives them back too. Every change of a terminal's settings or flush of its input is
// made only while this process is the terminal's foreground, looked at with the stops held.
// Async-signal-safe.
void restore_terminals_for_stop() noexcept;
// At a continue, however the process was stopped (also by a SIGSTOP that ran no handler of its
// own, after which the shell puts its own settings back): in the foreground of each terminal, the
// terminals given back, or no longer as the guards left them, are taken again; each guard takes
// the settings the terminal has now as the ones it found (and restores), and derives its own from
// them again. In the background (`bg`, or the SIGCONT after `kill %1`) nothing is touched: the
// terminals count as given back until a look in the foreground takes them (any change from there
// would stop the process again, SIGTTOU, or with SIGTTOU held, change another job's terminal).
// Async-signal-safe.
void retake_terminals_after_stop() noexcept;
// Whether the terminals of the guards are given back for a stop and not yet taken again (the
// process was continued in the background, or is still stopped).
bool terminals_given_back() noexcept;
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
    // Takes what the terminal holds unread, so that it outlives a stop (which discards the
    // terminal's input): decoded into the shared key queue as the next reader's type-ahead (the
    // keys typed during a turn, which wait unread while the keyboard is held for the line
    // editor). Nothing while lines are edited here (see edit_lines): every key is read as it is
    // typed, so what is unread at a stop was typed after it, for the shell, as the terminal's own
    // line mode leaves it. Nothing either while the terminal is given back or this process is not
    // in its foreground (the input is then the shell's), nor while read_line() reads (on another
    // thread): its line is its own.
    void keep_unread_input() noexcept;

    // The shared key queue and its escape timing (see KeyDecoder).
    std::optional<KeyEvent> next_key();
    // When a key other than a cursor-position report was last taken from the queue (by any
    // reader); absent before the first. Tells whether the user is typing.
    std::optional<std::chrono::steady_clock::time_point> last_key_time() const;
    // Keys taken from the queue and not used go back in front of it, for the next reader.
    void put_back_keys(std::deque<KeyEvent> keys);
    // Drops the keys read and not yet taken (those read with a stop key, typed after it for the
    // shell, which can no longer have them).
    void drop_read_keys();
    bool has_pending_escape() const;
    void flush_escape_timeout();

    // The next key, reading as needed: waits up to `timeout` (forever when absent); a held ESC
    // becomes the Escape key after `escape_timeout` of silence.
    KeyRead read_key(std::optional<std::chrono::milliseconds> timeout,
                     std::chrono::milliseconds escape_timeout = kEscapeTimeout);

    // Blocking line prompt. Returns the line without its ending (by default LF, CR or CR LF), with
    // malformed UTF-8 replaced; absent at end of input (an unterminated last line is returned
    // first). Keys typed ahead in raw mode and not yet taken start the line: text, pastes, Enter
    // and Backspace are applied, other keys dropped; an unfinished line from them is echoed
    // before reading on.
    // Without a held keyboard the terminal's own line mode edits and echoes the line. While the
    // keyboard is held (hold_keyboard) the terminal's mode stays as it is, and the line is read
    // and edited here with the terminal's own keys and echo settings (see edit_lines).
    // By default Ctrl+C ends the prompt with KeyboardInterrupt (platform::check_interrupt with
    // even_in_loop_mode): the wait also watches the Ctrl+C eventfd, so a press ends it on a thread
    // that blocks SIGINT too. Any other signal's interruption is retried.
    // Over standard input, the lines come from platform::standard_input(), shared with every
    // other plain read of it. Safe on a worker thread (the loop then goes on meanwhile); in the
    // background of the terminal it waits for the foreground without stopping the process.
    std::optional<std::string> read_line(const platform::LineReadOptions& options = {});
    // Whether the line ending of the line the last read_line() returned was echoed, as it was
    // typed during that read: the cursor then starts an empty line below it.
    bool line_end_echoed() const noexcept { return line_end_echoed_.load(); }
    // Whether the line the last read_line() returned from the terminal left the cursor on it:
    // a Ctrl+D ended it, or its ending was not echoed.
    bool line_left_open() const noexcept { return line_left_open_.load(); }

    // Writes all of `text` to the output fd; throws std::system_error on failure.
    void write(std::string_view text);

    // Whether this process is the foreground of the terminal (false when !is_tty()).
    bool owns_foreground() const noexcept;

    // Keys left in the shared key queue by a raw reader (a dialog's, or kept at a stop) join the
    // line bytes held for read_line(): text, pastes, Enter and Backspace applied, other keys
    // dropped. True when any text arrived that way.
    bool absorb_typeahead();
    // Whether any line bytes are held for read_line() (a line begun, or lines entered ahead).
    bool holds_line_input();
    // The line begun and not yet entered among the bytes held for read_line(), as typed.
    std::string unfinished_line();
    // What the next read_line() starts with among the bytes held, as typed: the first line
    // entered ahead with its LF, or else the line begun.
    std::string next_held_line();
    // After a Ctrl+C: unless the terminal keeps its input at a signal key (NOFLSH, as while the
    // keyboard is held), it dropped what was typed and not read, and the line bytes held for
    // read_line() were typed before the press as well: they go too, as for any program.
    void drop_line_input_at_interrupt();
    // Takes every line byte typed so far (held, or unread in the terminal while lines are edited
    // here) out of the next reads' way, for restore_line_input(): a line read for something else
    // meanwhile takes only what is typed after. Nothing unless is_tty(): lines piped in are read
    // in order.
    std::string set_aside_line_input();
    // Puts bytes set aside back in front of those held.
    void restore_line_input(std::string bytes);

    // Keeps the keyboard from now until release_keyboard() (or the end of the Terminal), the mode
    // taken once, for a whole interactive session, and given back and taken again only at a stop
    // and a continue (see restore_terminals_for_stop), on the thread of the event loop:
    //  - KeyboardHold::keys (the line editor): raw but for the signal keys (see
    //    RawModeOptions::keep_signals) with pastes marked, so that nothing typed is echoed over
    //    the output, and what is typed waits unread in the terminal's input for the next reader
    //    (a prompt takes it as its type-ahead; a paste stays one paste).
    //  - KeyboardHold::lines (plain output): without the terminal's line editing and echo only
    //    (RawModeOptions::reader_edits_line): every key is read as it comes and edited into the
    //    line here, as the terminal's line mode would, and echoed (see edit_lines). Lines the
    //    terminal's line mode completed before are held first, as typed.
    // A raw-mode guard taken meanwhile nests inside. Does nothing when !is_tty(), when the
    // keyboard is held already, or when the terminal refuses the settings.
    void hold_keyboard(KeyboardHold hold = KeyboardHold::keys);
    // Gives the keyboard back for good: what was typed meanwhile and is still unread in the
    // terminal is discarded with it (the keys were typed for this program, not the next one).
    void release_keyboard() noexcept;
    bool keyboard_held() const;
    std::optional<KeyboardHold> keyboard_hold() const;
    // Whether the keyboard is held and this process may read it now: not given back for a stop,
    // and in the foreground.
    bool keyboard_ours() const;

    // ---- Lines edited here while the keyboard is held --------------------------------------
    // Every byte typed goes through one editor (platform::LineKeyEditor) with the keys and echo
    // settings the terminal had when the keyboard was taken, or taken back after a stop; in a
    // raw hold (KeyboardHold::keys), also with the input processing (CR to NL) the terminal
    // would have done, and pastes unmarked.

    // While lines are edited here (by a reader on the event loop), what the terminal holds unread
    // at a stop joins the line (keep_unread_input). One at a time per edit_lines(true).
    void edit_lines(bool on) noexcept;
    // Takes what the terminal holds unread now, without waiting, into the line, echoing each key.
    // Nothing unless keyboard_ours().
    // A stop asked for meanwhile (Ctrl+Z) is taken first (see take_requested_stop), and nothing
    // typed after it is read: that is the shell's.
    struct TypedInput {
        bool ready = false;        // a whole line, or an end of input, is held now
        bool ended = false;        // the input ended (the terminal hung up)
        bool cut_by_stop = false;  // a stop was asked for before all of it was read
    };
    TypedInput take_typed_input();
    // The keys and echo settings are read again from the settings the keyboard's guard found (the
    // user may change them while the program is stopped).
    void read_line_keys_again();
    // Draws, through the echo, what the next read_line() starts with after a prompt of
    // `prompt_columns` columns (see platform::LineInput::draw_next_line).
    void draw_held_line(std::size_t prompt_columns);
    // Output went on after the echo of the line begun: the keys go on at the start of a line.
    void line_output_moved() noexcept { output_moves_.fetch_add(1); }
    // The keys and echo settings the lines are edited with (those the keyboard's guard found).
    platform::LineKeys line_keys() const;
    // Where the echo of the keys is written (by default to the input's own terminal fd).
    void set_echo(std::function<void(std::string_view)> echo);
    // Writes `bytes` to the terminal the keys come from; a failure is an echo it could not show.
    void echo_on_terminal(std::string_view bytes) noexcept;
    // A line held for read_line() (see take_typed_input), without reading, or the end of input
    // (absent inside); absent while neither is held. As read_line() returns it.
    std::optional<std::optional<std::string>> take_held_line(const platform::LineReadOptions& options);
    // Drops every line byte held (Ctrl+C at a line that ends with it).
    void drop_line_input();

    // The session on this terminal is ending: no line prompt (see line_prompt.h) shows itself from
    // now on, so that what ends the session is the last thing it prints. For good.
    void end_line_prompts() noexcept { line_prompts_ended_ = true; }
    bool line_prompts_ended() const noexcept { return line_prompts_ended_; }

private:
    Terminal(int input_fd, int output_fd, int owned_fd);
    static void write_to(int fd, std::string_view text);
    // Decodes every byte the input holds now, without waiting.
    void drain_input();
    void release_keyboard(bool discard_input) noexcept;
    // The lines the terminal's line mode has completed (typed before the keyboard is taken for
    // lines), held as read in it. Only in the foreground.
    void hold_completed_lines();
    // The editing of a held keyboard's lines: the editor (made with the keys found), the bytes
    // as it takes them, and the echo.
    platform::LineEditing line_editing();
    // The settings the hold found (found_), and the editor's keys from them, read again: at the
    // start, and after each taking back after a stop.
    void find_keys_locked();
    // What a raw hold (KeyboardHold::keys) reads, as the terminal's line mode would have it.
    std::string as_line_input(std::string_view bytes);
    void echo(std::string_view bytes);
    // Keys typed now: read and edited; the caller holds nothing.
    TypedInput take_typed_input_now();

    int input_fd_;
    int output_fd_;
    int owned_fd_;
    bool is_tty_;
    mutable std::mutex mutex_;
    KeyDecoder decoder_;
    std::unique_ptr<platform::LineInput> own_lines_;  // for an input other than standard input
    platform::LineInput* lines_;                      // own_lines_, or platform::standard_input()
    std::optional<RawModeGuard> hold_;                // while the keyboard is held
    KeyboardHold hold_kind_ = KeyboardHold::keys;
    std::optional<std::chrono::steady_clock::time_point> last_key_time_;
    std::atomic<bool> reading_line_{false};
    std::atomic<bool> line_end_echoed_{false};
    std::atomic<bool> line_left_open_{false};
    std::atomic<bool> line_prompts_ended_{false};
    // The lines edited here (see edit_lines); guarded by mutex_ but for the editor's use inside
    // the line bytes' own lock.
    std::unique_ptr<platform::LineKeyEditor> editor_;
    termios found_{};  // the settings the hold found, which name the keys
    unsigned long taken_back_seen_ = 0;  // the takings back after a stop that found_ knows of
    std::function<void(std::string_view)> echo_;
    std::string paste_marker_;  // the start of a paste mark split across reads (raw hold)
    std::atomic<int> editing_lines_{0};
    std::atomic<unsigned long> output_moves_{0};
    unsigned long output_moves_seen_ = 0;
};

// The process-wide Terminal (open_default() on first use).
Terminal& process_terminal();

}  // namespace zelkor::tui
