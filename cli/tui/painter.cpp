#include "tui/painter.h"

#include "platform/screen_exit.h"
#include "platform/unicode.h"

#include <algorithm>
#include <utility>

namespace zelkor::tui {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kClearBelow = "\x1b[J";
constexpr std::string_view kClearLineEnd = "\x1b[K";
constexpr std::string_view kDefaultStyle = "\x1b[0m";

std::string move(int count, char direction) {
    return count > 0 ? "\x1b[" + (count == 1 ? std::string() : std::to_string(count)) + direction : std::string();
}
std::string cursor_up(int rows) { return move(rows, 'A'); }
std::string cursor_down(int rows) { return move(rows, 'B'); }
std::string cursor_right(int columns) { return move(columns, 'C'); }
std::string cursor_left(int columns) { return move(columns, 'D'); }

// One piece of a row's bytes: an escape sequence or one character.
struct Token {
    std::size_t length = 1;
    char32_t code_point = 0;  // 0 for an escape sequence
    bool sgr = false;         // a style sequence (CSI ... m)
    bool resets = false;      // a style sequence back to the default appearance
};

Token token_at(std::string_view bytes, std::size_t at) {
    Token token;
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead == 0x1B) {
        if (at + 1 >= bytes.size() || bytes[at + 1] != '[') {
            token.length = std::min<std::size_t>(2, bytes.size() - at);
            return token;
        }
        std::size_t end = at + 2;
        while (end < bytes.size() && (static_cast<unsigned char>(bytes[end]) < 0x40 || bytes[end] > 0x7E)) ++end;
        token.length = std::min(end + 1, bytes.size()) - at;
        if (end < bytes.size() && bytes[end] == 'm') {
            token.sgr = true;
            const std::string_view params = bytes.substr(at + 2, end - at - 2);
            token.resets = params.empty() || params == "0";
        }
        return token;
    }
    if (lead >= 0xF0) {
        token.length = 4;
    } else if (lead >= 0xE0) {
        token.length = 3;
    } else if (lead >= 0xC0) {
        token.length = 2;
    }
    token.length = std::min(token.length, bytes.size() - at);
    const std::u32string decoded = platform::decode_utf8(bytes.substr(at, token.length));
    token.code_point = decoded.empty() ? U'\uFFFD' : decoded.front();
    return token;
}

int cells(const Token& token) { return token.code_point == 0 ? 0 : std::max(platform::display_width(token.code_point), 0); }

// The bytes of the row's first `columns` cells (a wide character that would cross the edge is
// left out), its escape sequences kept.
std::string cut_to_width(std::string_view bytes, int columns) {
    std::string out;
    int width = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        const Token token = token_at(bytes, at);
        width += cells(token);
        if (width <= columns || token.code_point == 0) out.append(bytes, at, token.length);
        at += token.length;
    }
    return out;
}

bool starts_zero_width(std::string_view bytes, std::size_t at) {
    if (at >= bytes.size()) return false;
    const Token token = token_at(bytes, at);
    return token.code_point != 0 && cells(token) == 0;
}

// Whether the row leaves the terminal in its default appearance.
bool ends_in_default_style(std::string_view bytes) {
    bool styled = false;
    for (std::size_t at = 0; at < bytes.size();) {
        const Token token = token_at(bytes, at);
        if (token.sgr) styled = !token.resets;
        at += token.length;
    }
    return !styled;
}

// Where `now` starts to differ from `before`, as a place to rewrite it from: the byte offset and
// the cell column of the longest common start that ends between characters, in the default
// appearance, and not before a combining mark (which would join the character left in place).
std::pair<std::size_t, int> common_start(std::string_view before, std::string_view now) {
    const std::size_t limit = std::min(before.size(), now.size());
    std::size_t same = 0;
    while (same < limit && before[same] == now[same]) ++same;
    std::pair<std::size_t, int> best{0, 0};
    bool styled = false;
    int column = 0;
    for (std::size_t at = 0;;) {
        if (!styled && !starts_zero_width(before, at) && !starts_zero_width(now, at)) best = {at, column};
        if (at >= same) break;
        const Token token = token_at(now, at);
        if (at + token.length > same) break;
        if (token.sgr) styled = !token.resets;
        column += cells(token);
        at += token.length;
    }
    return best;
}

}  // namespace

int visible_width(std::string_view row_bytes) {
    int width = 0;
    for (std::size_t at = 0; at < row_bytes.size();) {
        const Token token = token_at(row_bytes, at);
        width += cells(token);
        at += token.length;
    }
    return width;
}

Painter::Painter(platform::OutputChannel& output, std::function<int()> columns)
    : output_(output), columns_(std::move(columns)) {
    live_row_owner_ = output_.add_live_row_owner(
        [this](const std::optional<std::string>& row, const platform::Sink& out) { show_live_row(row, out); });
}

Painter::~Painter() { output_.remove_live_row_owner(live_row_owner_, false); }

int Painter::screen_columns() const { return columns_ ? columns_() : 0; }

void Painter::show_live_row(const std::optional<std::string>& row, const platform::Sink& out) {
    live_row_ = row;
    if (!painted_ || finished_) return;
    const std::string bytes = update_bytes(compose());
    put(out, bytes);
}

void Painter::put(const platform::Sink& out, std::string_view bytes) {
    const platform::ScreenNotesHeld held;
    if (!bytes.empty()) out(bytes);
    note_drawn();
}

void Painter::note_drawn() {
    if (drawn()) {
        output_.note_drawing(cursor_row_);
        noted_ = true;
    } else if (std::exchange(noted_, false)) {
        // Only this drawing's own note goes: another may be on the screen now.
        output_.note_drawing(std::nullopt);
    }
}

// The live row and the rows that fit, each ending in the default appearance and cut to the
// screen's width (a row drawn at an older width must not wrap: every row takes one screen row),
// and the cursor.
Painter::Frame Painter::compose() const {
    Frame frame;
    const int columns = screen_columns();
    auto add = [&frame, columns](std::string bytes) {
        if (columns > 0 && visible_width(bytes) > columns) bytes = cut_to_width(bytes, columns);
        if (!ends_in_default_style(bytes)) bytes += kDefaultStyle;
        const int width = visible_width(bytes);
        frame.rows.push_back(Row{std::move(bytes), width});
    };
    frame.live = live_row_.has_value();
    if (frame.live) add(*live_row_);
    const int top = frame.live ? 1 : 0;
    std::size_t shown = rows_.size();
    if (max_rows_ >= 0) shown = std::min(shown, static_cast<std::size_t>(std::max(max_rows_ - top, 0)));
    for (std::size_t i = 0; i < shown; ++i) add(rows_[i]);
    if (cursor_ && (shown > 0 || !frame.live)) {
        const int last = std::max(static_cast<int>(frame.rows.size()) - 1, 0);
        frame.cursor = CursorPosition{.row = std::clamp(cursor_->row + top, top, last), .column = cursor_->column};
    }
    return frame;
}

// Rows of the drawing above the terminal cursor at `columns`. A terminal that rewraps its lines
// on a resize gives a row wider than the new width several rows, and keeps a cursor at or past
// the end of a row's text at the end of its last piece.
int Painter::rows_above_cursor(int columns) const {
    if (columns <= 0 || shown_columns_ <= 0 || columns == shown_columns_) return cursor_row_;
    auto taken = [columns](int width) { return width <= columns ? 1 : (width + columns - 1) / columns; };
    const int count = static_cast<int>(shown_.rows.size());
    int above = 0;
    for (int i = 0; i < std::min(cursor_row_, count); ++i) above += taken(shown_.rows[static_cast<std::size_t>(i)].width);
    const int width = cursor_row_ < count ? shown_.rows[static_cast<std::size_t>(cursor_row_)].width : 0;
    above += cursor_column_ >= width ? taken(width) - 1 : cursor_column_ / columns;
    return above;
}

// Back to column 0 of the drawing's top row, and everything from there down cleared.
std::string Painter::erase_bytes() {
    const int columns = screen_columns();
    std::string out = "\r" + cursor_up(rows_above_cursor(columns)) + std::string(kClearBelow);
    shown_ = Frame{};
    shown_columns_ = columns;
    cursor_row_ = 0;
    cursor_column_ = 0;
    return out;
}

void Painter::move_to_row(std::string& out, int row) {
    if (row != cursor_row_) moved_ = true;
    if (row < cursor_row_) out += cursor_up(cursor_row_ - row);
    if (row > cursor_row_) out += cursor_down(row - cursor_row_);
    cursor_row_ = row;
}

void Painter::move_to(std::string& out, int row, int column) {
    move_to_row(out, row);
    // Right after a row that fills the screen's width the cursor waits at the edge for the next
    // character: only a carriage return says for sure where it goes.
    const int columns = screen_columns();
    const bool at_edge = columns > 0 && cursor_column_ >= columns;
    if (at_edge || column != cursor_column_) moved_ = true;
    if (at_edge || (column < cursor_column_ && column == 0)) {
        out += "\r" + cursor_right(column);
    } else if (column < cursor_column_) {
        out += cursor_left(cursor_column_ - column);
    } else {
        out += cursor_right(column - cursor_column_);
    }
    cursor_column_ = column;
}

// From the frame on the screen (at the same width) to `next`, row by row.
std::string Painter::draw_bytes(Frame next) {
    std::string out;
    const auto& before = shown_.rows;
    const int on_screen = static_cast<int>(before.size());
    const int count = static_cast<int>(next.rows.size());
    for (int i = 0; i < count; ++i) {
        const Row& row = next.rows[static_cast<std::size_t>(i)];
        if (i < on_screen) {
            const Row& old = before[static_cast<std::size_t>(i)];
            if (old.bytes == row.bytes) continue;
            const auto [offset, column] = common_start(old.bytes, row.bytes);
            move_to(out, i, column);
            out.append(row.bytes, offset);
            if (row.width < old.width) out += kClearLineEnd;
        } else if (i == 0) {
            move_to(out, 0, 0);
            out += row.bytes;
        } else {
            // Below the drawing by line feeds: moving the cursor down would not scroll.
            move_to_row(out, i - 1);
            moved_ = true;
            out += "\r\n";
            out += row.bytes;
            cursor_row_ = i;
        }
        cursor_column_ = row.width;
    }
    if (count < on_screen) {
        move_to(out, count, 0);
        out += kClearBelow;
    }
    shown_ = std::move(next);
    return out;
}

std::string Painter::update_bytes(Frame next) {
    std::string body;
    const int columns = screen_columns();
    moved_ = false;
    // After a change of width the terminal may have rewrapped the old rows: draw afresh.
    if (!painted_ || (columns > 0 && columns != shown_columns_)) {
        body += erase_bytes();
        moved_ = true;
    }
    body += draw_bytes(std::move(next));
    const CursorPosition target = shown_.cursor.value_or(CursorPosition{});
    move_to(body, target.row, target.column);
    painted_ = true;

    // A cursor that only moves on with the text written at it (typing at the end of the line)
    // stays visible, as in the terminal's own echo; one that jumps around is hidden meanwhile.
    std::string out;
    if (moved_ && cursor_visible_) {
        out += kHideCursor;
        cursor_visible_ = false;
    }
    out += body;
    if (shown_.cursor && !cursor_visible_) {
        out += kShowCursor;
        cursor_visible_ = true;
    } else if (!shown_.cursor && cursor_visible_) {
        out += kHideCursor;
        cursor_visible_ = false;
    }
    return out;
}

void Painter::paint(std::vector<std::string> rows, int max_rows, std::optional<CursorPosition> cursor) {
    output_.with_sink([&](const platform::Sink& out) {
        if (finished_) return;
        if (max_rows >= 0 && rows.size() > static_cast<std::size_t>(max_rows)) {
            rows.resize(static_cast<std::size_t>(max_rows));
        }
        max_rows_ = max_rows;
        rows_ = std::move(rows);
        cursor_ = cursor;
        const std::string bytes = update_bytes(compose());
        put(out, bytes);
    });
}

void Painter::finish(bool erase) {
    output_.with_sink([&](const platform::Sink& out) {
        if (finished_) return;
        finished_ = true;
        std::string bytes;
        if (painted_) {
            if (erase) {
                bytes += erase_bytes();
            } else if (shown_.live) {
                // The drawing stays without the live row, which the channel draws below it.
                bytes += erase_bytes();
                live_row_.reset();
                cursor_.reset();
                bytes += draw_bytes(compose());
                bytes += "\r\n";
            } else {
                move_to_row(bytes, std::max(static_cast<int>(shown_.rows.size()) - 1, 0));
                if (!shown_.rows.empty()) bytes += "\r\n";
            }
            bytes += kShowCursor;
            cursor_visible_ = true;
        }
        const bool at_line_start = held_.empty();
        bytes += std::exchange(held_, {});
        put(out, bytes);
        output_.remove_live_row_owner(live_row_owner_, at_line_start);
    });
}

void Painter::leave_drawing() {
    output_.with_sink([&](const platform::Sink& out) {
        if (!painted_ || finished_) return;
        std::string bytes;
        move_to_row(bytes, std::max(static_cast<int>(shown_.rows.size()) - 1, 0));
        if (!shown_.rows.empty()) bytes += "\r\n";
        bytes += kShowCursor;
        cursor_visible_ = true;
        shown_ = Frame{};
        cursor_row_ = 0;
        cursor_column_ = 0;
        painted_ = false;
        put(out, bytes);
    });
}

void Painter::erase_drawing() {
    output_.with_sink([&](const platform::Sink& out) {
        if (!painted_ || finished_) return;
        std::string bytes = erase_bytes();
        bytes += kShowCursor;
        cursor_visible_ = true;
        painted_ = false;
        // Output held back for the end of its line goes now: nothing is drawn below it any more.
        bytes += std::exchange(held_, {});
        put(out, bytes);
    });
}

void Painter::write_above(std::string_view text, const platform::Sink& out) {
    output_.with_sink([&](const platform::Sink&) {
        if (!painted_ || finished_) {
            out(text);
            return;
        }
        held_ += text;
        const auto end = held_.rfind('\n');
        if (end == std::string::npos) return;
        std::string bytes = erase_bytes();
        bytes.append(held_, 0, end + 1);
        held_.erase(0, end + 1);
        bytes += update_bytes(compose());
        put(out, bytes);
    });
}

platform::WriteHook Painter::write_hook() {
    return [this](std::string_view text, const platform::Sink& out) { write_above(text, out); };
}

}  // namespace zelkor::tui
