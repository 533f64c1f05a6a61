// What a way out that runs no destructor (an ending signal, an exit right away) writes so that the
// shell's next line starts at the start of an empty line below what the program wrote: the drawing
// in place erased, or the line the output left open ended.

#include "platform/console.h"
#include "platform/screen_exit.h"
#include "support/pseudo_terminal.h"
#include "support/screen_emulator.h"
#include "tui/painter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace zelkor::tui {
namespace {

using Lines = std::vector<std::string>;

// Output that reaches a pseudo-terminal, reported as standard output's is.
struct Screen {
    Screen()
        : channel(
              [this](std::string_view bytes) {
                  if (cut_done) return;  // the process has ended
                  if (cut_next_write) {
                      // Out up to a sequence's start near the middle; then the terminal takes no
                      // more, and SIGHUP comes while the write waits for room.
                      const std::size_t esc = bytes.rfind('\x1b', bytes.size() / 2);
                      bytes = bytes.substr(0, esc == std::string_view::npos || esc == 0 ? bytes.size() / 2 : esc);
                      [[maybe_unused]] const ssize_t n = ::write(pty.slave(), bytes.data(), bytes.size());
                      platform::note_screen_output(bytes);
                      const platform::ScreenNotesOpened waiting;
                      ::raise(SIGHUP);
                      cut_done = true;
                      return;
                  }
                  [[maybe_unused]] const ssize_t n = ::write(pty.slave(), bytes.data(), bytes.size());
                  platform::note_screen_output(bytes);
                  if (signal_after_write != 0) ::raise(signal_after_write);
              },
              /*reports_screen=*/true) {
        platform::leave_screen_clean(-1, false);  // nothing noted by an earlier test
    }
    // The screen the bytes written so far show, and where its cursor is.
    std::pair<Lines, std::pair<int, int>> shown() {
        pty.settle();
        testing::ScreenEmulator emulator(40, 12);
        emulator.feed(pty.transcript());
        return {emulator.lines(), emulator.cursor()};
    }

    testing::PseudoTerminal pty{40, 12};
    int signal_after_write = 0;  // raised as each write returns, as if it came meanwhile
    bool cut_next_write = false;  // the next write waits halfway, and SIGHUP comes (its handler set)
    bool cut_done = false;        // and nothing more goes out
    platform::OutputChannel channel;
};

struct Case {
    std::string name;
    // Brings the screen below the line "out" to the state the way out finds.
    std::function<void(Screen&, Painter&)> draw;
    bool keys_echoed = false;
    Lines left;           // the screen then
    int blank_rows = 0;   // below it, above the cursor, which starts the next row
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LeavingTheScreen : public ::testing::TestWithParam<Case> {};

TEST_P(LeavingTheScreen, TheNextLineStartsCleanBelowWhatStays) {
    Screen screen;
    screen.channel.write("out\n");
    {
        Painter painter(screen.channel, [] { return 40; });
        GetParam().draw(screen, painter);
        platform::leave_screen_clean(screen.pty.slave(), GetParam().keys_echoed);
        const auto [lines, cursor] = screen.shown();
        EXPECT_EQ(lines, GetParam().left);
        const int row = static_cast<int>(GetParam().left.size()) + GetParam().blank_rows;
        EXPECT_EQ(cursor, std::make_pair(row, 0)) << ::testing::PrintToString(lines);
    }
    // Once left clean, it stays so: a second way out (the signal after an exit began) adds nothing.
    const std::string before = screen.pty.transcript();
    platform::leave_screen_clean(screen.pty.slave(), false);
    screen.pty.settle();
    EXPECT_EQ(screen.pty.transcript(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Drawn, LeavingTheScreen,
    ::testing::Values(
        Case{"APromptWithItsCursorInItsLine",
             [](Screen&, Painter& painter) {
                 painter.paint({"> half a line", "", "toolbar"}, 12, CursorPosition{.row = 0, .column = 13});
             },
             false, {"out"}},
        Case{"ADialogWithoutACursor",
             [](Screen&, Painter& painter) { painter.paint({"+- Agent asked -+", "| hint", "+---------------+"}, 12); },
             false, {"out"}},
        Case{"ACursorOnTheLastRowAfterARedraw",
             [](Screen&, Painter& painter) {
                 painter.paint({"a"}, 12);
                 painter.paint({"a", "b", "c"}, 12, CursorPosition{.row = 2, .column = 1});
             },
             false, {"out"}},
        Case{"OutputWrittenAboveTheDrawing",
             [](Screen& screen, Painter& painter) {
                 painter.paint({"> ", "toolbar"}, 12, CursorPosition{.row = 0, .column = 2});
                 const platform::ScopedWriteHook above(screen.channel, painter.write_hook());
                 screen.channel.write("notice\n");
             },
             false, {"out", "notice"}},
        Case{"TheLiveRowAtTheBottom",
             [](Screen& screen, Painter&) { screen.channel.set_live_row("* Thinking"); },
             false, {"out"}},
        // A batch of output held back: the way out finds the screen as it was before it.
        Case{"ARedrawStillHeld",
             [](Screen& screen, Painter& painter) {
                 painter.paint({"a", "b"}, 12, CursorPosition{.row = 0, .column = 1});
                 screen.channel.hold();
                 painter.paint({"a", "b", "c", "d"}, 12, CursorPosition{.row = 3, .column = 1});
             },
             false, {"out"}},
        Case{"AFinishedDrawingStays",
             [](Screen&, Painter& painter) {
                 painter.paint({"> sent", "toolbar"}, 12, CursorPosition{.row = 0, .column = 6});
                 painter.paint({"> sent"}, 12);
                 painter.finish(false);
             },
             false, {"out", "> sent"}},
        Case{"APromptLeftInItsLine", [](Screen& screen, Painter&) { screen.channel.write("Your answer (1): "); },
             false, {"out", "Your answer (1):"}},
        Case{"KeysEchoedAfterTheOutput", [](Screen&, Painter&) {}, true, {"out"}, 1},
        Case{"NothingLeftOpen", [](Screen&, Painter&) {}, false, {"out"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

std::atomic<int> g_screen_fd{-1};
extern "C" void leave_clean_on_signal(int) {
    const int saved_errno = errno;  // the interrupted code may still read it
    platform::leave_screen_clean(g_screen_fd.load(), false);
    errno = saved_errno;
}

// While it lives, SIGHUP leaves the screen of g_screen_fd clean, as an ending signal's handler does.
struct LeaveCleanOnSighup {
    LeaveCleanOnSighup() {
        struct sigaction handler {};
        handler.sa_handler = leave_clean_on_signal;
        sigemptyset(&handler.sa_mask);
        installed = ::sigaction(SIGHUP, &handler, &previous) == 0;
    }
    ~LeaveCleanOnSighup() {
        g_screen_fd = -1;
        ::sigaction(SIGHUP, &previous, nullptr);
    }
    LeaveCleanOnSighup(const LeaveCleanOnSighup&) = delete;
    LeaveCleanOnSighup& operator=(const LeaveCleanOnSighup&) = delete;
    struct sigaction previous {};
    bool installed = false;
};

// An ending signal that comes as the bytes of a drawing go out (its handler runs when the write
// returns) finds the drawing noted as those bytes left it, whatever it does to the screen: drawn,
// redrawn larger, erased with output above it. Its handler leaves the screen clean.
TEST(LeavingTheScreen, ASignalAsADrawingGoesOutFindsItNoted) {
    struct Step {
        const char* name;
        std::function<void(Screen&, Painter&)> draw;
        Lines left;
    };
    const std::vector<Step> steps{
        {"drawn", [](Screen&, Painter& painter) { painter.paint({"+- Agent asked -+", "| hint", "+------+"}, 12); },
         {"out"}},
        {"redrawn larger",
         [](Screen&, Painter& painter) {
             painter.paint({"a"}, 12);
             painter.paint({"a", "b", "c", "d"}, 12, CursorPosition{.row = 3, .column = 1});
         },
         {"out"}},
        {"written above, then erased",
         [](Screen& screen, Painter& painter) {
             painter.paint({"> ", "toolbar"}, 12, CursorPosition{.row = 0, .column = 2});
             {
                 const platform::ScopedWriteHook above(screen.channel, painter.write_hook());
                 screen.channel.write("notice\n");
             }
             painter.erase_drawing();
         },
         {"out", "notice"}},
    };
    const LeaveCleanOnSighup on_hup;
    ASSERT_TRUE(on_hup.installed);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Screen screen;
        g_screen_fd = screen.pty.slave();
        screen.channel.write("out\n");
        Painter painter(screen.channel, [] { return 40; });
        screen.signal_after_write = SIGHUP;
        step.draw(screen, painter);
        screen.signal_after_write = 0;
        const auto [lines, cursor] = screen.shown();
        EXPECT_EQ(lines, step.left);
        EXPECT_EQ(cursor, std::make_pair(static_cast<int>(step.left.size()), 0)) << ::testing::PrintToString(lines);
    }
}

// A drawing whose write waits (the terminal takes no more) lets an ending signal in, wherever its
// bytes were cut: the handler leaves the shell's next line at the start of a line of its own with
// nothing of the drawing at or below it, and erases nothing written before the drawing.
TEST(LeavingTheScreen, ASignalWhileADrawingWaitsToGoOutLeavesACleanLineBelow) {
    struct Step {
        const char* name;
        std::function<void(Screen&, Painter&)> before;  // drawn whole
        std::function<void(Screen&, Painter&)> cut;     // its bytes cut by the signal
    };
    const std::vector<Step> steps{
        {"drawn", [](Screen&, Painter&) {},
         [](Screen&, Painter& painter) { painter.paint({"+- Agent asked -+", "| hint", "+------+"}, 12); }},
        {"redrawn larger", [](Screen&, Painter& painter) { painter.paint({"a"}, 12); },
         [](Screen&, Painter& painter) {
             painter.paint({"a1", "b1", "c1", "d1"}, 12, CursorPosition{.row = 3, .column = 1});
         }},
        {"redrawn with the cursor at its top",
         [](Screen&, Painter& painter) {
             painter.paint({"a", "b", "c", "d"}, 12, CursorPosition{.row = 3, .column = 1});
         },
         [](Screen&, Painter& painter) {
             painter.paint({"a2", "b2", "c2", "d2"}, 12, CursorPosition{.row = 0, .column = 1});
         }},
        {"written above",
         [](Screen&, Painter& painter) { painter.paint({"> ", "toolbar"}, 12, CursorPosition{.row = 0, .column = 2}); },
         [](Screen& screen, Painter& painter) {
             const platform::ScopedWriteHook above(screen.channel, painter.write_hook());
             screen.channel.write("notice one\nnotice two\n");
         }},
    };
    const LeaveCleanOnSighup on_hup;
    ASSERT_TRUE(on_hup.installed);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Screen screen;
        g_screen_fd = screen.pty.slave();
        screen.channel.write("out\n");
        Painter painter(screen.channel, [] { return 40; });
        step.before(screen, painter);
        screen.cut_next_write = true;
        step.cut(screen, painter);
        ASSERT_TRUE(screen.cut_done);
        const auto [lines, cursor] = screen.shown();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "out");
        EXPECT_EQ(cursor.second, 0);
        EXPECT_GE(cursor.first, 1);
        // Nothing at or below the cursor's row.
        EXPECT_LE(static_cast<int>(lines.size()), cursor.first) << ::testing::PrintToString(lines);
    }
}

}  // namespace
}  // namespace zelkor::tui
