#include "platform/line_keys.h"

#include "platform/unicode.h"

#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <utility>

namespace zelkor::platform {
namespace {

constexpr std::size_t kTabStop = 8;
// A character made of more code points than this (a long run of combining marks) is joined by a
// look at its last few only: enough for every rule of character boundaries, and a key never costs
// the length of such a run.
constexpr std::size_t kJoinLookBack = 16;

bool is_control(char32_t c) { return c < 0x20 || c == 0x7f; }

// How many bytes a UTF-8 sequence that starts with `lead` has; 1 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0xC2 || lead > 0xF4) return 1;
    return lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The code point of a whole sequence of `bytes` (its length as sequence_length says).
char32_t decode_sequence(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    char32_t c = lead & (lead < 0xE0 ? 0x1F : lead < 0xF0 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < bytes.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(bytes[k]) & 0x3F);
    return c;
}

// Bytes at the end of `bytes` that begin a code point not yet whole (typed one byte at a time).
std::size_t code_point_begun(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;
        return sequence_length(byte) > back ? back : 0;
    }
    return 0;
}

// Code points of `bytes` with the byte offset where each starts; an ill-formed byte is one code
// point of its own (U+FFFD).
struct Decoded {
    std::u32string code_points;
    std::vector<std::size_t> offsets;
};

Decoded decode(std::string_view bytes) {
    Decoded out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = sequence_length(lead);
        char32_t code_point = lead < 0x80 ? lead : 0xFFFD;
        if (length > 1) {
            bool whole = i + length <= bytes.size();
            for (std::size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
            if (whole) {
                code_point = decode_sequence(bytes.substr(i, length));
            } else {
                length = 1;
            }
        }
        out.code_points.push_back(code_point);
        out.offsets.push_back(i);
        i += length;
    }
    return out;
}

// A character of a word, for word-erase: letters and digits, '_', and any character beyond ASCII
// that is not white space.
bool in_word(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return !is_white_space(c);
}

// How `text` typed is echoed with `keys`: a control character as ^X with ECHOCTL and as nothing
// without, a tab as a tab (the terminal moves it to its stop).
std::string shown_as_echoed(const LineKeys& keys, std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!is_control(byte) || c == '\t' || c == '\n') {
            out += c;
        } else if (keys.echo_control) {
            out += '^';
            out += static_cast<char>(byte ^ 0x40);
        }
    }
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
    keys.interrupt = settings.c_cc[VINTR];
    keys.quit = settings.c_cc[VQUIT];
    keys.suspend = settings.c_cc[VSUSP];
    const tcflag_t local = settings.c_lflag;
    keys.signals = (local & ISIG) != 0;
    keys.extended = (local & IEXTEN) != 0;
    keys.echo = (local & ECHO) != 0;
    keys.echo_erase = (local & ECHOE) != 0;
    keys.echo_kill = (local & ECHOK) != 0;
    keys.echo_kill_erase = (local & ECHOKE) != 0;
    keys.echo_control = (local & ECHOCTL) != 0;
    keys.echo_newline = (local & ECHONL) != 0;
    return keys;
}

std::string LineKeys::signal_key_echo(int signo) const {
    const unsigned char key = signo == SIGINT ? interrupt : signo == SIGQUIT ? quit : signo == SIGTSTP ? suspend : 0;
    if (!echo || !signals || key == 0) return {};
    const char typed = static_cast<char>(key);
    return shown_as_echoed(*this, std::string_view(&typed, 1));
}

LineKeyEditor::LineKeyEditor(LineKeys keys, std::size_t start_column) : keys_(keys), start_column_(start_column) {}

void LineKeyEditor::set_keys(LineKeys keys) {
    keys_ = keys;
    // A control character's cells depend on the echo settings.
    if (model_) place_from_screen_start(*model_);
}

std::string LineKeyEditor::echo_form(std::string_view text) const { return shown_as_echoed(keys_, text); }

std::size_t LineKeyEditor::cells(char32_t first, std::size_t column) const {
    if (first == '\t') return kTabStop - column % kTabStop;
    if (is_control(first)) return keys_.echo_control ? 2 : 0;
    return static_cast<std::size_t>(std::max(display_width(first), 0));
}

LineKeyEditor::Model& LineKeyEditor::model(const std::string& text, std::size_t line_start, std::size_t reach) {
    const std::size_t bytes = text.size() - line_start;
    if (!model_ || model_->line_start != line_start || model_->bytes != bytes || model_->reach != reach - line_start) {
        rebuild(text, line_start, reach);
    }
    return *model_;
}

void LineKeyEditor::rebuild(const std::string& text, std::size_t line_start, std::size_t reach) {
    Model m;
    m.line_start = line_start;
    m.reach = reach - line_start;
    m.bytes = text.size() - line_start;
    // Where the keys go on on the screen stays as it was drawn.
    m.screen_start = model_ ? std::min(model_->screen_start, m.bytes) : 0;
    m.screen_column = model_ ? model_->screen_column : start_column_;
    const std::string_view line = std::string_view(text).substr(line_start);
    const std::size_t begun = code_point_begun(line.substr(std::min(m.reach, line.size())));
    m.partial = std::string(line.substr(line.size() - begun));
    // Text out of reach and text in reach are characters apart: a mark typed after a hand-over is
    // erased alone, as the terminal does.
    const std::size_t whole = line.size() - begun;
    for (const auto& [from, to] : {std::pair{std::size_t{0}, std::min(m.reach, whole)}, std::pair{std::min(m.reach, whole), whole}}) {
        const Decoded decoded = decode(line.substr(from, to - from));
        const std::vector<std::size_t> bounds = grapheme_boundaries(decoded.code_points);
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
            m.characters.push_back(Shown{from + decoded.offsets[bounds[i]], 0, decoded.code_points[bounds[i]]});
        }
    }
    model_ = std::move(m);
    place_from_screen_start(*model_);
    reread_last(*model_, text);
}

void LineKeyEditor::place_from_screen_start(Model& m) {
    std::size_t column = m.screen_column;
    // Characters before the screen line's start keep no column that matters: nothing draws there.
    const auto first = std::lower_bound(m.characters.begin(), m.characters.end(), m.screen_start,
                                        [](const Shown& shown, std::size_t start) { return shown.start < start; });
    for (auto it = first; it != m.characters.end(); ++it) {
        it->column = column;
        column += cells(it->first, column);
    }
    m.end_column = column;
}

void LineKeyEditor::reread_last(Model& m, const std::string& text) {
    m.last.clear();
    if (m.characters.empty()) return;
    const std::size_t from = m.line_start + m.characters.back().start;
    const std::size_t to = m.line_start + m.bytes - m.partial.size();
    m.last = decode(std::string_view(text).substr(from, to - from)).code_points;
}

void LineKeyEditor::add_code_point(Model& m, char32_t c, std::size_t at) {
    if (!m.characters.empty() && (m.characters.back().start < m.reach) == (at < m.reach) && !m.last.empty() &&
        !surely_grapheme_boundary(m.last.back(), c)) {
        const std::size_t keep = std::min(m.last.size(), kJoinLookBack);
        std::u32string probe(m.last.end() - static_cast<std::ptrdiff_t>(keep), m.last.end());
        probe.push_back(c);
        if (previous_grapheme_boundary(probe, probe.size()) < keep) {
            m.last.push_back(c);  // one character with the one before: as wide as it was
            return;
        }
    }
    m.characters.push_back(Shown{at, m.end_column, c});
    m.end_column += cells(c, m.end_column);
    m.last.assign(1, c);
}

void LineKeyEditor::add_byte(Model& m, unsigned char byte) {
    const std::size_t at = m.bytes - 1;  // the byte is in the text already
    if (!m.partial.empty()) {
        if ((byte & 0xC0) == 0x80) {
            m.partial.push_back(static_cast<char>(byte));
            const std::size_t length = sequence_length(static_cast<unsigned char>(m.partial[0]));
            if (m.partial.size() < length) return;
            const std::string whole = std::exchange(m.partial, {});
            add_code_point(m, decode_sequence(whole), at + 1 - length);
            return;
        }
        // Broken off: each byte begun is a character of its own.
        const std::string broken = std::exchange(m.partial, {});
        for (std::size_t i = 0; i < broken.size(); ++i) add_code_point(m, 0xFFFD, at - broken.size() + i);
    }
    if (byte < 0x80) {
        add_code_point(m, byte, at);
    } else if (sequence_length(byte) > 1) {
        m.partial.assign(1, static_cast<char>(byte));
    } else {
        add_code_point(m, 0xFFFD, at);
    }
}

std::string LineKeyEditor::erase_back(std::string& text, std::size_t line_start, std::size_t reach, Erase what, bool shown) {
    Model& m = model(text, line_start, reach);
    std::string echo;
    bool seen_word = false;
    bool done = false;
    // A code point begun shows nothing yet: it goes as one character.
    if (!m.partial.empty() && m.bytes - m.partial.size() >= m.reach) {
        m.bytes -= m.partial.size();
        m.partial.clear();
        seen_word = true;
        done = what == Erase::one;
    }
    while (!done && !m.characters.empty() && m.characters.back().start >= m.reach) {
        const Shown last = m.characters.back();
        if (what == Erase::word) {
            // Back over what is not a word, then over the word (as the terminal does).
            if (in_word(last.first)) {
                seen_word = true;
            } else if (seen_word) {
                break;
            }
        }
        // Shown on an earlier line (output went on below it), it is not erased from the screen.
        if (last.start >= m.screen_start) {
            const std::size_t width = m.end_column > last.column ? m.end_column - last.column : 0;
            if (shown && keys_.echo) {
                // As wide as it was shown: a tab to its stop (backspaces only), ^X two cells.
                echo.append(width, '\b');
                if (last.first != '\t') {
                    echo.append(width, ' ');
                    echo.append(width, '\b');
                }
            }
            m.end_column = last.column;
        }
        m.characters.pop_back();
        m.bytes = last.start;
        done = what == Erase::one;
    }
    text.resize(line_start + m.bytes);
    if (m.screen_start > m.bytes) {
        m.screen_start = m.bytes;
        m.screen_column = m.end_column;
    }
    reread_last(m, text);
    return echo;
}

LineKeyResult LineKeyEditor::apply(char byte, std::string& text, std::size_t line_start, std::size_t reach) {
    const auto c = static_cast<unsigned char>(byte);
    LineKeyResult result;
    auto is = [c](unsigned char key) { return key != 0 && c == key; };
    auto add_text = [&] {
        Model& m = model(text, line_start, reach);
        text.push_back(byte);
        ++m.bytes;
        add_byte(m, c);
        if (keys_.echo) result.echo = echo_form(std::string_view(&byte, 1));
    };
    std::string after_literal;
    if (std::exchange(literal_, false)) {
        if (c != 0 && c != '\n') {
            add_text();
            return result;
        }
        // Taken as itself, a NUL is still no text, and a line end still ends the line (a line
        // holds none): the ^ shown for the literal-next goes.
        if (keys_.echo && keys_.echo_control) after_literal = " \b";
        if (c == 0) {
            result.echo = after_literal;
            return result;
        }
    }
    if (c == 0) return result;  // a NUL typed is no text (nor an end of input)
    if (c == '\n') {
        text.push_back('\n');
        // The next line begins where the line end took the cursor: the start of a line.
        model_ = Model{};
        model_->line_start = text.size();
        result.echo = after_literal;
        if (keys_.echoes_line_end()) result.echo += "\n";
        result.action = LineKeyAction::line_ended;
        return result;
    }
    if (is(keys_.end_of_input)) {
        result.action = text.size() > reach ? LineKeyAction::handed_over : LineKeyAction::end_of_input;
        return result;
    }
    if (is(keys_.end_of_line) || is(keys_.end_of_line2)) {
        add_text();
        result.action = LineKeyAction::handed_over;
        return result;
    }
    if (is(keys_.erase)) {
        if (text.size() <= reach) return result;
        if (keys_.echo && !keys_.echo_erase) {
            erase_back(text, line_start, reach, Erase::one, false);
            result.echo = echo_form(std::string_view(&byte, 1));
            // The key is shown where the cursor was, and what follows goes on after it.
            Model& m = *model_;
            m.end_column += cells(c, m.end_column);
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
            erase_back(text, line_start, reach, Erase::all, false);
            result.echo = echo_form(std::string_view(&byte, 1));
            Model& m = *model_;
            if (keys_.echo_kill) {
                // The line goes on at the start of a line of its own.
                result.echo += "\n";
                m.end_column = 0;
            } else {
                m.end_column += cells(c, m.end_column);
            }
            m.screen_start = m.bytes;
            m.screen_column = m.end_column;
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
    // Without echo the terminal reprints nothing: the key is a character of the line.
    if (keys_.extended && keys_.echo && is(keys_.reprint)) {
        // The key, then what the keys reach, again on a line of its own.
        Model& m = model(text, line_start, reach);
        result.echo = echo_form(std::string_view(&byte, 1)) + "\n" + echo_form(std::string_view(text).substr(reach));
        m.screen_start = m.reach;
        m.screen_column = 0;
        place_from_screen_start(m);
        return result;
    }
    add_text();
    return result;
}

std::string LineKeyEditor::draw(const std::string& text, std::size_t line_start, std::size_t reach, std::size_t start_column) {
    start_column_ = start_column;
    Model& m = model(text, line_start, reach);
    m.screen_start = 0;
    m.screen_column = start_column;
    place_from_screen_start(m);
    if (!keys_.echo) return {};
    return echo_form(std::string_view(text).substr(line_start));
}

void LineKeyEditor::start_screen_line(const std::string& text, std::size_t line_start, std::size_t reach) {
    Model& m = model(text, line_start, reach);
    m.screen_start = m.bytes;
    m.screen_column = 0;
    m.end_column = 0;
}

}  // namespace zelkor::platform
