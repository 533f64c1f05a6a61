/*
 * Replays terminal output onto a grid of text cells so tests can read what a screen would show.
 * `feed` splits bytes into CSI sequences (handled by `sequence`), control characters that move the
 * cursor, and UTF-8 characters that `put` writes into cells. The grid only grows downward; the
 * visible screen is its last `rows_` rows. `wrapped_` runs parallel to `grid_` and marks rows that
 * continue onto the next one, which `resize` uses to rejoin and re-lay logical lines. Bytes that
 * end partway through a sequence or character wait in `pending_` for the next `feed`.
 */
#include "support/screen_emulator.h"

#include "platform/unicode.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace zelkor::testing {
namespace {

const std::string kWide = "\x01";  // the second cell of a wide character

// Only plain decimal digits parse: "12" gives 12, while "" or "1;2" give `fallback`.
int number(std::string_view params, int fallback) {
    if (params.empty()) return fallback;
    int value = 0;
    for (char c : params) {
        if (c < '0' || c > '9') return fallback;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

ScreenEmulator::ScreenEmulator(int columns, int rows) : columns_(columns), rows_(rows) {
    grid_.assign(1, std::vector<std::string>(static_cast<std::size_t>(columns_)));
    wrapped_.assign(1, false);
}

// Rows are added as the cursor reaches them, and `wrapped_` grows in step so both stay the same
// length.
std::vector<std::string>& ScreenEmulator::row(int index) {
    while (static_cast<int>(grid_.size()) <= index) {
        grid_.emplace_back(static_cast<std::size_t>(columns_));
        wrapped_.push_back(false);
    }
    return grid_[static_cast<std::size_t>(index)];
}

// With 35 grid rows and 30 screen rows, the screen starts at row 5.
int ScreenEmulator::screen_top() const { return std::max(0, static_cast<int>(grid_.size()) - rows_); }

// There is no scrolling: a line feed past the bottom adds a row to the grid.
void ScreenEmulator::line_feed() {
    ++row_;
    row(row_);
    column_ = 0;
}

void ScreenEmulator::put(char32_t c) {
    const int width = platform::display_width(c);
    if (width == 0) {
        // A combining mark joins the character before it.
        int col = std::min(column_, columns_) - 1;
        auto& cells = row(row_);
        while (col > 0 && cells[static_cast<std::size_t>(col)] == kWide) --col;
        if (col >= 0) platform::append_utf8(cells[static_cast<std::size_t>(col)], c);
        return;
    }
    // With 100 columns, a wide character at column 99 does not fit. With autowrap it moves to the
    // next line; without it, it lands at column 98.
    if (column_ + width > columns_) {
        if (!autowrap_) {
            // Without wrapping, what goes past the edge lands on the last cells.
            column_ = std::max(0, columns_ - width);
        } else {
            wrapped_[static_cast<std::size_t>(row_)] = true;
            line_feed();
        }
    }
    auto& cells = row(row_);
    std::string text;
    platform::append_utf8(text, c);
    cells[static_cast<std::size_t>(column_)] = text;
    if (width == 2 && column_ + 1 < columns_) cells[static_cast<std::size_t>(column_ + 1)] = kWide;
    // The cursor may rest at `columns_`, past the last cell; the wrap happens only when the next
    // character is written.
    column_ += width;
}

void ScreenEmulator::sequence(std::string_view params, char final_byte) {
    // Of the private modes, only ?25 (cursor visibility) and ?7 (autowrap) change state.
    if (!params.empty() && params.front() == '?') {
        if (params == "?25") {
            if (final_byte == 'h') cursor_visible_ = true;
            if (final_byte == 'l') cursor_visible_ = false;
        }
        if (params == "?7") {
            if (final_byte == 'h') autowrap_ = true;
            if (final_byte == 'l') autowrap_ = false;
        }
        return;
    }
    // A count of 0 moves by 1, as an absent count does.
    const int n = std::max(1, number(params, 1));
    switch (final_byte) {
        // Moving up stops at the top of the visible screen, and the column is pulled back from the
        // resting position past the edge.
        case 'A': row_ = std::max(screen_top(), row_ - n); column_ = std::min(column_, columns_ - 1); break;
        case 'B': row_ += n; row(row_); column_ = std::min(column_, columns_ - 1); break;
        case 'C': column_ = std::min(columns_ - 1, column_ + n); break;
        case 'D': column_ = std::max(0, std::min(column_, columns_ - 1) - n); break;
        // Only mode 0 is handled: it clears the rest of the cursor's row and discards every row
        // below it.
        case 'J': {
            if (number(params, 0) != 0) break;
            auto& cells = row(row_);
            for (int c = std::min(column_, columns_); c < columns_; ++c) cells[static_cast<std::size_t>(c)].clear();
            grid_.resize(static_cast<std::size_t>(row_ + 1));
            wrapped_.resize(grid_.size());
            wrapped_[static_cast<std::size_t>(row_)] = false;
            break;
        }
        case 'K': {
            auto& cells = row(row_);
            const int mode = number(params, 0);
            const int from = mode == 0 ? std::min(column_, columns_) : 0;
            // Mode 0 clears from the cursor to the end, mode 1 from the start through the cursor
            // (column 5 clears 0..5), and any other mode clears the whole row.
            const int to = mode == 1 ? std::min(column_ + 1, columns_) : columns_;
            for (int c = from; c < to; ++c) cells[static_cast<std::size_t>(c)].clear();
            break;
        }
        default: break;
    }
}

void ScreenEmulator::feed(std::string_view bytes) {
    std::string data = pending_ + std::string(bytes);
    pending_.clear();
    std::size_t i = 0;
    while (i < data.size()) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte == 0x1B) {
            // A lone ESC at the end may start a sequence, so it waits for the next feed.
            if (i + 1 >= data.size()) {
                pending_ = data.substr(i);
                return;
            }
            if (data[i + 1] != '[') {
                i += 2;  // a two-byte escape: ignored
                continue;
            }
            std::size_t end = i + 2;
            while (end < data.size() && (static_cast<unsigned char>(data[end]) < 0x40 || data[end] > 0x7E)) ++end;
            if (end >= data.size()) {
                pending_ = data.substr(i);
                return;
            }
            sequence(std::string_view(data).substr(i + 2, end - i - 2), data[end]);
            i = end + 1;
            continue;
        }
        if (byte == '\r') {
            column_ = 0;
            ++i;
            continue;
        }
        if (byte == '\n') {
            line_feed();
            ++i;
            continue;
        }
        if (byte == '\b') {
            column_ = std::max(0, std::min(column_, columns_ - 1) - 1);
            ++i;
            continue;
        }
        if (byte == '\t') {  // to the next tab stop, every eight columns, writing nothing
            // Column 3 goes to 8 and column 8 goes to 16, never past the last column.
            column_ = std::min(columns_ - 1, (column_ / 8 + 1) * 8);
            ++i;
            continue;
        }
        if (byte < 0x20 || byte == 0x7F) {
            ++i;
            continue;
        }
        // The length comes from the lead byte; bytes below 0xC0 are taken one at a time.
        std::size_t length = 1;
        if (byte >= 0xF0) length = 4;
        else if (byte >= 0xE0) length = 3;
        else if (byte >= 0xC0) length = 2;
        // A character split across feeds is held back until the rest arrives.
        if (i + length > data.size()) {
            pending_ = data.substr(i);
            return;
        }
        for (char32_t c : platform::decode_utf8(std::string_view(data).substr(i, length))) put(c);
        i += length;
    }
}

void ScreenEmulator::resize(int columns) {
    columns = std::max(columns, 1);
    // The lines as runs of cells, and where the cursor is in its line (absent: at its end).
    struct Line {
        std::vector<std::string> cells;
        bool has_cursor = false;
        std::optional<std::size_t> cursor;
    };
    std::vector<Line> lines(1);
    // Makes sure the cursor's row exists so the loop below visits it.
    row(row_);
    for (std::size_t r = 0; r < grid_.size(); ++r) {
        const auto& cells = grid_[r];
        std::size_t used = cells.size();
        while (used > 0 && cells[used - 1].empty()) --used;
        Line& line = lines.back();
        if (static_cast<int>(r) == row_) {
            line.has_cursor = true;
            if (static_cast<std::size_t>(column_) < used) line.cursor = line.cells.size() + static_cast<std::size_t>(column_);
        }
        line.cells.insert(line.cells.end(), cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(used));
        // A row that did not wrap ends its logical line; the last row opens no new one.
        if (!wrapped_[r] && r + 1 < grid_.size()) lines.emplace_back();
    }
    std::vector<std::vector<std::string>> grid;
    std::vector<bool> wrapped;
    const auto width = static_cast<std::size_t>(columns);
    for (const Line& line : lines) {
        grid.emplace_back(width);
        wrapped.push_back(false);
        std::size_t column = 0;
        std::optional<std::pair<std::size_t, std::size_t>> cursor;
        for (std::size_t i = 0; i < line.cells.size(); ++i) {
            // Wide characters are recognised by the marker in the following cell; marker cells are
            // skipped here and rewritten after the character's new position.
            const bool wide = i + 1 < line.cells.size() && line.cells[i + 1] == kWide;
            if (line.cells[i] == kWide) continue;
            // A character that does not fit moves whole to a new row, and the row it left is
            // marked as wrapped.
            if (column + (wide ? 2 : 1) > width) {
                wrapped.back() = true;
                grid.emplace_back(width);
                wrapped.push_back(false);
                column = 0;
            }
            if (line.cursor == i) cursor = {grid.size() - 1, column};
            grid.back()[column] = line.cells[i];
            if (wide && column + 1 < width) grid.back()[column + 1] = kWide;
            column += wide ? 2 : 1;
        }
        if (line.has_cursor) {
            // A cursor beyond the line's text lands just after its last character.
            if (!cursor) cursor = {grid.size() - 1, column};  // the end of the line's text
            row_ = static_cast<int>(cursor->first);
            column_ = static_cast<int>(cursor->second);
        }
    }
    grid_ = std::move(grid);
    wrapped_ = std::move(wrapped);
    columns_ = columns;
}

std::vector<std::string> ScreenEmulator::lines() const {
    std::vector<std::string> out;
    for (const auto& cells : grid_) {
        std::string line;
        for (const auto& cell : cells) {
            if (cell == kWide) continue;
            // Empty cells print as spaces, so text after a gap keeps its column; trailing spaces
            // and trailing blank lines are trimmed.
            line += cell.empty() ? " " : cell;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out.push_back(std::move(line));
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string ScreenEmulator::text() const {
    std::string out;
    const auto rows = lines();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += '\n';
        out += rows[i];
    }
    return out;
}

}  // namespace zelkor::testing
