// The legacy runner end to end: `zelkor-legacy` (the legacy runner behind the program's entry)
// against the loopback agent service and its HTTP side, in a temporary home: one-shot runs,
// an interactive run fed by a pipe, and Ctrl+C on a pseudo-terminal.

#include "platform/json.h"
#include "support/fake_account_service.h"
#include "support/fake_agent_server.h"
#include "support/fake_http_service.h"
#include "support/json_texts.h"
#include "support/pseudo_terminal.h"
#include "support/temp_home.h"
#include "support/zelkor_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace zelkor::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Actions;
using testing::FakeAgentServer;
using testing::FakeHttpService;
using testing::Json;
using testing::ReceivedFrame;
using testing::Script;
using testing::ZelkorOptions;
using testing::ZelkorProcess;
using testing::ZelkorResult;

constexpr const char* kToken = "tok-1";
constexpr const char* kUserId = "user-1";
constexpr const char* kThread = "thread-legacy-1";
// Upper bound for each wait on the pseudo-terminal and on the interactive process in the terminal
// tests, so a hung run fails the test instead of blocking it.
constexpr std::chrono::seconds kWait{10};

Json message(std::string_view type) { return Json{{"type", type}}; }
Json agent_text(std::string_view text) { return Json{{"type", "agent_message"}, {"content", text}}; }
// Metadata frames carry is_new true, so each one binds the run to a newly created thread.
Json metadata(std::string_view thread_id) { return Json{{"type", "metadata"}, {"thread_id", thread_id}, {"is_new", true}}; }

// Builds the exact hint line a finished run prints. For "thread-legacy-1" it yields
// "thread_id=thread-legacy-1 | reuse with --thread-id thread-legacy-1 or /resume thread-legacy-1".
std::string hint_for(std::string_view thread) {
    const std::string t(thread);
    return "thread_id=" + t + " | reuse with --thread-id " + t + " or /resume " + t;
}

// Every query is answered with "echo: <its text>" and a completed turn.
Actions echo_reply(const ReceivedFrame& frame, const testing::ConnectionRecord&) {
    // value() falls back to "?" when the frame has no query member, so every reply carries some
    // text. The trailing "complete" ends the turn so the runner can read the next line.
    return Actions{}.send(agent_text("echo: " + frame.json().value("query", std::string("?")))).send(message("complete"));
}

class LegacyRunner : public ::testing::Test {
protected:
    // Registers both fake services on the shared http_ before any test body runs. Both tokens map
    // to kUserId in the user service, but the file API accepts only kToken.
    LegacyRunner() {
        testing::serve_user_service(http_, {.tokens = {{kToken, kUserId}, {"QJXWVZQJQJXWVZQJ", kUserId}}});
        testing::serve_file_api(http_, {.accepted_tokens = {kToken}});
    }

    // Builds the runner's arguments from the shared fixtures: the user id first, then the token,
    // then the test's own flags, before against_fakes wires in server_, http_ and home_.
    ZelkorOptions options(std::vector<std::string> extra, std::string token = kToken) const {
        std::vector<std::string> args{"--user-id", kUserId};
        // An empty token leaves out --token entirely. The "no token" case relies on this to reach
        // the missing-token line.
        if (!token.empty()) args.insert(args.end(), {"--token", token});
        args.insert(args.end(), extra.begin(), extra.end());
        ZelkorOptions run = testing::against_fakes(server_, http_, home_, std::move(args));
        // Set after against_fakes so the legacy binary replaces whatever program it chose. The
        // working directory is the home's work dir, so relative attachment names such as b.txt and
        // missing.txt are looked up there.
        run.program = ZELKOR_LEGACY_BINARY;
        run.cwd = home_.work_dir();
        return run;
    }

    testing::TempHome home_;
    FakeHttpService http_;
    FakeAgentServer server_;
};

TEST_F(LegacyRunner, OneShotPrintsTheReplyAndTheHintUnlessHiddenAndTerminatesBeforeClosing) {
    // Each pass uses its own FakeAgentServer, so the frame count of 2 at the assertion below
    // covers only that pass's run.
    for (const bool hide : {false, true}) {
        SCOPED_TRACE(hide);
        FakeAgentServer server;
        server.default_script(Script{}.on("query", Actions{}
                                                       .send(metadata(kThread))
                                                       .send(message("step_started"))
                                                       .send(agent_text("The answer is 42."))
                                                       .send(message("complete"))));
        ZelkorOptions run = options({"--query", "What is the answer?", "--plain-output"});
        // Index 1 of the arguments built by against_fakes is overwritten with this loop's server
        // URL. This points the run at the per-pass server rather than the fixture's server_.
        run.args[1] = server.url("/v3");
        if (hide) run.args.push_back("--hide-session-details");
        const ZelkorResult result = testing::run_zelkor(run);

        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_THAT(result.out, HasSubstr("The answer is 42."));
        // The hint must appear exactly when --hide-session-details was not given.
        EXPECT_EQ(result.out.find(hint_for(kThread)) != std::string::npos, !hide) << result.out;
        // A one-shot run shows no banner.
        EXPECT_THAT(result.out, Not(HasSubstr("interactive session")));
        EXPECT_EQ(result.err, "");
        const std::vector<ReceivedFrame> frames = server.frames();
        // Exactly two frames arrive: the query, then a terminate frame sent before the socket
        // closes.
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].json()["query"], "What is the answer?");
        EXPECT_EQ(frames[1].type(), "terminate");
        server.wait_for_end(0);
        // After connection 0 has ended, a recorded client close code shows the runner closed the
        // socket itself rather than the server dropping it.
        EXPECT_TRUE(server.connection(0).client_close_code.has_value());
    }
}

TEST_F(LegacyRunner, ABlankQueryIsSentAsItIs) {
    // The query "  " must reach the server unchanged, not trimmed or refused.
    server_.default_script(Script{}.on("query", Actions{}.send(metadata(kThread)).send(agent_text("ok")).send(message("complete"))));
    const ZelkorResult result = testing::run_zelkor(options({"--query", "  ", "--plain-output"}));

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(server_.wait_for_frame("query").json()["query"], "  ");
}

TEST_F(LegacyRunner, IdleAfterProgressAloneEndsWithNoFinalAnswerAndStatusOne) {
    // The script never sends "complete". With --idle-finish-seconds 1, the run gives up after a
    // second of silence: status 1, no hint, yet a terminate frame is still sent.
    server_.default_script(Script{}.on(
        "query", Actions{}.send(metadata(kThread)).send(message("step_started")).send(message("agent_thinking"))));
    const ZelkorResult result =
        testing::run_zelkor(options({"--query", "hi", "--plain-output", "--idle-finish-seconds", "1"}));

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("No final answer received."));
    EXPECT_THAT(result.out, Not(HasSubstr("thread_id=")));
    EXPECT_EQ(server_.frame_types(), (std::vector<std::string>{"query", "terminate"}));
}

// 15 MB, under the message size limit, whose parsed form would cost more memory than one message
// may: 5 million empty arrays.
std::string costly_value() { return testing::empty_arrays(5'000'000); }

// A generated file of some 300 KB that would indent to 150 MB.
std::string refused_file() {
    return R"({"type": "file_monitor", "file_type": "json", "file_path": "big.json", "content": )" +
           testing::json_array_of(300, std::string(499, '[') + std::string(499, ']')) + "}";
}

// A one-shot run that did not get its answer never ends with status 0; one that did, does.
TEST_F(LegacyRunner, OneShotWithoutItsAnswerEndsWithStatusOne) {
    // One scenario: the server's reply to the query, extra flags appended to the common ones, a
    // line the output must contain, and the expected exit status.
    struct Case {
        std::string name;
        Actions reply;
        std::vector<std::string> extra;
        std::string line;
        int status;
    };
    // The first four cases pair up. The same time-out or dropped connection ends with status 1
    // when nothing was shown and 0 once "Partial." was drawn. The "14.3 MiB" expected below is the
    // costly value's size: about 15,000,000 bytes / 1,048,576.
    const std::vector<Case> cases = {
        {"a time-out with nothing drawn", Actions{}.send(metadata(kThread)), {"--timeout", "1"},
         "Timed out waiting for complete (1s)", 1},
        {"a time-out after a visible reply", Actions{}.send(metadata(kThread)).send(agent_text("Partial.")),
         {"--timeout", "1"}, "Partial.", 0},
        {"a loss mid-turn with nothing drawn", Actions{}.send(metadata(kThread)).pause(std::chrono::milliseconds(50)).drop(), {},
         "Connection closed unexpectedly: ", 1},
        {"a loss mid-turn after a visible reply",
         Actions{}.send(metadata(kThread)).send(agent_text("Partial.")).pause(std::chrono::milliseconds(50)).drop(), {},
         "Connection closed unexpectedly: ", 0},
        {"a message that lost text of its own before the answer",
         Actions{}
             .send(metadata(kThread))
             .send_text(R"({"type": "agent_message", "text": )" + costly_value() + "}")
             .send(agent_text("Done."))
             .send(message("complete")),
         {}, "its member text (14.3 MiB) would take more memory than one message may.", 1},
        // A turn's end that could not be read whole ends the turn all the same (a time-out would
        // say so).
        {"a turn's end with a costly summary",
         Actions{}
             .send(metadata(kThread))
             .send(agent_text("Done."))
             .send_text(R"({"type": "complete", "summary": )" + costly_value() + "}"),
         {"--timeout", "25"}, "Done.\nA message of type complete was not read whole: its member summary", 0},
        {"a generated file refused for its size",
         Actions{}.send(metadata(kThread)).send_text(refused_file()).send(agent_text("Done.")).send(message("complete")),
         {}, "Could not save the generated file big.json: too large to save: a generated file may hold at most 64 MiB", 1},
    };
    // Each case gets a fresh server and appends its extra flags after "--query hi --plain-output".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgentServer server;
        server.default_script(Script{}.on("query", c.reply));
        ZelkorOptions run = options({"--query", "hi", "--plain-output"});
        run.args[1] = server.url("/v3");
        run.args.insert(run.args.end(), c.extra.begin(), c.extra.end());
        const ZelkorResult result = testing::run_zelkor(run);

        // timed_out stays false only if the runner exits by itself, including the case given
        // --timeout 25 whose complete frame is never read whole.
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_THAT(result.out, HasSubstr(c.line));
    }
}

TEST_F(LegacyRunner, AMissingAttachmentIsReportedNoQueryIsSentAndTheStatusIsOne) {
    // The script sends metadata on connect and has no query handler. The upload fails before any
    // query, so only terminate reaches the server.
    server_.default_script(Script{}.send(metadata(kThread)));
    const ZelkorResult result =
        testing::run_zelkor(options({"--query", "hi", "--plain-output", "--attachment", "missing.txt"}));

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("failed to upload attachments: Attachment not found: missing.txt"));
    EXPECT_EQ(server_.frame_types(), std::vector<std::string>{"terminate"});
}

// reject_401 makes the server refuse the connection with 401. In both cases the runner must stop
// with its own line, not report a connection failure.
TEST_F(LegacyRunner, SetUpFailuresEndWithTheirLineAndStatusOne) {
    struct Case {
        std::string name;
        std::string token;
        bool reject_401;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no token", "", false, "Missing auth token. Provide --token or set ZELKOR_AUTH_TOKEN."},
        {"a 401 rejection without a possible refresh", kToken, true,
         "Authentication failed: token is missing, invalid, or expired."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgentServer server;
        if (c.reject_401) server.default_script(Script{}.reject(401, "unauthorized"));
        ZelkorOptions run = options({"--query", "hi", "--plain-output"}, c.token);
        run.args[1] = server.url("/v3");
        const ZelkorResult result = testing::run_zelkor(run);

        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_THAT(result.out, HasSubstr(c.line));
        EXPECT_THAT(result.out, Not(HasSubstr("Failed to connect")));
        // No frame arrives in either case: without a token nothing is sent, and a 401 refusal
        // leaves no connection to send frames on.
        EXPECT_TRUE(server.frames().empty());
    }
}

TEST_F(LegacyRunner, CompleteThenANormalCloseByTheServerEndsCleanly) {
    // Close code 1000 after complete is a normal WebSocket closure, so it must not be reported as
    // an unexpected loss.
    server_.default_script(Script{}.on(
        "query", Actions{}.send(metadata(kThread)).send(agent_text("Done.")).send(message("complete")).close(1000, "bye")));
    const ZelkorResult result = testing::run_zelkor(options({"--query", "hi", "--plain-output"}));

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("Done."));
    EXPECT_THAT(result.out, Not(HasSubstr("Connection closed unexpectedly")));
    EXPECT_EQ(result.err, "");
}

// Bindings to ids no real thread has (a huge one, one made to steer the terminal) bind nothing:
// one line says so, and nothing of the ids reaches the output.
TEST_F(LegacyRunner, BindingsToUnusableThreadIdsAreIgnoredWithOneLine) {
    // A 64 KiB id of 'x'. The check for sixteen x's below ensures not even a truncated piece of it
    // is printed.
    const std::string huge(64 * 1024, 'x');
    server_.default_script(Script{}.on("query", Actions{}
                                                    .send(metadata(huge))
                                                    .send(metadata("tid\x1b]0;owned\x07"))
                                                    .send(agent_text("Done."))
                                                    .send(message("complete"))));
    const ZelkorResult result = testing::run_zelkor(options({"--query", "hi", "--plain-output"}));

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("Done."));
    const std::string line = "Ignored a thread binding from the server";
    ASSERT_THAT(result.out, HasSubstr(line));
    // find and rfind agree only when the notice appears once, although two bindings were ignored.
    EXPECT_EQ(result.out.find(line), result.out.rfind(line)) << result.out;
    EXPECT_THAT(result.out, Not(HasSubstr("xxxxxxxxxxxxxxxx")));
    EXPECT_THAT(result.out, Not(HasSubstr("owned")));
    EXPECT_EQ(result.err, "");
}

TEST_F(LegacyRunner, TheDebugLineShowsNoCharacterOfTheToken) {
    // This token is accepted by the user service but not by the file API; here it only has to be
    // hidden in debug output.
    const std::string token = "QJXWVZQJQJXWVZQJ";
    server_.default_script(Script{}.on("query", Actions{}.send(metadata(kThread)).send(agent_text("ok")).send(message("complete"))));
    const ZelkorResult result = testing::run_zelkor(options({"--query", "hi", "--plain-output", "--debug"}, token));

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::size_t from = result.out.find("debug: session_id=");
    ASSERT_NE(from, std::string::npos) << result.out;
    // The debug line is taken from its "debug: session_id=" start up to the first ellipsis after
    // it.
    const std::size_t to = result.out.find("…", from);
    ASSERT_NE(to, std::string::npos) << result.out;
    const std::string line = result.out.substr(from, to - from);
    EXPECT_THAT(line, HasSubstr("userToken="));
    // find_first_of fails the test if even one character of the token appears in that span, which
    // is stricter than a substring check.
    EXPECT_EQ(line.find_first_of(token), std::string::npos) << line;
    // Nor does any other line show it whole.
    EXPECT_THAT(result.out, Not(HasSubstr(token)));
}

TEST_F(LegacyRunner, InteractiveCommandsFromAPipeThenTheEndOfInputEndsTheRun) {
    // Only b.txt is written. a.txt is removed by "/detach 1" before any upload, so the single
    // uploaded attachment must be b.txt.
    std::ofstream(home_.work_dir() / "b.txt") << "second";
    server_.default_script(Script{}.send(metadata(kThread)).on("query", testing::Reply(echo_reply)));
    ZelkorOptions run = options({"--thread-id", kThread});
    // Each input line tests one rule. "/detach x" is not an index and prints usage. The blank line
    // sends nothing. "/HELP" in capitals is not taken as a command, so it goes out as a query and
    // is echoed. End of input then ends the run with status 0.
    run.input = "/thread\n/attach a.txt\n/attach b.txt\n/detach 1\n/attachments\n/detach x\n   \n/HELP\n";
    const ZelkorResult result = testing::run_zelkor(run);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::vector<std::string> expected = {
        "interactive session",
        std::string("thread_id=") + kThread + "\n",
        "queued attachment #1: a.txt\n",
        "queued attachment #2: b.txt\n",
        "removed attachment a.txt\n",
        "Queued attachments\n  1. b.txt\n",
        "Usage: /detach <index|all>\n",
        "uploading 1 attachment(s) (session_id=" + std::string(kThread) + ") via " + http_.base_url() + "\n",
        "uploaded 1 attachment(s) (session_id=" + std::string(kThread) + ")\n",
        "echo: /HELP",
    };
    // Each search starts after the end of the previous match, so the expected texts must appear in
    // this order, not merely somewhere.
    std::size_t at = 0;
    for (const std::string& text : expected) {
        const std::size_t found = result.out.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << text << "\n" << result.out;
        at = found + text.size();
    }
    // Only one query frame arrives, confirming the blank line and the commands sent nothing.
    EXPECT_EQ(server_.frame_types(), (std::vector<std::string>{"query", "terminate"}));
    const Json query = server_.wait_for_frame("query").json();
    EXPECT_EQ(query["query"], "/HELP");
    ASSERT_EQ(query["attachments"].size(), 1u);
    EXPECT_THAT(query["attachments"][0].dump(), HasSubstr("b.txt"));
}

class LegacyRunnerOnATerminal : public LegacyRunner {
protected:
    // Starts the runner interactively on the pseudo-terminal's slave side. It waits for the
    // banner, then for a "> " prompt after it, and finally for the server to see the connection.
    void start() {
        server_.default_script(Script{}.send(metadata(kThread)).on("query", testing::Reply(echo_reply)));
        ZelkorOptions run = options({});
        run.environment.insert({{"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
        run.terminal = ::ttyname(terminal_.slave());
        // Terminal settings are recorded before the process starts, so a test can check they are
        // restored after exit.
        stty_before_ = terminal_.stty();
        process_ = std::make_unique<ZelkorProcess>(run);
        ASSERT_TRUE(terminal_.wait_for("interactive session", 0, kWait)) << terminal_.transcript();
        ASSERT_TRUE(terminal_.wait_for("> ", terminal_.transcript().find("interactive session"), kWait))
            << terminal_.transcript();
        server_.wait_for_connections(1);
    }

    // Counts interrupt frames the server received so far.
    std::size_t interrupts() const {
        const std::vector<std::string> types = server_.frame_types();
        return static_cast<std::size_t>(std::count(types.begin(), types.end(), "interrupt"));
    }

    testing::PseudoTerminal terminal_{100, 30};
    std::string stty_before_;
    std::unique_ptr<ZelkorProcess> process_;
};

TEST_F(LegacyRunnerOnATerminal, OneCtrlCSendsAnInterruptAndTheRunGoesOn) {
    start();
    std::size_t from = terminal_.mark();
    // Byte 0x03 is what Ctrl+C sends through a terminal.
    terminal_.type("\x03");
    ASSERT_TRUE(terminal_.wait_for("Interrupt sent. Press Ctrl+C again to exit.", from, kWait)) << terminal_.transcript();
    server_.wait_for_frame("interrupt");
    from = terminal_.mark();
    terminal_.type("hello\r");
    // A query that is still answered after the interrupt shows the session stayed usable.
    ASSERT_TRUE(terminal_.wait_for("echo: hello", from, kWait)) << terminal_.transcript();
    terminal_.type("/quit\r");
    const ZelkorResult result = process_->wait(kWait);
    EXPECT_EQ(result.status, 0);
    // One Ctrl+C must produce exactly one interrupt frame.
    EXPECT_EQ(interrupts(), 1u);
    EXPECT_EQ(server_.frame_types().back(), "terminate");
}

TEST_F(LegacyRunnerOnATerminal, TwoQuickCtrlCPressesExitWithStatusZero) {
    start();
    const std::size_t from = terminal_.mark();
    terminal_.type("\x03");
    ASSERT_TRUE(terminal_.wait_for("Interrupt sent.", from, kWait)) << terminal_.transcript();
    terminal_.type("\x03");
    // Timed from the second press, so the bound below measures only how long the exit takes.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(terminal_.wait_for("Exiting (double Ctrl+C)", from, kWait)) << terminal_.transcript();
    const ZelkorResult result = process_->wait(kWait);
    // The exit waits for nothing: a generous bound, loose enough for a loaded or instrumented run.
    EXPECT_FALSE(result.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(result.status, 0);
    server_.wait_for_frame("terminate");
    // Equal stty output shows the runner restored the terminal modes it changed before exiting.
    EXPECT_EQ(terminal_.stty(), stty_before_);
}

}  // namespace
}  // namespace zelkor::e2e
