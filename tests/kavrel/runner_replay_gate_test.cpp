// The history replay gate, driven through the receive loop with messages put straight on the
// client's queue (no connection needed). Its quiet periods run on a clock the test moves by hand
// (ManualSleeps): which delay was armed, and what opens the prompt, is seen without measuring
// time, so a loaded machine cannot blur "at once", the short and the long delay.

#include "runner_world.h"

#include "kavrel/runner/session_notices.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelkor::kavrel::testing {
namespace {

using zelkor::testing::done_within_loop_turns;

constexpr double kShortDelay = 0.75;
constexpr double kLongDelay = 3.0;

enum class Start {
    awaiting_binding,      // a run on a named thread, before its first binding
    held_without_history,  // after a reconnect that expected no history
};

struct GateCase {
    std::string name;
    Start start;
    std::vector<Json> messages;
    // The quiet period the prompt waits for once the messages are in; absent: it opens at once.
    std::optional<double> delay;
    // How each message that reached the renderer was drawn, in order.
    std::vector<bool> historical;
};

struct GateOutcome {
    bool open_at_once = false;
    std::vector<double> waiting;  // the quiet periods armed and not yet over
    bool open_after_delay = false;
    std::vector<bool> historical;
    std::vector<std::string> calls_after_last_render;
    bool binding_notice_pending = false;
};

// Lets the receive loop take everything queued and settle.
platform::awaitable<void> settle(RunState& state) {
    auto& queue = state.client->incoming_queue();
    const auto drained = [&queue] { return queue.empty(); };
    co_await done_within_loop_turns(drained);
    const auto never = [] { return false; };
    co_await done_within_loop_turns(never, 5);
}

// Puts the run on a held prompt, as `start` says.
void hold(RunState& state, Start start) {
    if (start == Start::awaiting_binding) {
        state.replay_boundary_pending = true;
        state.binding_notice_pending = true;
        state.prompt_ready_event.clear();
    } else {
        state._begin_reconnect({.expect_history = false});
    }
}

// Ends the receive loop and any quiet period or bound it left armed.
// Ends the run, its saved-session writes included: a worker still writing would read the test
// home's variables while the test puts them back.
platform::awaitable<void> end_run(RunState& state) {
    state.stop_event.set();
    state.recv_task.cancel();
    state._cancel_replay_idle_release();
    co_await state.finish_saved_session_writes();
}

// How each message that reached the renderer was drawn (historical or not), in order, and the
// renderer calls after the last of them.
void read_renders(const RunnerWorld& world, std::vector<bool>& historical, std::vector<std::string>& calls_after) {
    std::size_t last_render = 0;
    for (std::size_t i = 0; i < world.renderer->calls.size(); ++i) {
        const auto& call = world.renderer->calls[i];
        if (call.name != "render_message") continue;
        historical.push_back(call.args["historical"].get<bool>());
        last_render = i + 1;
    }
    for (std::size_t i = last_render; i < world.renderer->calls.size(); ++i) {
        calls_after.push_back(world.renderer->calls[i].name);
    }
}

GateOutcome run_gate(const GateCase& c) {
    RunnerWorld world;
    ManualSleeps sleeps;
    GateOutcome outcome;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, world.config(true));
        state->timings.replay_idle_seconds = kShortDelay;
        state->timings.replay_hard_idle_seconds = kLongDelay;
        state->replay_idle_sleep = sleeps.sleeper();
        hold(*state, c.start);
        for (const Json& msg : c.messages) state->client->incoming_queue().put(msg);
        state->recv_task = platform::spawn(executor, state->receive_loop());
        co_await settle(*state);
        outcome.open_at_once = state->prompt_ready_event.is_set();
        outcome.waiting = sleeps.waiting();
        sleeps.fire_waiting();
        const auto prompt_open = [&] { return state->prompt_ready_event.is_set(); };
        outcome.open_after_delay = co_await done_within_loop_turns(prompt_open);
        outcome.binding_notice_pending = state->binding_notice_pending;
        co_await end_run(*state);
    }());
    read_renders(world, outcome.historical, outcome.calls_after_last_render);
    return outcome;
}

TEST(RunnerReplayGate, ReleaseFollowsTheBindingAndTheReplayedMessages) {
    const Json progress{{"type", "step_started"}, {"content", "thinking"}};
    const std::vector<GateCase> cases = {
        {"history without visible output: short delay", Start::awaiting_binding,
         {metadata(kThreadId, false), progress}, kShortDelay, {true}},
        {"visible history that did not end: long delay", Start::awaiting_binding,
         {metadata(kThreadId, false), agent_text("old answer")}, kLongDelay, {true}},
        {"visible history that ended: short delay", Start::awaiting_binding,
         {metadata(kThreadId, false), agent_text("old answer"), message("complete")}, kShortDelay, {true, true}},
        {"an empty replay still opens", Start::awaiting_binding, {metadata(kThreadId, false)}, kShortDelay, {}},
        {"a new thread opens at once", Start::awaiting_binding,
         {metadata(kThreadId, true), agent_text("live")}, std::nullopt, {false}},
        {"a binding without is_new opens at once", Start::awaiting_binding,
         {metadata(kThreadId, std::nullopt), agent_text("live")}, std::nullopt, {false}},
        {"is_new absent during a replay changes nothing", Start::awaiting_binding,
         {metadata(kThreadId, false), agent_text("old"), metadata(kThreadId, std::nullopt), agent_text("old too")},
         kLongDelay, {true, true}},
        {"is_new true during a replay opens at once", Start::awaiting_binding,
         {metadata(kThreadId, false), agent_text("old"), metadata(kThreadId, true), agent_text("live")}, std::nullopt,
         {true, false}},
        {"resume_complete opens at once and is live", Start::awaiting_binding,
         {metadata(kThreadId, false), agent_text("old"), message("resume_complete")}, std::nullopt, {true, false}},
        {"held without history: history is drawn as history", Start::held_without_history,
         {metadata(kThreadId, false), agent_text("old")}, kLongDelay, {true}},
        {"held without history: a new binding opens at once", Start::held_without_history,
         {metadata(kThreadId, std::nullopt), agent_text("live")}, std::nullopt, {false}},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        const GateOutcome outcome = run_gate(c);
        if (c.delay) {
            EXPECT_FALSE(outcome.open_at_once) << "the prompt opened before its quiet period";
            EXPECT_EQ(outcome.waiting, std::vector<double>{*c.delay});
            EXPECT_TRUE(outcome.open_after_delay) << "the quiet period passed and the prompt stayed held";
        } else {
            EXPECT_TRUE(outcome.open_at_once);
            EXPECT_EQ(outcome.waiting, std::vector<double>{}) << "a quiet period is still armed";
        }
        EXPECT_EQ(outcome.historical, c.historical);
    }
}

TEST(RunnerReplayGate, EveryReplayedMessageRestartsTheWait) {
    RunnerWorld world;
    ManualSleeps sleeps;
    std::vector<double> waiting_after_first;
    std::vector<double> waiting_after_second;
    bool held_after_second = false;
    bool open_after_its_delay = false;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, world.config(true));
        state->replay_idle_sleep = sleeps.sleeper();
        state->replay_boundary_pending = true;
        state->prompt_ready_event.clear();
        auto& queue = state->client->incoming_queue();
        queue.put(metadata(kThreadId, false));
        queue.put(message("step_started"));
        state->recv_task = platform::spawn(executor, state->receive_loop());
        co_await settle(*state);
        waiting_after_first = sleeps.waiting();
        // A second replayed message before the quiet period is over: the wait starts again.
        queue.put(message("step_progress"));
        co_await settle(*state);
        waiting_after_second = sleeps.waiting();
        held_after_second = !state->prompt_ready_event.is_set();
        sleeps.fire_waiting();
        const auto prompt_open = [&] { return state->prompt_ready_event.is_set(); };
        open_after_its_delay = co_await done_within_loop_turns(prompt_open);
        state->stop_event.set();
        state->recv_task.cancel();
    }());
    const double quiet = scaled_timings().replay_idle_seconds;
    EXPECT_EQ(waiting_after_first, std::vector<double>{quiet});
    // The first sleep was called off; only the one from the newer message is left.
    EXPECT_EQ(waiting_after_second, std::vector<double>{quiet});
    EXPECT_TRUE(held_after_second);
    EXPECT_TRUE(open_after_its_delay);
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

// A held prompt that gets neither a binding nor resume_complete opens after its bound, once the
// connection is open; anything that settles the hold first calls the bound off.
struct BoundCase {
    std::string name;
    Start start;
    // What the service sends before the bound is over.
    std::vector<Json> messages;
    // The waits armed once those are in: the bound, a replay's quiet period, or none.
    std::vector<double> waiting;
    bool open_before_fire = false;
    // A run without a prompt (one-shot) arms no bound.
    bool prompt = true;
};

struct BoundOutcome {
    std::vector<double> waiting;
    bool open_before_fire = false;
    bool open_after_fire = false;
    std::vector<double> waiting_after_fire;
    std::size_t notices = 0;
};

constexpr double kBound = 4.0;

BoundOutcome run_bound(const BoundCase& c) {
    RunnerWorld world;
    ManualSleeps sleeps;
    BoundOutcome outcome;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, world.config(true));
        state->timings.replay_idle_seconds = kShortDelay;
        state->timings.replay_hard_idle_seconds = kLongDelay;
        state->timings.held_prompt_bound_seconds = kBound;
        state->replay_idle_sleep = sleeps.sleeper();
        state->prompt_waits_on_gate = c.prompt;
        hold(*state, c.start);
        // The connection is open: the bound starts.
        state->_arm_held_prompt_bound();
        for (const Json& msg : c.messages) state->client->incoming_queue().put(msg);
        state->recv_task = platform::spawn(executor, state->receive_loop());
        co_await settle(*state);
        outcome.waiting = sleeps.waiting();
        outcome.open_before_fire = state->prompt_ready_event.is_set();
        sleeps.fire_waiting();
        const auto prompt_open = [&] { return state->prompt_ready_event.is_set(); };
        outcome.open_after_fire = co_await done_within_loop_turns(prompt_open);
        co_await settle(*state);
        outcome.waiting_after_fire = sleeps.waiting();
        co_await end_run(*state);
    }());
    for (std::size_t at = world.printed.find(NO_HISTORY_NOTICE); at != std::string::npos;
         at = world.printed.find(NO_HISTORY_NOTICE, at + 1)) {
        ++outcome.notices;
    }
    return outcome;
}

TEST(RunnerReplayGate, AHeldPromptOpensAfterItsBoundUnlessABindingOrTheReplayEndComesFirst) {
    const std::vector<BoundCase> cases = {
        {"after /new the service says nothing", Start::held_without_history, {}, {kBound}},
        {"a named thread the service says nothing about", Start::awaiting_binding, {}, {kBound}},
        {"a new thread before the bound opens at once", Start::awaiting_binding, {metadata(kThreadId, true)}, {},
         true},
        {"held without history: a binding before the bound opens at once", Start::held_without_history,
         {metadata(kThreadId, std::nullopt)}, {}, true},
        {"resume_complete before the bound opens at once", Start::held_without_history,
         {message("resume_complete")}, {}, true},
        {"a replay takes over from the bound", Start::awaiting_binding,
         {metadata(kThreadId, false), agent_text("old")}, {kLongDelay}},
        {"a run without a prompt has none to open", Start::held_without_history, {}, {}, false, false},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BoundOutcome outcome = run_bound(c);
        EXPECT_EQ(outcome.waiting, c.waiting);
        EXPECT_EQ(outcome.open_before_fire, c.open_before_fire);
        // Nothing keeps ticking once the prompt is open.
        EXPECT_EQ(outcome.waiting_after_fire, std::vector<double>{});
        const bool by_bound = c.waiting == std::vector<double>{kBound};
        EXPECT_EQ(outcome.notices, by_bound ? 1u : 0u);
        EXPECT_EQ(outcome.open_after_fire, c.prompt) << "held for good, or opened with nothing waiting";
    }
}

// The bound opened the prompt, and the binding comes later: what follows it is still the
// thread's history, drawn as history (its questions held, not answered) while the prompt stays
// open; the replay's quiet period flushes the held questions. A new thread's binding changes
// nothing.
struct LateBindingOutcome {
    std::vector<double> waiting_after_rearm;
    bool open_after_fire = false;
    bool closed_by_late_binding = true;
    std::vector<double> waiting_after_late_messages;
    bool replaying_after_quiet = true;
    std::vector<bool> historical;
    std::vector<std::string> calls_after_last_render;
};

LateBindingOutcome run_late_binding(const std::optional<bool>& is_new) {
    RunnerWorld world;
    ManualSleeps sleeps;
    LateBindingOutcome outcome;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, world.config(true));
        state->timings.replay_idle_seconds = kShortDelay;
        state->timings.held_prompt_bound_seconds = kBound;
        state->replay_idle_sleep = sleeps.sleeper();
        state->prompt_waits_on_gate = true;
        state->_begin_reconnect({.expect_history = true});
        state->_arm_held_prompt_bound();
        state->_arm_held_prompt_bound();
        state->recv_task = platform::spawn(executor, state->receive_loop());
        co_await settle(*state);
        outcome.waiting_after_rearm = sleeps.waiting();
        sleeps.fire_waiting();
        const auto prompt_open = [&] { return state->prompt_ready_event.is_set(); };
        outcome.open_after_fire = co_await done_within_loop_turns(prompt_open);
        auto& queue = state->client->incoming_queue();
        queue.put(metadata(kThreadId, is_new));
        queue.put(agent_text("late"));
        queue.put(message("complete"));
        co_await settle(*state);
        outcome.closed_by_late_binding = !state->prompt_ready_event.is_set();
        outcome.waiting_after_late_messages = sleeps.waiting();
        sleeps.fire_waiting();
        co_await settle(*state);
        outcome.replaying_after_quiet = state->history_replay_active;
        co_await end_run(*state);
    }());
    read_renders(world, outcome.historical, outcome.calls_after_last_render);
    return outcome;
}

TEST(RunnerReplayGate, ArmingTheBoundAgainKeepsOnlyTheNewestAndALateReplayIsHistoryUnderTheOpenPrompt) {
    const LateBindingOutcome replayed = run_late_binding(false);
    EXPECT_EQ(replayed.waiting_after_rearm, std::vector<double>{kBound});
    EXPECT_TRUE(replayed.open_after_fire);
    EXPECT_FALSE(replayed.closed_by_late_binding) << "the open prompt was held again";
    EXPECT_EQ(replayed.historical, (std::vector<bool>{true, true}));
    EXPECT_EQ(replayed.waiting_after_late_messages, std::vector<double>{kShortDelay});
    EXPECT_FALSE(replayed.replaying_after_quiet);
    EXPECT_EQ(replayed.calls_after_last_render,
              (std::vector<std::string>{"flush_pending_historical_asks", "set_live_status_enabled"}));

    const LateBindingOutcome fresh = run_late_binding(true);
    EXPECT_TRUE(fresh.open_after_fire);
    EXPECT_FALSE(fresh.closed_by_late_binding);
    EXPECT_EQ(fresh.historical, (std::vector<bool>{false, false}));
    EXPECT_EQ(fresh.waiting_after_late_messages, std::vector<double>{});
}

}  // namespace
}  // namespace zelkor::kavrel::testing
