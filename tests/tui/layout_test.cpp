/*
 * Checks the text-UI helpers. Style words are turned into escape strings and style sheets resolve
 * class names. Styled fragments are split into lines, measured in terminal cells, wrapped, cut and
 * padded. Window, Frame and VStack render rows at a given width. Most tests are tables run in one
 * loop, with the case text streamed after each check so a failure names its row. The plain helper
 * drops styles so expected rows can be written as strings.
 */
#include "tui/layout.h"
#include "tui/style.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace zelkor::tui {

// Lets gtest show a fragment as its style and text in failure messages; it sits in the library's
// namespace so argument-dependent lookup finds it.
inline void PrintTo(const StyledFragment& fragment, std::ostream* os) {
    *os << "{\"" << fragment.style << "\", \"" << fragment.text << "\"}";
}

namespace {

// Keeps one string per styled line, in order, so row layout can be compared without styles.
std::vector<std::string> plain(const std::vector<StyledLine>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(plain_text(line));
    return out;
}

// ---- Styles -----------------------------------------------------------------------------------

TEST(Style, StyleTextsToSgr) {
    struct Case {
        std::string text;
        std::string sgr;
    };
    // In the last case bg: is written first yet its code comes second, so the order of codes in
    // the output is set by the parser, not by the order of the words.
    const std::vector<Case> cases{
        {"", ""},
        {"bold", "\x1b[1m"},
        {"bold ansibrightcyan", "\x1b[1;96m"},
        {"ansibrightblack", "\x1b[90m"},
        {"bold ansibrightgreen", "\x1b[1;92m"},
        {"bold ansibrightmagenta", "\x1b[1;95m"},
        {"italic ansibrightblack", "\x1b[3;90m"},
        {"ansibrightblack bg:ansiblack", "\x1b[90;40m"},
        {"ansired ansiblue", "\x1b[34m"},           // the later colour wins
        {"  underline   reverse  ", "\x1b[4;7m"},   // any blanks between words
        {"sparkly ansinotacolour", ""},             // unknown words are ignored
        {"bg:ansiwhite ansigray", "\x1b[37;107m"},
    };
    for (const auto& c : cases) EXPECT_EQ(sgr(parse_style(c.text)), c.sgr) << c.text;
}

TEST(Style, SheetResolvesClassesAndInlineWords) {
    const StyleSheet sheet({{"title", "bold ansibrightcyan"}, {"hint", "ansibrightblack"}, {"plain", ""},
                            {"hint", "italic ansibrightblack"}});
    struct Case {
        std::string style;
        std::string sgr;
    };
    // Two classes stack: hint's italic and title's bold both stay, while title's colour replaces
    // hint's, so only one colour code follows the two attributes.
    const std::vector<Case> cases{
        {"class:title", "\x1b[1;96m"},
        {"class:hint", "\x1b[3;90m"},            // a later rule for the name overrides
        {"class:plain", ""},
        {"class:missing", ""},
        {"", ""},
        {"class:title ansired", "\x1b[1;31m"},   // inline words override the class
        {"class:hint class:title", "\x1b[1;3;96m"},
    };
    for (const auto& c : cases) EXPECT_EQ(sgr(sheet.resolve(c.style)), c.sgr) << c.style;
}

TEST(Style, AnsiRowsSwitchStylesOnlyWhereTheyChange) {
    const StyleSheet sheet({{"a", "bold"}, {"b", "ansired"}});
    const StyledLine line{{"class:a", "x"}, {"class:a", "y"}, {"", "-"}, {"class:b", "z"}, {"class:b", ""}};
    // Bold opens once for both x and y, a reset comes before the unstyled '-', red opens for z,
    // and a final reset closes the line; the empty last fragment adds no switch of its own.
    EXPECT_EQ(to_ansi(line, sheet), "\x1b[1mxy\x1b[0m-\x1b[31mz\x1b[0m");
    // A line that is unstyled throughout gets no escape at all, not even a trailing reset.
    EXPECT_EQ(to_ansi({{"", "plain"}}, sheet), "plain");
}

// ---- Lines and widths -------------------------------------------------------------------------

TEST(Layout, SplitLinesCutsAtBreaksAndCleansControls) {
    // Breaks fall both inside a fragment and at its end. In the third fragment, once ESC is
    // dropped, 'x[31my' fills six cells, so the tab adds two blanks to reach the stop at eight.
    const auto lines = split_lines({{"a", "one\ntw"}, {"b", "o\n"}, {"a", "x\x1b[31my\tz\r\x07\xC2\x9B"}});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (StyledLine{{"a", "one"}}));
    // The second line joins pieces of two fragments and keeps their styles apart.
    EXPECT_EQ(lines[1], (StyledLine{{"a", "tw"}, {"b", "o"}}));
    // ESC, BEL, CR and C1 controls are dropped, a tab is blanks to the next tab stop: no escape
    // reaches the screen.
    EXPECT_EQ(lines[2], (StyledLine{{"a", "x[31my  z"}}));
    // No input still gives one empty line, and a trailing break gives an empty last line.
    EXPECT_EQ(split_lines({}).size(), 1u);
    EXPECT_EQ(plain(split_lines({{"", "a\n"}})), (std::vector<std::string>{"a", ""}));
    // An invalid UTF-8 byte is replaced by a three-byte sequence, not dropped or passed through.
    EXPECT_EQ(plain(split_lines({{"", "bad \xff byte"}})), (std::vector<std::string>{"bad \xEF\xBF\xBD byte"}));
}

TEST(Layout, DisplayWidths) {
    struct Case {
        std::string text;
        std::size_t width;
    };
    // Widths are counted in cells, not bytes or code points. CJK, Hangul and fullwidth characters
    // take two cells, while combining marks and the zero-width space take none. The symbol row is
    // five one-cell symbols plus four blanks, 9.
    const std::vector<Case> cases{
        {"abc", 3},
        {"你好", 4},
        {"e\u0301", 1},            // e + combining acute
        {"ｆｕｌｌ", 8},            // fullwidth letters
        {"a\u200Bb", 2},           // zero-width space
        {"한국어", 6},
        {"❯ ◉ ○ ✓ ●", 9},
    };
    for (const auto& c : cases) EXPECT_EQ(line_width({{"", c.text}}), c.width) << c.text;
}

TEST(Layout, WrapAndCutByDisplayWidth) {
    struct Case {
        std::string name;
        std::string text;
        int width;
        std::vector<std::string> wrapped;
        std::string cut;
    };
    // Wrapping 'a你好' at 4 puts 'a你' in three cells and moves 好 down rather than splitting it. A
    // character wider than the whole width can't be placed, so wrap gives a one-cell blank row for
    // it and cut drops it.
    const std::vector<Case> cases{
        {"fits", "abc", 5, {"abc"}, "abc"},
        {"exact", "abcde", 5, {"abcde"}, "abcde"},
        {"ascii", "abcdefg", 3, {"abc", "def", "g"}, "abc"},
        {"wide characters", "你好世界", 5, {"你好", "世界"}, "你好"},
        {"wide character at the edge moves down", "a你好", 4, {"a你", "好"}, "a你"},
        {"combining mark stays with its letter", "abe\u0301cd", 3, {"abe\u0301", "cd"}, "abe\u0301"},
        {"combining mark after a wide character", "你\u0301好", 2, {"你\u0301", "好"}, "你\u0301"},
        {"wider than the width", "你a", 1, {" ", "a"}, ""},
        {"empty", "", 4, {""}, ""},
    };
    for (const auto& c : cases) {
        // wrap_line gives rows of at most width cells; cut_line keeps only what fits on the first
        // row.
        EXPECT_EQ(plain(wrap_line({{"s", c.text}}, c.width)), c.wrapped) << c.name;
        EXPECT_EQ(plain_text(cut_line({{"s", c.text}}, c.width)), c.cut) << c.name;
    }
}

TEST(Layout, WrapKeepsStylesPerPiece) {
    // At width 3, 'ab' fills two cells and 'c' from the second fragment takes the third. So the
    // first row holds two pieces, and 'd' starts the next row still styled b.
    const auto rows = wrap_line({{"a", "ab"}, {"b", "cd"}}, 3);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (StyledLine{{"a", "ab"}, {"b", "c"}}));
    EXPECT_EQ(rows[1], (StyledLine{{"b", "d"}}));
}

TEST(Layout, PadFillsByCells) {
    // 你 is two cells, so three blanks reach five; a line already wider than the target is left
    // uncut.
    EXPECT_EQ(plain_text(pad_line({{"", "你"}}, 5)), "你   ");
    EXPECT_EQ(plain_text(pad_line({{"", "abcdef"}}, 3)), "abcdef");
}

// ---- Containers -------------------------------------------------------------------------------

TEST(Layout, WindowCallsItsFunctionAtEveryRender) {
    // The counter proves the content function runs again at each render instead of its result
    // being kept.
    int calls = 0;
    Window window([&calls] {
        ++calls;
        return StyledFragments{{"", "render " + std::to_string(calls)}};
    });
    // 'render 1' is eight cells, padded with two blanks to ten.
    EXPECT_EQ(plain(window.render(10)), (std::vector<std::string>{"render 1  "}));
    EXPECT_EQ(plain(window.render(10)), (std::vector<std::string>{"render 2  "}));
}

TEST(Layout, WindowWrapsOrCuts) {
    auto content = [] { return StyledFragments{{"", "abcdef\n你好"}}; };
    // With wrapping, 'abcdef' at 4 becomes 'abcd' and 'ef' padded to four. With wrap_lines false
    // the rest is cut. 你好 fills exactly four cells either way.
    EXPECT_EQ(plain(Window(content).render(4)), (std::vector<std::string>{"abcd", "ef  ", "你好"}));
    EXPECT_EQ(plain(Window(content, {.wrap_lines = false}).render(4)), (std::vector<std::string>{"abcd", "你好"}));
}

TEST(Layout, FramedBoxWithTitleInAStack) {
    auto window = std::make_shared<Window>([] { return StyledFragments{{"class:x", "你好 world\nsecond line"}}; });
    auto frame = std::make_shared<Frame>(window, "Title");
    VStack stack({frame});
    // At width 16 the side borders take one cell each, leaving 14 for content. The title follows
    // '┌─ ' in the top edge, and dashes fill the rest of that edge.
    const std::vector<std::string> expected{
        "┌─ Title ──────┐",
        "│你好 world    │",
        "│second line   │",
        "└──────────────┘",
    };
    const auto rows = stack.render(16);
    EXPECT_EQ(plain(rows), expected);
    for (const auto& row : rows) EXPECT_EQ(line_width(row), 16u);
    // The second fragment of each row is the piece after the left border. The title is styled
    // class:frame.label, and the content keeps its window's style.
    EXPECT_EQ(rows[0][1], (StyledFragment{"class:frame.label", "Title"}));
    EXPECT_EQ(rows[1][1], (StyledFragment{"class:x", "你好 world"}));
}

TEST(Layout, FrameTitleIsCutToFit) {
    Frame frame(std::make_shared<Window>([] { return StyledFragments{}; }), "A long title");
    // At 12 cells, '┌─ ' and ' ─┐' take six, leaving six for the title, so it is cut to 'A long'.
    // Empty content still gives one blank row.
    EXPECT_EQ(plain(frame.render(12)), (std::vector<std::string>{"┌─ A long ─┐", "│          │", "└──────────┘"}));
    // 'T' with its spacing needs seven cells, more than the five here, so the title is left out.
    // With no body, nothing sits between the edges.
    EXPECT_EQ(plain(Frame(nullptr, "T").render(5)), (std::vector<std::string>{"┌───┐", "└───┘"}));
}

}  // namespace
}  // namespace zelkor::tui
