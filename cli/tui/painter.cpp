#include "tui/painter.h"

#include <algorithm>
#include <utility>

namespace zelkor::tui {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kClearBelow = "\x1b[J";

std::string cursor_up(int rows) { return rows > 0 ? "\x1b[" + std::to_string(rows) + "A" : std::string(); }
std::string cursor_down(int rows) { return rows > 0 ? "\x1b[" + std::to_string(rows) + "B" : std::string(); }
std::string cursor_right(int columns) {
    return columns > 0 ? "\x1b[" + std::to_string(columns) + "C" : std::string();
}

}  // namespace

Painter::Painter(platform::OutputChannel& output) : output_(output) {
    live_row_owner_ = output_.add_live_row_owner(
        [this](const std::optional<std::string>& row, const platform::Sink& out) { show_live_row(row, out); });
}

Painter::~Painter() { output_.remove_live_row_owner(live_row_owner_, false); }

void Painter::show_live_row(const std::optional<std::string>& row, const platform::Sink& out) {
    live_row_ = row;
    if (!painted_ || finished_) return;
    std::string bytes(kHideCursor);
    bytes += erase_bytes();
    bytes += draw_bytes();
    out(bytes);
}

// Back to column 0 of the drawing's top row, and everything from there down cleared.
std::string Painter::erase_bytes() const { return "\r" + cursor_up(cursor_row_) + std::string(kClearBelow); }

// The live row and the rows from the cursor's position (column 0 of the top row), then the
// cursor placed.
std::string Painter::draw_bytes() {
    std::string out;
    live_row_drawn_ = live_row_.has_value();
    const int top = live_row_drawn_ ? 1 : 0;
    if (live_row_drawn_) out += *live_row_;
    std::size_t shown = rows_.size();
    if (max_rows_ >= 0) shown = std::min(shown, static_cast<std::size_t>(std::max(max_rows_ - top, 0)));
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0 || live_row_drawn_) out += "\r\n";
        out += rows_[i];
    }
    const int last = std::max(static_cast<int>(shown) - 1 + top, 0);
    cursor_row_ = last;
    if (cursor_ && (shown > 0 || !live_row_drawn_)) {
        const int row = std::clamp(cursor_->row + top, top, last);
        out += "\r" + cursor_up(last - row) + cursor_right(cursor_->column);
        out += kShowCursor;
        cursor_row_ = row;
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
        std::string bytes(kHideCursor);
        bytes += erase_bytes();
        rows_ = std::move(rows);
        cursor_ = cursor;
        bytes += draw_bytes();
        painted_ = true;
        out(bytes);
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
            } else if (live_row_drawn_) {
                // The drawing stays without the live row, which the channel draws below it.
                bytes += erase_bytes();
                live_row_.reset();
                cursor_.reset();
                bytes += draw_bytes();
                bytes += "\r\n";
            } else {
                const int last = std::max(static_cast<int>(rows_.size()) - 1, 0);
                bytes += cursor_down(last - cursor_row_);
                if (!rows_.empty()) bytes += "\r\n";
            }
            bytes += kShowCursor;
        }
        const bool at_line_start = held_.empty();
        bytes += std::exchange(held_, {});
        if (!bytes.empty()) out(bytes);
        output_.remove_live_row_owner(live_row_owner_, at_line_start);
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
        bytes += draw_bytes();
        out(bytes);
    });
}

platform::WriteHook Painter::write_hook() {
    return [this](std::string_view text, const platform::Sink& out) { write_above(text, out); };
}

}  // namespace zelkor::tui
