#include "renderer/live_status_ticker.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zelkor::renderer {
namespace {

using std::chrono::milliseconds;

const platform::Json kThinking = platform::parse_json(R"({"type": "agent_thinking", "text": "x"})");

// A renderer on a terminal-like console whose output is kept, and a ticker on a loop of the
// test's own, so that the test can count what the loop runs.
class LiveStatusTicker : public ::testing::Test {
protected:
    LiveStatusTicker() { renderer_.set_live_status_enabled(true); }

    ~LiveStatusTicker() override {
        ticker_.cancel();
        loop_.poll();
    }

    void start_ticker(milliseconds interval) {
        ticker_ = platform::spawn(loop_.get_executor(), drive_live_status(renderer_, interval));
        loop_.poll();  // the task starts and settles
    }

    // Runs the loop until `seen` is in the output; false when it never is (a bound far beyond
    // any tick, so a loaded machine cannot fail it).
    bool run_until_shown(const std::string& seen) {
        for (int turn = 0; turn < 1000 && out_.find(seen) == std::string::npos; ++turn) {
            loop_.run_one_for(milliseconds(10));
        }
        return out_.find(seen) != std::string::npos;
    }

    // A thinking message comes.
    void think() {
        platform::Json msg = kThinking;
        renderer_.render_message(msg);
    }

    std::string out_;
    platform::Console console_{{.force_terminal = true, .no_color = true, .soft_wrap = true},
                               [this](std::string_view text) { out_ += text; }};
    StreamRenderer renderer_{{.console = console_, .clock = [] { return 0.0; }}};
    boost::asio::io_context loop_;
    platform::Task<void> ticker_;
};

TEST_F(LiveStatusTicker, AdvancesTheSpinnerWhileAStatusIsShown) {
    think();
    start_ticker(milliseconds(1));
    out_.clear();

    EXPECT_TRUE(run_until_shown("/ Thinking (0s)")) << out_;
    EXPECT_TRUE(run_until_shown("- Thinking (0s)")) << out_;
    EXPECT_TRUE(run_until_shown("\\ Thinking (0s)")) << out_;

    ticker_.cancel();
    loop_.poll();
    out_.clear();
    renderer_.tick_live_status();  // the ticker is gone; the renderer still works
    EXPECT_FALSE(out_.empty());
}

// Counts, not durations: with nothing shown the loop has nothing to run, however long it waits.
TEST_F(LiveStatusTicker, NoTimerRunsWhileNoStatusIsShown) {
    start_ticker(milliseconds(1));
    EXPECT_EQ(loop_.run_for(milliseconds(30)), 0u) << "a tick at an idle prompt";
    EXPECT_EQ(out_, "");

    // A status comes: the ticker animates it.
    think();
    EXPECT_TRUE(run_until_shown("/ Thinking (0s)")) << out_;

    // It goes: at most the tick already under way, then the loop is quiet again.
    renderer_._stop_thinking_status();
    loop_.run_for(milliseconds(20));
    out_.clear();
    EXPECT_EQ(loop_.run_for(milliseconds(30)), 0u) << "ticks went on after the status was erased";
    EXPECT_EQ(out_, "");

    // And it comes back with the next status, as it does when live status is turned back on.
    renderer_.set_live_status_enabled(false);
    think();
    EXPECT_EQ(loop_.run_for(milliseconds(30)), 0u) << "live status is off: nothing is shown";
    renderer_.set_live_status_enabled(true);
    EXPECT_TRUE(run_until_shown("- Thinking (0s)")) << out_;
}

}  // namespace
}  // namespace zelkor::renderer
