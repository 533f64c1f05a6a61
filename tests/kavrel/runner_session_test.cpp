// The receive loop's dispatch and its failure handling, the Ctrl+C handler and the attachment
// upload with its one token refresh, on run state built as run_cli builds it.

#include "runner_world.h"

#include "platform/errors.h"
#include "kavrel/runner/session_notices.h"
#include "platform/files.h"
#include "quisset/zelkor_quisset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::kavrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Puts `messages` on the queue, runs the receive loop until it has taken them all (or has
// ended), then stops it. Returns whether the loop itself set the stop event.
template <typename Setup>
bool receive(RunnerWorld& world, RuntimeConfig cfg, const std::vector<Json>& messages, Setup setup) {
    bool stopped_by_loop = false;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, std::move(cfg));
        setup(*state);
        for (const Json& msg : messages) state->client->incoming_queue().put(msg);
        state->recv_task = platform::spawn(executor, state->receive_loop());
        const auto drained = [&] { return state->client->incoming_queue().empty() || state->recv_task.done(); };
        co_await eventually(drained);
        co_await platform::sleep_for(std::chrono::milliseconds(20));
        stopped_by_loop = state->stop_event.is_set();
        state->stop_event.set();
        if (!state->recv_task.done()) state->recv_task.cancel();
        state->_cancel_replay_idle_release();
        co_await state->finish_saved_session_writes();
    }());
    return stopped_by_loop;
}

void no_setup(RunState&) {}

TEST(RunnerReceiveLoop, BindingsAreRecordedAndTheirNoticeShownOnce) {
    RunnerWorld world;
    const Json topic{{"type", "topic_message"}, {"payload", {{"title", "Trip plan"}}}};
    receive(world, world.config(true), {metadata(kThreadId, true), metadata(kThreadId, true), topic},
            [](RunState& state) { state.binding_notice_pending = true; });

    const auto notices = world.calls_to("render_session_notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].args["text"], std::string("requested thread ") + kThreadId + " started a new session");
    EXPECT_EQ(notices[0].args["warning"], false);
    const auto hints = world.calls_to("set_artifact_thread_hint");
    EXPECT_EQ(hints.size(), 2u);
    // The title is stored, and the topic message is still drawn; metadata is not.
    const auto drawn = world.calls_to("render_message");
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].args["msg"]["type"], "topic_message");
    const std::vector<Json> saved = quisset::ZelkorQuisset().list_sessions();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["thread_id"], kThreadId);
    EXPECT_EQ(saved[0]["endpoint"], world.server.url("/v3"));
    EXPECT_EQ(saved[0]["conversation"], "Trip plan");
}

TEST(RunnerReceiveLoop, MessagesReadyTogetherAreWrittenInOneWrite) {
    std::vector<std::string> writes;
    platform::Console console({.force_terminal = false, .no_color = true, .soft_wrap = true},
                              [&](std::string_view text) { writes.emplace_back(text); });
    RunnerWorld world;  // after the console: the run state it keeps prints to it
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, world.config());
        state->console = &console;
        state->renderer = std::make_unique<renderer::StreamRenderer>(
            renderer::StreamRendererOptions{.console = console, .plain_output = true});
        world.renderer = nullptr;  // the recorder is gone: the real renderer prints
        auto& queue = state->client->incoming_queue();
        for (const char* text : {"one", "two [x]", "three"}) queue.put(agent_text(text));
        state->recv_task = platform::spawn(executor, state->receive_loop());
        const auto written = [&](std::size_t count) { return [&, count] { return writes.size() >= count; }; };
        co_await eventually(written(1));
        // A later batch is a write of its own, after the first.
        queue.put(agent_text("four"));
        queue.put(agent_text("five"));
        co_await eventually(written(2));
        co_await platform::sleep_for(std::chrono::milliseconds(20));
        state->stop_event.set();
        state->recv_task.cancel();
    }());
    EXPECT_EQ(writes, (std::vector<std::string>{"one\ntwo [x]\nthree\n", "four\nfive\n"}));
}

TEST(RunnerReceiveLoop, TheDriftNoticeIsOnlyForARunStartedOnANamedThread) {
    // The thread's configuration object is the requested one; only the scenario differs.
    const Json config_message{{"type", "config"}, {"config", {{"scenario", "research"}, {"config", {{"source", "cli"}}}}}};
    for (const bool explicit_thread : {true, false}) {
        SCOPED_TRACE(explicit_thread);
        RunnerWorld world;
        RuntimeConfig cfg = world.config(explicit_thread);
        cfg.config_payload = Json{{"source", "cli"}};
        receive(world, cfg, {config_message, config_message}, no_setup);
        const auto notices = world.calls_to("render_session_notice");
        if (explicit_thread) {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0].args["text"], "resumed context differs: scenario=research (requested general)");
            EXPECT_EQ(notices[0].args["warning"], true);
        } else {
            EXPECT_TRUE(notices.empty());
        }
        EXPECT_TRUE(world.calls_to("render_message").empty());
    }
}

TEST(RunnerReceiveLoop, TurnEndsOnTerminalTypesAndAnIdleTurnState) {
    struct Case {
        Json msg;
        bool ends_turn;
    };
    const std::vector<Case> cases = {
        {message("complete"), true},
        {message("terminated"), true},
        {Json{{"type", "turn_state"}, {"state", "IDLE"}}, true},
        {Json{{"type", "turn_state"}, {"state", "idle "}}, false},
        {Json{{"type", "turn_state"}, {"state", "running"}}, false},
        {Json{{"type", "turn_state"}}, false},
        {agent_text("hello"), false},
        // Skipped for their size: the type they named decides.
        {Json{{"type", "_skipped"}, {"message_type", "complete"}, {"bytes", 17 << 20}}, true},
        {Json{{"type", "_skipped"}, {"message_type", "terminated"}, {"bytes", 17 << 20}}, true},
        {Json{{"type", "_skipped"}, {"message_type", "agent_message"}, {"bytes", 17 << 20}}, false},
        {Json{{"type", "_skipped"}, {"bytes", 17 << 20}}, false},
        // One without end: its connection's loss follows and ends the turn.
        {Json{{"type", "_skipped"}, {"message_type", "complete"}, {"bytes", 257 << 20}, {"unended", true}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg.dump());
        RunnerWorld world;
        bool ended = false;
        receive(world, world.config(), {c.msg}, [&](RunState& state) {
            state.turn_in_progress = true;
            state.query_complete_event.clear();
        });
        ended = world.last_state->query_complete_event.is_set() && !world.last_state->turn_in_progress;
        EXPECT_EQ(ended, c.ends_turn);
    }
}

TEST(RunnerReceiveLoop, ASavedSessionListThatCannotBeWrittenIsReportedOnceAndTheSessionGoesOn) {
    RunnerWorld world;
    // The list's folder is a file: every write fails.
    std::ofstream(world.home.path() / "blocker") << "x";
    platform::set_env("ZELKOR_QUISSET", (world.home.path() / "blocker" / "sessions.json").string());
    const bool stopped = receive(world, world.config(),
                                 {metadata(kThreadId, true), metadata("thread-2", true), agent_text("still here")}, no_setup);

    EXPECT_EQ(world.printed.find("Could not update the saved-session list: "),
              world.printed.rfind("Could not update the saved-session list: "));
    EXPECT_THAT(world.printed, HasSubstr("Could not update the saved-session list: "));
    EXPECT_EQ(world.calls_to("render_message").size(), 1u);
    EXPECT_FALSE(stopped);
}

TEST(RunnerReceiveLoop, ASaveWaitingForTheFolderLockDoesNotHoldUpTheLoop) {
    RunnerWorld world;
    std::filesystem::create_directories(world.home.zelkor_dir());
    // Another process's save holds the folder: only the loop going on can release it here.
    std::optional<platform::FolderLock> other_save(std::in_place, world.home.zelkor_dir());
    receive(world, world.config(), {metadata(kThreadId, true), agent_text("after the binding")}, [&](RunState& state) {
        // Long enough that a save waiting on the loop thread fails before the text is drawn.
        state.quisset->lock_wait = std::chrono::seconds(10);
        world.renderer->on_render_message = [&](const Json&, bool) -> std::optional<renderer::AskPromptRequest> {
            other_save.reset();
            return std::nullopt;
        };
    });

    EXPECT_EQ(world.calls_to("render_message").size(), 1u);
    EXPECT_THAT(world.printed, Not(HasSubstr("saved-session")));
    const std::vector<Json> saved = quisset::ZelkorQuisset().list_sessions();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["thread_id"], kThreadId);
}

// A save that never gets the folder's lock is tried again until the run ends; the end gives up
// within its own bound and says once that the list was not updated, and why.
TEST(RunnerReceiveLoop, ASaveThatNeverGetsTheFolderLockIsGivenUpAtTheEndWithOneWarning) {
    RunnerWorld world;
    std::filesystem::create_directories(world.home.zelkor_dir());
    const platform::FolderLock other_save(world.home.zelkor_dir());
    const Json topic{{"type", "topic_message"}, {"payload", {{"title", "Trip plan"}}}};
    const bool stopped = receive(world, world.config(), {metadata(kThreadId, true), topic, agent_text("still here")},
                                 [](RunState& state) {
                                     state.quisset->lock_wait = std::chrono::milliseconds(20);
                                     state.timings.saved_session_retry_delay = std::chrono::milliseconds(5);
                                     // A tenth of it is left for a save that gets the lock at the last moment.
                                     state.timings.saved_session_finish_wait = std::chrono::seconds(1);
                                 });

    const std::string warning = "Could not update the saved-session list: ";
    EXPECT_THAT(world.printed, HasSubstr(warning));
    EXPECT_THAT(world.printed, HasSubstr("another process holds the lock on the folder"));
    EXPECT_EQ(world.printed.find(warning), world.printed.rfind(warning));
    EXPECT_EQ(world.calls_to("render_message").size(), 2u);
    EXPECT_FALSE(stopped);
    EXPECT_FALSE(std::filesystem::exists(world.home.quisset_path()));
}

// Saves that found the store's folder locked by another process, while that process holds it.
class LockedStoreFolder {
public:
    explicit LockedStoreFolder(const RunnerWorld& world) {
        std::filesystem::create_directories(world.home.zelkor_dir());
        lock_.emplace(world.home.zelkor_dir());
    }
    void release() { lock_.reset(); }
    // Lets go once the receive loop has taken every message put so far.
    platform::awaitable<void> release_once_taken(const platform::Queue<Json>& queue) {
        const auto taken = [&queue] { return queue.empty(); };
        co_await eventually(taken);
        release();
    }
private:
    std::optional<platform::FolderLock> lock_;
};

// Waits until a save of the run has found the folder locked and gone back to wait.
platform::awaitable<void> until_a_save_found_the_folder_locked(const RunState& state) {
    const auto found_locked = [&state] { return state.saved_session_locked_tries > 0; };
    const bool found = co_await eventually(found_locked);
    EXPECT_TRUE(found);
}

// Run state with its receive loop running, whose saves fail at once while the folder is locked;
// the next try comes `retry_delay` later (twice that after further failures).
std::shared_ptr<RunState> start_run_retrying_after(RunnerWorld& world, const platform::Executor& executor,
                                                   std::chrono::milliseconds retry_delay) {
    auto state = world.make_state(executor, world.config());
    state->quisset->lock_wait = std::chrono::milliseconds(0);
    state->timings.saved_session_retry_delay = retry_delay;
    state->timings.saved_session_retry_delay_max = 2 * retry_delay;
    state->recv_task = platform::spawn(executor, state->receive_loop());
    return state;
}

// Ends a run whose receive loop runs, with its last saves.
platform::awaitable<void> end_run(RunState& state) {
    state.stop_event.set();
    state.recv_task.cancel();
    co_await state.finish_saved_session_writes();
}

// Waits (on this thread, the run being over) until the saves a run gave up on have ended.
void wait_for_abandoned_saves() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (platform::abandoned_workers() > 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Json topic_message(const std::string& title) { return Json{{"type", "topic_message"}, {"payload", {{"title", title}}}}; }

// Changes that found the folder locked wait again, merged with what came since, and land once
// the lock is free while the run goes on.
TEST(RunnerReceiveLoop, ASaveThatFoundTheFolderLockedIsTriedAgainWhileTheRunGoesOn) {
    RunnerWorld world;
    LockedStoreFolder other_process(world);
    bool landed = false;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = start_run_retrying_after(world, executor, std::chrono::milliseconds(10));
        auto& queue = state->client->incoming_queue();
        queue.put(metadata(kThreadId, true));
        co_await until_a_save_found_the_folder_locked(*state);
        queue.put(topic_message("Trip plan"));
        queue.put(metadata("thread-2", true));
        co_await other_process.release_once_taken(queue);
        const auto both_saved = [] { return quisset::ZelkorQuisset().list_sessions().size() == 2; };
        landed = co_await eventually(both_saved);
        co_await end_run(*state);
    }());

    EXPECT_TRUE(landed) << "saved before the run ended";
    const std::vector<Json> saved = quisset::ZelkorQuisset().list_sessions();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["thread_id"], "thread-2");
    EXPECT_EQ(saved[1]["thread_id"], kThreadId);
    EXPECT_EQ(saved[1]["conversation"], "Trip plan");
    EXPECT_THAT(world.printed, Not(HasSubstr("saved-session")));
}

// A save waiting to try again goes at once when the run ends, not after its delay, and lands
// within the end's bound once the other process lets go.
TEST(RunnerReceiveLoop, ASaveThatFoundTheFolderLockedIsTriedAgainAtOnceWhenTheRunEnds) {
    RunnerWorld world;
    LockedStoreFolder other_process(world);
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        // Only the end of the run can bring the next try within the end's bound.
        auto state = start_run_retrying_after(world, executor, std::chrono::seconds(60));
        state->timings.saved_session_finish_wait = std::chrono::seconds(5);
        state->client->incoming_queue().put(metadata(kThreadId, true));
        co_await until_a_save_found_the_folder_locked(*state);
        state->stop_event.set();
        state->recv_task.cancel();
        platform::Task<void> finishing = platform::spawn(executor, state->finish_saved_session_writes());
        co_await zelkor::testing::yield_to_loop();
        other_process.release();
        co_await finishing.join();
    }());

    const std::vector<Json> saved = quisset::ZelkorQuisset().list_sessions();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["thread_id"], kThreadId);
    EXPECT_THAT(world.printed, Not(HasSubstr("saved-session")));
}

// Changes waiting for the lock stay within the queue's bound: the oldest threads go, and one line
// says so.
TEST(RunnerReceiveLoop, ChangesWaitingForTheFolderLockStayWithinTheQueueBound) {
    RunnerWorld world;
    LockedStoreFolder other_process(world);
    const std::size_t threads = kMaxPendingSavedSessionThreads + 3;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        // No try until the run ends: what waits then is what the bound kept.
        auto state = start_run_retrying_after(world, executor, std::chrono::seconds(60));
        auto& queue = state->client->incoming_queue();
        queue.put(metadata("thread-0", true));
        co_await until_a_save_found_the_folder_locked(*state);
        for (std::size_t i = 1; i < threads; ++i) queue.put(metadata("thread-" + std::to_string(i), true));
        co_await other_process.release_once_taken(queue);
        co_await end_run(*state);
    }());

    const std::vector<Json> saved = quisset::ZelkorQuisset().list_sessions({.limit = 100});
    ASSERT_EQ(saved.size(), kMaxPendingSavedSessionThreads);
    for (std::size_t i = 0; i < saved.size(); ++i) {
        EXPECT_EQ(saved[i]["thread_id"], "thread-" + std::to_string(threads - 1 - i));
    }
    const std::string line = "Could not update the saved-session list: more than 8 threads waited to be saved at once, "
                             "so the oldest waiting ones were left out, from thread-0 on.";
    EXPECT_THAT(world.printed, HasSubstr(line));
    EXPECT_EQ(world.printed.find("saved-session"), world.printed.rfind("saved-session")) << "one line";
}

// Changes whose save found the folder locked go back under the ones that came meanwhile; when
// that is more threads than the queue holds, the oldest go, and not in silence.
TEST(RunnerReceiveLoop, ARetriedSaveThatTheQueueBoundLeavesOutIsNamed) {
    RunnerWorld world;
    // The first save holds on until the test has queued the next threads, then finds the folder
    // locked; every later save goes through.
    std::atomic<int> saves{0};
    std::atomic<bool> first_save_waiting{false};
    std::atomic<bool> let_go{false};
    platform::detail::set_replace_hook([&](platform::detail::ReplaceStep step, int) {
        if (step != platform::detail::ReplaceStep::created || ++saves > 1) return;
        first_save_waiting = true;
        while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        throw std::filesystem::filesystem_error("locked", std::make_error_code(std::errc::operation_would_block));
    });
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        // No second try until the run ends.
        auto state = start_run_retrying_after(world, executor, std::chrono::seconds(60));
        auto& queue = state->client->incoming_queue();
        queue.put(metadata("thread-0", true));
        const auto waiting = [&] { return first_save_waiting.load(); };
        co_await eventually(waiting);
        for (std::size_t i = 1; i <= kMaxPendingSavedSessionThreads; ++i) {
            queue.put(metadata("thread-" + std::to_string(i), true));
        }
        const auto taken = [&queue] { return queue.empty(); };
        co_await eventually(taken);
        let_go = true;
        co_await until_a_save_found_the_folder_locked(*state);
        co_await end_run(*state);
    }());
    platform::detail::set_replace_hook({});

    const std::vector<Json> saved = quisset::ZelkorQuisset().list_sessions({.limit = 100});
    ASSERT_EQ(saved.size(), kMaxPendingSavedSessionThreads);
    EXPECT_EQ(saved.back()["thread_id"], "thread-1");
    EXPECT_THAT(world.printed, HasSubstr("so the oldest waiting ones were left out, from thread-0 on."));
}

// The end of a run says a save failed only when it did: a save that has not taken the file's
// place when the end's bound is over is stopped (it never lands afterwards) and reported; one that
// has is not reported, although its worker is still busy.
TEST(RunnerReceiveLoop, TheEndOfARunSaysASaveFailedOnlyWhenItDid) {
    const struct {
        const char* name;
        platform::detail::ReplaceStep held_at;
        bool saved;
    } cases[] = {
        {"held before the rename", platform::detail::ReplaceStep::synced, false},
        {"held after the rename", platform::detail::ReplaceStep::renamed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerWorld world;
        std::atomic<bool> holding{false};
        std::atomic<bool> let_go{false};
        platform::detail::set_replace_hook([&](platform::detail::ReplaceStep step, int) {
            if (step != c.held_at) return;
            holding = true;
            while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        platform::run_main([&]() -> platform::awaitable<void> {
            const auto executor = co_await boost::asio::this_coro::executor;
            auto state = world.make_state(executor, world.config());
            state->timings.saved_session_finish_wait = std::chrono::milliseconds(50);
            state->recv_task = platform::spawn(executor, state->receive_loop());
            state->client->incoming_queue().put(metadata(kThreadId, true));
            const auto held = [&] { return holding.load(); };
            co_await eventually(held);
            co_await end_run(*state);
        }());
        // The worker goes on once the run has said what it says.
        let_go = true;
        wait_for_abandoned_saves();
        platform::detail::set_replace_hook({});

        EXPECT_EQ(quisset::ZelkorQuisset().list_sessions().size(), c.saved ? 1U : 0U);
        const std::string warning = "Could not update the saved-session list: the last save did not end within 50 ms";
        if (c.saved) {
            EXPECT_THAT(world.printed, Not(HasSubstr("saved-session")));
        } else {
            EXPECT_THAT(world.printed, HasSubstr(warning));
        }
    }
}

TEST(RunnerReceiveLoop, AnAnswerThatCannotBeSentIsReportedAndTheLoopGoesOn) {
    RunnerWorld world;
    const Json ask{{"type", "ask_message"}, {"message_id", "m-1"}, {"questions", Json::array({{{"question", "Why?"}}})}};
    const bool stopped = receive(world, world.config(), {ask, agent_text("after")}, [&](RunState&) {
        world.renderer->on_render_message = [](const Json& msg, bool) -> std::optional<renderer::AskPromptRequest> {
            if (msg["type"] != "ask_message") return std::nullopt;
            return renderer::AskPromptRequest{.message_id = msg["message_id"],
                                              .questions = msg["questions"].get<std::vector<Json>>()};
        };
    });
    // The client was never connected: the answer cannot go out.
    const auto errors = world.calls_to("render_invocation_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].args["summary"], "Failed to reach the websocket endpoint.");
    EXPECT_EQ(errors[0].args["detail"], "WebSocket is not connected");
    EXPECT_EQ(world.calls_to("render_message").size(), 2u);
    EXPECT_FALSE(stopped);
}

TEST(RunnerReceiveLoop, AFailingDispatchStepEndsTheSessionWithTheErrorShown) {
    RunnerWorld world;
    const bool stopped = receive(world, world.config(), {agent_text("boom"), agent_text("never drawn")}, [&](RunState& state) {
        world.renderer->fail_on = "render_message";
        state.query_complete_event.clear();
    });
    const auto errors = world.calls_to("render_invocation_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].args["detail"], "renderer failed");
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(world.last_state->query_complete_event.is_set());
    EXPECT_EQ(world.calls_to("render_message").size(), 1u);
}

TEST(RunnerCtrlC, FirstAndSecondPresses) {
    struct Case {
        std::string name;
        bool turn_running;
        std::optional<double> since_last_press;  // wall-clock seconds; absent: no earlier press
        std::string notice;
        std::string sent;  // the frame that goes out, "" for none
        bool ends_session;
    };
    const std::vector<Case> cases = {
        {"first press, no turn", false, std::nullopt, "\nNo active turn to interrupt. Press Ctrl+C again to exit.\n", "", false},
        {"first press during a turn", true, std::nullopt, "\nInterrupt sent. Press Ctrl+C again to exit.\n", "interrupt", false},
        {"second press 1.9 s later", true, 1.9, "\nExiting (double Ctrl+C)\n", "terminate", true},
        {"exactly 2.0 s later is a first press again", true, 2.0, "\nInterrupt sent. Press Ctrl+C again to exit.\n",
         "interrupt", false},
        {"a clock set back counts as a second press", false, -5.0, "\nExiting (double Ctrl+C)\n", "terminate", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerWorld world;
        bool stopped = false;
        bool completed = false;
        platform::run_main([&]() -> platform::awaitable<void> {
            const auto executor = co_await boost::asio::this_coro::executor;
            auto state = world.make_state(executor, world.config());
            co_await state->client->connect();
            const double now = 1'700'000'000.0;
            state->wall_clock = [now] { return now; };
            state->last_sigint_ts = c.since_last_press ? now - *c.since_last_press : 0.0;
            state->turn_in_progress = c.turn_running;
            state->query_complete_event.clear();
            state->_handle_sigint();
            co_await platform::sleep_for(std::chrono::milliseconds(100));  // the exit delay is 0.05 s
            stopped = state->stop_event.is_set();
            completed = state->query_complete_event.is_set();
            EXPECT_EQ(state->turn_in_progress, c.turn_running);  // never written here
            const tessly::CloseOptions close{.send_terminate = false};
            co_await state->client->close(close);
        }());
        EXPECT_EQ(world.printed, c.notice);
        EXPECT_EQ(stopped, c.ends_session);
        EXPECT_EQ(completed, c.ends_session);
        EXPECT_EQ(world.exits, c.ends_session ? std::vector<int>{0} : std::vector<int>{});
        std::vector<std::string> sent;
        for (const auto& frame : world.server.frames()) sent.push_back(frame.type());
        EXPECT_EQ(sent, c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent});
    }
}

TEST(RunnerUpload, OneRefreshAndOneRetryOnAnAuthenticationLookingFailure) {
    struct Case {
        std::string name;
        std::vector<std::string> accepted;  // tokens the file API takes
        bool saved_login;
        std::string file;                   // the queued path, created unless it names "missing"
        std::vector<std::string> tokens_sent;
        std::optional<std::string> error;   // a part of the error raised, or success
    };
    const std::vector<Case> cases = {
        {"accepted at once", {kToken}, true, "a.txt", {kToken}, std::nullopt},
        {"401, refreshed, accepted", {kRefreshedToken}, true, "a.txt", {kToken, kRefreshedToken}, std::nullopt},
        {"401 without a saved login", {kRefreshedToken}, false, "a.txt", {kToken}, "Upload failed (401): "},
        {"401 twice", {"nobody"}, true, "a.txt", {kToken, kRefreshedToken}, "Upload failed (401): "},
        {"a missing file: no refresh", {kToken}, true, "missing.txt", {}, "Attachment not found: missing.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerWorld world;
        zelkor::testing::serve_file_api(world.http, {.accepted_tokens = c.accepted});
        if (c.saved_login) world.save_login();
        if (c.file != "missing.txt") std::ofstream(world.home.work_dir() / c.file) << "content";
        std::optional<std::string> error;
        std::vector<pellor::AttachmentEntry> entries;
        std::string config_token;
        platform::run_main([&]() -> platform::awaitable<void> {
            const auto executor = co_await boost::asio::this_coro::executor;
            auto state = world.make_state(executor, world.config());
            state->pending_attachments = {pellor::LocalAttachment{.path = c.file}};
            try {
                entries = co_await state->build_query_attachments();
            } catch (const std::exception& e) {
                error = e.what();
            }
            config_token = state->client->config().user_token;
        }());
        std::vector<std::string> sent;
        for (const auto& request : world.http.requests()) {
            if (request.path() == "/api/v2/upload_attachment") {
                sent.push_back(request.header("Zelkor-Authorization").value_or(""));
            }
        }
        EXPECT_EQ(sent, c.tokens_sent);
        if (c.error) {
            ASSERT_TRUE(error.has_value());
            EXPECT_THAT(*error, HasSubstr(*c.error));
            EXPECT_THAT(world.printed, ::testing::Not(HasSubstr("uploaded")));
        } else {
            EXPECT_FALSE(error.has_value()) << *error;
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0]["file_path"], "uploads/1/a.txt");
            EXPECT_THAT(world.printed, HasSubstr("uploading 1 attachment(s) via " + world.http.base_url() + "\n"));
            EXPECT_THAT(world.printed, HasSubstr("uploaded 1 attachment(s)\n"));
        }
        EXPECT_EQ(config_token, c.tokens_sent.size() == 2 ? kRefreshedToken : kToken);
    }
}

TEST(RunnerUpload, AnEmptyQueueUploadsNothingAndPrintsNothing) {
    RunnerWorld world;
    std::optional<std::size_t> count;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, world.config());
        // No thread known: waiting for one would fail, but an empty queue never waits.
        state->client->config().thread_id.reset();
        count = (co_await state->build_query_attachments()).size();
    }());
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(world.printed, "");
    EXPECT_TRUE(world.http.requests().empty());
}

// Counts the store files written (renamed into place) while it lives.
class CountedSaves {
public:
    CountedSaves() {
        platform::detail::set_replace_hook([this](platform::detail::ReplaceStep step, int) {
            if (step == platform::detail::ReplaceStep::renamed) ++count_;
        });
    }
    ~CountedSaves() { platform::detail::set_replace_hook({}); }
    CountedSaves(const CountedSaves&) = delete;
    CountedSaves& operator=(const CountedSaves&) = delete;
    int count() const { return count_.load(); }

private:
    std::atomic<int> count_{0};
};

// A flood of bindings and titles gives a few whole-file saves, not one each, and the saves that
// happen carry the latest state of every thread.
TEST(RunnerReceiveLoop, SavedSessionChangesCoalesceIntoFewWrites) {
    RunnerWorld world;
    const auto topic = [](const std::string& title) { return Json{{"type", "topic_message"}, {"payload", {{"title", title}}}}; };
    std::vector<Json> messages;
    for (int i = 0; i < 1000; ++i) {
        messages.push_back(metadata(kThreadId, true));
        messages.push_back(topic("title " + std::to_string(i)));
    }
    messages.push_back(metadata("thread-2", true));
    messages.push_back(topic("second thread"));
    messages.push_back(metadata(kThreadId, false));
    const CountedSaves saves;
    receive(world, world.config(), messages, no_setup);

    EXPECT_GE(saves.count(), 2);
    EXPECT_LE(saves.count(), 12) << "one save per change would be " << messages.size();
    const std::vector<Json> saved = quisset::ZelkorQuisset().list_sessions();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["thread_id"], kThreadId);  // bound last
    EXPECT_EQ(saved[0]["conversation"], "title 999");
    EXPECT_EQ(saved[1]["thread_id"], "thread-2");
    EXPECT_EQ(saved[1]["conversation"], "second thread");
    EXPECT_THAT(world.printed, Not(HasSubstr("saved-session")));
}

// The note about a store file kept aside and a later failed save are two things to tell: the
// first does not silence the second.
TEST(RunnerReceiveLoop, AFailedSaveAfterAKeptCopyNoteGetsItsOwnWarning) {
    RunnerWorld world;
    std::filesystem::create_directories(world.home.zelkor_dir());
    std::ofstream(world.home.quisset_path()) << "not a list";
    const std::string note = "its content was kept as";
    const std::string warning = "Could not update the saved-session list: disk full";
    std::atomic<int> saves{0};
    platform::detail::set_replace_hook([&saves](platform::detail::ReplaceStep step, int) {
        if (step == platform::detail::ReplaceStep::created && ++saves > 1) throw std::runtime_error("disk full");
    });
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, world.config());
        state->recv_task = platform::spawn(executor, state->receive_loop());
        auto& queue = state->client->incoming_queue();
        // Named first: g++ 12 mishandles a capturing lambda inside a co_await expression.
        const auto noted = [&] { return world.printed.find(note) != std::string::npos; };
        const auto warned = [&] { return world.printed.find(warning) != std::string::npos; };
        queue.put(metadata(kThreadId, true));
        co_await eventually(noted);
        const std::vector<std::string> later_threads = {"thread-2", "thread-3"};
        for (const std::string& thread : later_threads) {
            queue.put(metadata(thread, true));
            co_await eventually(warned);
        }
        state->stop_event.set();
        state->recv_task.cancel();
        co_await state->finish_saved_session_writes();
    }());
    platform::detail::set_replace_hook({});

    EXPECT_THAT(world.printed, HasSubstr(note));
    EXPECT_THAT(world.printed, HasSubstr(warning));
    EXPECT_EQ(world.printed.find(warning), world.printed.rfind(warning)) << "each kind once";
    const std::vector<Json> saved = quisset::ZelkorQuisset().list_sessions();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["thread_id"], kThreadId);
}

// With the store's folder locked by another process, the end of the run gives up on the save in
// flight after its one overall bound, not after the save's own lock wait, and says so once.
TEST(RunnerReceiveLoop, TheEndOfARunWaitsForTheLastSaveOnlySoLong) {
    RunnerWorld world;
    std::filesystem::create_directories(world.home.zelkor_dir());
    std::optional<platform::FolderLock> other_process(std::in_place, world.home.zelkor_dir());
    const std::size_t helpers_before = platform::detail::blocked_lock_helpers();
    bool save_still_waiting = false;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, world.config());
        state->quisset->lock_wait = std::chrono::seconds(2);
        state->timings.saved_session_finish_wait = std::chrono::milliseconds(50);
        auto& queue = state->client->incoming_queue();
        queue.put(metadata(kThreadId, true));
        for (int i = 0; i < 10; ++i) {
            queue.put(Json{{"type", "topic_message"}, {"payload", {{"title", "title " + std::to_string(i)}}}});
        }
        state->recv_task = platform::spawn(executor, state->receive_loop());
        const auto taken = [&] { return queue.empty(); };
        co_await eventually(taken);
        state->stop_event.set();
        state->recv_task.cancel();
        co_await state->finish_saved_session_writes();
        // The save it gave up on is still waiting for the lock on its worker.
        save_still_waiting = platform::abandoned_workers() > 0;
    }());
    EXPECT_TRUE(save_still_waiting);
    EXPECT_LE(platform::detail::blocked_lock_helpers(), helpers_before + 1);
    const std::string warning = "Could not update the saved-session list: ";
    EXPECT_THAT(world.printed, HasSubstr(warning));
    EXPECT_EQ(world.printed.find(warning), world.printed.rfind(warning));
    // The abandoned save ends by its own lock wait; only then does the other process let go.
    wait_for_abandoned_saves();
    other_process.reset();
    EXPECT_FALSE(std::filesystem::exists(world.home.quisset_path()));
}

// A binding to an id no real thread has is ignored: not stored, not shown, not taken by the
// client; one dim line says so.
TEST(RunnerReceiveLoop, ABindingToAnUnusableThreadIdIsIgnored) {
    for (const OfferedThreadId& c : offered_thread_ids()) {
        SCOPED_TRACE(c.name);
        RunnerWorld world;
        receive(world, world.config(), {metadata(c.thread_id, true), metadata(c.thread_id, true)}, no_setup);
        const std::vector<Json> saved = quisset::ZelkorQuisset().list_sessions();
        const std::string dim_line = "Ignored a thread binding from the server";
        if (c.taken) {
            ASSERT_EQ(saved.size(), 1u);
            EXPECT_EQ(saved[0]["thread_id"], c.thread_id);
            EXPECT_EQ(world.last_state->client->thread_id(), c.thread_id);
            EXPECT_THAT(world.printed, Not(HasSubstr(dim_line)));
        } else {
            EXPECT_TRUE(saved.empty());
            EXPECT_TRUE(world.calls_to("set_artifact_thread_hint").empty());
            EXPECT_EQ(world.last_state->client->thread_id(), kThreadId) << "the requested thread stays";
            EXPECT_EQ(world.printed.find(dim_line), world.printed.rfind(dim_line));
            EXPECT_THAT(world.printed, HasSubstr(dim_line));
            EXPECT_THAT(world.printed, Not(HasSubstr("tid")));
            EXPECT_THAT(world.printed, Not(HasSubstr(std::string(40, 'x'))));
        }
    }
}

}  // namespace
}  // namespace zelkor::kavrel::testing
