// The connection-loss policy against the loopback agent service, with the back-off scaled to
// 0.02 s (0.02, 0.04, 0.08).

#include "runner_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkor::kavrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every notice starts with this text whatever its attempt number, so counting it counts all
// notices.
constexpr std::string_view kNoticePrefix = "\nConnection lost. Reconnecting (attempt ";

// Steps one character past each match, so overlapping matches count too: `count_of("aaa", "aa")`
// is 2.
std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Connects, runs the receive loop until `done` holds (or 5 s pass), then stops it.
template <typename Body>
void run_session(RunnerWorld& world, RuntimeConfig cfg, Body body) {
    // Teardown stops the session before cancelling the receive loop, cancels only a loop still
    // running, and calls off any replay idle release so no timer outlives the state.
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, std::move(cfg));
        co_await state->client->connect();
        state->recv_task = platform::spawn(executor, state->receive_loop());
        co_await body(*state);
        state->stop_event.set();
        if (!state->recv_task.done()) state->recv_task.cancel();
        state->_cancel_replay_idle_release();
        const tessly::CloseOptions close{.send_terminate = false};
        co_await state->client->close(close);
    }());
}

// Connection 1 waits 300 ms before naming its thread, so the first check sees attempt 1 on the new
// connection before any message arrives. The metadata that follows then resets the count to 0.
TEST(RunnerReconnect, ADropMidTurnReconnectsToTheSameThreadAndTheNextMessageResetsTheCount) {
    RunnerWorld world;
    // The reconnected session names its thread a little later: a message like any other.
    world.server.script(1, Script{}.pause(std::chrono::milliseconds(300)).send(metadata(kThreadId, false)));
    int attempt_after_drop = -1;
    int attempt_after_message = -1;
    bool turn_ended = false;
    run_session(world, world.config(), [&](RunState& state) -> platform::awaitable<void> {
        // Marks a turn in flight so the drop has a turn to end.
        state.turn_in_progress = true;
        state.query_complete_event.clear();
        world.act_on(0, Actions{}.drop());
        const auto reconnected = [&] { return world.server.connection_count() >= 2 && state.reconnect_attempt == 1; };
        co_await eventually(reconnected);
        // The drop must end the pending turn: the complete event is set and the in-progress flag
        // is cleared.
        turn_ended = state.query_complete_event.is_set() && !state.turn_in_progress;
        attempt_after_drop = state.reconnect_attempt;
        const auto counted_again = [&] { return state.reconnect_attempt == 0; };
        co_await eventually(counted_again);
        attempt_after_message = state.reconnect_attempt;
    });
    EXPECT_TRUE(turn_ended);
    EXPECT_EQ(attempt_after_drop, 1);
    EXPECT_EQ(attempt_after_message, 0);
    EXPECT_EQ(count_of(world.printed, "\nConnection lost. Reconnecting (attempt 1/3)...\n"), 1u) << world.printed;
    ASSERT_GE(world.server.connection_count(), 2u);
    // The reconnect asks for the same thread with the same token.
    EXPECT_EQ(world.server.connection(1).target.param("thread_id"), kThreadId);
    EXPECT_EQ(world.server.connection(1).target.param("userToken"), kToken);
    EXPECT_TRUE(world.calls_to("render_invocation_error").empty());
}

// A drop followed by three refused connections stops the session after a single notice, reporting
// the original drop.
TEST(RunnerReconnect, AReconnectThatFailsEndsTheSessionAtOnce) {
    RunnerWorld world;
    // Every later connection is refused, so the client's own attempts all fail.
    for (std::size_t i = 1; i <= 3; ++i) world.server.script(i, Script{}.reject(503, "down"));
    bool stopped = false;
    run_session(world, world.config(), [&](RunState& state) -> platform::awaitable<void> {
        world.act_on(0, Actions{}.drop());
        const auto stop_set = [&] { return state.stop_event.is_set(); };
        stopped = co_await eventually(stop_set);
    });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(count_of(world.printed, kNoticePrefix), 1u) << world.printed;
    // Four connections: the first, then the client's three attempts.
    EXPECT_EQ(world.server.connection_count(), 4u);  // the first, then the client's three attempts
    const auto errors = world.calls_to("render_invocation_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].args["summary"], "Failed to reach the websocket endpoint.");
    // The error that started the policy, not the refusal met while reconnecting.
    const std::string detail = errors[0].args["detail"].get<std::string>();
    EXPECT_THAT(detail, Not(HasSubstr("503")));
}

// Each reconnected session is upgraded and then dropped after 50 ms. That gives one notice per
// attempt, 1/3 to 3/3, and the fourth drop ends the session with one error.
TEST(RunnerReconnect, FourDropsInARowAfterThreeGoodReconnectsAreFatal) {
    RunnerWorld world;
    // Each reconnected session is cut before the service says anything.
    for (std::size_t i = 1; i <= 3; ++i) world.server.script(i, Script{}.pause(std::chrono::milliseconds(50)).drop());
    bool stopped = false;
    run_session(world, world.config(), [&](RunState& state) -> platform::awaitable<void> {
        world.act_on(0, Actions{}.drop());
        const auto stop_set = [&] { return state.stop_event.is_set(); };
        stopped = co_await eventually(stop_set);
    });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(world.server.connection_count(), 4u);
    EXPECT_THAT(world.printed, HasSubstr("\nConnection lost. Reconnecting (attempt 1/3)...\n"));
    EXPECT_THAT(world.printed, HasSubstr("\nConnection lost. Reconnecting (attempt 2/3)...\n"));
    EXPECT_THAT(world.printed, HasSubstr("\nConnection lost. Reconnecting (attempt 3/3)...\n"));
    EXPECT_EQ(count_of(world.printed, kNoticePrefix), 3u) << world.printed;
    const auto errors = world.calls_to("render_invocation_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].args["summary"], "Failed to reach the websocket endpoint.");
}

// A 1008 close with a token-related reason uses the saved login to refresh. The client then
// reconnects to the same thread with the new token, shows no loss notice and reports no error.
TEST(RunnerReconnect, AnAuthenticationLookingCloseRefreshesAndReconnectsWithoutANotice) {
    RunnerWorld world;
    world.save_login();
    world.server.script(1, Script{}.send(metadata(kThreadId, false)));
    bool reconnected = false;
    std::string token_in_config;
    run_session(world, world.config(), [&](RunState& state) -> platform::awaitable<void> {
        world.act_on(0, Actions{}.close(1008, "invalid token"));
        // Upgraded: its request (the token, the thread) is recorded by then.
        const auto second_session = [&] {
            return world.server.connection_count() >= 2 && world.server.connection(1).upgraded && state.reconnect_attempt == 0;
        };
        reconnected = co_await eventually(second_session);
        token_in_config = state.client->config().user_token;
        // The refreshed token must reach both the run config and the client's own config.
        EXPECT_EQ(state.cfg.token, kRefreshedToken);
    });
    EXPECT_TRUE(reconnected);
    EXPECT_EQ(token_in_config, kRefreshedToken);
    EXPECT_THAT(world.printed, Not(HasSubstr("Connection lost")));
    ASSERT_GE(world.server.connection_count(), 2u);
    EXPECT_EQ(world.server.connection(1).target.param("userToken"), kRefreshedToken);
    EXPECT_EQ(world.server.connection(1).target.param("thread_id"), kThreadId);
    EXPECT_TRUE(world.calls_to("render_invocation_error").empty());
}

// With no saved login the same kind of close is fatal at once: no reconnect is tried, and the
// error carries an authentication summary and a hint.
TEST(RunnerReconnect, AnAuthenticationLookingCloseWithoutASavedLoginIsFatal) {
    RunnerWorld world;
    bool stopped = false;
    run_session(world, world.config(), [&](RunState& state) -> platform::awaitable<void> {
        world.act_on(0, Actions{}.close(1008, "Unauthorized"));
        const auto stop_set = [&] { return state.stop_event.is_set(); };
        stopped = co_await eventually(stop_set);
    });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(world.server.connection_count(), 1u);
    const auto errors = world.calls_to("render_invocation_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].args["summary"], "Authentication failed.");
    EXPECT_EQ(errors[0].args["hint"], "Refresh the user token and retry.");
}

}  // namespace
}  // namespace zelkor::kavrel::testing
