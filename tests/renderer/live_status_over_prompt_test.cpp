// The renderer's live status while the shell's prompt is open on the same console.

#include "renderer/stream_renderer.h"

#include "platform/env.h"
#include "support/pseudo_terminal.h"
#include "support/run_loop.h"
#include "support/screen_emulator.h"
#include "tui/application.h"
#include "tui/prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelkor::renderer {
namespace {

using Lines = std::vector<std::string>;
using Cursor = std::pair<int, int>;
using platform::parse_json;

// A prompt session and the renderer share one pseudo-terminal. The status must sit above the open
// prompt and redraw there while the cursor stays on the input row. Stopping it must pull the
// prompt up. A status that starts while the prompt closes must stay until flush_deferred_output
// erases it.
TEST(LiveStatusOverPrompt, DrawnAboveTheOpenPromptUpdatedInPlaceAndErased) {
    platform::set_env(tui::kNoCprVariable, "1");  // the pseudo-terminal would never answer
    // 40 columns by 12 rows, the same size as the emulator in look.
    testing::PseudoTerminal pty(40, 12);
    tui::Terminal terminal(pty.slave(), pty.slave());
    // The console writes to the pseudo-terminal, the same stream the prompt draws on, so the
    // emulator sees both outputs interleaved.
    platform::Console console({.force_terminal = true, .no_color = true, .soft_wrap = true},
                              [&pty](std::string_view bytes) { pty.write_output(bytes); });
    // now is the renderer's clock; moving it by hand makes the seconds shown exact.
    double now = 100.0;
    StreamRenderer renderer({.console = console, .clock = [&now] { return now; }});
    renderer.set_live_status_enabled(true);
    auto progress = [&renderer](const char* text) {
        platform::Json msg = parse_json(text);
        renderer.render_message(msg);
    };
    // Waits for pending output, then replays the whole transcript on a fresh 40×12 emulator.
    // Returns the visible lines and the cursor as (row, column), both counted from zero.
    auto look = [&pty] {
        pty.settle();
        testing::ScreenEmulator emulator(40, 12);
        emulator.feed(pty.transcript());
        return std::make_pair(emulator.lines(), emulator.cursor());
    };

    console.print("before");
    progress(R"({"type": "agent_thinking", "text": "x"})");
    // Before any prompt, the status goes below the printed line, with the spinner at its first
    // frame.
    EXPECT_EQ(look().first, (Lines{"before", "| Thinking (0s)"}));

    tui::PromptSession session;
    const tui::PromptOptions options{.message = {{"", "> "}}, .bottom_toolbar = {{"", "toolbar"}}};
    // The prompt loop runs on this thread. The checks run on a second thread, which waits for the
    // toolbar so that the prompt is fully drawn before the first look.
    std::thread typist([&] {
        EXPECT_TRUE(pty.wait_for("toolbar"));
        // Cursor {2, 2} is the prompt row, just after "> ".
        EXPECT_EQ(look(), std::make_pair(Lines{"before", "| Thinking (0s)", ">", "toolbar"}, Cursor{2, 2}));

        // 3.2 s later, one tick moves the spinner on a frame and shows the whole seconds, 3.
        now += 3.2;
        renderer.tick_live_status();
        EXPECT_EQ(look(), std::make_pair(Lines{"before", "/ Thinking (3s)", ">", "toolbar"}, Cursor{2, 2}));
        // A new step replaces the label in place but keeps the elapsed time.
        progress(R"({"type": "step_started", "content": "Searching"})");
        EXPECT_EQ(look(), std::make_pair(Lines{"before", "/ Searching (3s)", ">", "toolbar"}, Cursor{2, 2}));

        pty.type("hi");
        // The echo arrives in pieces: wait until the screen shows the whole line.
        const auto typed_shown = [&look] {
            const Lines lines = look().first;
            return std::find(lines.begin(), lines.end(), "> hi") != lines.end();
        };
        // Bounded at five seconds, so a lost echo fails the check below instead of hanging the
        // test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!typed_shown() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(typed_shown());
        // Stopping erases the status row. The prompt moves up into it, and the cursor follows to
        // the end of "> hi".
        renderer._stop_thinking_status();
        EXPECT_EQ(look(), std::make_pair(Lines{"before", "> hi", "toolbar"}, Cursor{1, 4}));

        progress(R"({"type": "step_started", "content": "Reading"})");  // shown while the prompt closes
        pty.type("\r");
    });
    std::string line;
    // If the prompt throws, the typist must be joined before rethrowing, because destroying a
    // joinable std::thread calls std::terminate.
    try {
        line = testing::run_loop(session.prompt_async(options, tui::Screen{&terminal, &console.channel()}));
    } catch (...) {
        typist.join();
        throw;
    }
    typist.join();
    EXPECT_EQ(line, "hi");
    // The status begun while the prompt closed is drawn below the accepted line, with its clock
    // back at 0s.
    EXPECT_EQ(look().first, (Lines{"before", "> hi", "| Reading (0s)"}));
    renderer.flush_deferred_output();
    EXPECT_EQ(look().first, (Lines{"before", "> hi"}));
}

}  // namespace
}  // namespace zelkor::renderer
