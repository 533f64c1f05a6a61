#include "kavrel/runner/turn_waiters.h"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using platform::awaitable;
using platform::Event;

struct Outcome {
    std::string result;
    double elapsed = 0.0;
    std::string error;  // the text of an error that ended the wait
};

// Runs one query wait; `set_after` >= 0 sets the event that many seconds after the start.
awaitable<Outcome> query_wait(bool preset, double set_after, QueryCompletionWait options) {
    Event complete;
    if (preset) complete.set();
    const auto executor = co_await boost::asio::this_coro::executor;
    platform::Task<void> setter;
    if (set_after >= 0.0) {
        setter = platform::call_later(executor, std::chrono::duration<double>(set_after), [&complete] { complete.set(); });
    }
    Outcome outcome;
    const double started = platform::loop_time();
    try {
        outcome.result = co_await _wait_for_query_completion(complete, std::move(options));
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    outcome.elapsed = platform::loop_time() - started;
    if (setter.valid()) setter.cancel();
    co_return outcome;
}

Outcome run_query_wait(bool preset, double set_after, QueryCompletionWait options) {
    Outcome outcome;
    platform::run_main([](Outcome& out, bool p, double s, QueryCompletionWait o) -> awaitable<void> {
        out = co_await query_wait(p, s, std::move(o));
    }(outcome, preset, set_after, std::move(options)));
    return outcome;
}

// Probes that fail the test when idle finish is off but they are called anyway.
QueryCompletionWait without_idle_finish(double timeout, bool allow, double idle) {
    return {.timeout_seconds = timeout,
            .idle_finish_seconds = idle,
            .allow_idle_finish = allow,
            .saw_completion_activity = []() -> bool { throw std::logic_error("activity probe called"); },
            .last_activity_at = []() -> double { throw std::logic_error("time probe called"); }};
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
        const Outcome outcome = run_query_wait(c.preset, -1, without_idle_finish(c.timeout, true, 1.0));
        EXPECT_EQ(outcome.result, c.expected) << c.preset << " " << c.timeout << " " << outcome.error;
        EXPECT_LT(outcome.elapsed, 0.05) << "no sleep before the first answer";
    }
}

TEST(RunnerTurnWaiters, ProbesAreNotCalledWhileIdleFinishIsOff) {
    for (const auto& options : {without_idle_finish(5.0, false, 0.1), without_idle_finish(5.0, true, 0.0),
                                without_idle_finish(5.0, true, -1.0)}) {
        const Outcome outcome = run_query_wait(false, 0.1, options);
        EXPECT_EQ(outcome.result, "completed") << outcome.error;
        EXPECT_GE(outcome.elapsed, 0.1);
        EXPECT_LT(outcome.elapsed, 0.1 + 0.25 + 0.1) << "seen at the next poll";
    }
}

TEST(RunnerTurnWaiters, SleepsAreCutAtTheDeadline) {
    int activity_calls = 0;
    int time_calls = 0;
    const Outcome outcome = run_query_wait(false, -1,
                                           {.timeout_seconds = 0.3,
                                            .idle_finish_seconds = 0.01,
                                            .allow_idle_finish = true,
                                            .saw_completion_activity = [&] { ++activity_calls; return false; },
                                            .last_activity_at = [&] { ++time_calls; return 0.0; }});
    EXPECT_EQ(outcome.result, "timeout");
    EXPECT_GE(outcome.elapsed, 0.3);
    EXPECT_LT(outcome.elapsed, 0.4);
    EXPECT_EQ(activity_calls, 2) << "polls at 0 and 0.25 s; the third finds the deadline";
    EXPECT_EQ(time_calls, 0) << "no activity seen: the time probe is never asked";
}

TEST(RunnerTurnWaiters, IdleFinishAfterActivityOnly) {
    // Stale activity: at the first poll.
    Outcome outcome = run_query_wait(false, -1,
                                     {.timeout_seconds = 5.0,
                                      .idle_finish_seconds = 1.0,
                                      .allow_idle_finish = true,
                                      .saw_completion_activity = [] { return true; },
                                      .last_activity_at = [] { return platform::loop_time() - 10.0; }});
    EXPECT_EQ(outcome.result, "idle_finish");
    EXPECT_LT(outcome.elapsed, 0.05);

    // Activity at the start, 0.2 s of quiet: at the poll after 0.25 s.
    const double start = platform::loop_time();
    outcome = run_query_wait(false, -1,
                             {.timeout_seconds = 5.0,
                              .idle_finish_seconds = 0.2,
                              .allow_idle_finish = true,
                              .saw_completion_activity = [] { return true; },
                              .last_activity_at = [start] { return start; }});
    EXPECT_EQ(outcome.result, "idle_finish");
    EXPECT_GE(outcome.elapsed, 0.2);
    EXPECT_LT(outcome.elapsed, 0.35);

    // Probes read live state: activity arrives only after 0.3 s.
    const double begin = platform::loop_time();
    outcome = run_query_wait(false, -1,
                             {.timeout_seconds = 5.0,
                              .idle_finish_seconds = 0.1,
                              .allow_idle_finish = true,
                              .saw_completion_activity = [begin] { return platform::loop_time() - begin >= 0.3; },
                              .last_activity_at = [begin] { return begin + 0.3; }});
    EXPECT_EQ(outcome.result, "idle_finish");
    EXPECT_GE(outcome.elapsed, 0.4);
    EXPECT_LT(outcome.elapsed, 0.6);
}

TEST(RunnerTurnWaiters, ProbeErrorsEndTheWait) {
    const Outcome outcome = run_query_wait(false, -1,
                                           {.timeout_seconds = 5.0,
                                            .idle_finish_seconds = 1.0,
                                            .allow_idle_finish = true,
                                            .saw_completion_activity = []() -> bool { throw std::runtime_error("probe broke"); },
                                            .last_activity_at = [] { return 0.0; }});
    EXPECT_EQ(outcome.result, "");
    EXPECT_EQ(outcome.error, "probe broke");
}

awaitable<void> interactive_wait(bool preset_complete, bool preset_stop, double stop_after, double complete_after,
                                 double& elapsed) {
    Event complete;
    Event stop;
    if (preset_complete) complete.set();
    if (preset_stop) stop.set();
    const auto executor = co_await boost::asio::this_coro::executor;
    platform::Task<void> stopper;
    platform::Task<void> completer;
    if (stop_after >= 0.0) stopper = platform::call_later(executor, std::chrono::duration<double>(stop_after), [&stop] { stop.set(); });
    if (complete_after >= 0.0) {
        completer = platform::call_later(executor, std::chrono::duration<double>(complete_after), [&complete] { complete.set(); });
    }
    const double started = platform::loop_time();
    co_await _wait_for_interactive_turn_completion(complete, stop);
    elapsed = platform::loop_time() - started;
    if (stopper.valid()) stopper.cancel();
    if (completer.valid()) completer.cancel();
}

TEST(RunnerTurnWaiters, InteractiveWaitEndsOnEitherEvent) {
    struct Case {
        const char* name;
        bool preset_complete;
        bool preset_stop;
        double stop_after;
        double complete_after;
        double min;
        double max;
    };
    const std::vector<Case> cases{
        {"already complete", true, false, -1, -1, 0.0, 0.03},
        {"already stopped", false, true, -1, -1, 0.0, 0.03},
        {"turn completes", false, false, -1, 0.1, 0.1, 0.1 + 0.05 + 0.05},
        {"session stops during the turn", false, false, 0.1, -1, 0.1, 0.1 + 0.05 + 0.05},
    };
    for (const auto& c : cases) {
        double elapsed = -1.0;
        platform::run_main(interactive_wait(c.preset_complete, c.preset_stop, c.stop_after, c.complete_after, elapsed));
        EXPECT_GE(elapsed, c.min) << c.name;
        EXPECT_LT(elapsed, c.max) << c.name;
    }
}

}  // namespace
}  // namespace zelkor::kavrel
