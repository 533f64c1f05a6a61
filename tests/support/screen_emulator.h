#pragma once
// A small terminal screen for tests: feeds on the bytes a program writes and shows what a
// terminal would display. It knows printable text (wide characters take two cells, combining
// marks join the cell before), CR, LF (as CR LF, the way a terminal's output processing turns
// it), BS, TAB (to the next stop of every eight columns), and the sequences the in-place drawing uses: cursor up/down/forward/back (CSI A B C D),
// erase below (CSI J), erase line (CSI K, CSI 2K), cursor visibility (CSI ?25h/l), automatic
// wrapping at the edge (CSI ?7h/l). SGR and other
// sequences are skipped. Rows scroll into an unbounded scrollback above a screen of `rows` rows;
// the cursor cannot move above the screen.
//
// A resize rewraps the text the way tmux, VTE and most terminals do: a line that wrapped at the
// edge is one line, cut again at the new width; cells never written (or erased) are not text.
// A cursor inside a line's text keeps its place in that text; a cursor at or past the end of a
// line's text goes to the end of its last row.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::testing {

class ScreenEmulator {
public:
    ScreenEmulator(int columns, int rows);

    void feed(std::string_view bytes);

    // The window is now `columns` wide.
    void resize(int columns);

    // Every row from the top of the scrollback, blanks at the end trimmed; empty rows at the
    // bottom left out.
    std::vector<std::string> lines() const;
    // lines() joined with "\n".
    std::string text() const;

    bool cursor_visible() const noexcept { return cursor_visible_; }
    // Row (counted from the top of the scrollback) and column of the cursor.
    std::pair<int, int> cursor() const noexcept { return {row_, column_}; }

private:
    void put(char32_t code_point);
    void line_feed();
    void sequence(std::string_view params, char final_byte);
    int screen_top() const;
    std::vector<std::string>& row(int index);

    int columns_;
    int rows_;
    std::vector<std::vector<std::string>> grid_;  // cells; "" is blank, kWide continues a wide cell
    std::vector<bool> wrapped_;                   // the row's line goes on in the next row
    int row_ = 0;
    int column_ = 0;  // == columns_ while a wrap is pending
    bool cursor_visible_ = true;
    bool autowrap_ = true;
    std::string pending_;  // an incomplete escape sequence or UTF-8 character
};

}  // namespace zelkor::testing
