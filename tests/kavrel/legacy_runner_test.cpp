// The legacy runner's nested operations on run state built as its set-up builds it: the receive
// loop's message table and its one refresh-and-reconnect, the upload step's lines, the inline
// commands that change the attachment queue, and the Ctrl+C handler.

#include "runner_world.h"

#include "kavrel/legacy/legacy_run_state.h"
#include "kavrel/legacy/run_cli_legacy.h"
#include "kavrel/runner/setup_operations.h"
#include "platform/errors.h"
#include "support/hostile_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::kavrel::testing {
namespace {

using ::testing::HasSubstr;

// The session runner's test world with legacy run state in it, kept alive (with the recording
// renderer it owns) until the checks after the run.
struct LegacyWorld : RunnerWorld {
    // Legacy run state as the set-up leaves it before the main stage: plain output, a
    // non-interactive run, the client built (not connected) with the scaled timings.
    std::shared_ptr<LegacyRunState> make(const platform::Executor& executor, RuntimeConfig cfg) {
        // Default ParsedArgs plus scaled_timings from the runner world; the fields below fill in
        // what the set-up would have set.
        auto state = std::make_shared<LegacyRunState>(ParsedArgs{}, scaled_timings());
        // Exit requests are recorded in `exits` instead of ending the test process.
        state->exit_process_now = [this](int status) { exits.push_back(status); };
        // Everything the console writes is appended to `printed`. With no terminal and no color,
        // the text can be compared as plain strings.
        state->console = std::make_unique<platform::Console>(
            platform::ConsoleOptions{.force_terminal = false, .no_color = true, .soft_wrap = true},
            [this](std::string_view text) { printed += text; });
        auto recorder =
            std::make_unique<RecordingRenderer>(zelkor::testing::RecordingRendererOptions{.plain_output = true});
        // A raw pointer is kept for the checks while ownership moves into the state. It stays
        // valid only while legacy_state holds that state.
        renderer = recorder.get();
        state->renderer = std::move(recorder);
        state->cfg = std::move(cfg);
        state->non_interactive = true;
        state->plain_output = true;
        state->loop = executor;
        state->last_activity_ts = platform::loop_time();
        // The client config is built as the set-up builds it. reconnect_attempts is then forced to
        // 1, so the token test sees exactly one reconnect and two server connections.
        auto config = _build_agent_client_config(state->cfg, state->timings, {.debug = false, .explicit_thread_id = false});
        config->reconnect_attempts = 1;
        state->client = std::make_unique<tessly::AgentWsV3Client>(std::move(config));
        // Keeps the state, and the renderer it owns, alive after the coroutine that made it
        // returns.
        legacy_state = state;
        return state;
    }

    std::shared_ptr<LegacyRunState> legacy_state;
};

// A snapshot of the run state, taken after the receive loop has handled the queued messages and
// before it is stopped.
struct Received {
    bool stopped_by_loop = false;
    bool turn_complete = false;
    bool saw_completion_activity = false;
    bool saw_user_visible_output = false;
    std::string thread_id;
};

// Puts `messages` on the queue, runs the receive loop until it has taken them all (or has
// ended), then stops it.
Received receive(LegacyWorld& world, const std::vector<Json>& messages) {
    Received seen;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        RuntimeConfig cfg = world.config();
        // With no thread id configured, any id in the snapshot was bound by a metadata message the
        // loop read.
        cfg.thread_id.reset();
        auto state = world.make(executor, cfg);
        // All messages are queued before the loop starts, so it reads them in exactly this order.
        for (const Json& msg : messages) state->client->incoming_queue().put(msg);
        state->recv_task = platform::spawn(executor, state->receive_loop());
        // The loop can end early, after a lost connection for example, and then leave messages
        // unread. Waiting only for an empty queue would never finish in that case.
        const auto drained = [&] { return state->client->incoming_queue().empty() || state->recv_task.done(); };
        co_await eventually(drained);
        // The queue empties when the loop takes the last message, not when it has handled it. The
        // short sleep lets that handling finish before the snapshot.
        co_await platform::sleep_for(std::chrono::milliseconds(20));
        seen = {.stopped_by_loop = state->stop_event.is_set(),
                .turn_complete = state->query_complete_event.is_set(),
                .saw_completion_activity = state->saw_completion_activity,
                .saw_user_visible_output = state->saw_user_visible_output,
                .thread_id = state->client->thread_id()};
        // The stop event is set and the task cancelled so run_main can return; the snapshot was
        // taken before this.
        state->stop_event.set();
        if (!state->recv_task.done()) state->recv_task.cancel();
    }());
    return seen;
}

TEST(LegacyReceiveLoop, EachMessageIsDrawnAndSortedByItsType) {
    struct Case {
        std::string name;
        Json msg;
        bool flags;
        bool turn_complete;
        std::string thread_id;
    };
    // flags gives the expected value of both activity flags. Metadata and progress messages set
    // neither, while untyped and agent messages set both. "IDLE" completes the turn and "idling"
    // does not. A skipped message completes it only when its message_type is complete or
    // terminated, unless it is marked unended (17 << 20 is 17 MiB, 257 << 20 is 257 MiB).
    const std::vector<Case> cases = {
        {"metadata with an empty thread id", Json{{"type", "metadata"}, {"thread_id", ""}}, false, false, ""},
        {"metadata binds the id untrimmed", Json{{"type", "metadata"}, {"thread_id", " t-2 "}}, false, false, " t-2 "},
        {"a message without a type", Json{{"content", "x"}}, true, false, ""},
        {"progress", message("step_started"), false, false, ""},
        {"an agent message", agent_text("hi"), true, false, ""},
        {"complete", message("complete"), true, true, ""},
        {"turn_state IDLE", Json{{"type", "turn_state"}, {"state", "IDLE"}}, true, true, ""},
        {"turn_state idling", Json{{"type", "turn_state"}, {"state", "idling"}}, true, false, ""},
        {"turn_state without a state", Json{{"type", "turn_state"}}, true, false, ""},
        {"a skipped complete", Json{{"type", "_skipped"}, {"message_type", "complete"}, {"bytes", 17 << 20}}, true, true, ""},
        {"a skipped terminated", Json{{"type", "_skipped"}, {"message_type", "terminated"}, {"bytes", 17 << 20}}, true, true, ""},
        {"a skipped agent message", Json{{"type", "_skipped"}, {"message_type", "agent_message"}, {"bytes", 17 << 20}}, true,
         false, ""},
        {"a complete without end",
         Json{{"type", "_skipped"}, {"message_type", "complete"}, {"bytes", 257 << 20}, {"unended", true}}, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyWorld world;
        const Received seen = receive(world, {c.msg});
        // No single message here, including complete, stops the loop; it only sets the turn event.
        EXPECT_FALSE(seen.stopped_by_loop);
        EXPECT_EQ(seen.saw_completion_activity, c.flags);
        EXPECT_EQ(seen.saw_user_visible_output, c.flags);
        EXPECT_EQ(seen.turn_complete, c.turn_complete);
        EXPECT_EQ(seen.thread_id, c.thread_id);
        const auto drawn = world.calls_to("render_message");
        // Every message reaches the renderer exactly once and unchanged, even one with no type.
        ASSERT_EQ(drawn.size(), 1u);
        EXPECT_EQ(drawn[0].args["msg"], c.msg);
        // The artifact thread hint is set exactly when a non-empty id was bound.
        EXPECT_EQ(world.calls_to("set_artifact_thread_hint").size(), c.thread_id.empty() ? 0u : 1u);
        EXPECT_EQ(world.printed, "");
    }
}

// A binding to an id no real thread has binds nothing; one line says so, however many come, and
// quotes nothing of the id.
TEST(LegacyReceiveLoop, ABindingToAnUnusableThreadIdIsIgnoredWithOneLine) {
    // The expected notice quotes the byte limit but none of the offered id's text.
    const std::string line = "Ignored a thread binding from the server: its thread id is longer than " +
                             std::to_string(kMaxThreadIdBytes) + " bytes or holds control characters.\n";
    for (const OfferedThreadId& c : offered_thread_ids()) {
        SCOPED_TRACE(c.name);
        LegacyWorld world;
        // The same binding is sent twice before an ordinary message. A rejected id prints its line
        // once for both, while an accepted one sets the hint on each binding.
        const Received seen = receive(world, {metadata(c.thread_id, true), metadata(c.thread_id, true), agent_text("after")});
        EXPECT_FALSE(seen.stopped_by_loop);
        EXPECT_EQ(world.calls_to("render_message").size(), 3u);
        if (c.taken) {
            EXPECT_EQ(seen.thread_id, c.thread_id);
            EXPECT_EQ(world.calls_to("set_artifact_thread_hint").size(), 2u);
            EXPECT_EQ(world.printed, "");
        } else {
            EXPECT_EQ(seen.thread_id, "");
            EXPECT_TRUE(world.calls_to("set_artifact_thread_hint").empty());
            EXPECT_EQ(world.printed, line);
        }
    }
}

TEST(LegacyReceiveLoop, ALostConnectionEndsTheTurnAndTheRunWithItsLine) {
    LegacyWorld world;
    // The message after the connection error stays queued; the loop stops at the error.
    const Received seen = receive(world, {message("_connection_error"), agent_text("never read")});
    EXPECT_TRUE(seen.stopped_by_loop);
    EXPECT_TRUE(seen.turn_complete);
    EXPECT_EQ(world.printed, "Connection closed unexpectedly: connection error\n");
    // The record itself reaches the renderer; nothing after it is read.
    EXPECT_EQ(world.calls_to("render_message").size(), 1u);
}

TEST(LegacyReceiveLoop, ARejectedTokenIsRefreshedOnceAndTheSameThreadReconnected) {
    struct Case {
        std::string name;
        bool reconnect_accepted;
        std::string printed;
        bool stopped;
    };
    const std::vector<Case> cases = {
        {"the reconnect succeeds silently", true, "", false},
        {"the reconnect is refused", false, "Authentication failed: token is missing, invalid, or expired.\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyWorld world;
        world.save_login();
        // Connection index 1 is the reconnect after the first connection. Scripting it with a 503
        // makes the reconnect fail.
        if (!c.reconnect_accepted) world.server.script(1, Script{}.reject(503, "busy"));
        bool stopped = false;
        std::string cfg_token;
        std::string client_token;
        platform::run_main([&]() -> platform::awaitable<void> {
            const auto executor = co_await boost::asio::this_coro::executor;
            auto state = world.make(executor, world.config());
            co_await state->client->connect();
            // A connection error carrying HTTP 401 is what starts the token refresh and the single
            // reconnect.
            state->client->incoming_queue().put(Json{{"type", "_connection_error"}, {"error_message", "HTTP 401 Unauthorized"}});
            // Read only once the reconnect has returned.
            state->client->incoming_queue().put(agent_text("after the reconnect"));
            state->recv_task = platform::spawn(executor, state->receive_loop());
            // Settles either when the loop ends, after a refused reconnect, or when the message
            // after the reconnect has been drawn.
            const auto settled = [&] {
                return state->recv_task.done() || world.calls_to("render_message").size() == 2;
            };
            co_await eventually(settled);
            stopped = state->stop_event.is_set();
            cfg_token = state->cfg.token.value_or("");
            client_token = state->client->config().user_token;
            state->stop_event.set();
            if (!state->recv_task.done()) state->recv_task.cancel();
            // The client is closed without sending terminate, so no frame is added to the server's
            // record.
            const tessly::CloseOptions close{.send_terminate = false};
            co_await state->client->close(close);
        }());
        EXPECT_EQ(world.printed, c.printed);
        EXPECT_EQ(stopped, c.stopped);
        EXPECT_EQ(world.calls_to("render_message").size(), c.stopped ? 1u : 2u);
        // The refreshed token reaches both the runtime config and the client config, even when the
        // reconnect is then refused.
        EXPECT_EQ(cfg_token, kRefreshedToken);
        EXPECT_EQ(client_token, kRefreshedToken);
        // Exactly two connections: the first and the reconnect. The reconnect carries the
        // refreshed token and the same thread id.
        ASSERT_EQ(world.server.connection_count(), 2u);
        const auto target = world.server.connection(1).target;
        EXPECT_EQ(target.param("userToken"), kRefreshedToken);
        EXPECT_EQ(target.param("thread_id"), kThreadId);
    }
}

TEST(LegacyUploadStep, TwoQueuedFilesAreAnnouncedWithTheirCountThreadAndFileApi) {
    LegacyWorld world;
    zelkor::testing::serve_file_api(world.http, {});
    // The files are written into the work directory, so the relative paths in the queue resolve
    // there.
    std::ofstream(world.home.work_dir() / "a.txt") << "first";
    std::ofstream(world.home.work_dir() / "b.txt") << "second";
    std::size_t entries = 0;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make(executor, world.config());
        state->pending_attachments = {pellor::LocalAttachment{.path = "a.txt"}, pellor::LocalAttachment{.path = "b.txt"}};
        // build_query_attachments uploads the two queued files and returns one entry for each.
        entries = (co_await state->build_query_attachments()).size();
        // The caller empties the queue after a successful send, not the upload step.
        EXPECT_EQ(state->pending_attachments.size(), 2u);
    }());
    EXPECT_EQ(entries, 2u);
    // Two lines are printed, one before and one after the upload. Each gives the count and the
    // thread id, and the first also names the file API base URL.
    EXPECT_EQ(world.printed, std::string("uploading 2 attachment(s) (session_id=") + kThreadId + ") via " +
                                 world.http.base_url() + "\nuploaded 2 attachment(s) (session_id=" + kThreadId + ")\n");
}

TEST(LegacyUploadStep, AnEmptyQueueGivesAnEmptyListWithoutWaitingForTheThread) {
    LegacyWorld world;
    std::optional<std::size_t> count;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        RuntimeConfig cfg = world.config();
        // The thread id is cleared, yet the call still returns at once, because an empty queue
        // needs no thread. No HTTP request is made and nothing is printed.
        cfg.thread_id.reset();
        auto state = world.make(executor, cfg);
        count = (co_await state->build_query_attachments()).size();
    }());
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(world.printed, "");
    EXPECT_TRUE(world.http.requests().empty());
}

TEST(LegacyInlineCommands, TheAttachmentQueueFollowsAttachAndDetach) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::vector<std::string> queue;
        std::string last_line;
    };
    // Indices are 1-based, so 0 and 3 of 2 are out of range and a non-number gets the usage line;
    // "ALL" is accepted for all. After "/detach 1", b.txt becomes item 1. A bare command prints
    // its usage and still counts as handled.
    const std::vector<Case> cases = {
        {"attach trims its argument", {"/attach  report.pdf"}, {"report.pdf"}, "queued attachment #1: report.pdf\n"},
        {"detach ALL clears", {"/attach a", "/attach b", "/detach ALL"}, {}, "cleared queued attachments\n"},
        {"detach 0", {"/attach a", "/attach b", "/detach 0"}, {"a", "b"}, "attachment index out of range\n"},
        {"detach 3 of 2", {"/attach a", "/attach b", "/detach 3"}, {"a", "b"}, "attachment index out of range\n"},
        {"detach x", {"/attach a", "/detach x"}, {"a"}, "Usage: /detach <index|all>\n"},
        {"detach 1 renumbers", {"/attach a.txt", "/attach b.txt", "/detach 1", "/attachments"}, {"b.txt"},
         "Queued attachments\n  1. b.txt\n"},
        {"an empty listing", {"/attachments"}, {}, "no queued attachments\n"},
        {"the bare /attach", {"/attach"}, {}, "Usage: /attach <local_file_path>\n"},
        {"the bare /resume", {"/resume"}, {}, "Usage: /resume <thread_id>\n"},
        {"the bare /detach", {"/attach a", "/detach"}, {"a"}, "Usage: /detach <index|all>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyWorld world;
        std::vector<std::string> queue;
        std::string last_printed;
        bool all_handled = true;
        platform::run_main([&]() -> platform::awaitable<void> {
            const auto executor = co_await boost::asio::this_coro::executor;
            auto state = world.make(executor, world.config());
            for (const std::string& line : c.lines) {
                // Records where the output stood before each line, so last_printed holds only what
                // the final line printed.
                const std::size_t before = world.printed.size();
                // The co_await comes first in the &&, so every line runs even after one returns
                // false.
                all_handled = co_await state->run_inline_command(line) && all_handled;
                last_printed = world.printed.substr(before);
            }
            for (const auto& item : state->pending_attachments) queue.push_back(item.path);
        }());
        EXPECT_TRUE(all_handled);
        EXPECT_EQ(queue, c.queue);
        EXPECT_EQ(last_printed, c.last_line);
    }
}

TEST(LegacyInlineCommands, OutsideValuesReachTheConsoleWithoutTheirControls) {
    for (const auto& value : zelkor::testing::hostile_values()) {
        SCOPED_TRACE(value.name);
        LegacyWorld world;
        platform::run_main([&]() -> platform::awaitable<void> {
            const auto executor = co_await boost::asio::this_coro::executor;
            RuntimeConfig cfg = world.config();
            // The hostile value is used both as the thread id, printed by /thread, and as an
            // attachment path.
            cfg.thread_id = value.text;
            auto state = world.make(executor, cfg);
            // Expected output is five lines: one for /thread, one for the queued notice, a header
            // and one item for /attachments, and one for /detach.
            const std::vector<std::string> lines = {"/thread", "/attach " + value.text, "/attachments", "/detach 1"};
            for (const std::string& line : lines) {
                co_await state->run_inline_command(line);
            }
        }());
        EXPECT_EQ(zelkor::testing::find_terminal_control(world.printed), std::string::npos) << world.printed;
        // Five lines, whatever markup the value held.
        EXPECT_EQ(std::count(world.printed.begin(), world.printed.end(), '\n'), 5) << world.printed;
    }
}

TEST(LegacyInlineCommands, OnlyTheTableWordsAreCommandsMatchedWithTheirCase) {
    LegacyWorld world;
    std::vector<bool> handled;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make(executor, world.config());
        // Only the exact lowercase table words count: "/HELP", a bare "/" and words extended past
        // a table word are not handled.
        const std::vector<std::string> lines = {"/HELP", "/", "/helpme", "/attachmentsx", "/thread", "/help"};
        for (const std::string& line : lines) {
            handled.push_back(co_await state->run_inline_command(line));
        }
    }());
    EXPECT_EQ(handled, (std::vector<bool>{false, false, false, false, true, true}));
    // /thread prints its line to the console, but /help goes to the renderer's help call and
    // prints nothing there.
    EXPECT_EQ(world.printed, std::string("thread_id=") + kThreadId + "\n");
    EXPECT_EQ(world.calls_to("render_help").size(), 1u);
}

TEST(LegacyCtrlC, APressInterruptsAndASecondWithinTheWindowExits) {
    struct Case {
        std::string name;
        std::optional<double> since_last_press;  // monotonic seconds; absent: no earlier press
        std::string notice;
        std::string sent;
        bool ends_session;
    };
    const std::vector<Case> cases = {
        {"the first press", std::nullopt, "\nInterrupt sent. Press Ctrl+C again to exit.\n", "interrupt", false},
        {"a second press 1.9 s later", 1.9, "\nExiting (double Ctrl+C)\n", "terminate", true},
        {"2.0 s later is a first press again", 2.0, "\nInterrupt sent. Press Ctrl+C again to exit.\n", "interrupt",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyWorld world;
        bool stopped = false;
        bool completed = false;
        platform::run_main([&]() -> platform::awaitable<void> {
            const auto executor = co_await boost::asio::this_coro::executor;
            auto state = world.make(executor, world.config());
            co_await state->client->connect();
            // Early in a machine's uptime the monotonic clock is small: no press is counted
            // before the first.
            const double now = 1.0;
            // The clock is fixed at 1.0 and the earlier press is placed relative to it. 1.9 puts
            // it at -0.9, a gap of 1.9, which is inside the window. 2.0 puts it at -1.0, a gap of
            // 2.0, which counts as a first press again.
            state->sigint_clock = [now] { return now; };
            if (c.since_last_press) state->last_sigint_ts = now - *c.since_last_press;
            state->_handle_sigint();
            co_await platform::sleep_for(std::chrono::milliseconds(100));  // the exit delay is 0.05 s
            stopped = state->stop_event.is_set();
            completed = state->query_complete_event.is_set();
            const tessly::CloseOptions close{.send_terminate = false};
            co_await state->client->close(close);
        }());
        EXPECT_EQ(world.printed, c.notice);
        EXPECT_EQ(stopped, c.ends_session);
        EXPECT_EQ(completed, c.ends_session);
        // Only the second press asks to exit, and it asks with status 0.
        EXPECT_EQ(world.exits, c.ends_session ? std::vector<int>{0} : std::vector<int>{});
        std::vector<std::string> sent;
        for (const auto& frame : world.server.frames()) sent.push_back(frame.type());
        // Each press sends exactly one frame: interrupt on a first press, terminate on a second.
        EXPECT_EQ(sent, std::vector<std::string>{c.sent});
    }
}

struct LegacyOutcome {
    int status = 0;
    std::vector<zelkor::testing::RendererCall> calls;
    std::vector<std::string> queue;  // the attachment queue when the run ended
};

// The arguments of a one-shot run: query "hi", plain output, and the world's server and file API.
ParsedArgs legacy_one_shot_args(const LegacyWorld& world) {
    ParsedArgs args;
    args.url = world.server.url("/v3");
    args.token = kToken;
    args.user_id = kUserId;
    args.query = "hi";
    args.plain_output = true;
    args.file_api_url = world.http.base_url();
    return args;
}

// The whole legacy runner in-process, with a recording renderer (failing on `fail_on`).
LegacyOutcome run_legacy(LegacyWorld& world, ParsedArgs args, std::optional<std::string> fail_on = std::nullopt) {
    // Points to the most recently made renderer, or stays null if the run never made one.
    RecordingRenderer* last = nullptr;
    LegacyRunSeams seams;
    seams.timings = scaled_timings();
    // The console seam ignores its flag and always writes plain text into `printed`.
    seams.build_console = [&world](bool) {
        return platform::Console({.force_terminal = false, .no_color = true, .soft_wrap = true},
                                 [&world](std::string_view text) { world.printed += text; });
    };
    seams.make_renderer = [&last, fail_on](renderer::StreamRendererOptions options) {
        auto recorder = std::make_unique<RecordingRenderer>(
            zelkor::testing::RecordingRendererOptions{.plain_output = options.plain_output});
        // fail_on names the renderer call that should fail, which lets a test force a failure at
        // that step.
        recorder->fail_on = fail_on;
        last = recorder.get();
        return std::unique_ptr<renderer::StreamRenderer>(std::move(recorder));
    };
    seams.exit_process_now = [&world](int status) { world.exits.push_back(status); };
    // The state (and the renderer it owns) outlives the run for the checks.
    seams.on_state = [&world](const std::shared_ptr<LegacyRunState>& state) { world.legacy_state = state; };
    LegacyOutcome outcome;
    // A ProcessExit gives the status. A run that returns without one leaves the status at 0.
    try {
        platform::run_main(_run_cli_legacy_unused(std::move(args), std::move(seams)));
    } catch (const platform::ProcessExit& exit) {
        outcome.status = exit.status;
    }
    if (last != nullptr) outcome.calls = last->calls;
    if (world.legacy_state) {
        // The queue is read from the state kept by on_state, as the run left it.
        for (const auto& item : world.legacy_state->pending_attachments) outcome.queue.push_back(item.path);
    }
    return outcome;
}

std::vector<std::string> frame_types(const LegacyWorld& world) {
    std::vector<std::string> types;
    for (const auto& frame : world.server.frames()) types.push_back(frame.type());
    return types;
}

std::size_t count_calls(const LegacyOutcome& outcome, std::string_view name) {
    std::size_t count = 0;
    for (const auto& call : outcome.calls) count += call.name == name ? 1 : 0;
    return count;
}

TEST(LegacyRunCli, AReceiveLoopFailureBeforeTheAnswerIsShownAndEndsWithStatusOne) {
    LegacyWorld world;
    world.server.default_script(Script{}.on(
        "query", Actions{}.send(metadata(kThreadId, true)).send(agent_text("hello")).send(message("complete"))));
    // The first render_message fails. The error is drawn once, the run ends with status 1, and
    // terminate follows the query on the wire.
    const LegacyOutcome outcome = run_legacy(world, legacy_one_shot_args(world), "render_message");

    EXPECT_EQ(outcome.status, 1) << world.printed;
    EXPECT_EQ(count_calls(outcome, "render_invocation_error"), 1u);
    EXPECT_EQ(count_calls(outcome, "render_message"), 1u);
    EXPECT_EQ(frame_types(world), (std::vector<std::string>{"query", "terminate"}));
}

TEST(LegacyRunCli, OnlyTheOptionHidesTheThreadHintAndAOneShotShowsNoBanner) {
    struct Case {
        std::string name;
        bool option;
        bool environment;
        bool hint;
    };
    // Only the command-line option hides the thread hint; the environment variable alone does not.
    // No case shows a banner in a one-shot run.
    const std::vector<Case> cases = {
        {"neither", false, false, true},
        {"the environment alone", false, true, true},
        {"the option", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyWorld world;
        if (c.environment) platform::set_env("KAVREL_HIDE_SESSION_DETAILS", "1");
        world.server.default_script(Script{}.on(
            "query", Actions{}.send(metadata(kThreadId, true)).send(agent_text("hello")).send(message("complete"))));
        ParsedArgs args = legacy_one_shot_args(world);
        args.hide_session_details = c.option;
        const LegacyOutcome outcome = run_legacy(world, args);

        EXPECT_EQ(outcome.status, 0) << world.printed;
        EXPECT_EQ(count_calls(outcome, "render_banner"), 0u);
        std::vector<std::string> notices;
        for (const auto& call : outcome.calls) {
            if (call.name == "render_session_notice") notices.push_back(call.args["text"]);
        }
        // The hint names the thread id and both ways to reuse it: --thread-id and /resume.
        const std::string hint = std::string("thread_id=") + kThreadId + " | reuse with --thread-id " + kThreadId +
                                 " or /resume " + kThreadId;
        EXPECT_EQ(notices, c.hint ? std::vector<std::string>{hint} : std::vector<std::string>{});
    }
}

TEST(LegacyRunCli, AttachmentOptionsQueueInOrderWithoutLookingAtTheFiles) {
    LegacyWorld world;
    zelkor::testing::serve_file_api(world.http, {});
    world.server.default_script(Script{}.send(metadata(kThreadId, true)));
    ParsedArgs args = legacy_one_shot_args(world);
    args.attachment = std::vector<std::string>{"a.txt"};
    // The list is split on commas, trimmed, and empty items dropped, so " b.txt ,, c.txt" gives
    // b.txt and c.txt. These follow a.txt from the single option.
    args.attachments = " b.txt ,, c.txt";
    const LegacyOutcome outcome = run_legacy(world, args);

    // a.txt does not exist: the upload fails, nothing is sent and the run did not get its answer.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.queue, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_THAT(world.printed, HasSubstr("failed to upload attachments: Attachment not found: a.txt\n"));
    // The upload fails before the query, so terminate is the only frame the server sees.
    EXPECT_EQ(frame_types(world), std::vector<std::string>{"terminate"});
}

}  // namespace
}  // namespace zelkor::kavrel::testing
