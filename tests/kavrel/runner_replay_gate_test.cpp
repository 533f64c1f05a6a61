// The history replay gate, driven through the receive loop with messages put straight on the
// client's queue (no connection needed) and the release delays scaled to 0.2 s and 0.8 s: wide
// enough apart that a loaded machine cannot blur "at once", the short and the long delay.

#include "runner_world.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelkor::kavrel::testing {
namespace {

enum class Start {
    awaiting_binding,      // a run on a named thread, before its first binding
    held_without_history,  // after a reconnect that expected no history
};

struct GateCase {
    std::string name;
    Start start;
    std::vector<Json> messages;
    // When the prompt opens, in seconds after the messages were queued.
    double release_min;
    double release_max;
    // How each message that reached the renderer was drawn, in order.
    std::vector<bool> historical;
};

struct GateOutcome {
    std::optional<double> released_after;
    std::vector<bool> historical;
    std::vector<std::string> calls_after_last_render;
    bool binding_notice_pending = false;
};

GateOutcome run_gate(const GateCase& c) {
    RunnerWorld world;
    GateOutcome outcome;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, world.config(true));
        state->timings.replay_idle_seconds = 0.2;
        state->timings.replay_hard_idle_seconds = 0.8;
        if (c.start == Start::awaiting_binding) {
            state->replay_boundary_pending = true;
            state->binding_notice_pending = true;
            state->prompt_ready_event.clear();
        } else {
            state->_begin_reconnect({.expect_history = false});
        }
        for (const Json& msg : c.messages) state->client->incoming_queue().put(msg);
        const double queued_at = platform::loop_time();
        state->recv_task = platform::spawn(executor, state->receive_loop());
        const auto prompt_open = [&] { return state->prompt_ready_event.is_set(); };
        if (co_await eventually(prompt_open, std::chrono::seconds(2))) {
            outcome.released_after = platform::loop_time() - queued_at;
        }
        outcome.binding_notice_pending = state->binding_notice_pending;
        state->stop_event.set();
        state->recv_task.cancel();
        state->_cancel_replay_idle_release();
    }());
    std::size_t last_render = 0;
    for (std::size_t i = 0; i < world.renderer->calls.size(); ++i) {
        const auto& call = world.renderer->calls[i];
        if (call.name != "render_message") continue;
        outcome.historical.push_back(call.args["historical"].get<bool>());
        last_render = i + 1;
    }
    for (std::size_t i = last_render; i < world.renderer->calls.size(); ++i) {
        outcome.calls_after_last_render.push_back(world.renderer->calls[i].name);
    }
    return outcome;
}

TEST(RunnerReplayGate, ReleaseFollowsTheBindingAndTheReplayedMessages) {
    const Json progress{{"type", "step_started"}, {"content", "thinking"}};
    const std::vector<GateCase> cases = {
        {"history without visible output: short delay", Start::awaiting_binding,
         {metadata(kThreadId, false), progress}, 0.19, 0.6, {true}},
        {"visible history that did not end: long delay", Start::awaiting_binding,
         {metadata(kThreadId, false), agent_text("old answer")}, 0.79, 1.3, {true}},
        {"visible history that ended: short delay", Start::awaiting_binding,
         {metadata(kThreadId, false), agent_text("old answer"), message("complete")}, 0.19, 0.6, {true, true}},
        {"an empty replay still opens", Start::awaiting_binding, {metadata(kThreadId, false)}, 0.19, 0.6, {}},
        {"a new thread opens at once", Start::awaiting_binding,
         {metadata(kThreadId, true), agent_text("live")}, 0.0, 0.15, {false}},
        {"a binding without is_new opens at once", Start::awaiting_binding,
         {metadata(kThreadId, std::nullopt), agent_text("live")}, 0.0, 0.15, {false}},
        {"is_new absent during a replay changes nothing", Start::awaiting_binding,
         {metadata(kThreadId, false), agent_text("old"), metadata(kThreadId, std::nullopt), agent_text("old too")},
         0.79, 1.3, {true, true}},
        {"is_new true during a replay opens at once", Start::awaiting_binding,
         {metadata(kThreadId, false), agent_text("old"), metadata(kThreadId, true), agent_text("live")}, 0.0, 0.15,
         {true, false}},
        {"resume_complete opens at once and is live", Start::awaiting_binding,
         {metadata(kThreadId, false), agent_text("old"), message("resume_complete")}, 0.0, 0.15, {true, false}},
        {"held without history: history is drawn as history", Start::held_without_history,
         {metadata(kThreadId, false), agent_text("old")}, 0.79, 1.3, {true}},
        {"held without history: a new binding opens at once", Start::held_without_history,
         {metadata(kThreadId, std::nullopt), agent_text("live")}, 0.0, 0.15, {false}},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        const GateOutcome outcome = run_gate(c);
        ASSERT_TRUE(outcome.released_after.has_value()) << "the prompt stayed held";
        EXPECT_GE(*outcome.released_after, c.release_min);
        EXPECT_LE(*outcome.released_after, c.release_max);
        EXPECT_EQ(outcome.historical, c.historical);
    }
}

TEST(RunnerReplayGate, EveryReplayedMessageRestartsTheWait) {
    RunnerWorld world;
    std::optional<double> released_after;
    bool held_after_first_delay = false;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, world.config(true));
        state->replay_boundary_pending = true;
        state->prompt_ready_event.clear();
        auto& queue = state->client->incoming_queue();
        queue.put(metadata(kThreadId, false));
        queue.put(message("step_started"));
        const double start = platform::loop_time();
        state->recv_task = platform::spawn(executor, state->receive_loop());
        // A second replayed message 0.06 s later: the 0.1 s wait starts again from it.
        co_await platform::sleep_for(std::chrono::milliseconds(60));
        queue.put(message("step_progress"));
        co_await platform::sleep_for(std::chrono::milliseconds(75));  // 0.135 s after the first
        held_after_first_delay = !state->prompt_ready_event.is_set();
        const auto prompt_open = [&] { return state->prompt_ready_event.is_set(); };
        if (co_await eventually(prompt_open, std::chrono::seconds(2))) {
            released_after = platform::loop_time() - start;
        }
        state->stop_event.set();
        state->recv_task.cancel();
    }());
    EXPECT_TRUE(held_after_first_delay);
    ASSERT_TRUE(released_after.has_value());
    EXPECT_GE(*released_after, 0.155);
    EXPECT_LE(*released_after, 0.4);
}

TEST(RunnerReplayGate, ReleaseFlushesHeldQuestionsThenRestoresTheLiveStatus) {
    RunnerWorld world;
    bool notice_pending_after = true;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, world.config(true));
        state->replay_boundary_pending = true;
        state->binding_notice_pending = true;
        state->prompt_ready_event.clear();
        auto& queue = state->client->incoming_queue();
        queue.put(metadata(kThreadId, false));
        queue.put(agent_text("old"));
        queue.put(message("resume_complete"));
        state->recv_task = platform::spawn(executor, state->receive_loop());
        const auto prompt_open = [&] { return state->prompt_ready_event.is_set(); };
        co_await eventually(prompt_open);
        notice_pending_after = state->binding_notice_pending;
        state->stop_event.set();
        state->recv_task.cancel();
    }());
    EXPECT_FALSE(notice_pending_after);
    // The binding notice, the replay start, the history, then the release in its order.
    std::vector<std::string> names = world.renderer->names();
    const std::vector<std::string> expected_tail = {
        "render_message", "flush_pending_historical_asks", "set_live_status_enabled",
    };
    ASSERT_GE(names.size(), expected_tail.size());
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()), expected_tail);
    const auto live_status = world.calls_to("set_live_status_enabled");
    ASSERT_EQ(live_status.size(), 2u);
    EXPECT_EQ(live_status[0].args["flag"], false);  // the replay starts
    EXPECT_EQ(live_status[1].args["flag"], true);   // the run's base setting comes back
    const auto notices = world.calls_to("render_session_notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].args["text"], std::string("reusing thread ") + kThreadId);
}

}  // namespace
}  // namespace zelkor::kavrel::testing
