// `zelkor --query` end to end: the real program against the loopback agent service
// (FakeAgentServer) and its HTTP side (user service and file API on one FakeHttpService), in a
// temporary home, with the program's own timings.

#include "kavrel/runner/runner_timings.h"
#include "oauth/tokens.h"
#include "platform/json.h"
#include "platform/async.h"
#include "platform/files.h"
#include "support/fake_account_service.h"
#include "support/fake_agent_server.h"
#include "support/fake_http_service.h"
#include "support/hostile_text.h"
#include "support/instrumented_build.h"
#include "support/temp_home.h"
#include "support/zelkor_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
using testing::run_zelkor;
using testing::ZelkorOptions;
using testing::ZelkorProcess;
using testing::ZelkorResult;

// The token and user id every run of options() passes; the fixture's user service maps kToken to
// kUserId, so the two agree.
constexpr const char* kToken = "tok-1";
constexpr const char* kUserId = "user-1";
constexpr const char* kThread = "thread-e2e-1";
// The user service maps this token to all_hostile_values() as its user id, so a run logging in
// with it without --user-id gets that text as its user id.
constexpr const char* kHostileToken = "tok-hostile";

// Every hostile value at once, as one outside value.
std::string all_hostile_values() {
    // Each hostile value's text followed by one space, in the order hostile_values() returns them,
    // so the result always ends with a space.
    std::string text;
    for (const auto& value : testing::hostile_values()) text += value.text + " ";
    return text;
}

// Builders of the frames the fake server sends; message() carries only a type, such as
// "step_started" or "complete".
Json message(std::string_view type) { return Json{{"type", type}}; }
Json agent_text(std::string_view text) { return Json{{"type", "agent_message"}, {"content", text}}; }
// A metadata frame binds the run to thread_id; is_new false is used where the thread already
// exists and its history is replayed on connect.
Json metadata(std::string_view thread_id, bool is_new) {
    return Json{{"type", "metadata"}, {"thread_id", thread_id}, {"is_new", is_new}};
}

// The lines printed, without the empty ones.
std::vector<std::string> output_lines(const std::string& out) {
    // Splits on newlines with getline and drops empty lines, so comparing the last printed lines
    // does not depend on blank spacing between them.
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The exact hint expected after a turn that showed a reply; e.g. hint_for("thread-e2e-1") gives
// "thread_id=thread-e2e-1 | reuse with --thread-id thread-e2e-1 or /resume thread-e2e-1".
std::string hint_for(std::string_view thread) {
    const std::string t(thread);
    return "thread_id=" + t + " | reuse with --thread-id " + t + " or /resume " + t;
}

// Each test gets a fresh temporary home, HTTP fake and agent server; members are built in the
// order declared, home_ first, and torn down in reverse.
class OneShot : public ::testing::Test {
protected:
    // Three tokens are known: kToken and "tok-2" both for kUserId, kHostileToken for the hostile
    // text; refreshing "ref-1" yields "tok-2", which the 401 upload retry depends on.
    OneShot() {
        testing::serve_user_service(http_, {.tokens = {{kToken, kUserId}, {"tok-2", kUserId}, {kHostileToken, all_hostile_values()}},
                                            .refreshes = {{"ref-1", "tok-2"}}});
    }

    // A one-shot run with a token and a user id, plain output, and the fakes as its services.
    ZelkorOptions options(std::vector<std::string> extra) const {
        // Tests that bring a server of their own overwrite run.args[1] of the result with that
        // server's URL, so they rely on the argument layout against_fakes produces.
        std::vector<std::string> args{"--token", kToken, "--user-id", kUserId, "--plain-output"};
        args.insert(args.end(), extra.begin(), extra.end());
        return testing::against_fakes(server_, http_, home_, std::move(args));
    }

    testing::TempHome home_;
    FakeHttpService http_;
    FakeAgentServer server_;
};

// The script answers the query with a binding, a step, text and a complete; the run must exit 0
// with nothing on stderr.
TEST_F(OneShot, ACompletedTurnPrintsTheReplyAndTheThreadHintAndEndsWithTerminate) {
    server_.default_script(Script{}.on("query", Actions{}
                                                    .send(metadata(kThread, true))
                                                    .send(message("step_started"))
                                                    .send(agent_text("The answer is 42."))
                                                    .send(message("complete"))));
    const ZelkorResult result = run_zelkor(options({"--query", "What is the answer?"}));

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("The answer is 42."));
    EXPECT_THAT(result.out, HasSubstr(hint_for(kThread)));
    EXPECT_EQ(result.err, "");

    const std::vector<ReceivedFrame> frames = server_.frames();
    // At least the query and the closing terminate must have arrived.
    ASSERT_GE(frames.size(), 2u);
    const Json query = frames.front().json();
    EXPECT_EQ(query["type"], "query");
    EXPECT_EQ(query["query"], "What is the answer?");
    EXPECT_EQ(query["user_id"], kUserId);
    // Without --attachment the query still carries attachments, as an empty array rather than no
    // member.
    EXPECT_EQ(query["attachments"], Json::array());
    EXPECT_EQ(query["scenario"], "general");
    EXPECT_EQ(query["config"]["user_token"], kToken);
    EXPECT_EQ(query["config"]["tarnwell_account"], "sim-account");
    // Even after a normal complete, the run's last frame is a terminate.
    EXPECT_EQ(frames.back().type(), "terminate");
    // A single connection: the turn finished without any reconnect.
    EXPECT_EQ(server_.connection_count(), 1u);
    // Token and user id also travel as parameters of the connection's target, besides the query
    // frame.
    const auto target = server_.connection(0).target;
    EXPECT_EQ(target.param("userToken"), kToken);
    EXPECT_EQ(target.param("user_id"), kUserId);
}

// A close with code 1000 after complete is an ordinary end: no loss or failure text and still a
// single connection.
TEST_F(OneShot, CompleteThenANormalCloseEndsCleanly) {
    server_.default_script(Script{}.on("query", Actions{}
                                                    .send(metadata(kThread, true))
                                                    .send(agent_text("Done."))
                                                    .send(message("complete"))
                                                    .close(1000, "bye")));
    const ZelkorResult result = run_zelkor(options({"--query", "hi"}));

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("Done."));
    EXPECT_THAT(result.out, Not(HasSubstr("Connection lost")));
    EXPECT_THAT(result.out, Not(HasSubstr("Failed")));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(server_.connection_count(), 1u);
}

// No complete is ever sent; with --idle-finish-seconds 0.5 the run finishes after that idle time,
// and its status depends on whether anything visible was shown.
TEST_F(OneShot, IdleFinishEndsWithZeroAfterAVisibleReplyAndWithOneWithout) {
    struct Case {
        std::string name;
        Json reply;
        int status;
        bool no_final_answer;
    };
    // A collection_plan alone counts as internal activity: no visible reply, so the case expects
    // status 1, "No final answer received." and no thread hint.
    const Json plan{{"type", "collection_plan"}, {"title", "Plan"}, {"steps", Json::array({"look", "answer"})}};
    const std::vector<Case> cases = {
        {"a visible reply", agent_text("Partial answer."), 0, false},
        {"internal activity only", plan, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server per case keeps one case's frames and connections out of the next case's checks.
        FakeAgentServer server;
        server.default_script(Script{}.on("query", Actions{}.send(metadata(kThread, true)).send(c.reply)));
        ZelkorOptions run = options({"--query", "hi", "--idle-finish-seconds", "0.5"});
        // Points this run at the case's own server instead of the fixture's server_.
        run.args[1] = server.url("/v3");
        const ZelkorResult result = run_zelkor(run);

        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        if (c.no_final_answer) {
            EXPECT_THAT(result.out, HasSubstr("No final answer received."));
            EXPECT_THAT(result.out, Not(HasSubstr("thread_id=")));
        } else {
            EXPECT_THAT(result.out, HasSubstr("Partial answer."));
            EXPECT_THAT(result.out, Not(HasSubstr("No final answer received.")));
            EXPECT_THAT(result.out, HasSubstr(hint_for(kThread)));
        }
        const std::vector<ReceivedFrame> frames = server.frames();
        ASSERT_FALSE(frames.empty());
        // An idle finish still ends with a terminate frame.
        EXPECT_EQ(frames.back().type(), "terminate");
    }
}

// A turn that ends without an answer must not look like a success to the caller; once a reply
// was shown, a time-out or a lost connection returns what there is.
TEST_F(OneShot, ATurnCutShortEndsWithOneUnlessAReplyWasShown) {
    // last_lines are compared, in order, with the final non-empty lines of stdout; extra are flags
    // appended after the query.
    struct Case {
        std::string name;
        Actions reply;
        std::vector<std::string> extra;
        int status;
        std::vector<std::string> last_lines;
    };
    const std::string network_error = "Error: Failed to reach the websocket endpoint.";
    const std::string network_hint =
        "Hint: Check --url or KAVREL_URL and confirm the remote service is reachable.";
    // The back-off policy announces its reconnect; the run does not wait for it.
    const std::string reconnecting = "Connection lost. Reconnecting (attempt 1/3)...";
    // The 1008 case with a token error and no saved refresh token expects an authentication error
    // and no reconnect line, unlike the 1011 and drop cases.
    const std::vector<Case> cases = {
        {"a time-out with nothing shown", Actions{}.send(metadata(kThread, true)), {"--timeout", "1"}, 1,
         {"Timed out waiting for complete (1s)"}},
        {"a time-out after a reply", Actions{}.send(metadata(kThread, true)).send(agent_text("Partial.")),
         {"--timeout", "1"}, 0, {"Partial.", hint_for(kThread)}},
        {"a connection closed abnormally with nothing shown",
         Actions{}.send(metadata(kThread, true)).send(message("step_started")).close(1011, "agent crashed"), {}, 1,
         {reconnecting, network_error, network_hint,
          "Detail: server closed the connection abnormally (code 1011, reason: agent crashed)"}},
        {"a connection dropped with nothing shown",
         Actions{}.send(metadata(kThread, true)).send(message("step_started")).drop(), {}, 1,
         {reconnecting, network_error, network_hint, "Detail: WebSocket connection lost: End of file"}},
        {"a connection refused with a token error and no refresh, nothing shown",
         Actions{}.send(metadata(kThread, true)).send(message("step_started")).close(1008, "token expired"), {}, 1,
         {"Error: Authentication failed.", "Hint: Refresh the user token and retry.",
          "Detail: server closed the connection abnormally (code 1008, reason: token expired)"}},
        {"a connection dropped after a reply",
         Actions{}.send(metadata(kThread, true)).send(agent_text("Partial.")).drop(), {}, 0,
         {"Partial.", reconnecting, hint_for(kThread)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgentServer server;
        server.default_script(Script{}.on("query", c.reply));
        // Every case queries "hi"; a case's own flags, such as --timeout 1, follow.
        std::vector<std::string> extra{"--query", "hi"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        ZelkorOptions run = options(extra);
        run.args[1] = server.url("/v3");
        const ZelkorResult result = run_zelkor(run);

        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        const std::vector<std::string> lines = output_lines(result.out);
        // Guarantees the iterator arithmetic below never reaches before lines.begin().
        ASSERT_GE(lines.size(), c.last_lines.size()) << result.out;
        const std::vector<std::string> tail(lines.end() - static_cast<std::ptrdiff_t>(c.last_lines.size()), lines.end());
        EXPECT_EQ(tail, c.last_lines) << result.out;
        // rfind with position 0 is a starts-with test: only lines beginning with "Error: " are
        // counted.
        const auto errors = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("Error: ", 0) == 0;
        });
        // A reconnect may be announced, but the loss itself is reported at most once.
        EXPECT_LE(errors, 1) << "the loss is shown once\n" << result.out;
    }
}

// The file API is served but missing.txt is never created, so the upload fails before any query is
// sent.
TEST_F(OneShot, AFailedUploadSendsNoQueryAndEndsWithOne) {
    testing::serve_file_api(http_, {});
    const ZelkorResult result = run_zelkor(options({"--query", "hi", "--attachment", "missing.txt"}));

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    ASSERT_FALSE(output_lines(result.out).empty());
    // The upload failure must be the last line printed.
    EXPECT_EQ(output_lines(result.out).back(), "failed to upload attachments: Attachment not found: missing.txt");
    // The server's frames are exactly one terminate: the run connected, never sent a query, and
    // still closed the session.
    EXPECT_EQ(server_.frame_types(), std::vector<std::string>{"terminate"});
}

TEST_F(OneShot, AnUploadErrorBodyReachesTheTerminalWithoutItsControls) {
    // The upload endpoint answers 500 with the hostile text in its body.
    http_.enqueue("POST", "/api/v2/upload_attachment", {.status = 500, .body = "error " + all_hostile_values()});
    // The attachment must exist so the run gets as far as the upload.
    std::ofstream(home_.work_dir() / "a.txt") << "a";
    const ZelkorResult result = run_zelkor(options({"--query", "hi", "--attachment", "a.txt"}));

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    // The error keeps the body's printable part, as expected here, while neither stream holds a
    // terminal control sequence.
    EXPECT_THAT(result.out, HasSubstr("failed to upload attachments: Upload failed (500): error a]0;PWNz"));
    EXPECT_EQ(testing::find_terminal_control(result.out), std::string::npos) << result.out;
    EXPECT_EQ(testing::find_terminal_control(result.err), std::string::npos) << result.err;
}

// The user id comes from the user service and the thread from a metadata message: the debug
// lines show both without their controls.
TEST_F(OneShot, DebugOutputKeepsHostileServerValuesOffTheTerminal) {
    // The binding's thread id is the hostile text, and through kHostileToken so is the user id;
    // --debug prints both.
    server_.default_script(Script{}.on("query", Actions{}
                                                    .send(metadata(all_hostile_values(), true))
                                                    .send(agent_text("Done."))
                                                    .send(message("complete"))));
    // Built directly rather than through options(): no --user-id, so the user id must come from
    // the user service.
    const ZelkorResult result = run_zelkor(testing::against_fakes(
        server_, http_, home_, {"--token", kHostileToken, "--plain-output", "--query", "hi", "--debug"}));

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("[DEBUG][SESSION]"));
    // The expected user_id line is the hostile text as it reaches the output; the next checks
    // assert no control remains in either stream.
    EXPECT_THAT(result.out, HasSubstr("user_id: a]0;PWNz a]52;c;aGk=z a[2Jz az a2Jz az a[red]z[/red]"));
    EXPECT_EQ(testing::find_terminal_control(result.out), std::string::npos) << result.out;
    EXPECT_EQ(testing::find_terminal_control(result.err), std::string::npos) << result.err;
}

// After the query the server sends something the client must refuse, then stays silent (it
// does not even read): the run still ends within a few seconds of its outcome.
TEST_F(OneShot, AProtocolErrorFromASilentServerDoesNotHoldTheRun) {
    // The header of a frame of a reserved opcode, with no payload.
    const std::string reserved_opcode = {'\x83', '\x00'};
    // A frame of a reserved opcode and a text frame with an invalid byte sequence;
    // stop_reading_after makes the server read nothing after the query, so the client's close is
    // never answered.
    const std::vector<std::pair<std::string, Actions>> cases = {
        {"a frame of a reserved opcode", Actions{}.send(metadata(kThread, true)).send_raw(reserved_opcode)},
        {"text that is not UTF-8", Actions{}.send(metadata(kThread, true)).send_text("ok \xc3\x28")},
    };
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        FakeAgentServer server;
        server.default_script(Script{}.stop_reading_after("query").on("query", reply));
        ZelkorOptions run = options({"--query", "hi", "--timeout", "2"});
        run.args[1] = server.url("/v3");
        const auto started = std::chrono::steady_clock::now();
        // The harness allows 60 s; timed_out false means the program ended on its own.
        const ZelkorResult result = run_zelkor(run, std::chrono::seconds(60));
        const auto took = std::chrono::steady_clock::now() - started;

        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 1) << result.out << result.err;  // no answer
        // --timeout 2 plus a generous margin, well short of the 12 s close guard.
        EXPECT_LT(took, std::chrono::seconds(9)) << result.out << result.err;
    }
}

// The file API accepts only "tok-2", so the first upload with kToken is refused; the run refreshes
// "ref-1" through the saved tokens and retries with "tok-2".
TEST_F(OneShot, AnUploadRejectedWith401IsRetriedOnceWithARefreshedToken) {
    // oauth_base_url points the refresh at the fake HTTP service, which holds the "ref-1" refresh
    // set up by the fixture.
    oauth::save_tokens(oauth::OAuthTokens{.access_token = kToken,
                                          .refresh_token = "ref-1",
                                          .expires_in = 3600,
                                          .saved_at = platform::wall_time(),
                                          .oauth_base_url = http_.base_url() + "/",
                                          .client_id = "zelkor-cli"});
    testing::serve_file_api(http_, {.accepted_tokens = {"tok-2"}});
    std::ofstream(home_.work_dir() / "notes.txt") << "some notes\n";
    server_.default_script(Script{}.on("query", Actions{}.send(metadata(kThread, true)).send(agent_text("Got it.")).send(message("complete"))));

    const ZelkorResult result = run_zelkor(options({"--query", "read this", "--attachment", "notes.txt"}));

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("uploading 1 attachment(s) via " + http_.base_url()));
    EXPECT_THAT(result.out, HasSubstr("uploaded 1 attachment(s)"));
    // The Zelkor-Authorization header of every upload request, in order; a request without it
    // records "".
    std::vector<std::string> uploads;
    for (const auto& request : http_.requests()) {
        if (request.path() == "/api/v2/upload_attachment") uploads.push_back(request.header("Zelkor-Authorization").value_or(""));
    }
    // Exactly two uploads: the first with kToken, the retry with "tok-2"; a second retry would add
    // a third entry.
    EXPECT_EQ(uploads, (std::vector<std::string>{kToken, "tok-2"}));
    const Json query = server_.wait_for_frame("query").json();
    ASSERT_EQ(query["attachments"].size(), 1u);
    // The query carries the uploaded file's path and a text/plain type for the .txt attachment.
    EXPECT_EQ(query["attachments"][0]["file_path"], "uploads/1/notes.txt");
    EXPECT_EQ(query["attachments"][0]["type"], "text/plain");
}

// One question with options and one free-form; in plain non-interactive mode the run answers
// itself, keyed by question text: the first option's label for a choice, "later" for free form.
TEST_F(OneShot, AQuestionIsAnsweredAutomaticallyInNonInteractivePlainMode) {
    const Json choice{{"question", "Which format?"}, {"options", Json::array({Json{{"label", "Markdown"}}, Json{{"label", "Plain"}}})}};
    const Json free_form{{"question", "Anything else?"}};
    const Json ask{{"type", "ask_message"}, {"message_id", "ask-1"}, {"questions", Json::array({choice, free_form})}};
    server_.default_script(Script{}.on("query", Actions{}
                                                    .send(metadata(kThread, true))
                                                    .send(ask)
                                                    .wait_for("ask_message")
                                                    .send(agent_text("Thanks."))
                                                    .send(message("complete"))));
    const ZelkorResult result = run_zelkor(options({"--query", "hi"}));

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("Thanks."));
    const Json answer = server_.wait_for_frame("ask_message").json();
    EXPECT_EQ(answer["message_id"], "ask-1");
    EXPECT_EQ(answer["answers"], (Json{{"Which format?", "Markdown"}, {"Anything else?", "later"}}));
}

TEST_F(OneShot, AGeneratedFileIsWrittenAndAnnounced) {
    // A file_monitor frame with the file's content; the run writes it under the thread's
    // generated_files folder in the home and prints where.
    const Json file{{"type", "file_monitor"}, {"file_type", "file"}, {"file_path", "report.md"}, {"content", "# Report\n"}};
    server_.default_script(
        Script{}.on("query", Actions{}.send(metadata(kThread, true)).send(file).send(message("complete"))));
    const ZelkorResult result = run_zelkor(options({"--query", "make a report"}));

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // "Generated a file: <label> (<absolute path>)", the file under the thread's folder.
    const std::string announcement = "Generated a file: report.md (";
    // Takes the path between the announcement's "(" and the following ")\n"; e.g. "Generated a
    // file: report.md (/h/.zelkor/thread-e2e-1/generated_files/x)\n" yields
    // "/h/.zelkor/thread-e2e-1/generated_files/x".
    const std::size_t at = result.out.find(announcement);
    ASSERT_NE(at, std::string::npos) << result.out;
    const std::size_t from = at + announcement.size();
    const std::filesystem::path written = result.out.substr(from, result.out.find(")\n", from) - from);
    const std::filesystem::path folder = home_.path() / ".zelkor" / kThread / "generated_files";
    // canonical resolves links on both sides, so a temporary home reached through a symlink still
    // compares equal.
    EXPECT_EQ(std::filesystem::canonical(written.parent_path()), std::filesystem::canonical(folder));
    std::ifstream in(written);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "# Report\n");
}

TEST_F(OneShot, ANamedThreadsReplayedCompleteDoesNotEndTheNewTurn) {
    // These frames come on connect, before any query: a binding to an existing thread and its
    // replayed history ending in a complete; that complete must not end the new turn, which ends
    // only with the complete sent after the query.
    server_.default_script(Script{}
                               .send(metadata(kThread, false))
                               .send(agent_text("Old answer from the history."))
                               .send(message("complete"))
                               .on("query", Actions{}.send(agent_text("New answer.")).send(message("complete"))));
    const ZelkorResult result = run_zelkor(options({"--query", "again", "--thread-id", kThread}));

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("New answer."));
    // A chat host already has the history: it is not printed again.
    EXPECT_THAT(result.out, Not(HasSubstr("Old answer")));
    // --thread-id travels as the thread_id parameter of the connection's target.
    EXPECT_EQ(server_.connection(0).target.param("thread_id"), kThread);
    // Only query then terminate: the replayed history caused no other frame.
    EXPECT_EQ(server_.frame_types(), (std::vector<std::string>{"query", "terminate"}));
}

// The server never completes; the first Ctrl+C sends an interrupt frame and keeps the run alive,
// the second exits with status 0.
TEST_F(OneShot, CtrlCInterruptsTheTurnAndASecondPressExits) {
    server_.default_script(Script{}.on("query", Actions{}.send(metadata(kThread, true)).send(message("step_started"))));
    ZelkorProcess zelkor(options({"--query", "take your time"}));
    // Waits until the query has arrived so the interrupt lands during the turn.
    server_.wait_for_frame("query");
    // The turn counts as running once the send has returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    zelkor.interrupt();
    EXPECT_TRUE(zelkor.wait_for_output("Interrupt sent. Press Ctrl+C again to exit.", std::chrono::seconds(5)))
        << zelkor.output_so_far();
    // The interrupt frame must reach the server before the second press.
    server_.wait_for_frame("interrupt");
    zelkor.interrupt();
    const ZelkorResult result = zelkor.wait(std::chrono::seconds(10));

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("Exiting (double Ctrl+C)"));
    // A terminate is still sent after a double Ctrl+C.
    server_.wait_for_frame("terminate");
}

// A server that floods the run with bindings before its answer does not hold the run's end:
// the saves coalesce, and the run ends within seconds of the answer (one save per frame took
// tens of seconds for a tenth of these).
TEST_F(OneShot, AFloodOfBindingsDoesNotHoldTheEndOfTheRun) {
    Actions reply;
    // 20,000 bindings, all to the same thread, before the answer.
    for (int i = 0; i < 20000; ++i) reply.send(metadata(kThread, true));
    reply.send(agent_text("Done.")).send(message("complete"));
    server_.default_script(Script{}.on("query", reply));
    using std::chrono::seconds;
    // scaled_wait gives the wait this build is allowed; the same value becomes --timeout.
    const seconds answer_within = testing::scaled_wait(seconds(5));
    const std::string timeout = std::to_string(answer_within.count());
    const auto started = std::chrono::steady_clock::now();
    // The harness limit is the time-out plus 85 s, so a stuck run shows as timed_out instead of
    // blocking the suite.
    const ZelkorResult result = run_zelkor(options({"--query", "hi", "--timeout", timeout}), answer_within + seconds(85));
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("Done."));
    EXPECT_LT(took, testing::scaled_wait(seconds(30)));
    // All bindings named one thread, so the store holds a single entry for it.
    const Json saved = Json::parse(platform::read_file(home_.quisset_path()));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["thread_id"], kThread);
}

// Another process holds the store's folder locked all along: the titles' saves give up within
// one overall bound, the store's warning shows once, and the run ends within its --timeout plus
// that bound (ten saves waiting for the lock one by one took over half a minute).
TEST_F(OneShot, ALockedStoreFolderDoesNotHoldTheEndOfTheRun) {
    Actions reply;
    reply.send(metadata(kThread, true));
    // Ten topic messages, each giving the thread a new title to save.
    for (int i = 0; i < 10; ++i) {
        reply.send(Json{{"type", "topic_message"}, {"payload", {{"title", "title " + std::to_string(i)}}}});
    }
    reply.send(agent_text("Done.")).send(message("complete"));
    server_.default_script(Script{}.on("query", reply));
    std::filesystem::create_directories(home_.zelkor_dir());
    // Held for the whole test as another process's lock on the store's folder; it is released only
    // at scope end, after the run.
    const platform::FolderLock other_process(home_.zelkor_dir());
    const auto started = std::chrono::steady_clock::now();
    const ZelkorResult result = run_zelkor(options({"--query", "hi", "--timeout", "5"}), std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // 10 s: the 5 s time-out, the 3 s bound on saves and 2 s for start-up.
    EXPECT_LT(took, std::chrono::seconds(5 + 3 + 2)) << "--timeout 5, the 3 s bound and start-up";
    const std::string both = result.out + result.err;
    const std::string warning = "Could not update the saved-session list";
    EXPECT_THAT(both, HasSubstr(warning));
    // HasSubstr found the warning; equal first and last positions mean it appears exactly once
    // across both streams.
    EXPECT_EQ(both.find(warning), both.rfind(warning)) << both;
    // No save got past the lock, so the store file was never created.
    EXPECT_FALSE(std::filesystem::exists(home_.quisset_path()));
}

// Concurrent one-shots sharing one home, each saving its binding and a string of titles while
// another process holds the store's folder: saves that found it locked are tried again (during
// the run and at its end), and every run's entry ends in the store with its last title.
TEST_F(OneShot, ConcurrentRunsSharingAHomeEachKeepTheirEntry) {
    constexpr int kRuns = 8;
    constexpr int kTitles = 5;
    const auto title = [](const std::string& query, int i) { return query + " title " + std::to_string(i); };
    // Each run binds to "thread-" plus its query and then sends kTitles titles 10 ms apart; e.g.
    // query "run-3" binds "thread-run-3" and ends with title "run-3 title 5".
    const testing::Reply bind_and_title = [&title](const ReceivedFrame& frame, const testing::ConnectionRecord&) {
        const std::string query = frame.json().value("query", "");
        Actions reply;
        reply.send(metadata("thread-" + query, true));
        for (int i = 1; i <= kTitles; ++i) {
            reply.pause(std::chrono::milliseconds(10));
            reply.send(Json{{"type", "topic_message"}, {"payload", {{"title", title(query, i)}}}});
        }
        return reply;
    };
    server_.default_script(Script{}.on("query", bind_and_title));
    std::filesystem::create_directories(home_.zelkor_dir());
    // optional so the lock can be released partway through with reset().
    std::optional<platform::FolderLock> other_process(std::in_place, home_.zelkor_dir());
    constexpr double kLockWaitSeconds = 0.2;
    std::vector<std::unique_ptr<ZelkorProcess>> runs;
    for (int i = 0; i < kRuns; ++i) {
        ZelkorOptions run = options({"--query", "run-" + std::to_string(i), "--timeout", "60"});
        // Shortens each save's wait for the lock to 0.2 s through the environment; std::to_string
        // gives "0.200000".
        run.environment[std::string(kavrel::kSavedSessionLockWaitVariable)] = std::to_string(kLockWaitSeconds);
        runs.push_back(std::make_unique<ZelkorProcess>(run));
    }
    // One query per run; the eight waits return once every run has sent its query.
    for (int i = 0; i < kRuns; ++i) server_.wait_for_frame("query", std::chrono::seconds(60));
    // Every run has bound: let its first save wait out its lock wait in vain (that save would be
    // lost for good if it were not tried again), then answer them all and let go of the folder.
    std::this_thread::sleep_for(std::chrono::duration<double>(3 * kLockWaitSeconds));
    // Plays the answer and complete for each of the eight runs; ASSERT stops the test if one could
    // not be played.
    for (std::size_t i = 0; i < kRuns; ++i) {
        ASSERT_TRUE(server_.run(i, Actions{}.send(agent_text("Done.")).send(message("complete"))));
    }
    for (const auto& run : runs) EXPECT_TRUE(run->wait_for_output("Done.", std::chrono::seconds(60)));
    // Released only after every run showed its answer, so the saves that failed during the runs
    // must succeed in their retry at the end.
    other_process.reset();

    for (const auto& run : runs) {
        const ZelkorResult result = run->wait(std::chrono::seconds(60));
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        // No saved-session warning: every retry went through.
        EXPECT_THAT(result.out + result.err, Not(HasSubstr("saved-session"))) << result.out << result.err;
    }
    const Json saved = Json::parse(platform::read_file(home_.quisset_path()));
    ASSERT_TRUE(saved.is_array());
    // Eight entries: no run's write dropped another's.
    EXPECT_EQ(saved.size(), static_cast<std::size_t>(kRuns));
    for (int i = 0; i < kRuns; ++i) {
        const std::string query = "run-" + std::to_string(i);
        SCOPED_TRACE(query);
        const auto entry = std::find_if(saved.begin(), saved.end(),
                                        [&](const Json& item) { return item.value("thread_id", "") == "thread-" + query; });
        ASSERT_NE(entry, saved.end());
        // Each entry's conversation is its run's last title, title number kTitles.
        EXPECT_EQ((*entry)["conversation"], title(query, kTitles));
    }
}

// Twenty bindings to 1 MB ids, twice: they bind nothing, the entry saved earlier stays, nothing
// of the ids reaches the terminal, and each run ends promptly.
TEST_F(OneShot, HugeThreadIdsNeitherReachTheStoreNorTheTerminal) {
    // A store seeded with one entry that both runs must leave as it is.
    std::filesystem::create_directories(home_.zelkor_dir());
    std::ofstream(home_.quisset_path())
        << R"([{"thread_id": "earlier-thread", "endpoint": "e", "user_id": "u", "updated_at": "2025-01-01T00:00:00+00:00"}])";
    // Written once: sending 20 MB is the fake server's work, not the program's.
    Actions reply;
    for (int i = 0; i < 20; ++i) {
        // Twenty ids of 1 MiB, each one letter repeated, 'a' for the first through 't' for the
        // twentieth.
        reply.send_text(metadata(std::string(1024 * 1024, static_cast<char>('a' + i)), true).dump());
    }
    reply.send(agent_text("Done.")).send(message("complete"));
    server_.default_script(Script{}.on("query", reply));
    // Reading 20 MB of JSON is what an instrumented build is slowest at.
    using std::chrono::seconds;
    const seconds answer_within = testing::scaled_wait(seconds(20));
    const std::string timeout = std::to_string(answer_within.count());
    // Two runs against the same home, so the second also meets the store the first one left.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const auto started = std::chrono::steady_clock::now();
        const ZelkorResult result = run_zelkor(options({"--query", "hi", "--timeout", timeout}), answer_within + seconds(40));
        const auto took = std::chrono::steady_clock::now() - started;

        EXPECT_FALSE(result.timed_out);
        EXPECT_THAT(result.out, HasSubstr("Done."));
        EXPECT_LT(took, testing::scaled_wait(seconds(30)));
        // Under 4096 bytes of output in all, while any one id would be 1 MiB.
        EXPECT_LT(result.out.size() + result.err.size(), 4096u) << "no id printed";
        EXPECT_THAT(result.out + result.err, Not(HasSubstr("aaaaaaaaaaaaaaaa")));
        const Json saved = Json::parse(platform::read_file(home_.quisset_path()));
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0]["thread_id"], "earlier-thread");
        // No file with the store's name plus ".bad" was left beside it.
        EXPECT_FALSE(std::filesystem::exists(home_.quisset_path().string() + ".bad"));
    }
}

// Bidi overrides in a thread id, a title and an upload error body never reach the terminal: the
// thread hint users copy shows the id as it reads.
TEST_F(OneShot, BidiOverridesFromTheServerNeverReachTheTerminal) {
    // The same spoof text is used as the thread id and inside a title.
    const std::string spoof = testing::bidi_spoof();
    server_.default_script(Script{}.on(
        "query", Actions{}
                     .send(metadata(spoof, true))
                     .send(Json{{"type", "topic_message"}, {"payload", {{"title", "title " + spoof}}}})
                     .send(agent_text("Done."))
                     .send(message("complete"))));
    const ZelkorResult bound = run_zelkor(options({"--query", "hi", "--timeout", "5"}));
    EXPECT_EQ(bound.status, 0) << bound.out << bound.err;
    // The hint must show the id in the form this test expects once the overrides are gone.
    EXPECT_THAT(bound.out, HasSubstr(hint_for("tidevil-x")));

    // A second run whose upload fails with the spoof in the 500 body; --debug prints more of what
    // the service sent.
    http_.enqueue("POST", "/api/v2/upload_attachment", {.status = 500, .body = "error " + spoof});
    std::ofstream(home_.work_dir() / "a.txt") << "a";
    const ZelkorResult upload = run_zelkor(options({"--query", "hi", "--attachment", "a.txt", "--debug"}));
    EXPECT_EQ(upload.status, 1) << upload.out << upload.err;
    EXPECT_THAT(upload.out, HasSubstr("error tidevil-x"));

    // Both runs' stdout and stderr must be free of bidi controls.
    for (const ZelkorResult* result : {&bound, &upload}) {
        EXPECT_EQ(testing::find_bidi_control(result->out), std::string::npos) << result->out;
        EXPECT_EQ(testing::find_bidi_control(result->err), std::string::npos) << result->err;
    }
}

}  // namespace
}  // namespace zelkor::e2e
