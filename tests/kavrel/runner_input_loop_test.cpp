// The slash commands and the input loop's query turn, in-process on run state built as run_cli
// builds it; standard input is a pipe the test writes the typed lines into.

#include "runner_world.h"

#include "kavrel/runner/interactive_commands.h"
#include "support/hostile_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::kavrel::testing {
namespace {

using ::testing::HasSubstr;

// Reduces a queue to its paths in queue order, so queues can be compared as plain strings whatever
// else each entry holds.
std::vector<std::string> paths(const std::vector<pellor::LocalAttachment>& queue) {
    std::vector<std::string> out;
    for (const auto& entry : queue) out.push_back(entry.path);
    return out;
}

// `handled` is the command handler's own result; `stopped` is whether the command set the stop
// event.
struct CommandOutcome {
    bool handled = false;
    bool stopped = false;
};

// Runs one line through the command handler on a fresh, unconnected run state.
CommandOutcome run_command(RunnerWorld& world, const std::string& line, std::vector<pellor::LocalAttachment>& queue) {
    CommandOutcome outcome;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, world.config());
        // The caller's queue is copied into the fresh state here and copied back at the end, so
        // successive calls see one shared queue even though each gets a new state.
        state->pending_attachments = queue;
        // The options are built from the state's own services, with `hide_session_details` and
        // `show_shell_banner` fixed on and no upgrade hook.
        const InteractiveCommandOptions options{
            .console = *state->console,
            .renderer = *state->renderer,
            .client = *state->client,
            .quisset = *state->quisset,
            .cfg = state->cfg,
            .hide_session_details = true,
            .show_shell_banner = true,
            .pending_attachments = state->pending_attachments,
            .stop_event = state->stop_event,
            .debug = false,
        };
        // A false result means the line is not a command and would go to the agent as a query.
        outcome.handled = co_await _handle_interactive_command(line, options);
        outcome.stopped = state->stop_event.is_set();
        // Copies the queue back whether or not the command changed it, so a rejected `/detach`
        // leaves the caller's queue as it was.
        queue = state->pending_attachments;
    }());
    return outcome;
}

// Each case gets its own RunnerWorld, so renderer calls and printed text start empty. The
// expectations encode the parser's rules: the command word is case-sensitive, only a space
// separates the argument (a tab makes `/attach` unknown), a bare `/` or `/ anything` shows help,
// and extra words after `/help` or `/quit` are ignored.
TEST(SlashCommands, WordsMatchExactlyAndOthersGoToTheAgent) {
    struct Case {
        std::string line;
        bool handled;
        std::vector<std::string> renderer_calls;
        std::string printed;
        bool stops = false;
    };
    // `/thread` prints `thread_id=` followed by the bound id and a newline.
    const std::string thread_line = std::string("thread_id=") + kThreadId + "\n";
    const std::vector<Case> cases = {
        {"hello", false, {}, ""},
        {"hello /help", false, {}, ""},
        {"/HELP", false, {}, ""},
        {"/Quit", false, {}, ""},
        {"/attach\treport.pdf", false, {}, ""},
        {"/nosuch", false, {}, ""},
        {"/", true, {"render_help"}, ""},
        {"/ anything", true, {"render_help"}, ""},
        {"/help extra", true, {"render_help"}, ""},
        {"/quit now", true, {}, "", true},
        {"/exit", true, {}, "", true},
        {"/thread", true, {}, thread_line},
        {"/thinking", true, {"render_thinking_history"}, ""},
        {"/clear", true, {"render_banner"}, ""},
        {"/attach", true, {}, "Usage: /attach <local_file_path>\n"},
        {"/attach my report.pdf", true, {}, "queued attachment #1: my report.pdf\n"},
        {"/attach [red]x[/red]", true, {}, "queued attachment #1: [red]x[/red]\n"},
        {"/attachments", true, {}, "no queued attachments\n"},
        // The picker finds nothing to resume: no notice, no reconnect.
        {"/resume", true, {}, "No saved sessions found.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RunnerWorld world;
        std::vector<pellor::LocalAttachment> queue;
        const CommandOutcome outcome = run_command(world, c.line, queue);
        EXPECT_EQ(outcome.handled, c.handled);
        EXPECT_EQ(outcome.stopped, c.stops);
        std::vector<std::string> names = world.renderer->names();
        EXPECT_EQ(names, c.renderer_calls);
        EXPECT_EQ(world.printed, c.printed);
    }
}

// Both `/attach` calls share one world, so its printed text piles up; it is cleared before
// `/attachments` so only the listing is compared. Entries are numbered from 1 in the order queued,
// each indented two spaces.
TEST(SlashCommands, AttachQueuesAsTypedAndAttachmentsListsInOrder) {
    RunnerWorld world;
    std::vector<pellor::LocalAttachment> queue;
    run_command(world, "/attach my report.pdf", queue);
    run_command(world, "/attach b.txt", queue);
    EXPECT_EQ(paths(queue), (std::vector<std::string>{"my report.pdf", "b.txt"}));
    world.printed.clear();
    run_command(world, "/attachments", queue);
    EXPECT_EQ(world.printed, "Queued attachments\n  1. my report.pdf\n  2. b.txt\n");
}

// `/detach` indices count from 1. Zero, negatives, positions past the end (for example 3 on two
// entries, or 1 on none) and numbers too large for an integer give the range message. Non-numbers,
// `1.5`, a lone `+` and a second argument give the usage line. A leading `+` is accepted. `ALL`
// matches case-insensitively and succeeds even on an empty queue. Every case counts as handled.
TEST(SlashCommands, DetachArgumentRules) {
    struct Case {
        std::string line;
        std::vector<std::string> before;
        std::vector<std::string> after;
        std::string printed;
    };
    const std::vector<std::string> two = {"a.txt", "b.txt"};
    const std::string usage = "Usage: /detach <index|all>\n";
    const std::string range = "attachment index out of range\n";
    const std::vector<Case> cases = {
        {"/detach", two, two, usage},
        {"/detach ALL", two, {}, "cleared queued attachments\n"},
        {"/detach all", {}, {}, "cleared queued attachments\n"},
        {"/detach 0", two, two, range},
        {"/detach -1", two, two, range},
        {"/detach 3", two, two, range},
        {"/detach 1", {}, {}, range},
        {"/detach 99999999999999999999999999", two, two, range},
        {"/detach -99999999999999999999999999", two, two, range},
        {"/detach x", two, two, usage},
        {"/detach 1.5", two, two, usage},
        {"/detach +", two, two, usage},
        {"/detach 1 2", two, two, usage},
        {"/detach +2", two, {"a.txt"}, "removed attachment b.txt\n"},
        {"/detach 1", two, {"b.txt"}, "removed attachment a.txt\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line + " on " + std::to_string(c.before.size()));
        RunnerWorld world;
        std::vector<pellor::LocalAttachment> queue;
        // Each starting entry sets only its path.
        for (const auto& path : c.before) queue.push_back({.path = path});
        const CommandOutcome outcome = run_command(world, c.line, queue);
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(paths(queue), c.after);
        EXPECT_EQ(world.printed, c.printed);
    }
}

// The upgrade hook prints a line and then throws. The handler must turn the exception into one
// invocation error, with the summary fixed and the exception text as detail, and leave the session
// running.
TEST(SlashCommands, AFailedUpgradeIsShownAndTheSessionGoesOn) {
    RunnerWorld world;
    bool handled = false;
    // Starts true so the later check passes only if the stop event was actually read as clear.
    bool stopped = true;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, world.config());
        const InteractiveCommandOptions options{
            .console = *state->console,
            .renderer = *state->renderer,
            .client = *state->client,
            .quisset = *state->quisset,
            .cfg = state->cfg,
            .hide_session_details = false,
            .show_shell_banner = false,
            .pending_attachments = state->pending_attachments,
            .stop_event = state->stop_event,
            .debug = false,
            .self_upgrade =
                [](std::string_view, platform::Console& console) {
                    console.print("checking the package server");
                    throw std::runtime_error("server unreachable");
                },
        };
        handled = co_await _handle_interactive_command("/upgrade", options);
        // Gives any work the handler left running 20 ms to act before the stop event is read.
        co_await platform::sleep_for(std::chrono::milliseconds(20));  // the handed-over line
        stopped = state->stop_event.is_set();
    }());
    EXPECT_TRUE(handled);
    EXPECT_FALSE(stopped);
    // Only the hook's own line reaches the console; the failure goes through the renderer instead.
    EXPECT_EQ(world.printed, "checking the package server\n");
    const auto errors = world.calls_to("render_invocation_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].args["summary"], "Upgrade failed.");
    EXPECT_EQ(errors[0].args["detail"], "server unreachable");
}

// Standard input replaced by a pipe holding `typed`; closed after it, so the read then ends.
class TypedInput {
public:
    // Makes a pipe, keeps a duplicate of the real stdin, and puts the read end in its place. It
    // then writes all of `typed` and closes the write end, so a reader gets the text followed by
    // end of file.
    explicit TypedInput(const std::string& typed) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        saved_ = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        // The read end now lives on as stdin, so the original descriptor is closed to avoid
        // holding it twice.
        close(fds[0]);
        const ssize_t written = write(fds[1], typed.data(), typed.size());
        static_cast<void>(written);
        close(fds[1]);
    }
    // Puts the saved stdin back and closes the duplicate, which also drops the last reference to
    // the pipe's read end.
    ~TypedInput() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    // Copies are forbidden so the saved descriptor cannot be restored and closed twice.
    TypedInput(const TypedInput&) = delete;
    TypedInput& operator=(const TypedInput&) = delete;

private:
    // The duplicate of the real stdin taken before the swap.
    int saved_ = -1;
};

// Runs the input loop on `typed` against the world's services, connected as run_cli leaves it;
// `inspect` sees the state once the loop has ended.
void run_input_loop(RunnerWorld& world, const std::string& typed, const std::function<void(RunState&)>& inspect = {}) {
    // Kept alive for the whole `run_main` call, so stdin stays the pipe until the loop has read to
    // end of file.
    const TypedInput input(typed);
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, world.config());
        // Connects before the receive loop starts, as the loop reads from an open client.
        co_await state->client->connect();
        state->recv_task = platform::spawn(executor, state->receive_loop());
        // Returns once the pipe reaches end of file.
        co_await state->input_loop();
        // Runs before teardown, so `inspect` sees the state exactly as the loop left it.
        if (inspect) inspect(*state);
        state->recv_task.cancel();
        // Closes with `send_terminate` off.
        const tessly::CloseOptions close{.send_terminate = false};
        co_await state->client->close(close);
    }());
}

// Traces the typed lines. The blank line is skipped. `missing.txt` is queued, and the trimmed
// `first` then fails to upload, so no query goes out and the queue is kept. `/detach 1` drops it,
// `good.txt` is queued, and `second` is sent carrying `uploads/1/good.txt`, which empties the
// queue.
TEST(InputLoop, AFailedUploadSendsNothingAndKeepsTheQueueThenTheQueryCarriesItsEntries) {
    RunnerWorld world;
    zelkor::testing::serve_file_api(world.http, {.accepted_tokens = {kToken}});
    // Only `good.txt` is written in the work directory; `missing.txt` is never created.
    std::ofstream(world.home.work_dir() / "good.txt") << "content";
    world.server.default_script(Script{}
                                    .send(metadata(kThreadId, false))
                                    .on("query", Actions{}.send(agent_text("hi")).send(message("complete"))));
    std::vector<std::string> queue_after;
    bool stopped = false;
    run_input_loop(world, "   \n/attach missing.txt\n  first  \n/detach 1\n/attach good.txt\nsecond\n", [&](RunState& state) {
        stopped = state.stop_event.is_set();
        queue_after = paths(state.pending_attachments);
    });
    // Nothing typed says `/quit`; reaching end of input is what sets the stop event.
    EXPECT_TRUE(stopped);  // the end of input ends the session
    EXPECT_TRUE(queue_after.empty());
    EXPECT_THAT(world.printed, HasSubstr("failed to upload attachments: Attachment not found: missing.txt\n"));
    std::vector<Json> queries;
    for (const auto& frame : world.server.frames()) {
        if (frame.type() == "query") queries.push_back(frame.json());
    }
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_THAT(queries[0].dump(), HasSubstr("\"second\""));
    EXPECT_THAT(queries[0].dump(), HasSubstr("uploads/1/good.txt"));
    EXPECT_THAT(queries[0].dump(), ::testing::Not(HasSubstr("missing.txt")));
    // One turn: the reset before the send, the drawing of the reply after it.
    const std::vector<std::string> names = world.renderer->names();
    // A single `reset_turn_state` shows that the failed upload never started a turn.
    EXPECT_EQ(std::count(names.begin(), names.end(), "reset_turn_state"), 1);
}

// Each hostile value gets its own 500 response. Each round attaches `a.txt`, sends a query whose
// upload fails, and detaches again, so every round uploads exactly one file and uses up one
// response.
TEST(InputLoop, AnUploadErrorBodyIsPrintedWithoutItsControls) {
    RunnerWorld world;
    for (const auto& value : zelkor::testing::hostile_values()) {
        world.http.enqueue("POST", "/api/v2/upload_attachment", {.status = 500, .body = "error " + value.text});
    }
    std::ofstream(world.home.work_dir() / "a.txt") << "a";
    world.server.default_script(Script{}.send(metadata(kThreadId, false)));
    std::string typed;
    for (std::size_t i = 0; i < zelkor::testing::hostile_values().size(); ++i) typed += "/attach a.txt\nquery\n/detach 1\n";
    run_input_loop(world, typed);
    for (const auto& value : zelkor::testing::hostile_values()) {
        SCOPED_TRACE(value.name);
        // The expected text is the value after `console_safe` and markup rendering, which is how
        // the console would show it.
        const std::string shown = platform::render_markup(platform::console_safe(value.text), false);
        EXPECT_THAT(world.printed, HasSubstr("failed to upload attachments: Upload failed (500): error " + shown + "\n"));
    }
    // No terminal control sequence survives anywhere in the output.
    EXPECT_EQ(zelkor::testing::find_terminal_control(world.printed), std::string::npos) << world.printed;
}

// The first two lines hold only ideographic, no-break and ordinary spaces and count as blank. The
// third trims to `hello`, so exactly one query is sent.
TEST(InputLoop, LinesAreTrimmedOfUnicodeWhiteSpace) {
    RunnerWorld world;
    world.server.default_script(Script{}
                                    .send(metadata(kThreadId, false))
                                    .on("query", Actions{}.send(agent_text("hi")).send(message("complete"))));
    // Ideographic space, no-break space, and both around a word.
    run_input_loop(world, "\u3000\n\u00a0 \u3000\n\u3000hello\u00a0\n");
    std::vector<Json> queries;
    for (const auto& frame : world.server.frames()) {
        if (frame.type() == "query") queries.push_back(frame.json());
    }
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_THAT(queries[0].dump(), HasSubstr("\"hello\""));
}

// Connection 0 binds a thread, and connections 1 to 3 are refused, so every connect attempt made
// for `/resume abc` fails. No receive loop is spawned here.
TEST(InputLoop, AFailedResumeIsShownReleasesThePromptAndTheLoopGoesOn) {
    RunnerWorld world;
    world.server.script(0, Script{}.send(metadata(kThreadId, false)));
    for (std::size_t i = 1; i <= 3; ++i) world.server.script(i, Script{}.reject(503, "down"));
    const TypedInput input("/resume abc\n/thread\n");
    bool prompt_released = false;
    platform::run_main([&]() -> platform::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto state = world.make_state(executor, world.config());
        co_await state->client->connect();
        co_await state->input_loop();
        // The prompt event must be set again after the failure, or the loop could not go on to
        // read `/thread`.
        prompt_released = state->prompt_ready_event.is_set();
        const tessly::CloseOptions close{.send_terminate = false};
        co_await state->client->close(close);
    }());
    EXPECT_TRUE(prompt_released);
    const auto errors = world.calls_to("render_invocation_error");
    ASSERT_EQ(errors.size(), 1u);
    // The line after the failure was still read and run.
    EXPECT_THAT(world.printed, HasSubstr("thread_id="));
    const auto notices = world.calls_to("render_session_notice");
    ASSERT_FALSE(notices.empty());
    // The resume notice is drawn before the connection is tried.
    EXPECT_EQ(notices[0].args["text"], "resuming thread abc");
}

}  // namespace
}  // namespace zelkor::kavrel::testing
