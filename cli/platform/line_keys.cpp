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

std::size_t LineKeyEditor::column_at(std::string_view line, std::size_t position) const {
    const std::size_t from = std::min(screen_from_.value_or(0), position);
    const Decoded decoded = decode(line.substr(from, position - from));
    std::size_t column = screen_from_ ? 0 : start_column_;
    std::size_t at = 0;
    while (at < decoded.code_points.size()) {
        const char32_t first = decoded.code_points[at];
        at = next_grapheme_boundary(decoded.code_points, at);
        if (first == '\t') {
            column += kTabStop - column % kTabStop;
        } else if (first < 0x80 && is_control(static_cast<unsigned char>(first))) {
            column += keys_.echo_control ? 2 : 1;
        } else {
            column += static_cast<std::size_t>(display_width(first));
        }
    }
    return column;
}

std::string LineKeyEditor::erase_one(std::string& text, std::size_t line_start, std::size_t reach, bool shown) {
    const Decoded decoded = decode(std::string_view(text).substr(reach));
    if (decoded.code_points.empty()) return {};
    const std::size_t last = previous_grapheme_boundary(decoded.code_points, decoded.code_points.size());
    const std::size_t start = reach + decoded.offsets[last];
    const std::string_view line = std::string_view(text).substr(line_start);
    std::string echo;
    if (shown && keys_.echo) {
        // As wide as it was shown: a tab to its stop (backspaces only), ^X two cells.
        const std::size_t from = column_at(line, start - line_start);
        const std::size_t to = column_at(line, text.size() - line_start);
        const std::size_t width = to - from;
        echo = repeat("\b", width);
        if (decoded.code_points[last] != '\t') echo += repeat(" ", width) + repeat("\b", width);
    }
    text.resize(start);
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
            erase_one(text, line_start, reach, false);
            result.echo = echo_form(std::string_view(&byte, 1));
        } else {
            result.echo = erase_one(text, line_start, reach, true);
        }
        return result;
    }
    if (keys_.extended && is(keys_.word_erase)) {
        // Back over what is not a word, then over the word (as the terminal does).
        bool seen_word = false;
        while (text.size() > reach) {
            const Decoded decoded = decode(std::string_view(text).substr(reach));
            const std::size_t last = previous_grapheme_boundary(decoded.code_points, decoded.code_points.size());
            const bool word = in_word(decoded.code_points[last]);
            if (word) {
                seen_word = true;
            } else if (seen_word) {
                break;
            }
            result.echo += erase_one(text, line_start, reach, true);
        }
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
        while (text.size() > reach) result.echo += erase_one(text, line_start, reach, true);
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
