// run_cli in-process, for the outcomes that cost the client's default connect retries (scaled
// here), and the debug session line.

#include "runner_world.h"

#include "kavrel/startup/args.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "support/foreground_job.h"
#include "support/hostile_text.h"
#include "tui/terminal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::kavrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct RunOutcome {
    int status = 0;
    std::vector<zelkor::testing::RendererCall> calls;
};

ParsedArgs one_shot_args(const RunnerWorld& world, const std::string& url) {
    ParsedArgs args;
    args.url = url;
    args.token = kToken;
    args.user_id = kUserId;
    args.query = "hi";
    args.plain_output = true;
    args.file_api_url = world.http.base_url();
    return args;
}

RunOutcome run(RunnerWorld& world, ParsedArgs args) {
    RecordingRenderer* last = nullptr;
    RunCliSeams seams;
    seams.timings = scaled_timings();
    seams.build_console = [&world](bool) {
        return platform::Console({.force_terminal = false, .no_color = true, .soft_wrap = true},
                                 [&world](std::string_view text) { world.printed += text; });
    };
    seams.make_renderer = [&last](renderer::StreamRendererOptions options) {
        auto recorder = std::make_unique<RecordingRenderer>(
            zelkor::testing::RecordingRendererOptions{.plain_output = options.plain_output});
        last = recorder.get();
        return std::unique_ptr<renderer::StreamRenderer>(std::move(recorder));
    };
    seams.exit_process_now = [&world](int status) { world.exits.push_back(status); };
    // The last renderer outlives the run for the checks below.
    std::shared_ptr<RunState> kept_state;
    seams.on_state = [&kept_state](const std::shared_ptr<RunState>& state) { kept_state = state; };
    RunOutcome outcome;
    try {
        platform::run_main(run_cli(std::move(args), std::move(seams)));
    } catch (const platform::ProcessExit& exit) {
        outcome.status = exit.status;
    }
    if (last != nullptr) outcome.calls = last->calls;
    return outcome;
}

std::vector<zelkor::testing::RendererCall> calls_named(const RunOutcome& outcome, std::string_view name) {
    std::vector<zelkor::testing::RendererCall> out;
    for (const auto& call : outcome.calls) {
        if (call.name == name) out.push_back(call);
    }
    return out;
}

TEST(RunnerRunCli, AFirstConnectionThatIsRefusedEndsWithStatusOne) {
    RunnerWorld world;
    // A port nobody listens on any more.
    std::string url;
    {
        FakeAgentServer gone;
        url = gone.url("/v3");
        gone.stop();
    }
    const RunOutcome outcome = run(world, one_shot_args(world, url));

    EXPECT_EQ(outcome.status, 1);
    const auto errors = calls_named(outcome, "render_invocation_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].args["summary"], "Failed to reach the websocket endpoint.");
    EXPECT_EQ(errors[0].args["hint"], "Check --url or KAVREL_URL and confirm the remote service is reachable.");
    EXPECT_TRUE(world.exits.empty());
}

TEST(RunnerRunCli, AnUpgradeRejectedWith401IsRefreshedOnceAndConnects) {
    RunnerWorld world;
    world.save_login();
    // The client's three attempts are all rejected; the fourth connection, with the new token,
    // is accepted.
    for (std::size_t i = 0; i < 3; ++i) world.server.script(i, Script{}.reject(401, "token expired"));
    world.server.default_script(Script{}.on(
        "query", Actions{}.send(metadata(kThreadId, true)).send(agent_text("hello")).send(message("complete"))));
    const RunOutcome outcome = run(world, one_shot_args(world, world.server.url("/v3")));

    EXPECT_EQ(outcome.status, 0) << world.printed;
    ASSERT_EQ(world.server.connection_count(), 4u);
    EXPECT_EQ(world.server.connection(0).target.param("userToken"), kToken);
    EXPECT_EQ(world.server.connection(3).target.param("userToken"), kRefreshedToken);
    EXPECT_TRUE(calls_named(outcome, "render_invocation_error").empty());
    const auto frames = world.server.connection(3).frames;
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().type(), "query");
    EXPECT_EQ(frames.back().type(), "terminate");
}

TEST(RunnerRunCli, AnUpgradeRejectedWith401WithoutANewTokenIsAnAuthenticationFailure) {
    RunnerWorld world;
    world.server.default_script(Script{}.reject(401, "token expired"));
    const RunOutcome outcome = run(world, one_shot_args(world, world.server.url("/v3")));

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(world.server.connection_count(), 3u);
    const auto errors = calls_named(outcome, "render_invocation_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].args["summary"], "Authentication failed.");
    EXPECT_THAT(errors[0].args["detail"].get<std::string>(), HasSubstr("401"));
}

TEST(RunnerRunCli, TheDebugSessionLineNeverShowsTheToken) {
    struct Case {
        std::string name;
        RuntimeConfig cfg;
        std::string expected;
    };
    RuntimeConfig full;
    full.url = "ws://host.example/v3//";
    full.token = "secret-token-value";
    full.user_id = "u[1]";
    full.thread_id = "t-1";
    full.language = "de";
    RuntimeConfig bare;
    bare.url = "ws://host.example/v3";
    bare.user_id = "u";
    const std::vector<Case> cases = {
        {"every part", full,
         "[dim]debug: session_id=t-1  user_id=u\\[1]\n  ws_url: ws://host.example/v3/u\\[1]?thread_id=t-1&"
         "User_language=de&userToken=***…[/dim]"},
        {"no token, thread or language", bare,
         "[dim]debug: session_id=None  user_id=u\n  ws_url: ws://host.example/v3/u?userToken=<none>…[/dim]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = _build_debug_session_line(c.cfg);
        EXPECT_EQ(line, c.expected);
        EXPECT_THAT(line, Not(HasSubstr("secret")));
    }
}

// The user id may come from the user service and the thread from a metadata message.
TEST(RunnerRunCli, TheDebugSessionLineKeepsHostileValuesOffTheTerminal) {
    for (const auto& value : zelkor::testing::hostile_values()) {
        SCOPED_TRACE(value.name);
        RuntimeConfig cfg;
        cfg.url = "ws://h/" + value.text;
        cfg.user_id = value.text;
        cfg.thread_id = value.text + "\nforged";
        cfg.language = value.text;
        const std::string printed = platform::render_markup(_build_debug_session_line(cfg), false);
        EXPECT_EQ(zelkor::testing::find_terminal_control(printed), std::string::npos) << printed;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;  // its own two lines only
    }
}

std::atomic<int> g_signal_to_the_process{0};
void send_to_the_process() { ::kill(::getpid(), g_signal_to_the_process.load()); }

// The exit after a double Ctrl+C, with the terminal held raw, gets g_signal_to_the_process sent to
// the process in the middle of its restore: pastes no longer marked, the settings not yet back.
void exit_after_double_interrupt_with_a_signal_inside(int fd) {
    [[maybe_unused]] const auto* held = new tui::RawModeGuard(fd, {.bracketed_paste = true});  // restored by the exit
    tui::detail::set_restore_hook(send_to_the_process);
    _exit_process_after_double_interrupt(3);
}

// A signal sent to the process (not to a thread) while the exit restores the terminal lands where
// its handler waits for that restore, never on the thread that ends the process a second later:
// the process never ends with the terminal raw.
TEST(RunnerRunCli, ASignalSentDuringTheExitAfterADoubleInterruptWaitsForTheRestore) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    for (const int signo : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::sigabbrev_np(signo));
        g_signal_to_the_process = signo;
        const zelkor::testing::JobOutcome outcome =
            zelkor::testing::run_as_foreground_job(slave, exit_after_double_interrupt_with_a_signal_inside);
        EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == signo) << outcome.status;
        EXPECT_TRUE(outcome.as_before);
    }
    ::close(master);
    ::close(slave);
}

}  // namespace
}  // namespace zelkor::kavrel::testing
