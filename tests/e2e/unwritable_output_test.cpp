// Standard output that cannot be written, in both runners. A write that fails (a full disk) ends
// the run at once with status 1 and one line on standard error naming the failure; the session
// still ends with the service (terminate, then the close handshake), also while a question of the
// service is open, and what the run saved (the session, a generated file) stays. A reader that
// goes away early (`| head -1`, a socket's reader that resets it) stops only the output: the run
// goes on to its own end (every line of a piped session sent, each question answered, every
// generated file written) and ends with the status its outcome gives, without a line.
//
// A standard stream closed at start is held by a placeholder, never by a descriptor of zelkor's
// own: a closed input reads as empty, a closed output fails its writes as above (also where there
// is no /dev/null). A reader that stops reading (a pipe nobody empties, a terminal stopped by
// Ctrl+S, a remote session that hung) holds off neither --timeout nor SIGTERM; but --timeout cuts
// only that wait: what the output takes at once (a file) is written after it too, and the run's
// last lines wait a little for a reader that is reading.

#include "support/fake_account_service.h"
#include "support/fake_agent_server.h"
#include "support/fake_http_service.h"
#include "support/json_texts.h"
#include "support/pseudo_terminal.h"
#include "support/temp_home.h"
#include "support/zelkor_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace zelkor::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using testing::Actions;
using testing::ConnectionRecord;
using testing::Json;
using testing::ReceivedFrame;
using testing::Script;
using testing::ZelkorOptions;
using testing::ZelkorProcess;
using testing::ZelkorResult;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "tok-1";
constexpr const char* kUserId = "user-1";
constexpr const char* kThread = "thread-unwritable";
constexpr const char* kFullLine = "zelkor: cannot write to standard output: No space left on device\n";

enum class Runner { main, legacy };
enum class Input { one_shot, piped_lines, terminal };

struct Case {
    std::string name;
    Runner runner;
    Input input;
    bool debug = false;  // --debug: its line, before the connection, is the run's first output
    bool tcp = false;    // standard output a loopback TCP connection (its reader resets it)
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

Json agent_text(const std::string& text) { return Json{{"type", "agent_message"}, {"content", text}}; }
Json generated_file(const std::string& path, const std::string& content) {
    return Json{{"type", "file_monitor"}, {"file_type", "file"}, {"file_path", path}, {"content", content}};
}
Json question() {
    const Json options = Json::array({Json{{"label", "Markdown"}}, Json{{"label", "Plain"}}});
    return Json{{"type", "ask_message"},
                {"message_id", "ask-1"},
                {"questions", Json::array({Json{{"question", "Which format?"}, {"options", options}}})}};
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

class StandardOutput : public ::testing::TestWithParam<Case> {
protected:
    StandardOutput() {
        testing::serve_user_service(http_, {.tokens = {{kToken, kUserId}}});
        testing::serve_file_api(http_, {.accepted_tokens = {kToken}});
    }

    ZelkorOptions options(const Case& c, const std::vector<std::string>& lines) const {
        std::vector<std::string> args{"--token", kToken, "--user-id", kUserId, "--timeout", "600"};
        if (c.input == Input::one_shot) args.insert(args.end(), {"--query", lines.at(0)});
        if (c.debug) args.push_back("--debug");
        ZelkorOptions run = testing::against_fakes(server_, http_, home_, std::move(args));
        if (c.runner == Runner::legacy) run.program = ZELKOR_LEGACY_BINARY;
        run.environment.insert({{"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
        if (c.input == Input::piped_lines) {
            run.input = "";
            for (const std::string& line : lines) *run.input += line + "\n";
        }
        if (c.input == Input::terminal) run.terminal = ::ttyname(terminal_.slave());
        return run;
    }

    // The generated files written, by their contents.
    std::vector<std::string> generated_contents() const {
        std::vector<std::string> contents;
        const std::filesystem::path folder = home_.zelkor_dir() / kThread / "generated_files";
        if (!std::filesystem::exists(folder)) return contents;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) contents.push_back(file_text(entry.path()));
        return contents;
    }

    // The service was told the session ended, and the close handshake ran: its close frame came.
    void expect_session_ended_with_the_service() {
        const std::vector<std::string> types = server_.frame_types();
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.back(), "terminate");
        server_.wait_for_end(0);
        EXPECT_TRUE(server_.connection(0).client_close_code.has_value());
    }

    std::size_t frames_of_type(const std::string& type) const {
        const std::vector<std::string> types = server_.frame_types();
        return static_cast<std::size_t>(std::count(types.begin(), types.end(), type));
    }

    testing::TempHome home_;
    testing::FakeHttpService http_;
    testing::FakeAgentServer server_;
    testing::PseudoTerminal terminal_{100, 30};
};

// ---- a write that fails -------------------------------------------------------------------------

class FullDisk : public StandardOutput {};

TEST_P(FullDisk, EndsTheRunAtOnceAndItsSessionWithTheServiceKeepingWhatItSaved) {
    const Case& c = GetParam();
    // The thread is bound, a file generated, and a question asked: the service waits for its
    // answer and then goes on line by line, never completing. Only a run that ends at its failed
    // write ends before it is killed.
    Actions answer;
    answer.send(Json{{"type", "metadata"}, {"thread_id", kThread}, {"is_new", true}})
        .send(generated_file("notes.md", "# Notes\n"))
        .send(question())
        .wait_for("ask_message");
    for (int i = 1; i <= 2000; ++i) answer.send(agent_text("line " + std::to_string(i))).pause(std::chrono::milliseconds(10));
    server_.default_script(Script{}.on("query", std::move(answer)));
    ZelkorOptions run = options(c, {"write it"});
    run.output_path = "/dev/full";

    const ZelkorResult result = testing::run_zelkor(run);
    ASSERT_FALSE(result.timed_out) << result.err;
    if (c.input == Input::terminal) {
        // Standard error is the terminal, where the shell's prompt would follow the line.
        terminal_.settle();
        EXPECT_EQ(result.status, 1) << terminal_.transcript();
        EXPECT_EQ(terminal_.transcript(), std::string(kFullLine, std::strlen(kFullLine) - 1) + "\r\n");
    } else {
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.err, kFullLine);
    }
    expect_session_ended_with_the_service();
    // A one-shot run sends its query before it writes anything; the shell writes its prompt (or
    // banner) first, and on a full disk ends there, as a run whose debug line could not be written
    // ends before its query.
    const bool queried = frames_of_type("query") == 1;
    EXPECT_EQ(queried, c.input == Input::one_shot && !c.debug);
    if (!queried) return;
    // The generated file was written before its announcement could not be, and stays.
    EXPECT_EQ(generated_contents(), std::vector<std::string>{"# Notes\n"});
    // The main runner saves the session it was bound to.
    if (c.runner == Runner::main) {
        EXPECT_THAT(file_text(home_.quisset_path()), HasSubstr(kThread));
    }
}

std::vector<Case> full_disk_cases() {
    std::vector<Case> all;
    for (const Runner runner : {Runner::main, Runner::legacy}) {
        const std::string runner_name = runner == Runner::main ? "Main" : "Legacy";
        all.push_back({runner_name + "_OneShot_QuestionOpen", runner, Input::one_shot});
        all.push_back({runner_name + "_OneShot_DebugLineFirst", runner, Input::one_shot, true});
        all.push_back({runner_name + "_PipedLines", runner, Input::piped_lines});
        all.push_back({runner_name + "_Terminal", runner, Input::terminal});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Runners, FullDisk, ::testing::ValuesIn(full_disk_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// ---- a reader that goes away --------------------------------------------------------------------

// A generated file too large to save: some 300 KB that would indent to 150 MB.
std::string refused_file() {
    return R"({"type": "file_monitor", "file_type": "json", "file_path": "big.json", "content": )" +
           testing::json_array_of(300, std::string(499, '[') + std::string(499, ']')) + "}";
}

// Every query is answered with a file, a question (the rest waits for its answer), lines for half
// a second, a second file, one too large to save, and the turn's end.
Actions answer_with_files(const ReceivedFrame& frame, const ConnectionRecord&) {
    const std::string query = frame.json().value("query", std::string("?"));
    Actions answer;
    answer.send(Json{{"type", "metadata"}, {"thread_id", kThread}, {"is_new", true}})
        .send(generated_file("notes.md", "# Notes on " + query + "\n"))
        .send(question())
        .wait_for("ask_message");
    for (int i = 1; i <= 20; ++i) answer.send(agent_text(query + ": line " + std::to_string(i))).pause(std::chrono::milliseconds(25));
    answer.send(generated_file("plan.md", "# Plan for " + query + "\n"))
        .send_text(refused_file())
        .send(agent_text(query + ": done"))
        .send(Json{{"type", "complete"}});
    return answer;
}

class ReaderGone : public StandardOutput {};

TEST_P(ReaderGone, StopsOnlyTheOutputAndTheRunGoesOnToItsOwnEndAndStatus) {
    const Case& c = GetParam();
    server_.default_script(Script{}.on("query", testing::Reply(answer_with_files)));
    const std::vector<std::string> lines =
        c.input == Input::one_shot ? std::vector<std::string>{"write it"} : std::vector<std::string>{"first", "second", "third"};
    ZelkorOptions run = options(c, lines);
    run.output_closed_after_first_line = true;
    run.output_is_tcp = c.tcp;

    const ZelkorResult result = testing::run_zelkor(run);
    ASSERT_FALSE(result.timed_out) << result.err;
    // A one-shot run lost part of its answer (the file too large to save): not a success, whatever
    // became of its output. An interactive session that ended is one.
    EXPECT_EQ(result.status, c.input == Input::one_shot ? 1 : 0) << result.err;
    // Nothing is said of the reader gone.
    EXPECT_EQ(result.err, "");
    // The reader had its line, and went away long before the last answer ended.
    EXPECT_NE(result.out.find('\n'), std::string::npos);
    EXPECT_THAT(result.out, Not(HasSubstr(lines.back() + ": done")));

    // Every line went to the service, in order, and every question was answered.
    std::vector<std::string> queries;
    for (const ReceivedFrame& frame : server_.frames()) {
        if (frame.type() == "query") queries.push_back(frame.json().value("query", std::string()));
    }
    EXPECT_EQ(queries, lines);
    EXPECT_EQ(frames_of_type("ask_message"), lines.size());
    expect_session_ended_with_the_service();
    // Every file that could be saved was written: both of every answer.
    std::vector<std::string> expected;
    for (const std::string& line : lines) {
        expected.push_back("# Notes on " + line + "\n");
        expected.push_back("# Plan for " + line + "\n");
    }
    EXPECT_THAT(generated_contents(), UnorderedElementsAreArray(expected));
    if (c.runner == Runner::main) {
        EXPECT_THAT(file_text(home_.quisset_path()), HasSubstr(kThread));
    }
}

std::vector<Case> reader_gone_cases() {
    std::vector<Case> all;
    for (const Runner runner : {Runner::main, Runner::legacy}) {
        const std::string runner_name = runner == Runner::main ? "Main" : "Legacy";
        all.push_back({runner_name + "_OneShot", runner, Input::one_shot});
        all.push_back({runner_name + "_PipedLines", runner, Input::piped_lines});
        // A socket's reader that closes with output unread resets the connection.
        all.push_back({runner_name + "_OneShot_TcpReset", runner, Input::one_shot, false, true});
        all.push_back({runner_name + "_PipedLines_TcpReset", runner, Input::piped_lines, false, true});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Runners, ReaderGone, ::testing::ValuesIn(reader_gone_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// ---- A standard stream closed at start ------------------------------------------------------

enum class Stream { input, output, error };

struct ClosedCase {
    std::string name;
    Runner runner;
    Stream closed;
    bool one_shot;
    bool without_dev_null = false;  // in a bare container: the placeholder is a pipe's reading end
};

void PrintTo(const ClosedCase& c, std::ostream* out) { *out << c.name; }

int descriptor_of(Stream stream) { return stream == Stream::input ? 0 : stream == Stream::output ? 1 : 2; }

// Makes `run` start in a mount namespace of its own whose /dev is empty, as in a bare container
// (no /dev/null); false where no such namespace can be made.
bool run_without_dev_null(ZelkorOptions& run) {
    static const bool possible =
        std::system("unshare -rm sh -c 'mount -t tmpfs none /dev && ! test -e /dev/null' >/dev/null 2>&1") == 0;
    const std::filesystem::path unshare = "/usr/bin/unshare";
    if (!possible || !std::filesystem::exists(unshare)) return false;
    // The program keeps its process id through both programs before it (each execs the next).
    std::vector<std::string> args{"-rm", "--", "/bin/sh", "-c", "mount -t tmpfs none /dev && exec \"$0\" \"$@\"",
                                  testing::program_path(run)};
    args.insert(args.end(), run.args.begin(), run.args.end());
    run.program = unshare.string();
    run.args = std::move(args);
    return true;
}

class ClosedAtStart : public ::testing::TestWithParam<ClosedCase> {
protected:
    ClosedAtStart() {
        testing::serve_user_service(http_, {.tokens = {{kToken, kUserId}}});
        // Bound at once; a query's answer waits for the test.
        server_.default_script(Script{}.send(Json{{"type", "metadata"}, {"thread_id", kThread}, {"is_new", true}}));
    }

    ZelkorOptions options(const ClosedCase& c, bool closed) const {
        std::vector<std::string> args{"--token", kToken, "--user-id", kUserId};
        if (c.one_shot) args.insert(args.end(), {"--query", "hi", "--hide-session-details"});
        // The legacy session's banner shows the thread it connects with: the same in both runs.
        if (!c.one_shot && c.runner == Runner::legacy) args.insert(args.end(), {"--thread-id", kThread});
        ZelkorOptions run = testing::against_fakes(server_, http_, home_, std::move(args));
        if (c.runner == Runner::legacy) run.program = ZELKOR_LEGACY_BINARY;
        if (closed) run.closed_descriptors = {descriptor_of(c.closed)};
        return run;
    }

    testing::TempHome home_;
    testing::FakeHttpService http_;
    testing::FakeAgentServer server_;
};

TEST_P(ClosedAtStart, IsHeldByAPlaceholderNeverByADescriptorOfItsOwn) {
    const ClosedCase& c = GetParam();
    ZelkorOptions run = options(c, true);
    if (c.without_dev_null && !run_without_dev_null(run)) GTEST_SKIP() << "no mount namespace without /dev/null here";
    if (!c.one_shot) {
        // The session reads its end of input at once, as from /dev/null.
        const ZelkorResult closed = testing::run_zelkor(options(c, true));
        ASSERT_FALSE(closed.timed_out) << closed.err;
        const ZelkorResult empty = testing::run_zelkor(options(c, false));
        EXPECT_EQ(closed.status, 0) << closed.err;
        EXPECT_EQ(closed.status, empty.status);
        EXPECT_EQ(closed.out, empty.out);
        EXPECT_EQ(closed.err, empty.err);
        return;
    }
    ZelkorProcess process(run);
    server_.wait_for_frame("query");
    // By now the program holds its own descriptors (its event descriptors, its connection).
    const std::filesystem::path held =
        "/proc/" + std::to_string(process.program_id()) + "/fd/" + std::to_string(descriptor_of(c.closed));
    std::error_code error;
    const std::string placeholder = std::filesystem::read_symlink(held, error).string();
    if (c.without_dev_null) {
        EXPECT_THAT(placeholder, ::testing::StartsWith("pipe:")) << error.message();
    } else {
        EXPECT_EQ(placeholder, "/dev/null") << error.message();
    }
    server_.run(0, Actions{}.send(agent_text("the answer")).send(Json{{"type", "complete"}}));
    const ZelkorResult result = process.wait();
    ASSERT_FALSE(result.timed_out) << result.err;
    if (c.closed == Stream::output) {
        // The closed output fails its writes, and the line names the true cause.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "zelkor: cannot write to standard output: Bad file descriptor\n");
    } else {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "the answer\n");
        EXPECT_EQ(result.err, "");
    }
}

std::vector<ClosedCase> closed_cases() {
    std::vector<ClosedCase> all;
    for (const Runner runner : {Runner::main, Runner::legacy}) {
        const std::string runner_name = runner == Runner::main ? "Main" : "Legacy";
        all.push_back({runner_name + "_OneShot_InputClosed", runner, Stream::input, true});
        all.push_back({runner_name + "_OneShot_OutputClosed", runner, Stream::output, true});
        all.push_back({runner_name + "_OneShot_ErrorClosed", runner, Stream::error, true});
        all.push_back({runner_name + "_Session_InputClosed", runner, Stream::input, false});
        all.push_back({runner_name + "_OneShot_OutputClosed_NoDevNull", runner, Stream::output, true, true});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Runners, ClosedAtStart, ::testing::ValuesIn(closed_cases()),
                         [](const ::testing::TestParamInfo<ClosedCase>& info) { return info.param.name; });

// ---- A reader that stops reading -------------------------------------------------------------

enum class Stall {
    pipe_unread,       // a pipe nobody empties
    socket_unread,     // a socket nobody reads (a service manager's log stream)
    terminal_stopped,  // a terminal stopped by Ctrl+S
    terminal_held,     // a terminal whose other side is not read (a remote session that hung)
};
enum class Ending { time_out, sigterm };

struct StallCase {
    std::string name;
    Runner runner;
    bool one_shot;
    Stall stall;
    Ending ending;
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

constexpr int kTimeOutSeconds = 2;
// How long past its moment (the time-out, the signal) the run may take to end: "at once", on a
// loaded machine.
constexpr std::chrono::milliseconds kEndsWithin = testing::scaled_wait(std::chrono::milliseconds(6000));

class StalledReader : public ::testing::TestWithParam<StallCase> {
protected:
    StalledReader() {
        testing::serve_user_service(http_, {.tokens = {{kToken, kUserId}}});
        // Far more answer than a pipe or a terminal holds, going on for longer than a test waits,
        // and no end to the turn.
        Actions flood;
        flood.send(Json{{"type", "metadata"}, {"thread_id", kThread}, {"is_new", true}});
        for (int i = 1; i <= 3000; ++i) {
            flood.send(agent_text(std::string(1024, static_cast<char>('a' + i % 26)))).pause(std::chrono::milliseconds(5));
        }
        server_.default_script(Script{}
                                   .send(Json{{"type", "metadata"}, {"thread_id", kThread}, {"is_new", true}})
                                   .on("query", std::move(flood)));
    }

    ZelkorOptions options(const StallCase& c) const {
        const std::string timeout = c.ending == Ending::time_out ? std::to_string(kTimeOutSeconds) : "600";
        std::vector<std::string> args{"--token", kToken, "--user-id", kUserId, "--timeout", timeout};
        if (c.one_shot) args.insert(args.end(), {"--query", "go"});
        ZelkorOptions run = testing::against_fakes(server_, http_, home_, std::move(args));
        if (c.runner == Runner::legacy) run.program = ZELKOR_LEGACY_BINARY;
        run.environment.insert({{"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
        if (c.stall == Stall::pipe_unread || c.stall == Stall::socket_unread) {
            run.output_unread = true;
            run.output_is_socket = c.stall == Stall::socket_unread;
        } else {
            run.terminal = ::ttyname(terminal_.slave());
        }
        return run;
    }

    testing::TempHome home_;
    testing::FakeHttpService http_;
    testing::FakeAgentServer server_;
    testing::PseudoTerminal terminal_{100, 30};
};

TEST_P(StalledReader, HoldsOffNeitherTheTimeOutNorSigterm) {
    const StallCase& c = GetParam();
    const bool on_terminal = c.stall == Stall::terminal_stopped || c.stall == Stall::terminal_held;
    const std::string settings = terminal_.stty();
    ZelkorProcess process(options(c));
    if (!c.one_shot) {
        // The session's prompt, then a query; the terminal stops taking output only then.
        ASSERT_TRUE(terminal_.wait_for(c.runner == Runner::main ? "type / for commands" : "> ", 0, kEndsWithin))
            << terminal_.transcript();
        if (c.stall == Stall::terminal_held) terminal_.hold_output();
        terminal_.type("go\r");
    }
    server_.wait_for_frame("query");
    const Clock::time_point queried = Clock::now();
    if (c.stall == Stall::terminal_stopped) {
        // Stopped while the answer is being written.
        ASSERT_TRUE(terminal_.wait_for(std::string(64, 'b'), 0, kEndsWithin));
        terminal_.type("\x13");  // Ctrl+S, with IXON on
    }
    // The output takes no more; the program's writes wait once more of the answer has come than
    // the last part written may still take (a page of a pipe).
    if (on_terminal) {
        ASSERT_TRUE(terminal_.wait_until_output_waits(kEndsWithin));
    } else {
        ASSERT_TRUE(process.wait_until_output_full(kEndsWithin));
    }
    server_.wait_for_sent_or_stalled(0, server_.connection(0).frames_sent + 10, kEndsWithin);
    Clock::time_point moment = queried + std::chrono::seconds(kTimeOutSeconds);
    if (c.ending == Ending::sigterm) {
        moment = Clock::now();
        process.send_signal(SIGTERM);
    }
    const bool ended = process.wait_until_ended(std::chrono::duration_cast<std::chrono::milliseconds>(
        moment - Clock::now() + kEndsWithin));
    const Clock::duration past_the_moment = Clock::now() - moment;
    if (c.stall == Stall::terminal_stopped) terminal_.type("\x11");  // Ctrl+Q: the terminal goes on
    const ZelkorResult result = process.wait(ended ? testing::kRunBound : std::chrono::milliseconds(0));
    ASSERT_TRUE(ended) << "still running " << std::chrono::duration_cast<std::chrono::milliseconds>(past_the_moment).count()
                       << " ms past its moment";
    if (c.ending == Ending::sigterm) {
        EXPECT_EQ(result.signal, SIGTERM) << result.status << result.err;
    } else {
        // A time-out after a visible reply: the reply stands (what of it could not be written is lost).
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // The run ended as any run ends: the service was told.
        const std::vector<std::string> types = server_.frame_types();
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.back(), "terminate");
    }
    // The terminal as found.
    if (on_terminal) {
        EXPECT_EQ(terminal_.stty(), settings);
    }
}

std::vector<StallCase> stall_cases() {
    std::vector<StallCase> all;
    for (const Runner runner : {Runner::main, Runner::legacy}) {
        const std::string runner_name = runner == Runner::main ? "Main" : "Legacy";
        all.push_back({runner_name + "_OneShot_PipeUnread_TimeOut", runner, true, Stall::pipe_unread, Ending::time_out});
        all.push_back({runner_name + "_OneShot_PipeUnread_Sigterm", runner, true, Stall::pipe_unread, Ending::sigterm});
        all.push_back({runner_name + "_OneShot_SocketUnread_TimeOut", runner, true, Stall::socket_unread, Ending::time_out});
        all.push_back({runner_name + "_OneShot_TerminalStopped_TimeOut", runner, true, Stall::terminal_stopped,
                       Ending::time_out});
        all.push_back({runner_name + "_OneShot_TerminalStopped_Sigterm", runner, true, Stall::terminal_stopped,
                       Ending::sigterm});
        all.push_back({runner_name + "_Session_TerminalHeld_Sigterm", runner, false, Stall::terminal_held, Ending::sigterm});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Runners, StalledReader, ::testing::ValuesIn(stall_cases()),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return info.param.name; });

// ---- What the time-out does not cut ---------------------------------------------------------

// Where standard output goes.
enum class Sink {
    file,           // > out.txt
    appended_file,  // >> out.txt, which holds an earlier line
    slow_pipe,      // a pipe read steadily, slower than the answer comes
    slow_socket,    // the same, a socket
};
// What the service sends before the time-out; it never ends the turn.
enum class Answer {
    none,
    part,   // one line
    flood,  // a line, then far more than the output takes before the time-out, in lines longer than that
};

struct TimeOutCase {
    std::string name;
    Runner runner;
    Sink sink;
    Answer answer;
};

void PrintTo(const TimeOutCase& c, std::ostream* out) { *out << c.name; }

// The run's time-out, in seconds.
constexpr int kTimeOut = 2;
// A slow reader takes at most 200 KiB a second; a pipe or a socket holds less than 256 KiB: a line
// of the flood never goes out whole before the time-out.
constexpr std::size_t kFloodLine = 1024 * 1024;

std::string thread_hint() {
    const std::string t = kThread;
    return "thread_id=" + t + " | reuse with --thread-id " + t + " or /resume " + t;
}

// The lines of `text` (each without its line break; a last one without a break included).
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class TimedOut : public ::testing::TestWithParam<TimeOutCase> {
protected:
    TimedOut() { testing::serve_user_service(http_, {.tokens = {{kToken, kUserId}}}); }

    testing::TempHome home_;
    testing::FakeHttpService http_;
    testing::FakeAgentServer server_;
};

TEST_P(TimedOut, WritesWhatTheOutputTakesAndTheRunsLastLinesEachOnALineOfItsOwn) {
    const TimeOutCase& c = GetParam();
    Actions answer;
    if (c.answer != Answer::none) answer.send(agent_text("part of the answer"));
    if (c.answer == Answer::flood) {
        for (int i = 0; i < 3; ++i) answer.send(agent_text(std::string(kFloodLine, static_cast<char>('a' + i))));
    }
    server_.default_script(Script{}
                               .send(Json{{"type", "metadata"}, {"thread_id", kThread}, {"is_new", true}})
                               .on("query", std::move(answer)));
    ZelkorOptions run = testing::against_fakes(server_, http_, home_,
                                               {"--token", kToken, "--user-id", kUserId, "--timeout",
                                                std::to_string(kTimeOut), "--query", "go"});
    if (c.runner == Runner::legacy) run.program = ZELKOR_LEGACY_BINARY;
    const bool to_file = c.sink == Sink::file || c.sink == Sink::appended_file;
    const std::string earlier = c.sink == Sink::appended_file ? "an earlier run\n" : "";
    const std::filesystem::path file = home_.path() / "out.txt";
    if (to_file) {
        std::ofstream(file) << earlier;
        run.output_path = file.string();
        run.output_appends = c.sink == Sink::appended_file;
    } else {
        run.output_read_slowly = true;
        run.output_is_socket = c.sink == Sink::slow_socket;
    }

    const ZelkorResult result = testing::run_zelkor(run);
    ASSERT_FALSE(result.timed_out) << result.err;
    const std::string out = to_file ? file_text(file) : result.out;
    // A time-out before any answer is no success; after part of one, that part is the answer.
    EXPECT_EQ(result.status, c.answer == Answer::none ? 1 : 0) << result.err;
    EXPECT_EQ(result.err, "");
    if (c.answer == Answer::none) {
        EXPECT_EQ(out, earlier + "Timed out waiting for complete (" + std::to_string(kTimeOut) + "s)\n");
    } else if (c.answer == Answer::part) {
        EXPECT_EQ(out, earlier + "part of the answer\n" + thread_hint() + "\n");
    } else {
        // The answer as far as the output took it: its first line, then the first long line cut
        // inside it (when it came before the time-out) and nothing of it after that; then the
        // hint, on a line of its own.
        const std::vector<std::string> lines = lines_of(out);
        ASSERT_GE(lines.size(), 2U) << out.substr(0, 200);
        ASSERT_LE(lines.size(), 3U) << out.substr(0, 200);
        const std::string cut = lines.size() == 3 ? lines[1] + "\n" : "";
        EXPECT_EQ(out, "part of the answer\n" + cut + thread_hint() + "\n");
        if (lines.size() == 3) {
            EXPECT_GT(lines[1].size(), 0U);
            EXPECT_LT(lines[1].size(), kFloodLine);
            EXPECT_EQ(lines[1], std::string(lines[1].size(), 'a'));
        }
    }
    // The run ended as any run ends: the service was told.
    const std::vector<std::string> types = server_.frame_types();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "terminate");
}

std::vector<TimeOutCase> time_out_cases() {
    std::vector<TimeOutCase> all;
    for (const Runner runner : {Runner::main, Runner::legacy}) {
        const std::string runner_name = runner == Runner::main ? "Main" : "Legacy";
        all.push_back({runner_name + "_File_NoAnswer", runner, Sink::file, Answer::none});
        all.push_back({runner_name + "_File_PartOfAnAnswer", runner, Sink::file, Answer::part});
        all.push_back({runner_name + "_AppendedFile_NoAnswer", runner, Sink::appended_file, Answer::none});
        all.push_back({runner_name + "_AppendedFile_PartOfAnAnswer", runner, Sink::appended_file, Answer::part});
        all.push_back({runner_name + "_SlowPipe_Flood", runner, Sink::slow_pipe, Answer::flood});
        all.push_back({runner_name + "_SlowSocket_Flood", runner, Sink::slow_socket, Answer::flood});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Runners, TimedOut, ::testing::ValuesIn(time_out_cases()),
                         [](const ::testing::TestParamInfo<TimeOutCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelkor::e2e
