#pragma once
// Layout: turns styled fragments into screen rows of a given width, measured in terminal cells
// (East Asian wide characters take two, combining marks none).
//
// Pure: no I/O. Text that reaches a row is safe to write to a terminal: control characters are
// removed (a tab becomes one blank) and ill-formed UTF-8 becomes U+FFFD, so no escape sequence in
// outside text can reach the terminal through a drawing.

#include "tui/style.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelkor::tui {

// One screen row: fragments without line breaks.
using StyledLine = StyledFragments;

// The fragments cut at their line breaks, cleaned of control characters (a tab becomes blanks up
// to the next tab stop, every 8 cells from the line's start); adjacent pieces of the same style
// are joined and empty pieces dropped. A text ending in a line break ends with an
// empty line, and no fragments give one empty line.
std::vector<StyledLine> split_lines(const StyledFragments& fragments);

// Terminal cells the row takes.
std::size_t line_width(const StyledLine& line);

// The row broken into rows of at most `width` cells (at least 1). A wide character that does not
// fit moves to the next row; a combining mark stays with the character before it; a character
// wider than `width` itself becomes a blank. Always at least one row.
std::vector<StyledLine> wrap_line(const StyledLine& line, int width);

// The first `width` cells of the row (a wide character that would cross the edge is left out).
StyledLine cut_line(const StyledLine& line, int width);

// The row filled with blanks in `style` up to `width` cells (unchanged when already as wide).
StyledLine pad_line(StyledLine line, int width, const std::string& style = {});

// The row without the blanks at its end that `sheet` draws in the default appearance: they show
// nothing, and a row that ends where its text ends is cheaper to write and to rewrap.
StyledLine trim_blank_end(StyledLine line, const StyleSheet& sheet);

// The text of the row, without styles.
std::string plain_text(const StyledLine& line);

// The bytes that draw the row: SGR sequences around each differently styled piece, back to the
// default appearance at the end.
std::string to_ansi(const StyledLine& line, const StyleSheet& sheet);

// ---- Containers -------------------------------------------------------------------------------

class Container {
public:
    virtual ~Container() = default;
    // The rows of this part at `width` cells, each exactly `width` cells wide.
    virtual std::vector<StyledLine> render(int width) const = 0;
};

using FragmentFunction = std::function<StyledFragments()>;

struct WindowOptions {
    // Long lines continue on the next row; otherwise they are cut at the edge.
    bool wrap_lines = true;
};

// Formatted text whose fragment function is called afresh at every render.
class Window final : public Container {
public:
    explicit Window(FragmentFunction content, WindowOptions options = {});
    std::vector<StyledLine> render(int width) const override;

private:
    FragmentFunction content_;
    WindowOptions options_;
};

// A box drawn around its body, with the title set into the top border. The border is in style
// "class:frame.border", the title in "class:frame.label".
class Frame final : public Container {
public:
    Frame(std::shared_ptr<const Container> body, std::string title = {});
    std::vector<StyledLine> render(int width) const override;

private:
    std::shared_ptr<const Container> body_;
    std::string title_;
};

// Its children one below the other.
class VStack final : public Container {
public:
    explicit VStack(std::vector<std::shared_ptr<const Container>> children);
    std::vector<StyledLine> render(int width) const override;

private:
    std::vector<std::shared_ptr<const Container>> children_;
};

}  // namespace zelkor::tui
