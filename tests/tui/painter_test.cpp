/*
 * Checks that a Painter draws a block of rows under whatever the channel has already printed,
 * redraws that block in place, and hands the screen back when finish() is called. Each test builds
 * a Screen, whose OutputChannel feeds every byte into a ScreenEmulator and counts it. The test
 * then compares the emulator's lines and cursor with the expected picture. Calls go in the order
 * paint, paint…, finish; a paint after finish changes nothing. Other tests cover the channel's
 * live row, a write hook that puts other output above the drawing, window resizes and byte
 * budgets.
 */
#include "tui/painter.h"

#include "platform/console.h"
#include "support/screen_emulator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::tui {
namespace {

using testing::ScreenEmulator;
using Lines = std::vector<std::string>;

// A channel whose bytes land on an emulated screen; `written` counts them.
struct Screen {
    // Members are built in declaration order, so the emulator and `written` already exist when the
    // channel's sink first runs. The sink captures `this`, so a Screen must stay where it was
    // constructed.
    explicit Screen(int columns = 20, int rows = 10)
        : emulator(columns, rows), columns(columns), channel([this](std::string_view bytes) {
              // Counts raw bytes, styling and cursor moves included, so tests can bound how much
              // one redraw costs.
              written += bytes.size();
              emulator.feed(bytes);
          }) {}
    // The window narrows or widens; the terminal rewraps what it shows.
    void resize(int new_columns) {
        // Set before the emulator rewraps, so the width() closure already reports the new width at
        // the next paint.
        columns = new_columns;
        emulator.resize(new_columns);
    }
    // Hands out a closure rather than a number, so a Painter built with it reads the current width
    // at each paint without being rebuilt.
    std::function<int()> width() {
        return [this] { return columns; };
    }
    ScreenEmulator emulator;
    int columns;
    std::size_t written = 0;
    platform::OutputChannel channel;
};

// Joins `count` copies of `piece`; a count of zero or less gives an empty string. It works for
// multi-byte glyphs such as box-drawing lines, which std::string(n, c) cannot repeat.
std::string repeat(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

// The second argument of paint is the height the drawing is clipped to, as ClipsToTheScreenHeight
// shows. With no cursor position given, the cursor stays hidden.
TEST(Painter, DrawsBelowTheOutputAndRedrawsInPlace) {
    Screen screen;
    screen.channel.write("output 1\noutput 2\n");
    Painter painter(screen.channel);
    painter.paint({"a1", "a2", "a3"}, 10);
    EXPECT_EQ(screen.emulator.lines(), (Lines{"output 1", "output 2", "a1", "a2", "a3"}));
    EXPECT_FALSE(screen.emulator.cursor_visible());
    painter.paint({"b1"}, 10);  // shorter: the rest is cleared
    EXPECT_EQ(screen.emulator.lines(), (Lines{"output 1", "output 2", "b1"}));
    // Going from four rows to two checks that the painter moves up by the height it last drew, not
    // by the height of an earlier paint.
    painter.paint({"c1", "c2", "c3", "c4"}, 10);
    painter.paint({"d1", "d2"}, 10);
    EXPECT_EQ(screen.emulator.lines(), (Lines{"output 1", "output 2", "d1", "d2"}));
}

TEST(Painter, RedrawsInPlaceAfterScrollingAtTheBottom) {
    // lines() includes rows that have scrolled off, so five lines are expected on a 4-row screen.
    // Three output lines plus three drawn rows need six rows, so the screen scrolls, and the
    // painter must still find the top of its drawing.
    Screen screen(20, 4);
    screen.channel.write("o1\no2\no3\n");
    Painter painter(screen.channel);
    painter.paint({"a1", "a2", "a3"}, 4);  // scrolls o1 out of the screen
    painter.paint({"b1", "b2", "b3"}, 4);
    painter.paint({"c1", "c2"}, 4);
    EXPECT_EQ(screen.emulator.lines(), (Lines{"o1", "o2", "o3", "c1", "c2"}));
}

TEST(Painter, ClipsToTheScreenHeight) {
    Screen screen(20, 3);
    screen.channel.write("out\n");
    Painter painter(screen.channel);
    // Five rows with a height of 3 leave only r1 to r3; "out" goes into the scrollback.
    painter.paint({"r1", "r2", "r3", "r4", "r5"}, 3);
    EXPECT_EQ(screen.emulator.lines(), (Lines{"out", "r1", "r2", "r3"}));
    painter.paint({"s1", "s2", "s3", "s4"}, 3);
    // Had the drawing been taller than the screen, moving up would have stopped at the top row
    // and left a copy of the old rows behind.
    EXPECT_EQ(screen.emulator.lines(), (Lines{"out", "s1", "s2", "s3"}));
}

// Runs once keeping the drawing and once erasing it. In both modes finish() must make the cursor
// visible again, and a paint after finish must leave the screen as it was.
TEST(Painter, KeepsOrErasesItsDrawingAtTheEnd) {
    for (const bool erase : {false, true}) {
        Screen screen;
        screen.channel.write("before\n");
        Painter painter(screen.channel);
        // CursorPosition is {row, column} inside the drawing, as the check of emulator.cursor() in
        // PlacesTheCursorInsideTheDrawing shows.
        painter.paint({"x1", "x2"}, 10, CursorPosition{0, 1});
        painter.finish(erase);
        EXPECT_TRUE(screen.emulator.cursor_visible());
        screen.channel.write("after\n");
        const Lines expected = erase ? Lines{"before", "after"} : Lines{"before", "x1", "x2", "after"};
        EXPECT_EQ(screen.emulator.lines(), expected) << (erase ? "erase" : "keep");
        painter.paint({"late"}, 10);  // nothing after the end
        EXPECT_EQ(screen.emulator.lines(), expected);
    }
}

// The live row is set before the painter exists, so the painter takes it over and draws it above
// its own rows. The row counts against the height: with 4 rows, "r4" is clipped.
TEST(Painter, ShowsTheLiveRowAboveItsDrawingWhileOpen) {
    for (const bool erase : {false, true}) {
        Screen screen(20, 4);
        screen.channel.set_live_row("status");
        screen.channel.write("before\n");
        Painter painter(screen.channel);
        painter.paint({"> a", "r2", "r3", "r4"}, 4, CursorPosition{0, 3});  // the row takes one of the 4
        EXPECT_EQ(screen.emulator.lines(), (Lines{"before", "status", "> a", "r2", "r3"}));
        // Row 2 is "> a" (below "before" and "status"), and column 3 is the cursor position given
        // to paint.
        EXPECT_EQ(screen.emulator.cursor(), (std::pair{2, 3}));
        // Setting the row and then clearing it while the painter is open leaves no trace: the next
        // paint draws without the row.
        screen.channel.set_live_row("status 2");
        screen.channel.set_live_row(std::nullopt);
        painter.paint({"> ab", "r2"}, 4, CursorPosition{0, 4});
        EXPECT_EQ(screen.emulator.lines(), (Lines{"before", "> ab", "r2"}));
        // No paint follows, yet the row is already drawn above the drawing: setting the row while
        // a painter is open redraws at once.
        screen.channel.set_live_row("status 3");
        EXPECT_EQ(screen.emulator.lines(), (Lines{"before", "status 3", "> ab", "r2"}));
        painter.finish(erase);  // the drawing without the row, the row back below
        const Lines expected = erase ? Lines{"before", "status 3"} : Lines{"before", "> ab", "r2", "status 3"};
        EXPECT_EQ(screen.emulator.lines(), expected) << (erase ? "erase" : "keep");
    }
}

// The newer painter takes the row from the outer one. So when the outer one finishes and keeps
// "outer", nothing shows the row until the inner one paints.
TEST(Painter, LiveRowOwnersEndInAnyOrder) {
    Screen screen;
    screen.channel.set_live_row("status");
    auto outer = std::make_unique<Painter>(screen.channel);
    outer->paint({"outer"}, 10);
    auto inner = std::make_unique<Painter>(screen.channel);  // takes the row from `outer`
    outer->finish(false);
    outer.reset();
    EXPECT_EQ(screen.emulator.lines(), (Lines{"outer"}));
    inner->paint({"inner"}, 10);
    EXPECT_EQ(screen.emulator.lines(), (Lines{"outer", "status", "inner"}));
    inner->finish(true);
    inner.reset();
    EXPECT_EQ(screen.emulator.lines(), (Lines{"outer", "status"}));
    // A painter destroyed without finish() must not keep the row, so later writes go above it and
    // later row updates appear in place as if no painter had existed.
    std::make_unique<Painter>(screen.channel).reset();  // gone without finish(): forgotten by the channel
    screen.channel.write("after\n");
    screen.channel.set_live_row("status 2");
    EXPECT_EQ(screen.emulator.lines(), (Lines{"outer", "after", "status 2"}));
}

// There is no earlier output, so the drawing starts at row 0 and the cursor lands exactly where
// CursorPosition says.
TEST(Painter, PlacesTheCursorInsideTheDrawing) {
    Screen screen;
    Painter painter(screen.channel);
    painter.paint({"> abc", "toolbar"}, 10, CursorPosition{0, 5});
    EXPECT_TRUE(screen.emulator.cursor_visible());
    EXPECT_EQ(screen.emulator.cursor(), (std::pair{0, 5}));
    painter.paint({"> abcd", "toolbar"}, 10, CursorPosition{0, 6});
    EXPECT_EQ(screen.emulator.lines(), (Lines{"> abcd", "toolbar"}));
    EXPECT_EQ(screen.emulator.cursor(), (std::pair{0, 6}));
    painter.paint({"one"}, 10);
    EXPECT_FALSE(screen.emulator.cursor_visible());
    EXPECT_EQ(screen.emulator.lines(), (Lines{"one"}));
}

// The hook exists only inside the braces and is removed after finish(). Text without a newline is
// held back and not drawn, so the partial line does not break the drawing.
TEST(Painter, OutputOfOthersAppearsAboveTheDrawing) {
    Screen screen;
    Painter painter(screen.channel);
    screen.channel.write("first\n");
    {
        platform::ScopedWriteHook hook(screen.channel, painter.write_hook());
        screen.channel.write("not drawn yet\n");  // passes straight through before the first paint
        painter.paint({"> typing", "toolbar"}, 10, CursorPosition{0, 8});
        screen.channel.write("agent says hi\nand more");
        EXPECT_EQ(screen.emulator.lines(), (Lines{"first", "not drawn yet", "agent says hi", "> typing", "toolbar"}));
        // The drawing moved down one row to make room for "agent says hi", so the cursor is now at
        // row 3, still column 8.
        EXPECT_EQ(screen.emulator.cursor(), (std::pair{3, 8}));
        screen.channel.write(" text\n");
        EXPECT_EQ(screen.emulator.lines(),
                  (Lines{"first", "not drawn yet", "agent says hi", "and more text", "> typing", "toolbar"}));
        screen.channel.write("unfinished");
        // Erasing the drawing writes out the held partial line, so "unfinished" stays on the
        // screen.
        painter.finish(true);  // the held text is not lost
    }
    EXPECT_EQ(screen.emulator.lines(),
              (Lines{"first", "not drawn yet", "agent says hi", "and more text", "unfinished"}));
}

TEST(Painter, RedrawsOnlyTheRowsThatChanged) {
    // Each step paints `rows`; the screen then shows exactly them below the output, however
    // little was written to get there.
    struct Step {
        const char* name;
        Lines rows;
        std::optional<CursorPosition> cursor;
    };
    // Steps run in order on one painter, so each step is diffed against the one before. They
    // change one character, open a menu, add or drop styling, combining marks and wide characters,
    // and grow, shrink or empty the drawing.
    const std::vector<Step> steps{
        {"first", {"> ", "", "", "toolbar"}, CursorPosition{0, 2}},
        {"typed", {"> h", "", "", "toolbar"}, CursorPosition{0, 3}},
        {"typed more", {"> hello", "", "", "toolbar"}, CursorPosition{0, 7}},
        {"deleted", {"> hel", "", "", "toolbar"}, CursorPosition{0, 5}},
        {"menu opens", {"> hel", "  help   ", "  hello  ", "toolbar"}, CursorPosition{0, 5}},
        {"cursor hidden", {"> hel", "  help   ", "  hello  ", "toolbar"}, std::nullopt},
        {"styled row", {"> hel", "\x1b[1mhelp\x1b[0m", "  hello  ", "toolbar"}, CursorPosition{0, 5}},
        {"style kept open", {"> hel", "\x1b[1mhelp!", "  hello  ", "toolbar"}, CursorPosition{0, 5}},
        {"combining mark", {"> he\xcc\x81l", "help", "hello", "toolbar"}, CursorPosition{0, 5}},
        {"mark taken away", {"> hel", "help", "hello", "toolbar"}, CursorPosition{0, 5}},
        {"wide characters", {"> 漢字", "help", "hello", "toolbar"}, CursorPosition{0, 6}},
        {"fewer rows", {"> x", "toolbar"}, CursorPosition{0, 3}},
        {"more rows", {"> x", "a", "b", "c", "toolbar"}, CursorPosition{0, 3}},
        {"nothing", {}, std::nullopt},
        {"back again", {"> y", "toolbar"}, CursorPosition{0, 3}},
    };
    Screen screen(30, 10);
    screen.channel.write("output\n");
    // With a width callback the painter knows the current column count, which ResizeRedraws-style
    // tests on narrowed windows also rely on.
    Painter painter(screen.channel, screen.width());
    for (const Step& step : steps) {
        painter.paint(step.rows, 10, step.cursor);
        // The expected picture is the output line plus each row as a bare 30-column screen shows
        // it, with escapes and marks already handled. Trailing empty rows are trimmed because
        // lines() leaves them out; the output line is never trimmed.
        Lines expected{"output"};
        for (const auto& row : step.rows) {
            ScreenEmulator plain(30, 1);
            plain.feed(row);
            expected.push_back(plain.text());
        }
        while (expected.size() > 1 && expected.back().empty()) expected.pop_back();
        EXPECT_EQ(screen.emulator.lines(), expected) << step.name;
        EXPECT_EQ(screen.emulator.cursor_visible(), step.cursor.has_value()) << step.name;
        if (step.cursor) {
            // Shifted down by one for the "output" line above the drawing.
            EXPECT_EQ(screen.emulator.cursor(), (std::pair{1 + step.cursor->row, step.cursor->column})) << step.name;
        }
    }
}

// Each keystroke must cost fewer than 64 bytes, while the toolbar alone is 120 cells wide: 19
// characters plus 101 spaces. So only the changed part of the first row may be rewritten, not the
// whole drawing.
TEST(Painter, ACharacterTypedAtTheEndOfTheLineWritesLittle) {
    // A prompt at 120 columns: the line, 8 rows kept for the menu, a toolbar as wide as the screen.
    constexpr int kColumns = 120;
    auto prompt = [](const std::string& line) {
        std::vector<std::string> rows{"\x1b[1;96m> \x1b[0m" + line};
        for (int i = 0; i < 8; ++i) rows.emplace_back();
        // 19 is the length of "type / for commands", so the padding fills the row to exactly
        // kColumns.
        rows.push_back("\x1b[90;40m" + std::string("type / for commands") + std::string(kColumns - 19, ' ') + "\x1b[0m");
        return rows;
    };
    Screen screen(kColumns, 40);
    Painter painter(screen.channel, screen.width());
    std::string line = "what is the weather";
    // Column 2 is the width of "> "; the escapes around it take no cells. The line "what is the
    // weather" is 19 long, so the cursor starts at 21, and after "like" it is at 25, as checked
    // below.
    painter.paint(prompt(line), 40, CursorPosition{0, 2 + static_cast<int>(line.size())});
    for (char typed : std::string("like")) {
        line += typed;
        const std::size_t before = screen.written;
        painter.paint(prompt(line), 40, CursorPosition{0, 2 + static_cast<int>(line.size())});
        EXPECT_LT(screen.written - before, 64U) << line;
    }
    EXPECT_EQ(screen.emulator.lines().front(), "> what is the weatherlike");
    EXPECT_EQ(screen.emulator.cursor(), (std::pair{0, 25}));
}

TEST(Painter, NothingOfTheOldDrawingRemainsAfterTheWindowNarrows) {
    // A box as wide as the window, drawn at 60 columns, then at 24 after the window narrowed:
    // the terminal rewrapped every old row onto three.
    auto box = [](int width, const std::string& text) {
        // Each row is `width` cells: two corners or sides around width-2 fillers. The text must be
        // at most width-2 bytes; "question" is 8, so at 24 columns the padding is 14 spaces.
        return std::vector<std::string>{"┌" + repeat("─", width - 2) + "┐",
                                        "│" + text + std::string(static_cast<std::size_t>(width - 2) - text.size(), ' ') + "│",
                                        "└" + repeat("─", width - 2) + "┘"};
    };
    struct Case {
        const char* name;
        std::optional<std::string> live_row;
        std::optional<CursorPosition> cursor;
    };
    // At 60 columns the live row is 29 characters plus 25 dots, 54 cells in all, so narrowing to
    // 24 rewraps it onto three rows, just as each box row becomes three.
    const std::vector<Case> cases{
        {"cursor hidden", std::nullopt, std::nullopt},
        {"cursor inside a row", std::nullopt, CursorPosition{1, 3}},
        {"cursor far right", std::nullopt, CursorPosition{1, 50}},
        {"cursor at the end of a full row", std::nullopt, CursorPosition{2, 60}},
        {"live row above", std::string("| Working on a long task (3s)") + repeat(".", 25), CursorPosition{1, 3}},
    };
    for (const Case& c : cases) {
        Screen screen(60, 30);
        screen.channel.write("output 1\noutput 2\n");
        if (c.live_row) screen.channel.set_live_row(*c.live_row);
        Painter painter(screen.channel, screen.width());
        painter.paint(box(60, "question"), 30, c.cursor);
        // After the rewrap the three box rows cover nine screen rows. The next paint must clear
        // all nine, whatever the cursor case left behind.
        screen.resize(24);
        if (c.live_row) screen.channel.set_live_row("| short (4s)");
        painter.paint(box(24, "question"), 30, c.cursor);
        Lines expected{"output 1", "output 2"};
        if (c.live_row) expected.emplace_back("| short (4s)");
        for (const auto& row : box(24, "question")) expected.push_back(row);
        EXPECT_EQ(screen.emulator.lines(), expected) << c.name;
        painter.finish(true);
        EXPECT_EQ(screen.emulator.lines(), (c.live_row ? Lines{"output 1", "output 2", "| short (4s)"}
                                                      : Lines{"output 1", "output 2"}))
            << c.name;
    }
}

TEST(Painter, TheLiveRowBelowTheOutputLeavesNothingAfterTheWindowNarrows) {
    // The first row text is 53 characters long, so at 20 columns it rewraps to three rows: with
    // "output" that makes the four lines checked below.
    Screen screen(60, 10);
    screen.channel.write("output\n");
    screen.channel.set_live_row("| Searching the web for the weather of tomorrow (12s)");
    screen.resize(20);  // the row now takes three
    EXPECT_EQ(screen.emulator.lines().size(), 4U);
    // "| Searching (13s)" is 17 cells and fits in 20, so replacing the row must also clear the two
    // extra rows the rewrap made.
    screen.channel.set_live_row("| Searching (13s)");
    EXPECT_EQ(screen.emulator.lines(), (Lines{"output", "| Searching (13s)"}));
    screen.resize(12);
    screen.channel.write("more\n");  // the row, fitted to 20 columns, drawn again at 12: one row still
    EXPECT_EQ(screen.emulator.lines().size(), 3U);
    screen.channel.set_live_row(std::nullopt);
    EXPECT_EQ(screen.emulator.lines(), (Lines{"output", "more"}));
}

}  // namespace
}  // namespace zelkor::tui
