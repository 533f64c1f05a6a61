#pragma once
// Draws rows in place below the existing output and redraws them there, never full screen.
//
// The painter keeps the frame it last drew (its rows and where it left the terminal cursor). A
// redraw at the same screen width writes only what changed: rows that differ are rewritten from
// their first changed cell, rows that went away are cleared, new rows are added below. When the
// width changed, the terminal may have rewrapped the old rows (a row wider than the new width
// then takes several), so the painter moves up over every row the old frame takes at the new
// width, clears to the end of the screen and draws the frame afresh. A drawing without a cursor
// leaves the terminal cursor at the start of its top row, which stays the top row whatever the
// terminal does with the rows on a resize.
//
// Everything it writes goes through an output channel, under the channel's lock, so that its
// drawing never interleaves with other writes of the program. Used as the channel's write hook
// (write_above), it keeps other output above the drawing.
//
// Rows are given ready to write (styled, each at most as wide as the screen). A drawing taller
// than the screen would scroll its top out of reach, so only the first `max_rows` rows are drawn.
//
// From construction until finish() the painter owns the channel's live row (a status line) and
// draws it as the top row of its drawing, so that it stays above the drawing and below other
// output; once it finishes, the channel draws the row below again.

#include "platform/console.h"

#include <cstdint>
#include <functional>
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

// Terminal cells the bytes of a row take: escape sequences take none.
int visible_width(std::string_view row_bytes);

class Painter {
public:
    // `columns` tells the screen's width at the time of each drawing; without it the width is
    // taken never to change.
    explicit Painter(platform::OutputChannel& output, std::function<int()> columns = {});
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

    // Leaves the drawing on the screen as it is, moves the cursor to the start of the line below
    // it and shows the cursor; the drawing is then forgotten, so that the next paint draws the
    // whole frame afresh from where the cursor is. For a screen that another program writes on
    // meanwhile (while the process is stopped). Does nothing before the first paint or after
    // finish().
    void leave_drawing();

    // Clears the drawing and forgets it, for a drawing that gives the screen to another for a
    // while: the cursor is shown at the start of the drawing's top row, output passes straight
    // through until the next paint, and that paint draws the whole frame afresh where the cursor
    // is then. Does nothing before the first paint or after finish().
    void erase_drawing();

    // A write hook's work: the complete lines of `text` are written above the drawing, which is
    // drawn again below them; a last unterminated line is held back until its line ends or the
    // painter finishes. Before the first paint and after finish() `text` passes straight through.
    void write_above(std::string_view text, const platform::Sink& out);

    // Hook for platform::ScopedWriteHook: write_above on this painter.
    platform::WriteHook write_hook();

    bool finished() const noexcept { return finished_; }
    // Whether a drawing of this painter is on the screen (painted, and since then neither left,
    // erased nor finished).
    bool drawn() const noexcept { return painted_ && !finished_; }

private:
    struct Row {
        std::string bytes;
        int width = 0;  // cells
    };
    struct Frame {
        bool live = false;  // the first row is the channel's live row
        std::vector<Row> rows;
        std::optional<CursorPosition> cursor;  // absent: hidden, parked at the top row's start
    };

    int screen_columns() const;
    Frame compose() const;
    // Brings the screen from the frame on it to `next`.
    std::string update_bytes(Frame next);
    std::string erase_bytes();
    std::string draw_bytes(Frame next);
    void move_to(std::string& out, int row, int column);
    void move_to_row(std::string& out, int row);
    int rows_above_cursor(int columns) const;
    void show_live_row(const std::optional<std::string>& row, const platform::Sink& out);
    // Tells the channel where the drawing now stands on the screen (for a way out that must
    // erase it without this painter).
    void note_drawn();
    // Writes `bytes` through `out` and notes where the drawing then stands, with the ending
    // signals held in between: their handler erases the drawing from that note.
    void put(const platform::Sink& out, std::string_view bytes);

    platform::OutputChannel& output_;
    std::function<int()> columns_;
    // What the caller asked for.
    std::vector<std::string> rows_;
    std::optional<CursorPosition> cursor_;
    int max_rows_ = -1;
    std::optional<std::string> live_row_;  // the channel's live row, drawn above the rows
    // What the screen shows.
    Frame shown_;
    int shown_columns_ = 0;  // the screen's width when it was drawn
    int cursor_row_ = 0;     // the terminal cursor, counted from the top row of the drawing
    int cursor_column_ = 0;
    bool cursor_visible_ = true;
    bool moved_ = false;  // the update being made moves the cursor other than by writing
    bool painted_ = false;
    bool finished_ = false;
    bool noted_ = false;  // the channel was told that this drawing is on the screen
    std::string held_;  // output waiting for the end of its line
    std::uint64_t live_row_owner_ = 0;
};

}  // namespace zelkor::tui
