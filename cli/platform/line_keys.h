#pragma once
// The line editing of a terminal's line mode, done by the reader: for a line whose first part the
// terminal no longer holds (taken out of its line mode while output went on below it), the
// terminal's own keys must act on all of it. The terminal then reads without its line mode and
// echo, and each byte typed goes through LineKeyEditor, which edits the line and echoes as the
// terminal would (erase with backspace-space-backspace, control characters as ^X).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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
    unsigned char reprint = 0x12;      // VREPRINT (with `extended`)
    bool extended = true;              // IEXTEN
    bool echo = true;                  // ECHO
    bool echo_erase = true;            // ECHOE: erase shown as backspace-space-backspace
    bool echo_kill = true;             // ECHOK
    bool echo_kill_erase = true;       // ECHOKE: kill shown as erasing the line
    bool echo_control = true;          // ECHOCTL: control characters shown as ^X
    bool echo_newline = false;         // ECHONL: the line end echoed even without ECHO

    static LineKeys of(const termios& settings);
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

// Applies the bytes typed to one open line, one at a time.
class LineKeyEditor {
public:
    // `start_column`: where the line starts on the screen (after the prompt), for erasing a tab.
    LineKeyEditor(LineKeys keys, std::size_t start_column);

    // `text` holds the line from `line_start` on; the keys reach only what follows `reach`
    // (text before it was handed over). Text is added at the end. A NUL is no key: dropped.
    LineKeyResult apply(char byte, std::string& text, std::size_t line_start, std::size_t reach);

    // How `text` typed is echoed.
    std::string echo_form(std::string_view text) const;

private:
    enum class Erase { one, word, all };
    // The screen cells of a character beginning with `first` shown at `column`.
    std::size_t cells(char32_t first, std::size_t column) const;
    // Erases from the end of text[reach, ...) the last character, the last word (and what follows
    // it) or all; its echo when `shown`.
    std::string erase_back(std::string& text, std::size_t line_start, std::size_t reach, Erase what, bool shown);

    LineKeys keys_;
    std::size_t start_column_;
    bool literal_ = false;        // the last key was literal-next
    // The line is shown from this byte of it at column 0 (after a reprint, or a kill that went on
    // to a line of its own); absent: from its start, at start_column_.
    std::optional<std::size_t> screen_from_;
};

}  // namespace zelkor::platform
