// The turn waiters, without wall-clock upper bounds: what must happen "at once" is shown to
// happen without the waiter suspending or within a few turns of the loop with no time passing,
// what must wait is shown to end no sooner than its deadline, and the probes count the checks.

#include "kavrel/runner/turn_waiters.h"
#include "support/run_loop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using platform::awaitable;
using platform::Event;
using zelkor::testing::done_within_loop_turns;
using zelkor::testing::yield_to_loop;

struct Outcome {
    std::string result;
    std::string error;  // the text of an error that ended the wait
};

awaitable<void> run_query_wait(Event& complete, QueryCompletionWait options, Outcome& outcome) {
    try {
        outcome.result = co_await _wait_for_query_completion(complete, std::move(options));
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
}

// Probes that fail the test when idle finish is off but they are called anyway.
QueryCompletionWait without_idle_finish(double timeout, bool allow, double idle) {
    return {.timeout_seconds = timeout,
            .idle_finish_seconds = idle,
            .allow_idle_finish = allow,
            .saw_completion_activity = []() -> bool { throw std::logic_error("activity probe called"); },
            .last_activity_at = []() -> double { throw std::logic_error("time probe called"); }};
}

// Runs one query wait to its end; `suspended` tells whether it gave the loop a turn before it
// returned (a handler posted before the wait runs only then).
Outcome query_wait_to_end(bool preset, QueryCompletionWait options, bool* suspended = nullptr) {
    Outcome outcome;
    platform::run_main([](bool p, QueryCompletionWait o, Outcome& out, bool* s) -> awaitable<void> {
        Event complete;
        if (p) complete.set();
        bool loop_ran = false;
        const auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::post(executor, [&loop_ran] { loop_ran = true; });
        co_await run_query_wait(complete, std::move(o), out);
        if (s != nullptr) *s = loop_ran;
        co_await yield_to_loop();  // the posted handler runs before its flag goes away
    }(preset, std::move(options), outcome, suspended));
    return outcome;
}

TEST(RunnerTurnWaiters, CompletionWinsAndZeroTimeoutsEndAtOnce) {
    struct Case {
        bool preset;
        double timeout;
        const char* expected;
    };
    const std::vector<Case> cases{
        {true, 0.0, "completed"}, {true, -1.0, "completed"}, {true, 30.0, "completed"},
        {false, 0.0, "timeout"},  {false, -3.0, "timeout"},
    };
    for (const auto& c : cases) {
        bool suspended = true;
        const Outcome outcome = query_wait_to_end(c.preset, without_idle_finish(c.timeout, true, 1.0), &suspended);
        EXPECT_EQ(outcome.result, c.expected) << c.preset << " " << c.timeout << " " << outcome.error;
        EXPECT_FALSE(suspended) << "no wait before the first answer";
    }
}

// The completion event ends the wait itself: no poll period passes between it and the answer.
TEST(RunnerTurnWaiters, ACompletionEndsTheWaitAtOnceAndProbesStayUncalledWhileIdleFinishIsOff) {
    for (const auto& options : {without_idle_finish(30.0, false, 0.1), without_idle_finish(30.0, true, 0.0),
                                without_idle_finish(30.0, true, -1.0)}) {
        Outcome outcome;
        bool waiting_before = false;
        bool ended_after_set = false;
        platform::run_main([&]() -> awaitable<void> {
            Event complete;
            const auto executor = co_await boost::asio::this_coro::executor;
            auto wait = platform::spawn(executor, run_query_wait(complete, options, outcome));
            const auto done = [&wait] { return wait.done(); };
            waiting_before = !co_await done_within_loop_turns(done);
            complete.set();
            ended_after_set = co_await done_within_loop_turns(done);
            co_await wait.join();
        }());
        EXPECT_TRUE(waiting_before);
        EXPECT_TRUE(ended_after_set);
        EXPECT_EQ(outcome.result, "completed") << outcome.error;
    }
}

TEST(RunnerTurnWaiters, TheTimeOutEndsTheWaitAndNothingPollsMeanwhile) {
    int activity_calls = 0;
    int time_calls = 0;
    Event activity_seen;
    const double started = platform::loop_time();
    const Outcome outcome = query_wait_to_end(false, {.timeout_seconds = 0.3,
                                                      .idle_finish_seconds = 0.01,
                                                      .allow_idle_finish = true,
                                                      .saw_completion_activity = [&] { ++activity_calls; return false; },
                                                      .last_activity_at = [&] { ++time_calls; return 0.0; },
                                                      .activity_seen_event = &activity_seen});
    EXPECT_EQ(outcome.result, "timeout") << outcome.error;
    EXPECT_GE(platform::loop_time() - started, 0.3);
    EXPECT_EQ(activity_calls, 1) << "one look at the start; then only the deadline wakes the wait";
    EXPECT_EQ(time_calls, 0) << "no activity seen: the time probe is never asked";
}

TEST(RunnerTurnWaiters, WithoutTheActivityEventFirstActivityIsLookedForOncePerIdlePeriod) {
    int activity_calls = 0;
    const double started = platform::loop_time();
    const Outcome outcome = query_wait_to_end(false, {.timeout_seconds = 0.35,
                                                      .idle_finish_seconds = 0.1,
                                                      .allow_idle_finish = true,
                                                      .saw_completion_activity = [&] { ++activity_calls; return false; },
                                                      .last_activity_at = [] { return 0.0; }});
    EXPECT_EQ(outcome.result, "timeout") << outcome.error;
    EXPECT_GE(platform::loop_time() - started, 0.35);
    // Timers never fire early: at 0, 0.1, 0.2 and 0.3 s at the most.
    EXPECT_GE(activity_calls, 1);
    EXPECT_LE(activity_calls, 4);
}

TEST(RunnerTurnWaiters, IdleFinishCountsFromTheLatestActivity) {
    // Stale activity: at once.
    bool suspended = true;
    Outcome outcome = query_wait_to_end(false,
                                        {.timeout_seconds = 30.0,
                                         .idle_finish_seconds = 1.0,
                                         .allow_idle_finish = true,
                                         .saw_completion_activity = [] { return true; },
                                         .last_activity_at = [] { return platform::loop_time() - 10.0; }},
                                        &suspended);
    EXPECT_EQ(outcome.result, "idle_finish") << outcome.error;
    EXPECT_FALSE(suspended);

    // Activity arrives while the wait runs, twice: the idle finish counts from the second.
    bool seen = false;
    double last = 0.0;
    double finished_at = 0.0;
    platform::run_main([&]() -> awaitable<void> {
        Event complete;
        Event activity_seen;
        const auto executor = co_await boost::asio::this_coro::executor;
        const auto activity = [&] {
            seen = true;
            last = platform::loop_time();
            activity_seen.set();
        };
        auto first = platform::call_later(executor, std::chrono::milliseconds(100), activity);
        auto second = platform::call_later(executor, std::chrono::milliseconds(250), activity);
        QueryCompletionWait options{.timeout_seconds = 30.0,
                                    .idle_finish_seconds = 0.2,
                                    .allow_idle_finish = true,
                                    .saw_completion_activity = [&] { return seen; },
                                    .last_activity_at = [&] { return last; },
                                    .activity_seen_event = &activity_seen};
        co_await run_query_wait(complete, std::move(options), outcome);
        finished_at = platform::loop_time();
        first.cancel();
        second.cancel();
    }());
    EXPECT_EQ(outcome.result, "idle_finish") << outcome.error;
    EXPECT_TRUE(seen);
    EXPECT_GE(finished_at - last, 0.2) << "not before the quiet period after the latest activity";
}

TEST(RunnerTurnWaiters, ProbeErrorsEndTheWait) {
    const Outcome outcome = query_wait_to_end(false,
                                              {.timeout_seconds = 5.0,
                                               .idle_finish_seconds = 1.0,
                                               .allow_idle_finish = true,
                                               .saw_completion_activity = []() -> bool { throw std::runtime_error("probe broke"); },
                                               .last_activity_at = [] { return 0.0; }});
    EXPECT_EQ(outcome.result, "");
    EXPECT_EQ(outcome.error, "probe broke");
}

// Once the time-out has passed, the close has what is left of its second after it (the run's
// last lines may have taken their grace of it), and never less than what that grace leaves.
TEST(RunnerTurnWaiters, PastTheTimeOutTheCloseEndsWithinItsSecondKeepingWhatTheGraceLeaves) {
    using std::chrono::milliseconds;
    const milliseconds second(1000);
    const milliseconds grace(500);
    const std::optional<milliseconds> soon_after = close_within(platform::loop_time() - 0.2, second, grace);
    ASSERT_TRUE(soon_after.has_value());
    EXPECT_LE(*soon_after, milliseconds(800));
    EXPECT_GE(*soon_after, milliseconds(500));
    for (const double past : {0.7, 5.0}) {
        EXPECT_EQ(close_within(platform::loop_time() - past, second, grace), std::optional<milliseconds>(500)) << past;
    }
}

TEST(RunnerTurnWaiters, InteractiveWaitEndsOnEitherEvent) {
    enum class Which { complete, stop };
    struct Case {
        const char* name;
        bool preset;  // set before the wait starts, else while it waits
        Which which;
    };
    const std::vector<Case> cases{
        {"already complete", true, Which::complete},
        {"already stopped", true, Which::stop},
        {"turn completes", false, Which::complete},
        {"session stops during the turn", false, Which::stop},
    };
    for (const auto& c : cases) {
        bool waiting_before = false;
        bool ended_after_set = false;
        platform::run_main([&]() -> awaitable<void> {
            Event complete;
            Event stop;
            Event& chosen = c.which == Which::complete ? complete : stop;
            if (c.preset) chosen.set();
            const auto executor = co_await boost::asio::this_coro::executor;
            auto wait = platform::spawn(executor, _wait_for_interactive_turn_completion(complete, stop));
            const auto done = [&wait] { return wait.done(); };
            waiting_before = !co_await done_within_loop_turns(done);
            chosen.set();
            ended_after_set = co_await done_within_loop_turns(done);
            if (!ended_after_set) wait.cancel();
            try {
                co_await wait.join();
            } catch (const std::exception&) {
                // cancelled above after a failure already recorded
            }
        }());
        EXPECT_EQ(waiting_before, !c.preset) << c.name;
        EXPECT_TRUE(ended_after_set) << c.name;
    }
}

}  // namespace
}  // namespace zelkor::kavrel
