#include "tui/painter.h"

#include "platform/console.h"
#include "support/screen_emulator.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::tui {
namespace {

using testing::ScreenEmulator;
using Lines = std::vector<std::string>;

// A channel whose bytes land on an emulated screen.
struct Screen {
    explicit Screen(int columns = 20, int rows = 10)
        : emulator(columns, rows), channel([this](std::string_view bytes) { emulator.feed(bytes); }) {}
    ScreenEmulator emulator;
    platform::OutputChannel channel;
};

TEST(Painter, DrawsBelowTheOutputAndRedrawsInPlace) {
    Screen screen;
    screen.channel.write("output 1\noutput 2\n");
    Painter painter(screen.channel);
    painter.paint({"a1", "a2", "a3"}, 10);
    EXPECT_EQ(screen.emulator.lines(), (Lines{"output 1", "output 2", "a1", "a2", "a3"}));
    EXPECT_FALSE(screen.emulator.cursor_visible());
    painter.paint({"b1"}, 10);  // shorter: the rest is cleared
    EXPECT_EQ(screen.emulator.lines(), (Lines{"output 1", "output 2", "b1"}));
    painter.paint({"c1", "c2", "c3", "c4"}, 10);
    painter.paint({"d1", "d2"}, 10);
    EXPECT_EQ(screen.emulator.lines(), (Lines{"output 1", "output 2", "d1", "d2"}));
}

TEST(Painter, RedrawsInPlaceAfterScrollingAtTheBottom) {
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
    painter.paint({"r1", "r2", "r3", "r4", "r5"}, 3);
    EXPECT_EQ(screen.emulator.lines(), (Lines{"out", "r1", "r2", "r3"}));
    painter.paint({"s1", "s2", "s3", "s4"}, 3);
    // Had the drawing been taller than the screen, moving up would have stopped at the top row
    // and left a copy of the old rows behind.
    EXPECT_EQ(screen.emulator.lines(), (Lines{"out", "s1", "s2", "s3"}));
}

TEST(Painter, KeepsOrErasesItsDrawingAtTheEnd) {
    for (const bool erase : {false, true}) {
        Screen screen;
        screen.channel.write("before\n");
        Painter painter(screen.channel);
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

TEST(Painter, ShowsTheLiveRowAboveItsDrawingWhileOpen) {
    for (const bool erase : {false, true}) {
        Screen screen(20, 4);
        screen.channel.set_live_row("status");
        screen.channel.write("before\n");
        Painter painter(screen.channel);
        painter.paint({"> a", "r2", "r3", "r4"}, 4, CursorPosition{0, 3});  // the row takes one of the 4
        EXPECT_EQ(screen.emulator.lines(), (Lines{"before", "status", "> a", "r2", "r3"}));
        EXPECT_EQ(screen.emulator.cursor(), (std::pair{2, 3}));
        screen.channel.set_live_row("status 2");
        screen.channel.set_live_row(std::nullopt);
        painter.paint({"> ab", "r2"}, 4, CursorPosition{0, 4});
        EXPECT_EQ(screen.emulator.lines(), (Lines{"before", "> ab", "r2"}));
        screen.channel.set_live_row("status 3");
        EXPECT_EQ(screen.emulator.lines(), (Lines{"before", "status 3", "> ab", "r2"}));
        painter.finish(erase);  // the drawing without the row, the row back below
        const Lines expected = erase ? Lines{"before", "status 3"} : Lines{"before", "> ab", "r2", "status 3"};
        EXPECT_EQ(screen.emulator.lines(), expected) << (erase ? "erase" : "keep");
    }
}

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
    std::make_unique<Painter>(screen.channel).reset();  // gone without finish(): forgotten by the channel
    screen.channel.write("after\n");
    screen.channel.set_live_row("status 2");
    EXPECT_EQ(screen.emulator.lines(), (Lines{"outer", "after", "status 2"}));
}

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
        EXPECT_EQ(screen.emulator.cursor(), (std::pair{3, 8}));
        screen.channel.write(" text\n");
        EXPECT_EQ(screen.emulator.lines(),
                  (Lines{"first", "not drawn yet", "agent says hi", "and more text", "> typing", "toolbar"}));
        screen.channel.write("unfinished");
        painter.finish(true);  // the held text is not lost
    }
    EXPECT_EQ(screen.emulator.lines(),
              (Lines{"first", "not drawn yet", "agent says hi", "and more text", "unfinished"}));
}

}  // namespace
}  // namespace zelkor::tui
