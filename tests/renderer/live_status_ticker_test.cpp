#include "renderer/live_status_ticker.h"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zelkor::renderer {
namespace {

using platform::awaitable;

awaitable<void> animate_for(StreamRenderer& renderer, std::chrono::milliseconds interval, std::chrono::milliseconds span) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto ticker = platform::spawn(executor, drive_live_status(renderer, interval));
    co_await platform::sleep_for(span);
    ticker.cancel();
    try {
        co_await ticker.join();
    } catch (const std::exception&) {
        // its cancellation
    }
}

TEST(LiveStatusTicker, AdvancesTheSpinnerUntilCancelled) {
    std::string out;
    platform::Console console({.force_terminal = true, .no_color = true, .soft_wrap = true},
                              [&out](std::string_view text) { out += text; });
    StreamRenderer renderer({.console = console, .clock = [] { return 0.0; }});
    renderer.set_live_status_enabled(true);
    renderer.render_message(platform::parse_json(R"({"type": "agent_thinking", "text": "x"})"));
    out.clear();

    platform::run_main(animate_for(renderer, std::chrono::milliseconds(10), std::chrono::milliseconds(55)));
    EXPECT_NE(out.find("/ Thinking (0s)"), std::string::npos) << out;
    EXPECT_NE(out.find("- Thinking (0s)"), std::string::npos) << out;
    EXPECT_NE(out.find("\\ Thinking (0s)"), std::string::npos) << out;

    out.clear();
    renderer.tick_live_status();  // the ticker is gone; the renderer still works
    EXPECT_FALSE(out.empty());
}

}  // namespace
}  // namespace zelkor::renderer
