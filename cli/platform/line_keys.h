#pragma once
// The line editing of a terminal's line mode, done by the reader: a terminal held without its line
// mode and echo for a whole session (see tui::Terminal::hold_keyboard) still gets its lines edited
// by the keys its settings name, and each key typed goes through LineKeyEditor, which edits the
// line and echoes as the terminal would (erase with backspace-space-backspace, control characters
// as ^X, a tab to its stop).
//
// The editor keeps where each character of the open line starts and the column it is shown at, as
// the line grows: a key costs what it touches (one character for an erase, one word for a word
// erase), never the whole line, and a paste costs its length.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct termios;

namespace zelkor::platform {

// The keys and echo settings of a terminal's line mode (`stty -a`). A key of 0 is none.
struct LineKeys {
    unsigned char erase = 0x7f;        // VERASE
    unsigned char word_erase = 0x17;   // VWERASE (with `extended`)
    unsigned char kill = 0x15;         // VKILL
    unsigned char end_of_input = 0x04; // VEOF
    unsigned char end_of_line = 0;     // VEOL
    unsigned char end_of_line2 = 0;    // VEOL2
    unsigned char literal_next = 0x16; // VLNEXT (with `extended`)
    unsigned char reprint = 0x12;      // VREPRINT (with `extended` and `echo`)
    unsigned char interrupt = 0x03;    // VINTR (with `signals`)
    unsigned char quit = 0x1c;         // VQUIT (with `signals`)
    unsigned char suspend = 0x1a;      // VSUSP (with `signals`)
    bool signals = true;               // ISIG
    bool extended = true;              // IEXTEN
    bool echo = true;                  // ECHO
    bool echo_erase = true;            // ECHOE: erase shown as backspace-space-backspace
    bool echo_kill = true;             // ECHOK
    bool echo_kill_erase = true;       // ECHOKE: kill shown as erasing the line
    bool echo_control = true;          // ECHOCTL: control characters shown as ^X
    bool echo_newline = false;         // ECHONL: the line end echoed even without ECHO

    static LineKeys of(const termios& settings);
    bool echoes_line_end() const noexcept { return echo || echo_newline; }
    // What the terminal shows for the key that sends `signo` (SIGINT, SIGQUIT, SIGTSTP) when it is
    // typed: the key as it echoes any (^C), or nothing without echo.
    std::string signal_key_echo(int signo) const;
};

// What one byte typed did to the line.
enum class LineKeyAction {
    edited,        // text added or erased (or nothing)
    line_ended,    // a line end was added: the line is complete
    handed_over,   // the text up to here is handed to the reader (Ctrl+D after text, an EOL key)
    end_of_input,  // Ctrl+D with no text in reach: the end of input
};

struct LineKeyResult {
    LineKeyAction action = LineKeyAction::edited;
    std::string echo;  // what the terminal shows for it
};

// Applies the bytes typed to one open line, one at a time, and says how the line is drawn.
class LineKeyEditor {
public:
    // `start_column`: where the line starts on the screen (after the prompt), for a tab's stop.
    LineKeyEditor(LineKeys keys, std::size_t start_column);

    const LineKeys& keys() const noexcept { return keys_; }
    // The keys and echo settings the terminal names now (they may change while the program is
    // stopped): used from the next key on.
    void set_keys(LineKeys keys);

    // `text` holds the line from `line_start` on; the keys reach only what follows `reach`
    // (text before it was handed over). Text is added at the end. A NUL is no key: dropped.
    LineKeyResult apply(char byte, std::string& text, std::size_t line_start, std::size_t reach);

    // The line was changed other than through apply() (taken, set aside, dropped, handed over):
    // read again at the next key.
    void forget() noexcept { model_.reset(); }

    // How `text` typed is echoed: a control character as ^X with ECHOCTL and as nothing without,
    // a tab as a tab (the terminal moves it to its stop).
    std::string echo_form(std::string_view text) const;

    // The open line (text[line_start, ...)) as drawn, whole, from `start_column` on (after a
    // prompt): what follows is drawn and erased from there.
    std::string draw(const std::string& text, std::size_t line_start, std::size_t reach, std::size_t start_column);
    // Something else was written after the line's echo, which goes on at the start of a line of
    // its own: the text before is shown no more where the keys go on (an erase there shows
    // nothing).
    void start_screen_line(const std::string& text, std::size_t line_start, std::size_t reach);

private:
    enum class Erase { one, word, all };
    // A character of the open line: where it starts (from the line's start), the column it is
    // shown at, and its first code point.
    struct Shown {
        std::size_t start;
        std::size_t column;
        char32_t first;
    };
    // What the editor knows of the open line; valid while it matches the text.
    struct Model {
        std::size_t line_start = 0;
        std::size_t reach = 0;             // from the line's start
        std::size_t bytes = 0;             // of the line, a code point begun included
        std::vector<Shown> characters;     // whole code points only
        std::u32string last;               // the code points of the last character
        std::string partial;               // a code point begun: its bytes so far
        std::size_t end_column = 0;        // the column after what is shown
        std::size_t screen_start = 0;      // where the screen line the keys go on starts (bytes)
        std::size_t screen_column = 0;     // the column of that start
    };

    // The screen cells of a character beginning with `first` shown at `column`.
    std::size_t cells(char32_t first, std::size_t column) const;
    // The model of text[line_start, ...), read again when it does not match.
    Model& model(const std::string& text, std::size_t line_start, std::size_t reach);
    void rebuild(const std::string& text, std::size_t line_start, std::size_t reach);
    // Adds the code point `c` of `length` bytes that starts at `at` (from the line's start).
    void add_code_point(Model& m, char32_t c, std::size_t at);
    // Adds one byte typed (already appended to the text) to the model.
    void add_byte(Model& m, unsigned char byte);
    // The columns of the characters from the screen line's start on, again.
    void place_from_screen_start(Model& m);
    // The code points of the last character, read again from the text.
    void reread_last(Model& m, const std::string& text);
    // Erases from the end of text[reach, ...) the last character, the last word (and what follows
    // it) or all; its echo when `shown`.
    std::string erase_back(std::string& text, std::size_t line_start, std::size_t reach, Erase what, bool shown);

    LineKeys keys_;
    std::size_t start_column_;
    bool literal_ = false;  // the last key was literal-next
    std::optional<Model> model_;
};

}  // namespace zelkor::platform
