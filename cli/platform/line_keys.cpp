#include "platform/line_keys.h"

#include "platform/unicode.h"

#include <termios.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace zelkor::platform {
namespace {

constexpr std::size_t kTabStop = 8;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Code points of `bytes` with the byte offset where each starts (and one past the last); an
// ill-formed byte is one code point of its own.
struct Decoded {
    std::u32string code_points;
    std::vector<std::size_t> offsets;
};

Decoded decode(std::string_view bytes) {
    Decoded out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 1;
        char32_t code_point = lead;
        if (lead >= 0xC2 && lead <= 0xF4) {
            length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            code_point = lead & (lead < 0xE0 ? 0x1F : lead < 0xF0 ? 0x0F : 0x07);
            for (std::size_t k = 1; k < length; ++k) {
                if (i + k >= bytes.size() || (static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) {
                    length = 1;
                    code_point = 0xFFFD;
                    break;
                }
                code_point = (code_point << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            }
        } else if (lead >= 0x80) {
            code_point = 0xFFFD;
        }
        out.code_points.push_back(code_point);
        out.offsets.push_back(i);
        i += length;
    }
    out.offsets.push_back(bytes.size());
    return out;
}

// A character of a word, for word-erase: letters and digits, '_', and any character beyond ASCII
// that is not white space.
bool in_word(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return !is_white_space(c);
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

LineKeys LineKeys::of(const termios& settings) {
    LineKeys keys;
    keys.erase = settings.c_cc[VERASE];
    keys.word_erase = settings.c_cc[VWERASE];
    keys.kill = settings.c_cc[VKILL];
    keys.end_of_input = settings.c_cc[VEOF];
    keys.end_of_line = settings.c_cc[VEOL];
    keys.end_of_line2 = settings.c_cc[VEOL2];
    keys.literal_next = settings.c_cc[VLNEXT];
    keys.reprint = settings.c_cc[VREPRINT];
    const tcflag_t local = settings.c_lflag;
    keys.extended = (local & IEXTEN) != 0;
    keys.echo = (local & ECHO) != 0;
    keys.echo_erase = (local & ECHOE) != 0;
    keys.echo_kill = (local & ECHOK) != 0;
    keys.echo_kill_erase = (local & ECHOKE) != 0;
    keys.echo_control = (local & ECHOCTL) != 0;
    keys.echo_newline = (local & ECHONL) != 0;
    return keys;
}

LineKeyEditor::LineKeyEditor(LineKeys keys, std::size_t start_column) : keys_(keys), start_column_(start_column) {}

std::string LineKeyEditor::echo_form(std::string_view text) const {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (keys_.echo_control && is_control(byte) && c != '\t' && c != '\n') {
            out += '^';
            out += static_cast<char>(byte ^ 0x40);
        } else {
            out += c;
        }
    }
    return out;
}

std::size_t LineKeyEditor::cells(char32_t first, std::size_t column) const {
    if (first == '\t') return kTabStop - column % kTabStop;
    if (first < 0x80 && is_control(static_cast<unsigned char>(first))) return keys_.echo_control ? 2 : 1;
    return static_cast<std::size_t>(std::max(display_width(first), 0));
}

std::string LineKeyEditor::erase_back(std::string& text, std::size_t line_start, std::size_t reach, Erase what, bool shown) {
    // One pass over the line for where each character in reach starts and the column it was shown
    // at: what a key erases then costs its line once, however many characters go.
    struct Shown {
        std::size_t start;   // in the line
        std::size_t column;
        char32_t first;      // its first code point
    };
    const std::string_view line = std::string_view(text).substr(line_start);
    const std::size_t in_reach = reach - line_start;
    std::vector<Shown> characters;
    std::size_t column = start_column_;
    bool from_screen_start = false;
    // Text out of reach and text in reach are characters apart: a mark typed after a hand-over is
    // erased alone, as the terminal does.
    for (const auto& [from, to] : {std::pair{std::size_t{0}, in_reach}, std::pair{in_reach, line.size()}}) {
        const Decoded decoded = decode(line.substr(from, to - from));
        const std::vector<std::size_t> bounds = grapheme_boundaries(decoded.code_points);
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
            const std::size_t start = from + decoded.offsets[bounds[i]];
            if (screen_from_ && !from_screen_start && start >= *screen_from_) {
                column = 0;
                from_screen_start = true;
            }
            const char32_t first = decoded.code_points[bounds[i]];
            if (from == in_reach) characters.push_back(Shown{start, column, first});
            column += cells(first, column);
        }
    }
    if (screen_from_ && !from_screen_start) column = 0;

    std::string echo;
    bool seen_word = false;
    std::size_t end = line.size();
    while (!characters.empty()) {
        const Shown& last = characters.back();
        if (what == Erase::word) {
            // Back over what is not a word, then over the word (as the terminal does).
            if (in_word(last.first)) {
                seen_word = true;
            } else if (seen_word) {
                break;
            }
        }
        if (shown && keys_.echo) {
            // As wide as it was shown: a tab to its stop (backspaces only), ^X two cells.
            const std::size_t width = column > last.column ? column - last.column : 0;
            echo += repeat("\b", width);
            if (last.first != '\t') echo += repeat(" ", width) + repeat("\b", width);
        }
        end = last.start;
        column = last.column;
        characters.pop_back();
        if (what == Erase::one) break;
    }
    text.resize(line_start + end);
    return echo;
}

LineKeyResult LineKeyEditor::apply(char byte, std::string& text, std::size_t line_start, std::size_t reach) {
    const auto c = static_cast<unsigned char>(byte);
    LineKeyResult result;
    if (c == 0) return result;  // a NUL typed is no text (nor an end of input)
    auto is = [c](unsigned char key) { return key != 0 && c == key; };
    if (std::exchange(literal_, false)) {
        text.push_back(byte);
        if (keys_.echo) result.echo = echo_form(std::string_view(&byte, 1));
        return result;
    }
    if (c == '\n') {
        text.push_back('\n');
        screen_from_.reset();  // the next line starts after its prompt
        if (keys_.echo || keys_.echo_newline) result.echo = "\n";
        result.action = LineKeyAction::line_ended;
        return result;
    }
    if (is(keys_.end_of_input)) {
        result.action = text.size() > reach ? LineKeyAction::handed_over : LineKeyAction::end_of_input;
        return result;
    }
    if (is(keys_.end_of_line) || is(keys_.end_of_line2)) {
        text.push_back(byte);
        if (keys_.echo) result.echo = echo_form(std::string_view(&byte, 1));
        result.action = LineKeyAction::handed_over;
        return result;
    }
    if (is(keys_.erase)) {
        if (text.size() <= reach) return result;
        if (keys_.echo && !keys_.echo_erase) {
            erase_back(text, line_start, reach, Erase::one, false);
            result.echo = echo_form(std::string_view(&byte, 1));
        } else {
            result.echo = erase_back(text, line_start, reach, Erase::one, true);
        }
        return result;
    }
    if (keys_.extended && is(keys_.word_erase)) {
        result.echo = erase_back(text, line_start, reach, Erase::word, true);
        return result;
    }
    if (is(keys_.kill)) {
        if (text.size() <= reach) return result;
        if (keys_.echo && !(keys_.echo_kill && keys_.echo_kill_erase && keys_.echo_erase)) {
            text.resize(reach);
            result.echo = echo_form(std::string_view(&byte, 1));
            if (keys_.echo_kill) result.echo += "\n";
            // The line goes on at the start of a line of its own.
            screen_from_ = reach - line_start;
            return result;
        }
        result.echo = erase_back(text, line_start, reach, Erase::all, true);
        return result;
    }
    if (keys_.extended && is(keys_.literal_next)) {
        literal_ = true;
        if (keys_.echo) result.echo = keys_.echo_control ? "^\b" : "";
        return result;
    }
    if (keys_.extended && is(keys_.reprint)) {
        if (!keys_.echo) return result;
        // The key, then what the keys reach, again on a line of its own.
        result.echo = echo_form(std::string_view(&byte, 1)) + "\n" + echo_form(std::string_view(text).substr(reach));
        screen_from_ = reach - line_start;
        return result;
    }
    text.push_back(byte);
    if (keys_.echo) result.echo = echo_form(std::string_view(&byte, 1));
    return result;
}

}  // namespace zelkor::platform
