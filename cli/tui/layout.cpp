/*
 * Turns styled fragments into fixed-width terminal rows. split_lines breaks and cleans text,
 * wrap_line or cut_line fits each line to a width, pad_line fills it, and to_ansi turns a row into
 * bytes using the style sheet's SGR codes. Widths come per code point from
 * platform::display_width. Containers compose these: Window calls its fragment function on each
 * render, Frame renders its body two cells narrower inside a border, and VStack stacks its
 * children's rows.
 */
#include "tui/layout.h"

#include "platform/unicode.h"

#include <algorithm>

namespace zelkor::tui {
namespace {

// Appends `code_point` in `style` to `line`, joining it to the last piece when that has the
// same style.
void append(StyledLine& line, const std::string& style, char32_t code_point) {
    // A new fragment starts only when the style changes, so rows built here hold no empty
    // fragments and no two neighbours share a style.
    if (line.empty() || line.back().style != style) line.push_back(StyledFragment{style, {}});
    platform::append_utf8(line.back().text, code_point);
}

void append_text(StyledLine& line, const std::string& style, std::string_view text) {
    if (text.empty()) return;
    if (line.empty() || line.back().style != style) line.push_back(StyledFragment{style, {}});
    line.back().text += text;
}

// C0 controls, DEL and C1 controls, all dropped by split_lines.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

int cells(char32_t c) { return platform::display_width(c); }

constexpr std::size_t kTabWidth = 8;

}  // namespace

std::vector<StyledLine> split_lines(const StyledFragments& fragments) {
    // Starting with one line makes empty input one empty line, and each '\n' adds exactly one, so
    // trailing '\n' leaves an empty last line.
    std::vector<StyledLine> lines(1);
    std::size_t column = 0;  // cells of the current line so far
    for (const auto& fragment : fragments) {
        for (char32_t c : platform::decode_utf8(fragment.text)) {
            if (c == U'\n') {
                lines.emplace_back();
                column = 0;
            } else if (c == U'\t') {
                // Blanks up to the next tab stop, as the terminal would show it.
                do {
                    // Always at least one blank: from column 3 five are added to reach 8, from
                    // column 8 a full eight.
                    append(lines.back(), fragment.style, U' ');
                } while (++column % kTabWidth != 0);
            } else if (!is_control(c)) {
                append(lines.back(), fragment.style, c);
                // column counts cells, so a wide character moves the tab stops by two.
                column += static_cast<std::size_t>(cells(c));
            }
        }
    }
    return lines;
}

std::size_t line_width(const StyledLine& line) {
    std::size_t width = 0;
    for (const auto& fragment : line) width += platform::display_width(fragment.text);
    return width;
}

std::vector<StyledLine> wrap_line(const StyledLine& line, int width) {
    // Clamped so every row can hold at least one cell.
    width = std::max(width, 1);
    std::vector<StyledLine> rows(1);
    int used = 0;
    for (const auto& fragment : line) {
        for (char32_t c : platform::decode_utf8(fragment.text)) {
            int w = cells(c);
            // Such a character could never fit any row; as a blank it takes one cell.
            if (w > width) {
                c = U' ';
                w = 1;
            }
            // Zero-width marks never open a row, so they stay with the character before; a row
            // opens only when something must go on it.
            if (w > 0 && used + w > width) {
                rows.emplace_back();
                used = 0;
            }
            append(rows.back(), fragment.style, c);
            used += w;
        }
    }
    return rows;
}

StyledLine cut_line(const StyledLine& line, int width) {
    StyledLine out;
    int used = 0;
    for (const auto& fragment : line) {
        for (char32_t c : platform::decode_utf8(fragment.text)) {
            const int w = cells(c);
            // Stops at the first misfit: a wide character at the edge is dropped with everything
            // after it.
            if (used + w > width) return out;
            append(out, fragment.style, c);
            used += w;
        }
    }
    return out;
}

StyledLine pad_line(StyledLine line, int width, const std::string& style) {
    const auto have = static_cast<int>(line_width(line));
    if (have < width) append_text(line, style, std::string(static_cast<std::size_t>(width - have), ' '));
    return line;
}

StyledLine trim_blank_end(StyledLine line, const StyleSheet& sheet) {
    // Only fragments whose style resolves to no SGR are trimmed; a styled fragment or default text
    // with non-blanks stops it, so coloured blanks stay.
    while (!line.empty() && sgr(sheet.resolve(line.back().style)).empty()) {
        std::string& text = line.back().text;
        const auto last = text.find_last_not_of(' ');
        if (last != std::string::npos) {
            text.erase(last + 1);
            break;
        }
        // A default fragment of only blanks goes entirely, and the one before is examined next.
        line.pop_back();
    }
    return line;
}

std::string plain_text(const StyledLine& line) {
    std::string out;
    for (const auto& fragment : line) out += fragment.text;
    return out;
}

std::string to_ansi(const StyledLine& line, const StyleSheet& sheet) {
    std::string out;
    std::string current;
    for (const auto& fragment : line) {
        if (fragment.text.empty()) continue;
        std::string wanted = sgr(sheet.resolve(fragment.style));
        // Each style change resets first, then sends the new SGR, so no attribute leaks into the
        // next piece; default pieces get only the reset.
        if (wanted != current) {
            if (!current.empty()) out += "\x1b[0m";
            out += wanted;
            current = std::move(wanted);
        }
        out += fragment.text;
    }
    if (!current.empty()) out += "\x1b[0m";
    return out;
}

// ---- Containers -------------------------------------------------------------------------------

Window::Window(FragmentFunction content, WindowOptions options)
    : content_(std::move(content)), options_(options) {}

std::vector<StyledLine> Window::render(int width) const {
    width = std::max(width, 1);
    std::vector<StyledLine> rows;
    // A null function gives one empty line, hence one blank padded row.
    for (const auto& line : split_lines(content_ ? content_() : StyledFragments{})) {
        if (options_.wrap_lines) {
            for (auto& row : wrap_line(line, width)) rows.push_back(pad_line(std::move(row), width));
        } else {
            rows.push_back(pad_line(cut_line(line, width), width));
        }
    }
    return rows;
}

Frame::Frame(std::shared_ptr<const Container> body, std::string title)
    : body_(std::move(body)), title_(std::move(title)) {}

std::vector<StyledLine> Frame::render(int width) const {
    static const std::string border = "class:frame.border";
    static const std::string label = "class:frame.label";
    auto repeat = [](std::string_view piece, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += piece;
        return out;
    };
    // Two cells go to the side borders.
    const int inner = std::max(width - 2, 1);

    // ┌─ Title ───────┐  (the title is cut to leave at least one dash after it)
    StyledLine top;
    append_text(top, border, "┌");
    int used = 0;
    const auto title_lines = split_lines({StyledFragment{label, title_}});
    // Only the title's first line is used; "─ " + title + " " takes 3 + title cells, so cutting to
    // inner − 4 leaves a dash: width 20, inner 18, title up to 14, 17 used, 1 dash.
    const StyledLine title = cut_line(title_lines.front(), inner - 4);
    if (!title.empty()) {
        append_text(top, border, "─ ");
        for (const auto& piece : title) append_text(top, piece.style, piece.text);
        append_text(top, border, " ");
        used = 3 + static_cast<int>(line_width(title));
    }
    append_text(top, border, repeat("─", inner - used));
    append_text(top, border, "┐");

    std::vector<StyledLine> rows{std::move(top)};
    // The body renders at inner width, and each row is cut and padded again so a row of the wrong
    // width cannot bend the right border.
    for (auto& body_row : body_ ? body_->render(inner) : std::vector<StyledLine>{}) {
        StyledLine row;
        append_text(row, border, "│");
        for (auto& piece : cut_line(body_row, inner)) append_text(row, piece.style, piece.text);
        // inner + 1 counts the left border cell already in the row.
        row = pad_line(std::move(row), inner + 1);
        append_text(row, border, "│");
        rows.push_back(std::move(row));
    }
    StyledLine bottom;
    append_text(bottom, border, "└" + repeat("─", inner) + "┘");
    rows.push_back(std::move(bottom));
    return rows;
}

VStack::VStack(std::vector<std::shared_ptr<const Container>> children) : children_(std::move(children)) {}

std::vector<StyledLine> VStack::render(int width) const {
    std::vector<StyledLine> rows;
    for (const auto& child : children_) {
        if (!child) continue;
        for (auto& row : child->render(width)) rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace zelkor::tui
