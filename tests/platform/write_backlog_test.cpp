// Writes that never hold the event loop: what a terminal whose output is stopped (as by Ctrl+S)
// does not take waits, in order, for the loop to write it once the output goes on; a way out
// meanwhile does not count on a drawing that has not reached the screen.

#include "platform/screen_exit.h"
#include "platform/write_backlog.h"
#include "support/pseudo_terminal.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace zelkor::platform {
namespace {

using namespace std::chrono_literals;

// A description of the pseudo-terminal's slave of our own that does not block.
int open_not_blocking(const testing::PseudoTerminal& pty) {
    return ::open(::ttyname(pty.slave()), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

TEST(WriteBacklog, WhatTheTerminalDoesNotTakeWaitsForTheLoopInOrder) {
    testing::PseudoTerminal pty;
    const int fd = open_not_blocking(pty);
    ASSERT_GE(fd, 0);
    boost::asio::io_context loop;
    {
        WriteBacklog backlog(fd, loop.get_executor(), {.bound = 64});
        backlog.write("first ");
        EXPECT_FALSE(backlog.holds_any());
        pty.settle();
        EXPECT_EQ(pty.transcript(), "first ");
        ASSERT_EQ(::tcflow(fd, TCOOFF), 0);
        ASSERT_TRUE(pty.wait_until_output_waits(5s));
        backlog.write("second ");  // returns at once
        backlog.write("third");
        EXPECT_TRUE(backlog.holds_any());
        loop.poll();  // the loop goes on: nothing to write yet
        EXPECT_TRUE(backlog.holds_any());

        ASSERT_EQ(::tcflow(fd, TCOON), 0);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (backlog.holds_any() && std::chrono::steady_clock::now() < deadline) loop.run_one_for(100ms);
        EXPECT_FALSE(backlog.holds_any());
        backlog.write(" fourth");
        pty.settle();
        EXPECT_EQ(pty.transcript(), "first second third fourth");
    }
    ::close(fd);
}

// A way out (an ending signal) finds a drawing noted whose bytes are still kept: it starts the
// shell's line where the output that did go out left the cursor, and never moves up over what is
// on the screen, as it would to erase a drawing that is there.
TEST(WriteBacklog, AWayOutWhileADrawingIsKeptMovesOverNothingAbove) {
    testing::PseudoTerminal pty;
    testing::PseudoTerminal way_out;  // what the way out writes, seen apart
    const int fd = open_not_blocking(pty);
    ASSERT_GE(fd, 0);
    boost::asio::io_context loop;
    leave_screen_clean(-1, false);  // nothing noted by an earlier test
    {
        WriteBacklog backlog(fd, loop.get_executor(), {.bound = 1024, .written = note_screen_output, .screen = true});
        backlog.write("out\n");
        ASSERT_EQ(::tcflow(fd, TCOOFF), 0);
        ASSERT_TRUE(pty.wait_until_output_waits(5s));
        backlog.write("\x1b[?25lone\r\ntwo\r\nthree");
        note_screen_drawing(2);  // as a painter notes its drawing once its bytes reach the sink
        leave_screen_clean(way_out.slave(), false);
        way_out.settle();
        EXPECT_EQ(way_out.transcript().find("A"), std::string::npos) << ::testing::PrintToString(way_out.transcript());
        ASSERT_EQ(::tcflow(fd, TCOON), 0);
    }
    leave_screen_clean(-1, false);
    ::close(fd);
}

}  // namespace
}  // namespace zelkor::platform
