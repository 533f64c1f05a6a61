#pragma once
// Draws rows in place below the existing output and redraws them there, never full screen.
//
// The painter keeps track of the row the terminal cursor is on relative to the top of its
// drawing; a redraw moves back up to that top row, clears to the end of the screen and writes
// the rows again. Everything it writes goes through an output channel, under the channel's
// lock, so that its drawing never interleaves with other writes of the program. Used as the
// channel's write hook (write_above), it keeps other output above the drawing.
//
// Rows are given ready to write (styled, each at most as wide as the screen). A drawing taller
// than the screen would scroll its top out of reach, so only the first `max_rows` rows are drawn.
//
// From construction until finish() the painter owns the channel's live row (a status line) and
// draws it as the top row of its drawing, so that it stays above the drawing and below other
// output; once it finishes, the channel draws the row below again.

#include "platform/console.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::tui {

// A position inside the drawing: 0-based row and cell column.
struct CursorPosition {
    int row = 0;
    int column = 0;
    friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

class Painter {
public:
    explicit Painter(platform::OutputChannel& output);
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    // Replaces the previous drawing with `rows` (the first drawing starts at column 0 of the
    // cursor's row). Shows the cursor at `cursor` (kept inside the drawing) or hides it. After
    // finish() it does nothing.
    void paint(std::vector<std::string> rows, int max_rows, std::optional<CursorPosition> cursor = std::nullopt);

    // Ends the drawing and shows the cursor. With `erase` the drawing is cleared and the cursor
    // returns to where the drawing started; otherwise the drawing stays and the cursor moves to
    // the start of the line below it, where later output follows. Later calls do nothing.
    void finish(bool erase);

    // A write hook's work: the complete lines of `text` are written above the drawing, which is
    // drawn again below them; a last unterminated line is held back until its line ends or the
    // painter finishes. Before the first paint and after finish() `text` passes straight through.
    void write_above(std::string_view text, const platform::Sink& out);

    // Hook for platform::ScopedWriteHook: write_above on this painter.
    platform::WriteHook write_hook();

    bool finished() const noexcept { return finished_; }

private:
    std::string erase_bytes() const;
    std::string draw_bytes();
    void show_live_row(const std::optional<std::string>& row, const platform::Sink& out);

    platform::OutputChannel& output_;
    std::vector<std::string> rows_;
    std::optional<CursorPosition> cursor_;
    int cursor_row_ = 0;  // row of the terminal cursor, counted from the top row of the drawing
    bool painted_ = false;
    bool finished_ = false;
    std::string held_;  // output waiting for the end of its line
    int max_rows_ = -1;
    std::optional<std::string> live_row_;  // the channel's live row, drawn above the rows
    bool live_row_drawn_ = false;          // the drawing on screen starts with it
    std::uint64_t live_row_owner_ = 0;
};

}  // namespace zelkor::tui
