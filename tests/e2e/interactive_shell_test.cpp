// The interactive shell end to end: the real program on a pseudo-terminal, typed at like a user,
// against the loopback agent service (FakeAgentServer) and its HTTP side, in a temporary home.

#include "kavrel/dialogs/ask_dialog.h"
#include "kavrel/dialogs/ask_navigator.h"
#include "kavrel/runner/runner_timings.h"
#include "kavrel/runner/session_notices.h"
#include "kavrel/terminal/shell_texts.h"
#include "platform/json.h"
#include "support/agent_questions.h"
#include "support/fake_account_service.h"
#include "support/fake_agent_server.h"
#include "support/fake_http_service.h"
#include "support/instrumented_build.h"
#include "support/json_texts.h"
#include "support/pseudo_terminal.h"
#include "support/pty_screen.h"
#include "support/pty_session.h"
#include "support/saved_sessions.h"
#include "support/screen_emulator.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/terminal_hold.h"
#include "support/zelkor_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::e2e {
namespace {

using ::testing::HasSubstr;
using testing::Actions;
using testing::choice_question;
using testing::FakeAgentServer;
using testing::FakeHttpService;
using testing::Json;
using testing::OutputMode;
using testing::PseudoTerminal;
using testing::ReceivedFrame;
using testing::Script;
using testing::ZelkorOptions;
using testing::ZelkorProcess;
using testing::ZelkorResult;

constexpr const char* kToken = "tok-1";
constexpr const char* kUserId = "user-1";
constexpr const char* kThread = "thread-e2e-1";
constexpr const char* kToolbar = "type / for commands";
// Sized for the shipped program; an instrumented one (ThreadSanitizer above all) reads large
// messages many times slower.
constexpr std::chrono::seconds kWait = testing::scaled_wait(std::chrono::seconds(10));
constexpr const char* kNoTypingPause = "0.001";

Json metadata(std::string_view thread_id, bool is_new) {
    return Json{{"type", "metadata"}, {"thread_id", thread_id}, {"is_new", is_new}};
}

// Every query is answered with "echo: <its text>" and a completed turn.
Actions echo_reply(const ReceivedFrame& frame, const testing::ConnectionRecord&) {
    const Json query = frame.json();
    const std::string text = query.value("query", query.value("content", query.value("text", std::string("?"))));
    return Actions{}
        .send(Json{{"type", "agent_message"}, {"content", "echo: " + text}})
        .send(Json{{"type", "complete"}});
}

// echo_reply, but "slow" is answered only by what the test sends.
Actions echo_reply_but_slow(const ReceivedFrame& frame, const testing::ConnectionRecord& connection) {
    return frame.json().value("query", std::string()) == "slow" ? Actions{} : echo_reply(frame, connection);
}

class InteractiveShell : public ::testing::Test {
protected:
    InteractiveShell() {
        testing::serve_user_service(http_, {.tokens = {{kToken, kUserId}}});
        testing::serve_file_api(http_, {.accepted_tokens = {kToken}});
        server_.default_script(Script{}.send(metadata(kThread, true)).on("query", testing::Reply(echo_reply)));
    }

    // Starts zelkor on the terminal (of type `term`) and waits for its first prompt.
    void start(std::vector<std::string> extra = {}, const std::string& term = "xterm-256color") {
        launch(std::move(extra), term);
        ASSERT_TRUE(terminal_.wait_for(kToolbar, 0, kWait)) << terminal_.transcript();
    }

    // Starts zelkor on the terminal, without waiting for anything.
    void launch(std::vector<std::string> extra = {}, const std::string& term = "xterm-256color") {
        std::vector<std::string> args{"--token", kToken, "--user-id", kUserId};
        args.insert(args.end(), extra.begin(), extra.end());
        ZelkorOptions run = testing::against_fakes(server_, http_, home_, std::move(args));
        run.environment.insert({{"TERM", term}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
        run.environment.insert(environment_.begin(), environment_.end());
        // Unless a test says otherwise, a question's dialog takes keys after a pause in typing too
        // short to matter: these tests type at once what the user chose.
        run.environment.insert({std::string(kavrel::kAskDialogTypingPauseVariable), kNoTypingPause});
        run.terminal = ::ttyname(terminal_.slave());
        run.job_control = job_control_;
        run.output_path = output_path_;
        stty_before_ = terminal_.stty();
        process_ = std::make_unique<ZelkorProcess>(run);
    }

    // Types `line` and Enter; true once `expected` shows after it.
    bool enter(const std::string& line, std::string_view expected) {
        const std::size_t from = terminal_.mark();
        terminal_.type(line + "\r");
        return terminal_.wait_for(expected, from, kWait);
    }

    // True once the prompt is back on the screen with `thread_id` in its toolbar. The screen, not
    // the bytes: the painter rewrites only the cells of the toolbar that changed.
    bool prompt_shows_thread(const std::string& thread_id) {
        const std::string label = "thread " + thread_id + " |";
        auto shows = [&](const std::vector<std::string>& lines) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(label) != std::string::npos && line.find(kToolbar) != std::string::npos;
            });
        };
        return shows(testing::wait_for_screen(terminal_, 100, 30, shows));
    }

    // True once the prompt is open again: its toolbar is the last line on the screen (on a dumb
    // terminal: the placeholder line, then an empty "> "; blank lines aside). Call it after something the turn
    // printed has shown, so an earlier prompt cannot count.
    bool prompt_is_back(std::chrono::seconds wait = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            std::vector<std::string> lines = testing::screen_lines(terminal_, 100, 30);
            std::erase_if(lines, [](const std::string& line) { return line.find_first_not_of(' ') == std::string::npos; });
            const std::size_t n = lines.size();
            if (n >= 1 && lines[n - 1].find(kToolbar) != std::string::npos) return true;
            if (n >= 2 && lines[n - 1].find_first_not_of(' ', 1) == std::string::npos && lines[n - 1][0] == '>' &&
                lines[n - 2].find(kToolbar) != std::string::npos) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // True once the last prompt line on the screen reads "> " followed by `draft`.
    bool prompt_is_back_with_draft(const std::string& draft) {
        const std::string line = "> " + draft;
        auto shows = [&](const std::vector<std::string>& lines) {
            for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
                if (it->rfind("> ", 0) == 0) return it->substr(0, it->find_last_not_of(' ') + 1) == line;
            }
            return false;
        };
        return shows(testing::wait_for_screen(terminal_, 100, 30, shows));
    }

    // True once `done` holds; false after kWait.
    static bool eventually(const std::function<bool()>& done) { return testing::eventually(done, kWait); }

    // True once zelkor has changed the terminal's settings (it holds the keyboard).
    bool keyboard_taken() {
        return eventually([this] { return terminal_.stty() != stty_before_; });
    }

    // True once the server has accepted connection `index` as a WebSocket (it can push to it).
    bool connection_open(std::size_t index) {
        return eventually([this, index] {
            return server_.connection_count() > index && server_.connection(index).upgraded;
        });
    }

    // Starts zelkor with "slow" answered only by the test, sends it, and types `typed` during the
    // turn; `from` is the transcript's mark before the typing, once its echo has shown.
    void type_during_a_slow_turn(const std::string& typed, std::size_t& from) {
        server_.default_script(Script{}.send(metadata(kThread, true)).on("query", testing::Reply(echo_reply_but_slow)));
        start();
        ASSERT_TRUE(connection_open(0));
        terminal_.type("slow\r");
        server_.wait_for_frame(0, "query");
        from = terminal_.mark();
        terminal_.type(typed);
        ASSERT_TRUE(terminal_.wait_for(typed, from, kWait)) << terminal_.transcript();
    }

    // Ctrl+D once the prompt is back (typed earlier, it would reach a terminal nobody reads yet).
    void end_input_at_prompt() {
        ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        terminal_.type("\x04");
    }

    std::vector<std::string> frame_types(std::size_t connection) const {
        std::vector<std::string> types;
        for (const ReceivedFrame& frame : server_.connection(connection).frames) types.push_back(frame.type());
        return types;
    }

    // After the live question "Which format?" (ask-live) was put on connection `connection`
    // and its second choice taken: that answer is the one and only the service gets, the prompt
    // comes back with the draft "half a thought", Enter sends it, and the session ends without any
    // error shown since `from`.
    void live_question_answered_and_draft_sent(std::size_t connection, std::size_t from) {
        const Json answer = server_.wait_for_frame(connection, "ask_message").json();
        EXPECT_EQ(answer["message_id"], "ask-live");
        EXPECT_EQ(answer["answers"], (Json{{"Which format?", "Plain"}}));
        ASSERT_TRUE(prompt_is_back_with_draft("half a thought")) << terminal_.transcript();
        ASSERT_TRUE(enter("", "echo: half a thought")) << terminal_.transcript();
        end_input_at_prompt();
        EXPECT_EQ(process_->wait(kWait).status, 0);
        EXPECT_EQ(terminal_.transcript().find("Error", from), std::string::npos) << terminal_.transcript();
        const std::vector<std::string> types = frame_types(connection);
        EXPECT_EQ(std::count(types.begin(), types.end(), "ask_message"), 1) << "another question was answered";
    }

    // Shortens the wait of a held prompt for a service that says nothing.
    void shorten_held_prompt_bound() {
        environment_[std::string(kavrel::kHeldPromptBoundVariable)] = "0.3";
    }

    std::map<std::string, std::string> environment_;
    testing::TempHome home_;
    FakeHttpService http_;
    FakeAgentServer server_;
    PseudoTerminal terminal_{100, 30};
    std::string stty_before_;
    bool job_control_ = false;  // start() as a shell with job control would
    std::optional<std::string> output_path_;  // standard output to this file, not the terminal
    std::unique_ptr<ZelkorProcess> process_;
};

// A turn that runs until the test ends it.
Script endless_turn() {
    return Script{}.send(metadata(kThread, true)).on("query", Actions{}.send(
        Json{{"type", "agent_message"}, {"content", "working on it"}}));
}

// Keys typed for zelkor while a turn runs, which a shell would run if they outlived it.
constexpr std::string_view kLeakingKeys = "echo LEAK-$((40+2))\r";

// The terminal after zelkor ended: as it was before, with nothing typed left for the next program.
void expect_terminal_as_found(PseudoTerminal& terminal, const std::string& stty_before) {
    EXPECT_EQ(terminal.stty(), stty_before);
    termios settings{};
    ASSERT_EQ(::tcgetattr(terminal.slave(), &settings), 0);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    const std::string transcript = terminal.transcript();
    // Pastes marked no more, and the cursor shown.
    EXPECT_GT(transcript.rfind("\x1b[?2004l") + 1, transcript.rfind("\x1b[?2004h") + 1);
    EXPECT_GE(transcript.rfind("\x1b[?25h") + 1, transcript.rfind("\x1b[?25l") + 1);
    EXPECT_EQ(terminal.take_pending_input(), "");
}

TEST_F(InteractiveShell, QueriesReachTheAgentCommandsStayLocalAndCtrlDEndsTheSession) {
    start();
    ASSERT_TRUE(enter("hello there", "echo: hello there")) << terminal_.transcript();
    ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
    ASSERT_TRUE(enter("/HELP", "echo: /HELP")) << terminal_.transcript();
    ASSERT_TRUE(enter("/thread", std::string("thread_id=") + kThread)) << terminal_.transcript();
    end_input_at_prompt();
    const ZelkorResult result = process_->wait(kWait);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
    const std::vector<std::string> types = frame_types(0);
    EXPECT_EQ(std::count(types.begin(), types.end(), "query"), 2);
    EXPECT_EQ(types.back(), "terminate");
    EXPECT_EQ(terminal_.stty(), stty_before_);
}

TEST_F(InteractiveShell, AttachmentCommandsShapeTheQueueTheNextQueryCarries) {
    std::ofstream(home_.work_dir() / "a.txt") << "first";
    std::ofstream(home_.work_dir() / "b.txt") << "second";
    start();
    ASSERT_TRUE(enter("/attach " + (home_.work_dir() / "a.txt").string(), "queued attachment")) << terminal_.transcript();
    ASSERT_TRUE(enter("/attach " + (home_.work_dir() / "b.txt").string(), "#2")) << terminal_.transcript();
    ASSERT_TRUE(enter("/attachments", "Queued attachments")) << terminal_.transcript();
    ASSERT_TRUE(enter("/detach 5", "attachment index out of range")) << terminal_.transcript();
    ASSERT_TRUE(enter("/detach x", "Usage: /detach <index|all>")) << terminal_.transcript();
    ASSERT_TRUE(enter("/detach +2", "removed attachment")) << terminal_.transcript();
    ASSERT_TRUE(enter("with files", "echo: with files")) << terminal_.transcript();
    end_input_at_prompt();
    EXPECT_EQ(process_->wait(kWait).status, 0);

    std::size_t uploads = 0;
    for (const auto& request : http_.requests()) uploads += request.path() == "/api/v2/upload_attachment" ? 1 : 0;
    EXPECT_EQ(uploads, 1u);
    for (const ReceivedFrame& frame : server_.frames()) {
        if (frame.type() != "query") continue;
        const Json query = frame.json();
        ASSERT_TRUE(query.contains("attachments")) << query.dump();
        ASSERT_EQ(query["attachments"].size(), 1u) << query.dump();
        EXPECT_THAT(query["attachments"][0].dump(), HasSubstr("a.txt"));
    }
}

TEST_F(InteractiveShell, CtrlCAtAnIdlePromptSaysSoAndTwoQuickPressesExit) {
    start();
    std::size_t from = terminal_.mark();
    terminal_.type("\x03");
    ASSERT_TRUE(terminal_.wait_for("No active turn to interrupt.", from, kWait)) << terminal_.transcript();
    // Past the double-press window the process is alive and the prompt works.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(enter("/thread", "thread_id=")) << terminal_.transcript();
    from = terminal_.mark();
    terminal_.type("\x03");
    ASSERT_TRUE(terminal_.wait_for("No active turn", from, kWait)) << terminal_.transcript();
    terminal_.type("\x03");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(terminal_.wait_for("Exiting (double Ctrl+C)", from, kWait)) << terminal_.transcript();
    const ZelkorResult result = process_->wait(kWait);
    // The exit waits for nothing: a generous bound, loose enough for a loaded or instrumented run.
    EXPECT_FALSE(result.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(result.status, 0);
    const std::vector<std::string> types = frame_types(0);
    EXPECT_GE(std::count(types.begin(), types.end(), "terminate"), 1);
    EXPECT_EQ(terminal_.stty(), stty_before_);
}

TEST_F(InteractiveShell, NewStartsAFreshThreadAndResumeNamesTheThread) {
    server_.script(1, Script{}.send(metadata("thread-fresh", true)).on("query", testing::Reply(echo_reply)));
    server_.script(2, Script{}.send(metadata("abc", false)).on("query", testing::Reply(echo_reply)));
    start();
    ASSERT_TRUE(enter("/new", "started fresh session")) << terminal_.transcript();
    ASSERT_TRUE(prompt_shows_thread("thread-fresh")) << terminal_.transcript();
    ASSERT_TRUE(enter("/resume abc", "resuming thread abc")) << terminal_.transcript();
    ASSERT_TRUE(prompt_shows_thread("abc")) << terminal_.transcript();
    ASSERT_TRUE(enter("after resume", "echo: after resume")) << terminal_.transcript();
    end_input_at_prompt();
    EXPECT_EQ(process_->wait(kWait).status, 0);

    ASSERT_EQ(server_.connection_count(), 3u);
    const std::vector<std::string> first = frame_types(0);
    EXPECT_EQ(std::count(first.begin(), first.end(), "terminate"), 0);
    const auto first_thread = server_.connection(0).target.param("thread_id");
    const auto fresh_thread = server_.connection(1).target.param("thread_id");
    ASSERT_TRUE(fresh_thread.has_value());
    EXPECT_NE(first_thread, fresh_thread);
    EXPECT_THAT(terminal_.transcript(), HasSubstr("started fresh session " + *fresh_thread));
    EXPECT_EQ(server_.connection(2).target.param("thread_id"), std::optional<std::string>("abc"));
    const std::vector<std::string> third = frame_types(2);
    EXPECT_EQ(std::count(third.begin(), third.end(), "query"), 1);
}

// A service that says nothing on a new connection until it gets a query: each prompt held for a
// binding opens after its (shortened) bound, under a dim line, and answers the next line.
TEST_F(InteractiveShell, APromptHeldForASilentServiceOpensAfterItsBound) {
    struct Flow {
        std::string name;
        std::vector<std::string> args;
        std::string command;  // "": the start itself holds the prompt
        std::string command_echo;
    };
    const std::vector<Flow> flows = {
        {"/new", {}, "/new", "started fresh session"},
        {"/resume", {}, "/resume abc", "resuming thread abc"},
        {"--thread-id", {"--thread-id", "abc"}, "", ""},
    };
    server_.default_script(Script{}.on("query", testing::Reply(echo_reply)));
    shorten_held_prompt_bound();
    for (const Flow& flow : flows) {
        SCOPED_TRACE(flow.name);
        const std::size_t from = terminal_.mark();
        start(flow.args);
        if (!flow.command.empty()) {
            EXPECT_EQ(terminal_.transcript().find(kavrel::NO_HISTORY_NOTICE, from), std::string::npos)
                << "an open prompt said no history came";
            ASSERT_TRUE(enter(flow.command, flow.command_echo)) << terminal_.transcript();
        }
        ASSERT_TRUE(terminal_.wait_for(kavrel::NO_HISTORY_NOTICE, from, kWait)) << terminal_.transcript();
        ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
        const std::string line = "hello after " + flow.name;
        ASSERT_TRUE(enter(line, "echo: " + line)) << terminal_.transcript();
        end_input_at_prompt();
        EXPECT_EQ(process_->wait(kWait).status, 0);
    }
    // The service never bound a thread: each run asked for the one it was told.
    ASSERT_EQ(server_.connection_count(), 5u);
    EXPECT_EQ(server_.connection(3).target.param("thread_id"), std::optional<std::string>("abc"));
    EXPECT_EQ(server_.connection(4).target.param("thread_id"), std::optional<std::string>("abc"));
}

// The binding of a fresh thread comes after its prompt has opened: the open prompt's toolbar
// shows the bound thread, without waiting for the next prompt.
TEST_F(InteractiveShell, ABindingThatComesAfterThePromptOpenedRedrawsTheToolbar) {
    server_.script(1, Script{}.on("query", testing::Reply(echo_reply)));
    shorten_held_prompt_bound();
    start();
    // The first binding is in (it opens no prompt, so only the toolbar shows it): it cannot be
    // taken for the fresh thread's.
    ASSERT_TRUE(prompt_shows_thread(kThread)) << terminal_.transcript();
    ASSERT_TRUE(enter("/new", kavrel::NO_HISTORY_NOTICE)) << terminal_.transcript();
    ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
    const std::vector<std::string> before = testing::screen_lines(terminal_, 100, 30);
    EXPECT_TRUE(std::none_of(before.begin(), before.end(), [](const std::string& line) {
        return line.find("thread-fresh") != std::string::npos;
    }));
    ASSERT_TRUE(server_.push(1, metadata("thread-fresh", true)));
    ASSERT_TRUE(prompt_shows_thread("thread-fresh")) << terminal_.transcript();
    ASSERT_TRUE(enter("on the fresh thread", "echo: on the fresh thread")) << terminal_.transcript();
    end_input_at_prompt();
    EXPECT_EQ(process_->wait(kWait).status, 0);
}

// A question that comes while the prompt is open and nothing runs: the prompt gives the keyboard
// to the question's dialog (or line dialogue), the chosen answer goes out, and the prompt comes
// back with its draft.
TEST_F(InteractiveShell, AQuestionAtAnOpenPromptIsAskedAndThePromptKeepsItsDraft) {
    struct Way {
        std::string name;
        std::map<std::string, std::string> environment;
        std::vector<std::string> args;
        // What the user sees and types, in turn, to choose the second answer.
        std::vector<std::pair<std::string, std::string>> steps;
    };
    const std::vector<Way> ways = {
        {"the dialog", {}, {}, {{"Enter to confirm", "\x1b[B\r"}}},  // Down to the second choice, Enter
        // Without colour the line editor's prompt is asked for, and the questions are asked by lines.
        {"the line dialogue", {{"NO_COLOR", "1"}}, {"--prompt-shell"}, {{"Your answer", "2\r"}}},
        {"the line dialogue after Ctrl+C", {}, {}, {{"Enter to confirm", "\x03"}, {"Your answer", "2\r"}}},
    };
    for (std::size_t i = 0; i < ways.size(); ++i) {
        const Way& way = ways[i];
        SCOPED_TRACE(way.name);
        environment_ = way.environment;
        const std::size_t started_at = terminal_.mark();
        start(way.args);
        ASSERT_TRUE(terminal_.wait_for(kToolbar, started_at, kWait)) << terminal_.transcript();
        std::size_t from = terminal_.mark();
        terminal_.type("\x1b[200~half a thought\x1b[201~");  // pasted: drawn in one piece
        ASSERT_TRUE(terminal_.wait_for("half a thought", from, kWait)) << terminal_.transcript();
        ASSERT_TRUE(connection_open(i));
        ASSERT_TRUE(server_.push(i, choice_question("ask-live", "Which format?")));
        for (const auto& [shown, typed] : way.steps) {
            ASSERT_TRUE(terminal_.wait_for(shown, from, kWait)) << terminal_.transcript();
            from = terminal_.mark();
            terminal_.type(typed);
        }
        live_question_answered_and_draft_sent(i, started_at);
    }
}

// A named thread whose binding and history come after the held prompt opened on its bound: the
// history is still history (its question shown as one from earlier, not answered), and a
// question asked live afterwards is answered. The draft typed meanwhile stays the prompt's line.
TEST_F(InteractiveShell, AHistoryThatComesAfterThePromptOpenedIsShownAndOnlyALiveQuestionIsAnswered) {
    server_.default_script(Script{}.on("query", testing::Reply(echo_reply)));
    shorten_held_prompt_bound();
    start({"--thread-id", "abc"});
    ASSERT_TRUE(terminal_.wait_for(kavrel::NO_HISTORY_NOTICE, 0, kWait)) << terminal_.transcript();
    std::size_t from = terminal_.mark();
    terminal_.type("\x1b[200~half a thought\x1b[201~");  // pasted: drawn in one piece
    ASSERT_TRUE(terminal_.wait_for("half a thought", from, kWait)) << terminal_.transcript();
    from = terminal_.mark();
    ASSERT_TRUE(connection_open(0));
    ASSERT_TRUE(server_.run(0, Actions{}
                                   .send(metadata("abc", false))
                                   .send(Json{{"type", "agent_message"}, {"content", "an old answer"}})
                                   .send(choice_question("ask-old", "Which colour?"))
                                   .send(Json{{"type", "complete"}})));
    ASSERT_TRUE(terminal_.wait_for("Question from earlier in this thread", from, kWait)) << terminal_.transcript();
    ASSERT_TRUE(terminal_.wait_for("Which colour?", from, kWait)) << terminal_.transcript();
    ASSERT_TRUE(prompt_is_back_with_draft("half a thought")) << terminal_.transcript();

    from = terminal_.mark();
    ASSERT_TRUE(server_.push(0, choice_question("ask-live", "Which format?")));
    ASSERT_TRUE(terminal_.wait_for("Enter to confirm", from, kWait)) << terminal_.transcript();
    terminal_.type("\x1b[B\r");  // Down to the second choice, Enter
    live_question_answered_and_draft_sent(0, 0);
}

// A named thread whose service says nothing until it gets a query: once the user has sent one,
// what follows is its answer, drawn live, and a question in it is asked and answered. So when the
// binding comes with the answer, and when the late binding's history is still being drawn under
// the open prompt as the query goes out.
TEST_F(InteractiveShell, WhatFollowsAQueryIsLiveWhenTheServiceBindsTheNamedThreadLate) {
    struct Flow {
        std::string name;
        Actions before_query;  // sent once the prompt has opened on its bound
        Actions reply;         // to the query
    };
    const Json live_text{{"type", "agent_message"}, {"content", "the live answer"}};
    const std::vector<Flow> flows = {
        {"binding with the answer", Actions{},
         Actions{}.send(metadata("abc", false)).send(live_text).send(choice_question("ask-live", "Which format?"))},
        {"history still drawing",
         Actions{}.send(metadata("abc", false)).send(Json{{"type", "agent_message"}, {"content", "an old answer"}}),
         Actions{}.send(live_text).send(choice_question("ask-live", "Which format?"))},
    };
    shorten_held_prompt_bound();
    for (std::size_t i = 0; i < flows.size(); ++i) {
        const Flow& flow = flows[i];
        SCOPED_TRACE(flow.name);
        server_.script(i, Script{}.on("query", flow.reply));
        const std::size_t started_at = terminal_.mark();
        start({"--thread-id", "abc"});
        ASSERT_TRUE(terminal_.wait_for(kavrel::NO_HISTORY_NOTICE, started_at, kWait)) << terminal_.transcript();
        ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
        if (!flow.before_query.actions().empty()) {
            const std::size_t history_from = terminal_.mark();
            ASSERT_TRUE(server_.run(i, flow.before_query));
            // The query goes out at once, well within the replay's quiet period.
            ASSERT_TRUE(terminal_.wait_for("an old answer", history_from, kWait)) << terminal_.transcript();
        }
        const std::size_t from = terminal_.mark();
        terminal_.type("what now\r");
        ASSERT_TRUE(terminal_.wait_for("Enter to confirm", from, kWait)) << terminal_.transcript();
        terminal_.type("\x1b[B\r");  // Down to the second choice, Enter
        const Json sent = server_.wait_for_frame(i, "ask_message").json();
        EXPECT_EQ(sent["message_id"], "ask-live");
        EXPECT_EQ(sent["answers"], (Json{{"Which format?", "Plain"}}));
        const std::string after = terminal_.transcript().substr(from);
        EXPECT_THAT(after, HasSubstr("the live answer"));
        EXPECT_EQ(after.find("\x1b[2mthe live answer"), std::string::npos) << "the answer was drawn as history";
        EXPECT_EQ(after.find("Question from earlier"), std::string::npos) << after;
        ASSERT_TRUE(server_.push(i, Json{{"type", "complete"}}));
        end_input_at_prompt();
        EXPECT_EQ(process_->wait(kWait).status, 0);
    }
}

// A question that opens while the user types at the prompt, at 4 keys a second: the keys typed
// before the user pauses are the prompt's (its Enter sends nothing and answers nothing); after
// the pause the dialog takes the keys, and the prompt comes back with every word typed as its
// draft.
TEST_F(InteractiveShell, KeysTypedAsAQuestionOpensStayThePromptsUntilTheUserPauses) {
    constexpr std::chrono::milliseconds kKeyGap{250};
    constexpr std::chrono::milliseconds kPause{600};  // shortened, still well above the gap
    environment_[std::string(kavrel::kAskDialogTypingPauseVariable)] = "0.6";
    start();
    ASSERT_TRUE(connection_open(0));
    const std::vector<std::string> words = {"half", "a", "thought", "about", "the", "weather", "in", "Lisbon"};
    const std::size_t from = terminal_.mark();
    std::string typed;
    bool drawn = false;
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (const char key : (w == 0 ? "" : " ") + words[w]) {
            terminal_.type(std::string(1, key));
            typed += key;
            if (typed.size() == 2) {
                ASSERT_TRUE(server_.push(0, choice_question("ask-live", "Which format?")));
            }
            std::this_thread::sleep_for(kKeyGap);
        }
        if (drawn) break;  // one whole word typed after the dialog was drawn
        // Drawn saying that it waits for a pause in the typing, not which keys it takes.
        drawn = terminal_.transcript().find(kavrel::kAskWaitingHint, from) != std::string::npos;
    }
    ASSERT_TRUE(drawn) << terminal_.transcript();
    EXPECT_EQ(terminal_.transcript().find("Enter to confirm", from), std::string::npos) << terminal_.transcript();
    terminal_.type("\r");  // meant for the prompt
    std::this_thread::sleep_for(2 * kPause);  // the user pauses to read the question
    const std::vector<std::string> before = frame_types(0);
    EXPECT_EQ(std::count(before.begin(), before.end(), "ask_message"), 0) << "a key typed for the prompt answered";
    EXPECT_EQ(std::count(before.begin(), before.end(), "query"), 0) << "the Enter sent the draft";
    // Once the user paused, the hint names the keys: they are taken from then on.
    const std::vector<std::string> taking = testing::screen_lines(terminal_, 100, 30);
    EXPECT_TRUE(std::any_of(taking.begin(), taking.end(), [](const std::string& line) {
        return line.find("Enter to confirm") != std::string::npos;
    })) << ::testing::PrintToString(taking);
    terminal_.type("\x1b[B\r");  // Down to the second choice, Enter
    EXPECT_EQ(server_.wait_for_frame(0, "ask_message").json()["answers"], (Json{{"Which format?", "Plain"}}));
    ASSERT_TRUE(prompt_is_back_with_draft(typed)) << terminal_.transcript();
    ASSERT_TRUE(enter("", "echo: " + typed)) << terminal_.transcript();
    end_input_at_prompt();
    EXPECT_EQ(process_->wait(kWait).status, 0);
    const std::vector<std::string> types = frame_types(0);
    EXPECT_EQ(std::count(types.begin(), types.end(), "ask_message"), 1);
}

// Started on a named thread that the service is slow to bind, with the prompt held: zelkor
// holds the keyboard from the start, as during a turn. Keys typed meanwhile are not echoed
// (they would collide with the output) and become the line of the prompt once it opens.
TEST_F(InteractiveShell, KeysTypedWhileTheFirstPromptIsHeldAreNotEchoedAndBecomeItsLine) {
    server_.default_script(Script{}.on("query", testing::Reply(echo_reply)));  // no binding until asked
    launch({"--thread-id", "abc"});
    ASSERT_TRUE(keyboard_taken()) << terminal_.transcript();
    ASSERT_EQ(terminal_.transcript().find(kToolbar), std::string::npos) << "the prompt opened: nothing held it";
    const std::size_t typed_from = terminal_.mark();
    terminal_.type("held draft");
    ASSERT_TRUE(terminal_.wait_for_unread_input(std::string_view("held draft").size())) << terminal_.transcript();
    terminal_.settle();
    EXPECT_EQ(terminal_.transcript().find("held", typed_from), std::string::npos) << terminal_.transcript();

    ASSERT_TRUE(connection_open(0)) << terminal_.transcript();
    ASSERT_TRUE(server_.push(0, metadata("abc", true)));
    ASSERT_TRUE(prompt_is_back_with_draft("held draft")) << terminal_.transcript();
    ASSERT_TRUE(enter("", "echo: held draft")) << terminal_.transcript();
    end_input_at_prompt();
    EXPECT_EQ(process_->wait(kWait).status, 0);
    EXPECT_EQ(terminal_.stty(), stty_before_);
}

// Every way out while the first prompt is held: the terminal as found, and the keys typed for
// zelkor gone with it.
TEST_F(InteractiveShell, LeavingWhileTheFirstPromptIsHeldLeavesNoKeysForTheNextProgram) {
    struct Way {
        std::string name;
        std::function<void(PseudoTerminal&, ZelkorProcess&)> leave;
        int signo;  // 0: an exit with status 0
    };
    const std::vector<Way> ways = {
        {"SIGTERM", [](PseudoTerminal&, ZelkorProcess& process) { process.send_signal(SIGTERM); }, SIGTERM},
        {"SIGHUP", [](PseudoTerminal&, ZelkorProcess& process) { process.send_signal(SIGHUP); }, SIGHUP},
        {"double Ctrl+C",
         [](PseudoTerminal& terminal, ZelkorProcess&) {
             const std::size_t from = terminal.mark();
             terminal.type("\x03");
             ASSERT_TRUE(terminal.wait_for("No active turn", from, kWait)) << terminal.transcript();
             terminal.type("\x03");
         },
         0},
    };
    server_.default_script(Script{});  // never binds
    for (std::size_t i = 0; i < ways.size(); ++i) {
        const Way& way = ways[i];
        SCOPED_TRACE(way.name);
        launch({"--thread-id", "abc"});
        ASSERT_TRUE(keyboard_taken()) << terminal_.transcript();
        ASSERT_TRUE(connection_open(i)) << terminal_.transcript();
        terminal_.type(kLeakingKeys);
        ASSERT_TRUE(terminal_.wait_for_unread_input(kLeakingKeys.size())) << terminal_.transcript();
        way.leave(terminal_, *process_);
        const ZelkorResult result = process_->wait(kWait);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, way.signo) << "status " << result.status;
        if (way.signo == 0) {
            EXPECT_EQ(result.status, 0);
        }
        terminal_.settle();  // its last output collected before the transcript is read
        expect_terminal_as_found(terminal_, stty_before_);
    }
}

TEST_F(InteractiveShell, CtrlCDuringATurnSendsAnInterruptAndAnIdleTurnStateBringsThePromptBack) {
    server_.script(0, Script{}.send(metadata(kThread, true)).on("query", Actions{}.send(
        Json{{"type", "agent_message"}, {"content", "working on it"}})));
    start();
    ASSERT_TRUE(enter("long job", "working on it")) << terminal_.transcript();
    std::size_t from = terminal_.mark();
    process_->interrupt();  // the signal a Ctrl+C sends while no prompt reads the keys
    ASSERT_TRUE(terminal_.wait_for("Interrupt sent.", from, kWait)) << terminal_.transcript();
    server_.wait_for_frame(0, "interrupt");
    ASSERT_TRUE(server_.push(0, Json{{"type", "turn_state"}, {"state", "idle"}}));
    end_input_at_prompt();
    EXPECT_EQ(process_->wait(kWait).status, 0);
}

TEST_F(InteractiveShell, ADumbTerminalGetsPlainTextWithoutAnyEscapeSequence) {
    // Progress (a live status on a capable terminal) and styled agent text.
    server_.default_script(Script{}.send(metadata(kThread, true)).on("query", Actions{}
        .send(Json{{"type", "step_started"}, {"content", "Searching"}})
        .send(Json{{"type", "agent_message"}, {"content", "**found** it"}})
        .send(Json{{"type", "complete"}})));
    start({}, "dumb");
    ASSERT_TRUE(enter("look it up", "found")) << terminal_.transcript();
    end_input_at_prompt();
    EXPECT_EQ(process_->wait(kWait).status, 0);
    const std::string transcript = terminal_.transcript();
    EXPECT_EQ(transcript.find('\x1b'), std::string::npos) << transcript;
    EXPECT_THAT(transcript, HasSubstr("> "));
}

// Keys typed and pasted while a turn runs: nothing shows over the output, and the next prompt
// opens with them as one draft that a pasted line break does not send.
TEST_F(InteractiveShell, KeysTypedDuringATurnAreNotEchoedAndBecomeTheNextDraft) {
    server_.script(0, Script{}.send(metadata(kThread, true)).on("query", Actions{}.send(
        Json{{"type", "agent_message"}, {"content", "working on it"}})));
    start();
    ASSERT_TRUE(enter("long job", "working on it")) << terminal_.transcript();
    const std::size_t typed_from = terminal_.mark();
    terminal_.type("draft ");
    terminal_.type("\x1b[200~one\rtwo\r\tthree\x1b[201~");
    // Output that comes after the typing: an echo would have reached the transcript before it.
    ASSERT_TRUE(server_.push(0, Json{{"type", "agent_message"}, {"content", "still working"}}));
    ASSERT_TRUE(terminal_.wait_for("still working", typed_from, kWait)) << terminal_.transcript();
    const std::string during = terminal_.transcript().substr(typed_from);
    EXPECT_EQ(during.find("draft"), std::string::npos) << during;
    EXPECT_EQ(during.find("one"), std::string::npos) << during;
    EXPECT_EQ(during.find("200~"), std::string::npos) << during;

    const std::size_t from = terminal_.mark();
    ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
    ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
    ASSERT_TRUE(terminal_.wait_for("three", from, kWait)) << terminal_.transcript();
    terminal_.type("\r");
    server_.wait_for_frame(0, "query");  // "long job"
    const ReceivedFrame draft = server_.wait_for_frame(0, "query");
    EXPECT_EQ(draft.json().value("query", std::string()), "draft one\ntwo\n\tthree") << draft.json().dump();
    ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
    end_input_at_prompt();
    EXPECT_EQ(process_->wait(kWait).status, 0);
    const std::vector<std::string> types = frame_types(0);
    EXPECT_EQ(std::count(types.begin(), types.end(), "query"), 2);
    EXPECT_EQ(terminal_.stty(), stty_before_);
}

TEST_F(InteractiveShell, NarrowingTheWindowDuringATurnLeavesOneLiveStatus) {
    server_.default_script(Script{}.send(metadata(kThread, true)).on("query", Actions{}.send(
        Json{{"type", "step_started"}, {"content", "Searching the archives for every report about Lisbon"}})));
    start();
    std::size_t from = terminal_.mark();
    terminal_.type("weather\r");
    ASSERT_TRUE(terminal_.wait_for("about Lisbon", from, kWait)) << terminal_.transcript();
    terminal_.settle();
    const std::size_t resized_at = terminal_.mark();
    terminal_.resize(40, 30);  // the status, fitted to 100 columns, now takes two rows
    ASSERT_TRUE(terminal_.wait_for("| Searching the archives for every", resized_at, kWait)) << terminal_.transcript();
    terminal_.settle();
    const std::string transcript = terminal_.transcript();
    testing::ScreenEmulator screen(100, 30);
    screen.feed(transcript.substr(0, resized_at));
    screen.resize(40);
    screen.feed(transcript.substr(resized_at));
    const std::vector<std::string> lines = screen.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("Searching") != std::string::npos; }),
              1)
        << screen.text();
    EXPECT_EQ(screen.text().find("Lisbon"), std::string::npos) << screen.text();
    from = terminal_.mark();
    ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
    // The prompt comes back at 40 columns (its toolbar cut short there).
    ASSERT_TRUE(terminal_.wait_for("Ask Zelkor anything", from, kWait)) << terminal_.transcript();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    terminal_.type("\x04");
    EXPECT_EQ(process_->wait(kWait).status, 0);
}

TEST_F(InteractiveShell, ARefusedReconnectIsShownAndThePromptComesBack) {
    for (std::size_t i = 1; i <= 8; ++i) server_.script(i, Script{}.reject(503, "down"));
    start();
    ASSERT_TRUE(enter("/resume abc", "resuming thread abc")) << terminal_.transcript();
    ASSERT_TRUE(prompt_is_back(std::chrono::seconds(30))) << terminal_.transcript();
    EXPECT_THAT(terminal_.transcript(), HasSubstr("503"));
    ASSERT_TRUE(enter("/thread", "thread_id=")) << terminal_.transcript();
    end_input_at_prompt();
    EXPECT_EQ(process_->wait(kWait).status, 0);
}

// A turn's end too costly to read whole still ends the turn: the prompt comes back, and the member
// left out is named at the terminal too.
TEST_F(InteractiveShell, ATurnsEndTooCostlyToReadWholeEndsTheTurn) {
    // 6 MB that would take some 120 MiB once read.
    const std::string costly = R"({"type": "complete", "summary": )" + testing::empty_arrays(2'000'000) + "}";
    const Actions reply = Actions{}.send(Json{{"type", "agent_message"}, {"content", "Done."}}).send_text(costly);
    server_.default_script(Script{}.send(metadata(kThread, true)).on("query", reply));
    environment_.merge(testing::peak_memory_environment());
    start();
    ASSERT_TRUE(enter("big", "Done.")) << terminal_.transcript();
    ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
    EXPECT_THAT(terminal_.transcript(), HasSubstr("A message of type complete was not read whole: its member summary "
                                                  "(5.7 MiB) would take more memory"));
    end_input_at_prompt();
    const ZelkorResult result = process_->wait(kWait);
    EXPECT_EQ(result.status, 0);
}

// While a question waits for the user, the messages that follow it wait in the queue, bounded by
// what they cost in memory once read: a flood of frames that cost 16 times their text does not
// grow the program past the bound, and once answered every message is shown, in order.
TEST_F(InteractiveShell, AFloodWhileAQuestionIsOpenStaysBoundedAndArrivesInOrder) {
    constexpr int kFlood = 60;
    const std::string parts = testing::empty_arrays(330'000);  // about 1 MB
    Actions reply;
    reply.send(Json{{"type", "ask_message"},
                    {"message_id", "ask-1"},
                    {"questions", Json::array({Json{{"question", "Go on?"},
                                                    {"options", Json::array({Json{{"label", "Yes"}}, Json{{"label", "No"}}})}}})}});
    for (int i = 0; i < kFlood; ++i) {
        char content[16];
        std::snprintf(content, sizeof content, "flood %02d", i);
        reply.send_text(R"({"type": "agent_message", "content": ")" + std::string(content) + R"(", "parts": )" + parts + "}");
    }
    reply.send(Json{{"type", "complete"}});
    server_.default_script(Script{}.send(metadata(kThread, true)).on("query", reply));
    environment_.merge(testing::peak_memory_environment());
    start();
    ASSERT_TRUE(enter("flood me", "Go on?")) << terminal_.transcript();

    // The question stays open until the server has sent all it could: the program stops reading
    // once its queue is full, and the rest waits at the server. (A loaded machine may take a while
    // over one frame: a shorter quiet spell could pass for the end of reading.)
    const std::size_t all = 1 + 1 + kFlood + 1;  // binding, question, flood, complete
    const auto reading_within = testing::scaled_wait(std::chrono::seconds(60));
    const std::size_t sent = server_.wait_for_sent_or_stalled(0, all, std::chrono::seconds(2), reading_within);
    EXPECT_LT(sent, all) << "the program read the whole flood while the question was open";
    const std::size_t from = terminal_.mark();
    terminal_.type("\r");  // the first option
    EXPECT_EQ(server_.wait_for_frame(0, "ask_message").json()["answers"], (Json{{"Go on?", "Yes"}}));
    ASSERT_TRUE(terminal_.wait_for("flood 59", from, reading_within)) << terminal_.transcript().substr(0, 4000);
    ASSERT_TRUE(prompt_is_back()) << terminal_.transcript().substr(0, 4000);

    const std::string shown = terminal_.transcript().substr(from);
    std::size_t at = 0;
    for (int i = 0; i < kFlood; ++i) {
        char content[16];
        std::snprintf(content, sizeof content, "flood %02d", i);
        const std::size_t found = shown.find(content, at);
        ASSERT_NE(found, std::string::npos) << content;
        at = found;
    }
    end_input_at_prompt();
    const ZelkorResult result = process_->wait(kWait);
    EXPECT_EQ(result.status, 0);
    EXPECT_LT(result.peak_memory_kib, testing::memory_bound_kib(200));
    std::cout << "[ MEASURED ] flood of " << kFlood << " x 1 MB with a question open: " << sent
              << " frames sent while it was open, peak " << result.peak_memory_kib / 1024 << " MiB\n";
}

// zelkor's shell with its lines piped in, against the loopback service.
class PipedShell : public ::testing::Test {
protected:
    PipedShell() { testing::serve_user_service(http_, {.tokens = {{kToken, kUserId}}}); }

    ZelkorResult run(std::string input) {
        ZelkorOptions run =
            testing::against_fakes(server_, http_, home_, {"--token", kToken, "--user-id", kUserId, "--plain-output"});
        run.input = std::move(input);
        return testing::run_zelkor(run, kWait);
    }

    testing::TempHome home_;
    FakeHttpService http_;
    FakeAgentServer server_;
};

// Lines piped at once: the picker's numbered prompt and the shell's plain reads share one reader
// of standard input, so the lines after the picker's answer still run.
TEST_F(PipedShell, LinesAfterThePickersAnswerAreNotLost) {
    server_.default_script(Script{}.send(metadata(kThread, true)).on("query", testing::Reply(echo_reply)));
    server_.script(1, Script{}.on("query", testing::Reply(echo_reply)));  // keeps the thread resumed
    testing::save_sessions(home_, Json::array({
                                      testing::saved_session("thread-newer", kUserId, server_.url("/v3"), "2026-01-02T00:00:00Z"),
                                      testing::saved_session("thread-older", kUserId, server_.url("/v3")),
                                  }));

    const ZelkorResult result = run("/resume\n2\n/thread\n/exit\n");

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The second row of the list is the one the piped "2" picks.
    const std::size_t row = result.out.find("  2. ");
    ASSERT_NE(row, std::string::npos) << result.out;
    const std::string picked = result.out.substr(row + 5, result.out.find(' ', row + 5) - row - 5);
    EXPECT_TRUE(picked == "thread-older" || picked == "thread-newer") << picked;
    EXPECT_THAT(result.out, HasSubstr("thread_id=" + picked)) << result.out;
    ASSERT_EQ(server_.connection_count(), 2u);
    EXPECT_EQ(server_.connection(1).target.param("thread_id"), std::optional<std::string>(picked));
}

// Lines piped into the shell make a run that is not interactive: zelkor answers the agent's
// question itself (its first choice) and a piped line after the query is the next query, never
// taken as the answer.
TEST_F(PipedShell, TheQuestionIsAnsweredByZelkorAndTheNextPipedLineIsAQuery) {
    const Json question = choice_question("ask-piped", "Which format?");
    const auto reply = [question](const ReceivedFrame& frame, const testing::ConnectionRecord& connection) {
        if (frame.json().value("query", std::string()) != "first") return echo_reply(frame, connection);
        return Actions{}.send(question).wait_for("ask_message").send(Json{{"type", "complete"}});
    };
    server_.default_script(Script{}.send(metadata(kThread, true)).on("query", reply));

    const ZelkorResult result = run("first\n2\n/exit\n");

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::vector<Json> sent;
    for (const ReceivedFrame& frame : server_.connection(0).frames) {
        if (frame.type() == "query" || frame.type() == "ask_message") sent.push_back(frame.json());
    }
    ASSERT_EQ(sent.size(), 3u) << result.out;
    EXPECT_EQ(sent[0].value("query", std::string()), "first");
    EXPECT_EQ(sent[1]["answers"], (Json{{"Which format?", "Markdown"}})) << "the piped 2 answered the question";
    EXPECT_EQ(sent[2].value("query", std::string()), "2");
    EXPECT_THAT(result.out, HasSubstr("echo: 2")) << result.out;
}

struct WayOut {
    std::string name;
    std::string typed;  // during the turn, held unread by the terminal
    // How the user leaves then; returns once it is done.
    std::function<void(PseudoTerminal&, FakeAgentServer&)> act;
};

void PrintTo(const WayOut& way, std::ostream* out) { *out << way.name; }

class HeldKeysOnTheWayOut : public InteractiveShell, public ::testing::WithParamInterface<WayOut> {};

// The keyboard is held while the turn runs: what was typed then belongs to zelkor and goes with it.
TEST_P(HeldKeysOnTheWayOut, NothingTypedDuringTheTurnReachesTheNextProgram) {
    server_.script(0, endless_turn());
    start();
    ASSERT_TRUE(enter("long job", "working on it")) << terminal_.transcript();
    terminal_.type(GetParam().typed);
    ASSERT_TRUE(terminal_.wait_for_unread_input(GetParam().typed.size()));
    GetParam().act(terminal_, server_);
    const ZelkorResult result = process_->wait(kWait);
    EXPECT_FALSE(result.timed_out) << terminal_.transcript();
    EXPECT_EQ(result.status, 0);
    expect_terminal_as_found(terminal_, stty_before_);
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, HeldKeysOnTheWayOut,
    ::testing::Values(
        WayOut{"DoubleCtrlC", std::string(kLeakingKeys),
               [](PseudoTerminal& terminal, FakeAgentServer&) {
                   const std::size_t from = terminal.mark();
                   terminal.type("\x03");
                   ASSERT_TRUE(terminal.wait_for("Interrupt sent.", from, kWait)) << terminal.transcript();
                   terminal.type("\x03");
                   ASSERT_TRUE(terminal.wait_for("Exiting (double Ctrl+C)", from, kWait)) << terminal.transcript();
               }},
        // The next prompt takes "/exit" as typed and ends the session.
        WayOut{"ExitTypedAhead", "/exit\r" + std::string(kLeakingKeys),
               [](PseudoTerminal&, FakeAgentServer& server) {
                   ASSERT_TRUE(server.push(0, Json{{"type", "complete"}}));
               }}),
    [](const ::testing::TestParamInfo<WayOut>& info) { return info.param.name; });

struct EndingSignal {
    int signo;
    bool during_turn;
};

void PrintTo(const EndingSignal& ending, std::ostream* out) {
    *out << ::sigabbrev_np(ending.signo) << (ending.during_turn ? " during a turn" : " at a prompt");
}

// SIGQUIT dumps core by default: none from the program a test starts (it inherits this).
class NoCoreDumps {
public:
    NoCoreDumps() {
        ::getrlimit(RLIMIT_CORE, &core_limit_);
        rlimit none = core_limit_;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &none);
    }
    ~NoCoreDumps() { ::setrlimit(RLIMIT_CORE, &core_limit_); }
    NoCoreDumps(const NoCoreDumps&) = delete;
    NoCoreDumps& operator=(const NoCoreDumps&) = delete;

private:
    rlimit core_limit_{};
};

class EndingSignals : public InteractiveShell, public ::testing::WithParamInterface<EndingSignal> {
    NoCoreDumps no_core_dumps_;
};

// SIGTERM (kill), SIGHUP (the window closed) and SIGQUIT (Ctrl+\) end zelkor by that signal, with
// the terminal as it found it, at a prompt as during a turn.
TEST_P(EndingSignals, EndTheProgramByTheSignalWithTheTerminalRestored) {
    const EndingSignal param = GetParam();
    server_.script(0, endless_turn());
    start();
    if (param.during_turn) {
        ASSERT_TRUE(enter("long job", "working on it")) << terminal_.transcript();
        terminal_.type(kLeakingKeys);
        ASSERT_TRUE(terminal_.wait_for_unread_input(kLeakingKeys.size()));
    } else {
        const std::size_t from = terminal_.mark();
        terminal_.type("\x1b[200~draft\x1b[201~");  // pasted: drawn in one piece
        ASSERT_TRUE(terminal_.wait_for("draft", from, kWait)) << terminal_.transcript();
    }
    process_->send_signal(param.signo);
    const ZelkorResult result = process_->wait(kWait);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, param.signo) << "status " << result.status;
    expect_terminal_as_found(terminal_, stty_before_);
}

// Plain output: an ending signal while the terminal is out of its line mode for a line taken during
// a turn ends zelkor with the terminal as found. A change of the mode made for that line away from
// the thread where the ending signals are handled is held there by the preloaded library, and the
// signal comes meanwhile; zelkor holds the mode for the whole session instead, known to its ways
// out. No shell restores the terminal afterwards here.
class EndingSignalsAtATakenLine : public EndingSignals {};

TEST_P(EndingSignalsAtATakenLine, WhileTheModeIsChangedForItLeaveTheTerminalAsFound) {
    const EndingSignal param = GetParam();
    testing::TerminalHold hold;
    environment_ = hold.environment();
    environment_["NO_COLOR"] = "1";
    std::size_t from = 0;
    ASSERT_NO_FATAL_FAILURE(type_during_a_slow_turn("abc", from));
    from = terminal_.mark();
    ASSERT_TRUE(server_.push(0, Json{{"type", "agent_message"}, {"content", "more"}}));
    ASSERT_TRUE(terminal_.wait_for("more", from, kWait)) << terminal_.transcript();
    hold.arm("worker-switch-after");
    ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
    ASSERT_TRUE(eventually([&] {
        if (hold.held() > 0) return true;
        termios settings{};
        const bool taken = ::tcgetattr(terminal_.slave(), &settings) == 0 && (settings.c_lflag & (ICANON | ECHO)) == 0;
        const std::vector<std::string> screen = testing::screen_lines(terminal_, 100, 30);
        return taken && std::find(screen.begin(), screen.end(), "> abc") != screen.end();
    })) << terminal_.transcript();
    process_->send_signal(param.signo);
    hold.release();
    const ZelkorResult result = process_->wait(kWait);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, param.signo) << "status " << result.status;
    EXPECT_EQ(terminal_.stty(), stty_before_);
    EXPECT_EQ(terminal_.take_pending_input(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignalsAtATakenLine,
                         ::testing::Values(EndingSignal{SIGTERM, false}, EndingSignal{SIGHUP, false},
                                           EndingSignal{SIGQUIT, false}),
                         [](const ::testing::TestParamInfo<EndingSignal>& info) {
                             return std::string(::sigabbrev_np(info.param.signo));
                         });

INSTANTIATE_TEST_SUITE_P(
    Signals, EndingSignals,
    ::testing::Values(EndingSignal{SIGTERM, false}, EndingSignal{SIGTERM, true}, EndingSignal{SIGHUP, false},
                      EndingSignal{SIGHUP, true}, EndingSignal{SIGQUIT, false}, EndingSignal{SIGQUIT, true}),
    [](const ::testing::TestParamInfo<EndingSignal>& info) {
        return std::string(::sigabbrev_np(info.param.signo)) + (info.param.during_turn ? "DuringATurn" : "AtAPrompt");
    });

// Where zelkor reads the keys itself, Ctrl+\ arrives as a key.
enum class KeyReader { Prompt, Dialog, Picker };

void PrintTo(KeyReader reader, std::ostream* out) {
    *out << (reader == KeyReader::Prompt ? "Prompt" : reader == KeyReader::Dialog ? "Dialog" : "Picker");
}

class CtrlBackslash : public InteractiveShell, public ::testing::WithParamInterface<KeyReader> {
protected:
    // True once a line of the screen holds `text`.
    bool screen_shows(const std::string& text) {
        auto shows = [&](const std::vector<std::string>& lines) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
        };
        return shows(testing::wait_for_screen(terminal_, 100, 30, shows));
    }

    NoCoreDumps no_core_dumps_;
};

// Ctrl+\ at the prompt, in a question's dialog and in the session picker does what the terminal
// does with it during a turn: it ends zelkor by SIGQUIT, with the terminal as it found it.
TEST_P(CtrlBackslash, EndsZelkorByQuitWithTheTerminalRestored) {
    const Json choice{{"question", "Which format?"},
                      {"options", Json::array({Json{{"label", "Markdown"}}, Json{{"label", "Plain"}}})}};
    server_.script(0, Script{}.send(metadata(kThread, true)).on("query", Actions{}.send(
        Json{{"type", "ask_message"}, {"message_id", "ask-1"}, {"questions", Json::array({choice})}})));
    testing::save_sessions(home_, Json::array({testing::saved_session("thread-saved", kUserId, server_.url("/v3"))}));
    start();
    switch (GetParam()) {
        case KeyReader::Prompt: {
            const std::size_t from = terminal_.mark();
            terminal_.type("\x1b[200~draft\x1b[201~");  // pasted: drawn in one piece
            ASSERT_TRUE(terminal_.wait_for("draft", from, kWait)) << terminal_.transcript();
            break;
        }
        case KeyReader::Dialog:
            terminal_.type("a question please\r");
            ASSERT_TRUE(screen_shows("Which format?")) << terminal_.transcript();
            break;
        case KeyReader::Picker:
            terminal_.type("/resume\r");
            ASSERT_TRUE(screen_shows("thread-saved")) << terminal_.transcript();
            break;
    }
    terminal_.type("\x1c");
    const ZelkorResult result = process_->wait(kWait);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, SIGQUIT) << "status " << result.status;
    expect_terminal_as_found(terminal_, stty_before_);
}

INSTANTIATE_TEST_SUITE_P(Keys, CtrlBackslash,
                         ::testing::Values(KeyReader::Prompt, KeyReader::Dialog, KeyReader::Picker),
                         [](const ::testing::TestParamInfo<KeyReader>& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

// Ctrl+Z at a prompt stops zelkor with the terminal as it found it; continued, it takes the
// keyboard again and draws the whole prompt anew, draft included.
TEST_F(InteractiveShell, CtrlZStopsWithTheTerminalRestoredAndContinuingRedrawsThePrompt) {
    job_control_ = true;
    start();
    std::size_t from = terminal_.mark();
    terminal_.type("\x1b[200~draft\x1b[201~");  // pasted: drawn in one piece
    ASSERT_TRUE(terminal_.wait_for("draft", from, kWait)) << terminal_.transcript();
    from = terminal_.mark();
    terminal_.type("\x1a");
    ASSERT_TRUE(process_->wait_until_stopped(kWait)) << terminal_.transcript();
    EXPECT_EQ(terminal_.stty(), stty_before_);
    terminal_.settle();
    const std::string stopped = terminal_.transcript().substr(from);
    EXPECT_THAT(stopped, HasSubstr("\x1b[?2004l"));
    // The cursor is shown (whether the drawing had hidden it or not).
    testing::ScreenEmulator screen(100, 30);
    screen.feed(terminal_.transcript());
    EXPECT_TRUE(screen.cursor_visible());

    from = terminal_.mark();
    process_->send_signal(SIGCONT);
    ASSERT_TRUE(terminal_.wait_for(kToolbar, from, kWait)) << terminal_.transcript();
    ASSERT_TRUE(terminal_.wait_for("draft", from, kWait)) << terminal_.transcript();
    EXPECT_NE(terminal_.stty(), stty_before_);  // the keyboard is zelkor's again
    ASSERT_TRUE(enter(" done", "echo: draft done")) << terminal_.transcript();
    end_input_at_prompt();
    const ZelkorResult result = process_->wait(kWait);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(terminal_.stty(), stty_before_);
}

// During a turn Ctrl+Z is the terminal's own signal key: zelkor keeps what was typed as the next
// draft, gives the terminal back as found (nothing left in it for the shell) and takes the
// keyboard again when the job continues.
TEST_F(InteractiveShell, CtrlZDuringATurnStopsWithTheTerminalRestoredAndTheTurnGoesOn) {
    server_.script(0, endless_turn());
    job_control_ = true;
    start();
    ASSERT_TRUE(enter("long job", "working on it")) << terminal_.transcript();
    const std::string held_stty = terminal_.stty();
    terminal_.type("draft");
    ASSERT_TRUE(terminal_.wait_for_unread_input(5));
    terminal_.type("\x1a");
    ASSERT_TRUE(process_->wait_until_stopped(kWait)) << terminal_.transcript();
    EXPECT_EQ(terminal_.stty(), stty_before_);
    EXPECT_EQ(terminal_.take_pending_input(), "");

    process_->send_signal(SIGCONT);
    const std::size_t from = terminal_.mark();
    ASSERT_TRUE(server_.push(0, Json{{"type", "agent_message"}, {"content", "still working"}}));
    ASSERT_TRUE(terminal_.wait_for("still working", from, kWait)) << terminal_.transcript();
    EXPECT_EQ(terminal_.stty(), held_stty);
    ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
    auto drafted = [](const std::vector<std::string>& lines) {
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.rfind("> draft", 0) == 0; });
    };
    ASSERT_TRUE(drafted(testing::wait_for_screen(terminal_, 100, 30, drafted))) << terminal_.transcript();
    terminal_.type("\r");
    server_.wait_for_frame(0, "query");  // "long job"
    EXPECT_EQ(server_.wait_for_frame(0, "query").json().value("query", std::string()), "draft");
    ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
    end_input_at_prompt();
    const ZelkorResult result = process_->wait(kWait);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(terminal_.stty(), stty_before_);
}


// A named thread whose history holds a question, in plain output: the history is shown as
// history, its question shown and never asked, and the first line typed (or piped) is read only
// after it, as a query. The history replayed at once, or after the held prompt opened on its
// bound; from a terminal (NO_COLOR) and from a pipe.
struct HistoryCase {
    std::string name;
    bool piped;
    bool late;
};

void PrintTo(const HistoryCase& history, std::ostream* out) { *out << history.name; }

class PlainHistory : public InteractiveShell, public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(PlainHistory, IsShownAsHistoryAndItsQuestionIsNeverAsked) {
    const HistoryCase& param = GetParam();
    const Actions history = Actions{}
                                .send(metadata("abc", false))
                                .send(Json{{"type", "agent_message"}, {"content", "an old answer"}})
                                .send(choice_question("ask-old", "Old question?"))
                                .send(Json{{"type", "complete"}})
                                .send(Json{{"type", "resume_complete"}});
    Script script = Script{}.on("query", testing::Reply(echo_reply));
    if (!param.late) script.on_open([history](const testing::ConnectionRecord&) { return history; });
    server_.default_script(script);
    std::string shown;
    if (param.piped) {
        ZelkorOptions run = testing::against_fakes(server_, http_, home_,
                                                   {"--token", kToken, "--user-id", kUserId, "--thread-id", "abc"});
        run.input = "hello\n/quit\n";
        const ZelkorResult result = testing::run_zelkor(run, kWait);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        shown = result.out;
    } else {
        environment_["NO_COLOR"] = "1";
        if (param.late) shorten_held_prompt_bound();
        launch({"--thread-id", "abc"});
        if (param.late) {
            ASSERT_TRUE(terminal_.wait_for(kavrel::NO_HISTORY_NOTICE, 0, kWait)) << terminal_.transcript();
            ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
            ASSERT_TRUE(server_.run(0, history));
        }
        ASSERT_TRUE(terminal_.wait_for("not answered here", 0, kWait)) << terminal_.transcript();
        ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
        ASSERT_TRUE(enter("hello", "echo: hello")) << terminal_.transcript();
        terminal_.type("/quit\r");
        EXPECT_EQ(process_->wait(kWait).status, 0);
        shown = terminal_.transcript();
    }
    const std::size_t earlier = shown.find("--- earlier in this thread ---");
    const std::size_t question = shown.find("Question from earlier in this thread");
    ASSERT_NE(earlier, std::string::npos) << shown;
    ASSERT_NE(question, std::string::npos) << shown;
    EXPECT_LT(earlier, question) << shown;
    EXPECT_EQ(shown.find("Your answer"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("auto-selected"), std::string::npos) << shown;
    EXPECT_LT(question, shown.find("echo: hello")) << shown;
    if (!param.piped && !param.late) {
        // The prompt opens once the history is over, not under it.
        EXPECT_LT(question, shown.find(kToolbar)) << shown;
    }
    const std::vector<std::string> types = frame_types(0);
    EXPECT_EQ(std::count(types.begin(), types.end(), "ask_message"), 0) << "a question of the history was answered";
    EXPECT_EQ(std::count(types.begin(), types.end(), "query"), 1);
    EXPECT_EQ(server_.wait_for_frame(0, "query").json().value("query", std::string()), "hello");
}

INSTANTIATE_TEST_SUITE_P(Thread, PlainHistory,
                         ::testing::Values(HistoryCase{"AtOnceAtATerminal", false, false},
                                           HistoryCase{"AfterTheBoundAtATerminal", false, true},
                                           HistoryCase{"AtOnceFromAPipe", true, false}),
                         [](const ::testing::TestParamInfo<HistoryCase>& info) { return info.param.name; });

// ---- Who owns the next key or line ---------------------------------------------------------
// One promise in both output modes: what the user types goes to exactly one reader, the one it was
// typed for. A question that comes unbidden gets the answer typed after it appeared; a line (or a
// draft) begun before it is the prompt's and is sent as a query; nothing typed is lost. Plain
// output is NO_COLOR: a line prompt read in the terminal's own line mode, the questions and the
// session picker asked by lines.

enum class Arrival { AtAnIdlePrompt, MidLine, DuringATurn, WithThePickerOpen, AfterFg };

struct OwnerCase {
    OutputMode output;
    Arrival arrival;
};

std::string owner_case_name(const OwnerCase& owner) {
    static const std::map<Arrival, std::string> arrivals = {
        {Arrival::AtAnIdlePrompt, "AtAnIdlePrompt"}, {Arrival::MidLine, "MidLine"},
        {Arrival::DuringATurn, "DuringATurn"},       {Arrival::WithThePickerOpen, "WithThePickerOpen"},
        {Arrival::AfterFg, "AfterFg"},
    };
    return testing::output_mode_name(owner.output) + arrivals.at(owner.arrival);
}

void PrintTo(const OwnerCase& owner, std::ostream* out) { *out << owner_case_name(owner); }

class NextLineOwner : public InteractiveShell, public ::testing::WithParamInterface<OwnerCase> {
protected:
    NextLineOwner() {
        // "long job" runs until the test ends it; every other query is echoed.
        auto reply = [](const ReceivedFrame& frame, const testing::ConnectionRecord& connection) {
            if (frame.json().value("query", std::string()) != "long job") return echo_reply(frame, connection);
            return Actions{}.send(Json{{"type", "agent_message"}, {"content", "working on it"}});
        };
        server_.default_script(Script{}.send(metadata(kThread, true)).on("query", testing::Reply(reply)));
        if (plain()) environment_["NO_COLOR"] = "1";
    }

    bool plain() const { return GetParam().output == OutputMode::Plain; }

    // Waits until the question is asked, in the form of the output mode, and chooses its second
    // answer; returns once the service has it. With keys typed ahead, the dialog takes keys only
    // after a pause in typing, and shows when it does: the user reads the question until then.
    void answer_second_choice(std::size_t from) {
        if (plain()) {
            ASSERT_TRUE(terminal_.wait_for("Your answer (1): ", from, kWait)) << terminal_.transcript();
            terminal_.type("2\r");
        } else {
            ASSERT_TRUE(terminal_.wait_for("Agent asked for input", from, kWait)) << terminal_.transcript();
            const std::vector<std::string> screen =
                testing::wait_for_screen(terminal_, 100, 30, testing::dialog_takes_keys, kWait);
            ASSERT_TRUE(testing::dialog_takes_keys(screen)) << ::testing::PrintToString(screen);
            terminal_.type("\x1b[B\r");  // Down to the second choice, Enter
        }
        server_.wait_for_frame("ask_message");
    }

    // Types `keys` without Enter; returns once zelkor holds them: shown as the open prompt's line,
    // or, while no prompt is open, echoed by the terminal (plain output) or held unread (the
    // keyboard is zelkor's).
    void type_unfinished(const std::string& keys, bool at_prompt) {
        // Typed before the prompt shows, plain output's keys would be echoed above it.
        if (at_prompt) {
            ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
        }
        const std::size_t from = terminal_.mark();
        terminal_.type(keys);
        if (at_prompt) {
            ASSERT_TRUE(prompt_is_back_with_draft(keys)) << terminal_.transcript();
        } else if (plain()) {
            ASSERT_TRUE(terminal_.wait_for(keys, from, kWait)) << terminal_.transcript();
        } else {
            ASSERT_TRUE(terminal_.wait_for_unread_input(keys.size())) << terminal_.transcript();
        }
    }

    std::vector<std::string> queries() const {
        std::vector<std::string> texts;
        for (const ReceivedFrame& frame : server_.frames()) {
            if (frame.type() == "query") texts.push_back(frame.json().value("query", std::string()));
        }
        return texts;
    }

    std::vector<Json> answers() const {
        std::vector<Json> sent;
        for (const ReceivedFrame& frame : server_.frames()) {
            if (frame.type() == "ask_message") sent.push_back(frame.json()["answers"]);
        }
        return sent;
    }
};

TEST_P(NextLineOwner, EachLineGoesToTheReaderItWasTypedFor) {
    const Json question = choice_question("ask-live", "Which format?");
    std::vector<std::string> expected_queries = {"after"};
    switch (GetParam().arrival) {
        case Arrival::AtAnIdlePrompt: {
            start();
            ASSERT_TRUE(connection_open(0));
            const std::size_t from = terminal_.mark();
            ASSERT_TRUE(server_.push(0, question));
            ASSERT_NO_FATAL_FAILURE(answer_second_choice(from));
            ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
            ASSERT_TRUE(enter("after", "echo: after")) << terminal_.transcript();
            break;
        }
        case Arrival::MidLine: {
            start();
            ASSERT_TRUE(connection_open(0));
            ASSERT_NO_FATAL_FAILURE(type_unfinished("half a thou", /*at_prompt=*/true));
            const std::size_t from = terminal_.mark();
            ASSERT_TRUE(server_.push(0, question));
            if (plain()) {
                // The line is the prompt's: the question waits for it, and says so.
                ASSERT_TRUE(terminal_.wait_for("asked once that line is entered", from, kWait)) << terminal_.transcript();
                ASSERT_TRUE(prompt_is_back_with_draft("half a thou")) << terminal_.transcript();
                const std::size_t entered = terminal_.mark();
                terminal_.type("ght\r");
                ASSERT_NO_FATAL_FAILURE(answer_second_choice(entered));
            } else {
                // The dialog takes the keys; the draft waits in the prompt.
                ASSERT_NO_FATAL_FAILURE(answer_second_choice(from));
                ASSERT_TRUE(prompt_is_back_with_draft("half a thou")) << terminal_.transcript();
                terminal_.type("ght\r");
            }
            ASSERT_TRUE(terminal_.wait_for("echo: half a thought", from, kWait)) << terminal_.transcript();
            expected_queries = {"half a thought"};
            break;
        }
        case Arrival::DuringATurn: {
            start();
            ASSERT_TRUE(enter("long job", "working on it")) << terminal_.transcript();
            // Typed ahead for the next prompt (the terminal echoes it in plain output).
            ASSERT_NO_FATAL_FAILURE(type_unfinished("next thou", /*at_prompt=*/false));
            std::size_t from = terminal_.mark();
            ASSERT_TRUE(server_.push(0, question));
            ASSERT_NO_FATAL_FAILURE(answer_second_choice(from));
            from = terminal_.mark();
            ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
            ASSERT_TRUE(prompt_is_back_with_draft("next thou")) << terminal_.transcript();
            terminal_.type("ght\r");
            ASSERT_TRUE(terminal_.wait_for("echo: next thought", from, kWait)) << terminal_.transcript();
            expected_queries = {"long job", "next thought"};
            break;
        }
        case Arrival::WithThePickerOpen: {
            testing::save_sessions(home_, Json::array({
                                              testing::saved_session("thread-newer", kUserId, server_.url("/v3"),
                                                                     "2026-01-02T00:00:00Z"),
                                              testing::saved_session("thread-older", kUserId, server_.url("/v3")),
                                          }));
            server_.script(1, Script{}.send(metadata("thread-older", true)).on("query", testing::Reply(echo_reply)));
            start();
            ASSERT_TRUE(connection_open(0));
            std::size_t from = terminal_.mark();
            terminal_.type("/resume\r");
            ASSERT_TRUE(terminal_.wait_for(plain() ? "Resume session (1): " : "thread-older", from, kWait))
                << terminal_.transcript();
            from = terminal_.mark();
            ASSERT_TRUE(server_.push(0, question));
            ASSERT_NO_FATAL_FAILURE(answer_second_choice(from));
            // The picker has the keys again (its line asked again in plain output).
            if (plain()) {
                ASSERT_TRUE(terminal_.wait_for("Resume session (1): ", from, kWait)) << terminal_.transcript();
                from = terminal_.mark();
                terminal_.type("thread-older\r");
            } else {
                from = terminal_.mark();
                terminal_.type("older\r");  // the search, then Enter
            }
            ASSERT_TRUE(terminal_.wait_for("thread-older", from, kWait)) << terminal_.transcript();
            ASSERT_TRUE(plain() || prompt_shows_thread("thread-older")) << terminal_.transcript();
            ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
            ASSERT_TRUE(enter("after", "echo: after")) << terminal_.transcript();
            ASSERT_EQ(server_.connection_count(), 2u);
            EXPECT_EQ(server_.connection(1).target.param("thread_id"), std::optional<std::string>("thread-older"))
                << terminal_.transcript();
            break;
        }
        case Arrival::AfterFg: {
            job_control_ = true;
            start();
            ASSERT_TRUE(connection_open(0));
            terminal_.type("\x1a");
            ASSERT_TRUE(process_->wait_until_stopped(kWait)) << terminal_.transcript();
            ASSERT_TRUE(server_.push(0, question));  // read once zelkor goes on
            const std::size_t from = terminal_.mark();
            process_->send_signal(SIGCONT);  // `fg`
            ASSERT_NO_FATAL_FAILURE(answer_second_choice(from));
            ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
            ASSERT_TRUE(enter("after", "echo: after")) << terminal_.transcript();
            break;
        }
    }
    end_input_at_prompt();
    EXPECT_EQ(process_->wait(kWait).status, 0);
    EXPECT_EQ(answers(), (std::vector<Json>{Json{{"Which format?", "Plain"}}}));
    EXPECT_EQ(queries(), expected_queries);
    if (plain()) {
        // NO_COLOR holds for the question's numbered line too.
        EXPECT_THAT(terminal_.transcript(), HasSubstr("Your answer (1): ")) << terminal_.transcript();
    }
}

std::vector<OwnerCase> owner_cases() {
    std::vector<OwnerCase> cases;
    for (const OutputMode output : {OutputMode::LineEditor, OutputMode::Plain}) {
        for (const Arrival arrival : {Arrival::AtAnIdlePrompt, Arrival::MidLine, Arrival::DuringATurn,
                                      Arrival::WithThePickerOpen, Arrival::AfterFg}) {
            cases.push_back({output, arrival});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Modes, NextLineOwner, ::testing::ValuesIn(owner_cases()),
                         [](const ::testing::TestParamInfo<OwnerCase>& info) { return owner_case_name(info.param); });

// ---- A question belongs to the thread that asked it ------------------------------------------
// Plain output: questions that come while the user types a line that replaces the thread (/new, a
// row of /resume's picker) or ends the session wait for that line, and are then never asked: the
// connection that asked them is gone. One line says so for each; no answer reaches the service, the
// new connection least of all, and the new thread's own question is asked and answered there.

enum class LineTyped { New, PickedRow, Quit };

struct LeftQuestionCase {
    std::string name;
    LineTyped line;
};

void PrintTo(const LeftQuestionCase& left, std::ostream* out) { *out << left.name; }

class QuestionOfAnEarlierThread : public InteractiveShell, public ::testing::WithParamInterface<LeftQuestionCase> {};

TEST_P(QuestionOfAnEarlierThread, IsNeverAskedAndItsAnswerNeverSent) {
    const LineTyped line = GetParam().line;
    environment_["NO_COLOR"] = "1";
    testing::save_sessions(home_, Json::array({
                                      testing::saved_session("thread-newer", kUserId, server_.url("/v3"),
                                                             "2026-01-02T00:00:00Z"),
                                      testing::saved_session("thread-older", kUserId, server_.url("/v3")),
                                  }));
    Script next = Script{}.on("query", testing::Reply(echo_reply));
    if (line == LineTyped::PickedRow) {
        next.send(metadata("thread-older", false)).send(Json{{"type", "resume_complete"}});
    } else {
        next.send(metadata("thread-two", true));
    }
    server_.script(1, next);
    start();
    ASSERT_TRUE(connection_open(0));
    std::string rest;  // typed once the questions wait
    switch (line) {
        case LineTyped::New:
            ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
            terminal_.type("/ne");
            ASSERT_TRUE(prompt_is_back_with_draft("/ne")) << terminal_.transcript();
            rest = "w\r";
            break;
        case LineTyped::PickedRow: {
            ASSERT_TRUE(enter("/resume", "Resume session (1): ")) << terminal_.transcript();
            // A row by its thread id: the row numbers change once the current thread is saved.
            const std::size_t picker = terminal_.mark();
            terminal_.type("thread-ol");
            ASSERT_TRUE(terminal_.wait_for("thread-ol", picker, kWait)) << terminal_.transcript();
            rest = "der\r";
            break;
        }
        case LineTyped::Quit:
            ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
            terminal_.type("/qu");
            ASSERT_TRUE(prompt_is_back_with_draft("/qu")) << terminal_.transcript();
            rest = "it\r";
            break;
    }
    // Two questions: the second waits in line behind the first.
    const std::size_t from = terminal_.mark();
    ASSERT_TRUE(server_.run(0, Actions{}
                                   .send(choice_question("ask-old-1", "Which format?"))
                                   .send(choice_question("ask-old-2", "Which colour?"))));
    ASSERT_TRUE(terminal_.wait_for("asked once that line is entered", from, kWait)) << terminal_.transcript();
    terminal_.type(rest);
    const std::string_view left =
        line == LineTyped::Quit ? kavrel::kQuestionLeftAtSessionEnd : kavrel::kQuestionOfEarlierThreadLeft;
    ASSERT_TRUE(terminal_.wait_for(left, from, kWait)) << terminal_.transcript();
    if (line != LineTyped::Quit) {
        ASSERT_TRUE(connection_open(1));
        ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
        const std::size_t asked = terminal_.mark();
        ASSERT_TRUE(server_.push(1, choice_question("ask-new", "Which size?")));
        ASSERT_TRUE(terminal_.wait_for("Your answer (1): ", asked, kWait)) << terminal_.transcript();
        terminal_.type("2\r");
        EXPECT_EQ(server_.wait_for_frame(1, "ask_message").json()["message_id"], "ask-new");
        ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
        ASSERT_TRUE(enter("after", "echo: after")) << terminal_.transcript();
        end_input_at_prompt();
    }
    EXPECT_EQ(process_->wait(kWait).status, 0);
    const std::string shown = terminal_.transcript().substr(from);
    // Only the new thread's question was asked.
    const std::size_t answer_lines = line == LineTyped::Quit ? 0 : 1;
    std::size_t asked = 0;
    for (std::size_t at = shown.find("Your answer"); at != std::string::npos; at = shown.find("Your answer", at + 1)) ++asked;
    EXPECT_EQ(asked, answer_lines) << shown;
    EXPECT_LT(shown.find(left), shown.find("Your answer")) << shown;
    const std::vector<std::string> first = frame_types(0);
    EXPECT_EQ(std::count(first.begin(), first.end(), "ask_message"), 0) << "a question of the earlier thread was answered";
    if (line != LineTyped::Quit) {
        const std::vector<std::string> second = frame_types(1);
        EXPECT_EQ(std::count(second.begin(), second.end(), "ask_message"), 1) << "an answer went to the new thread";
        const std::optional<std::string> thread = server_.connection(1).target.param("thread_id");
        if (line == LineTyped::PickedRow) {
            EXPECT_EQ(thread, std::optional<std::string>("thread-older"));
        } else {
            EXPECT_NE(thread, std::optional<std::string>(kThread));
        }
    }
}

// ---- Plain output: what zelkor prints while the user types a line -----------------------------
// The terminal echoes what is typed where the cursor is. Whatever comes while a line is begun (a
// notice, a question, a thread's history, a reply; at a prompt, during a turn, or before the
// prompt opened) starts a line of its own, and the prompt shown after it holds what was typed,
// which Enter then sends as typed.

enum class TypedWhere {
    BeforeThePromptOpens,
    AtThePrompt,
    AtThePickersLine,
    AtThePromptAfterAReconnect,
    DuringATurn,
    EnteredDuringATurn,  // a whole line: the next prompt shows it as entered and sends it at once
};

struct TypedLineCase {
    std::string name;
    TypedWhere where;
};

void PrintTo(const TypedLineCase& typed, std::ostream* out) { *out << typed.name; }

class LineBeingTyped : public InteractiveShell, public ::testing::WithParamInterface<TypedLineCase> {
protected:
    // The character before the first `text` at or after `from` in the transcript.
    char before(std::string_view text, std::size_t from) const {
        const std::string transcript = terminal_.transcript();
        const std::size_t at = transcript.find(text, from);
        return at == std::string::npos || at == 0 ? '?' : transcript[at - 1];
    }
};

TEST_P(LineBeingTyped, WhatComesStartsItsOwnLineAndThePromptShowsWhatWasTyped) {
    const TypedWhere where = GetParam().where;
    environment_["NO_COLOR"] = "1";
    const std::string question_line = "? Unprompted question?";
    const Json question = choice_question("ask-1", "Unprompted question?");
    std::string notice;    // what comes over the typed line
    std::string last;      // the last of what comes ("": the notice)
    std::string prompt;    // shown again below it, with the typed text
    std::string rest;      // typed afterwards to end the line
    std::string expected;  // what the ended line does
    std::size_t from = 0;
    switch (where) {
        case TypedWhere::BeforeThePromptOpens: {
            // A service that binds the named thread late: the prompt waits for it, then opens.
            const auto bound = std::chrono::duration<double>(testing::scaled_wait(std::chrono::seconds(1)));
            environment_[std::string(kavrel::kHeldPromptBoundVariable)] = std::to_string(bound.count());
            server_.default_script(Script{}.on("query", testing::Reply(echo_reply)));
            launch({"--thread-id", "abc"});
            ASSERT_TRUE(terminal_.wait_for("Type / for commands", 0, kWait)) << terminal_.transcript();
            from = terminal_.mark();
            terminal_.type("early line");
            ASSERT_TRUE(terminal_.wait_for("early line", from, kWait)) << terminal_.transcript();
            notice = kavrel::NO_HISTORY_NOTICE;
            prompt = "> early line";
            rest = "\r";
            expected = "echo: early line";
            break;
        }
        case TypedWhere::AtThePrompt:
            start();
            ASSERT_TRUE(connection_open(0));
            ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
            from = terminal_.mark();
            terminal_.type("the quic");
            ASSERT_TRUE(prompt_is_back_with_draft("the quic")) << terminal_.transcript();
            ASSERT_TRUE(server_.push(0, question));
            notice = question_line;
            prompt = "> the quic";
            rest = "k\r";
            expected = "echo: the quick";
            break;
        case TypedWhere::AtThePickersLine:
            testing::save_sessions(home_, Json::array({testing::saved_session("thread-older", kUserId, server_.url("/v3"))}));
            server_.script(1, Script{}.send(metadata("thread-older", false)).send(Json{{"type", "resume_complete"}}));
            start();
            ASSERT_TRUE(connection_open(0));
            ASSERT_TRUE(enter("/resume", "Resume session (1): ")) << terminal_.transcript();
            from = terminal_.mark();
            terminal_.type("thread-ol");
            ASSERT_TRUE(terminal_.wait_for("thread-ol", from, kWait)) << terminal_.transcript();
            ASSERT_TRUE(server_.push(0, question));
            notice = question_line;
            prompt = "Resume session (1): thread-ol";
            rest = "der\r";
            expected = kavrel::kQuestionOfEarlierThreadLeft;  // the line resumed another thread
            break;
        case TypedWhere::AtThePromptAfterAReconnect: {
            // The connection drops during a turn; the prompt opens under the notice, and the
            // thread's history comes only once the user has begun a line there.
            environment_[std::string(kavrel::kReconnectBackoffVariable)] = "0.01";
            server_.default_script(Script{}.send(metadata(kThread, true)).on("query", Actions{}.drop()));
            server_.script(1, Script{}.on("query", testing::Reply(echo_reply)));
            start();
            ASSERT_TRUE(connection_open(0));
            ASSERT_TRUE(enter("go", "Connection lost.")) << terminal_.transcript();
            ASSERT_TRUE(connection_open(1));
            ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
            from = terminal_.mark();
            terminal_.type("draft");
            ASSERT_TRUE(terminal_.wait_for("draft", from, kWait)) << terminal_.transcript();
            ASSERT_TRUE(server_.run(1, Actions{}
                                           .send(metadata(kThread, false))
                                           .send(Json{{"type", "agent_message"}, {"content", "after reconnect"}})
                                           .send(Json{{"type", "complete"}})
                                           .send(Json{{"type", "resume_complete"}})));
            notice = "--- earlier in this thread ---";
            last = "after reconnect";
            prompt = "> draft";
            rest = " more\r";
            expected = "echo: draft more";
            break;
        }
        case TypedWhere::DuringATurn:
        case TypedWhere::EnteredDuringATurn: {
            const bool entered = where == TypedWhere::EnteredDuringATurn;
            ASSERT_NO_FATAL_FAILURE(type_during_a_slow_turn(entered ? "abc\r" : "abc", from));
            ASSERT_TRUE(server_.run(0, Actions{}
                                           .send(Json{{"type", "agent_message"}, {"content", "echo: slow"}})
                                           .send(Json{{"type", "complete"}})));
            notice = "echo: slow";
            prompt = entered ? "> abc\r\n" : "> abc";
            rest = entered ? "" : "d\r";
            expected = entered ? "echo: abc" : "echo: abcd";
            break;
        }
    }
    ASSERT_TRUE(terminal_.wait_for(notice, from, kWait)) << terminal_.transcript();
    EXPECT_EQ(before(notice, from), '\n') << terminal_.transcript().substr(from);
    if (last.empty()) last = notice;
    ASSERT_TRUE(terminal_.wait_for(last, from, kWait)) << terminal_.transcript().substr(from);
    // The prompt shown again comes after all of it.
    const std::size_t after_last = terminal_.transcript().find(last, from);
    ASSERT_TRUE(terminal_.wait_for(prompt, after_last, kWait)) << terminal_.transcript().substr(from);
    EXPECT_LT(terminal_.transcript().find(notice, from), terminal_.transcript().find(prompt, from));
    const std::size_t ended = terminal_.transcript().find(prompt, after_last);
    terminal_.type(rest);
    if (where == TypedWhere::AtThePrompt) {
        // The line was the prompt's; the question waited for it and is asked now.
        ASSERT_TRUE(terminal_.wait_for("Your answer (1): ", ended, kWait)) << terminal_.transcript().substr(from);
        terminal_.type("2\r");
        EXPECT_EQ(server_.wait_for_frame(0, "ask_message").json()["answers"],
                  (Json{{"Unprompted question?", "Plain"}}));
    }
    ASSERT_TRUE(terminal_.wait_for(expected, ended, kWait)) << terminal_.transcript().substr(from);
    ASSERT_TRUE(prompt_is_back()) << terminal_.transcript().substr(from);
    end_input_at_prompt();
    EXPECT_EQ(process_->wait(kWait).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Plain, LineBeingTyped,
                         ::testing::Values(TypedLineCase{"BeforeThePromptOpens", TypedWhere::BeforeThePromptOpens},
                                           TypedLineCase{"AtThePrompt", TypedWhere::AtThePrompt},
                                           TypedLineCase{"AtThePickersLine", TypedWhere::AtThePickersLine},
                                           TypedLineCase{"AtThePromptAfterAReconnect", TypedWhere::AtThePromptAfterAReconnect},
                                           TypedLineCase{"DuringATurn", TypedWhere::DuringATurn},
                                           TypedLineCase{"EnteredDuringATurn", TypedWhere::EnteredDuringATurn}),
                         [](const ::testing::TestParamInfo<TypedLineCase>& info) { return info.param.name; });

// ---- Plain output: the terminal's own keys at the prompt ---------------------------------------
// What the prompt shows is the line being edited: text typed during a turn, shown again by the
// next prompt below the reply, is edited there by the keys the terminal's settings name, as text
// typed there is (zelkor reads and edits every key of the session itself); it is drawn as the
// terminal's echo draws it (a tab to its stop, a control character as ^X, or as nothing without
// ECHOCTL), and what is sent is what the screen shows. A NUL typed is a key, never an end of
// input, and Ctrl+V takes the one key after it; a Ctrl+D ends the input at an empty line and
// otherwise hands the text over; the output after a line ended by Ctrl+D starts a line of its
// own.

// Something else that happens around the keys of a row, in order: a key typed, a text the
// transcript shows since the last key (waited for), or a message the service sends.
struct KeyStep {
    enum class Kind { type, shows, push } kind;
    std::string text;  // typed; waited for; the message's JSON text
};

KeyStep typed(std::string keys) { return {KeyStep::Kind::type, std::move(keys)}; }
KeyStep shows(std::string text) { return {KeyStep::Kind::shows, std::move(text)}; }
KeyStep pushed(const Json& message) { return {KeyStep::Kind::push, message.dump()}; }

struct PlainKeysCase {
    std::string name;
    std::string during_turn = {};           // typed while a turn runs ("": no turn)
    std::string echoed = {};                // what zelkor echoes of it, waited for
    std::optional<std::string> prompt = {};  // the draft the next prompt shows (absent: not checked)
    bool edited_by_zelkor = false;          // the terminal's line editing and echo are off
    std::string at_prompt = {};             // typed at the prompt
    std::optional<std::string> sent = {};   // the query sent; absent: the session ends
    void (*keys)(termios&) = nullptr;       // the terminal's settings, changed before the start
    std::optional<std::string> shown = std::nullopt;  // the line the screen shows as sent (absent: `sent`)
    std::optional<std::string> reply = std::nullopt;  // what the reply shows (absent: "echo: " + `sent`)
    std::vector<KeyStep> before = {};       // in the turn before `during_turn` (no turn: before `at_prompt`)
    // The turn ends with its answer, `complete` and the idle state of an interrupt in one read
    // (otherwise: the answer, then `complete`).
    bool ends_in_one_read = false;
    std::vector<KeyStep> after = {};        // at the prompt, after `at_prompt`
    std::vector<std::string> screen = {};   // whole lines the screen shows at the end as well
    std::vector<std::string> not_on_screen = {};  // texts no line of the screen holds at the end
    int prompts = 0;                        // the prompts the screen shows at the end (0: not checked)
};

void PrintTo(const PlainKeysCase& keys, std::ostream* out) { *out << keys.name; }

class PlainKeys : public InteractiveShell, public ::testing::WithParamInterface<PlainKeysCase> {
protected:
    // Runs `steps` in order; `from` is where the transcript is looked at for the next `shows`.
    void run(const std::vector<KeyStep>& steps, std::size_t& from) {
        for (const KeyStep& step : steps) {
            switch (step.kind) {
                case KeyStep::Kind::type:
                    from = terminal_.mark();
                    terminal_.type(step.text);
                    break;
                case KeyStep::Kind::shows:
                    ASSERT_TRUE(terminal_.wait_for(step.text, from, kWait)) << step.text << "\n"
                                                                             << terminal_.transcript().substr(from);
                    break;
                case KeyStep::Kind::push:
                    ASSERT_TRUE(server_.push(0, Json::parse(step.text)));
                    break;
            }
        }
    }
};

// The answer to "slow", `complete` and the idle state an interrupt brings, in one write of the
// service: read together.
Actions answer_complete_and_idle_in_one_read() {
    std::string frames;
    for (const Json& message : {Json{{"type", "agent_message"}, {"content", "echo: slow"}}, Json{{"type", "complete"}},
                                Json{{"type", "turn_state"}, {"state", "idle"}}}) {
        frames += testing::server_frame(0x81, message.dump());
    }
    return Actions{}.send_raw(std::move(frames));
}

std::string right_trimmed(std::string line) {
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

TEST_P(PlainKeys, ActOnTheLineThePromptShows) {
    const PlainKeysCase& keys = GetParam();
    environment_["NO_COLOR"] = "1";
    if (keys.keys != nullptr) {
        termios settings{};
        ASSERT_EQ(::tcgetattr(terminal_.slave(), &settings), 0);
        keys.keys(settings);
        ASSERT_EQ(::tcsetattr(terminal_.slave(), TCSANOW, &settings), 0);
    }
    server_.default_script(Script{}.send(metadata(kThread, true)).on("query", testing::Reply(echo_reply_but_slow)));
    start();
    ASSERT_TRUE(connection_open(0));
    std::size_t queries = 0;
    // Where the reply is looked for: a line entered during the turn is sent as soon as it ends.
    std::size_t replied_from = 0;
    const bool turn = !keys.during_turn.empty();
    if (turn) {
        terminal_.type("slow\r");
        server_.wait_for_frame(0, "query");
        // The turn is zelkor's once it has the query's send done, which the service may see first:
        // the keys come once it waits for them, as a user's do.
        ASSERT_TRUE(testing::eventually([this] { return testing::process_state(process_->program_id()) == 'S'; }, kWait));
        ++queries;
        std::size_t from = terminal_.mark();
        ASSERT_NO_FATAL_FAILURE(run(keys.before, from));
        from = terminal_.mark();
        replied_from = from;
        terminal_.type(keys.during_turn);
        if (!keys.echoed.empty()) {
            ASSERT_TRUE(terminal_.wait_for(keys.echoed, from, kWait)) << terminal_.transcript().substr(replied_from);
        }
        if (keys.ends_in_one_read) {
            ASSERT_TRUE(server_.run(0, answer_complete_and_idle_in_one_read()));
        } else {
            ASSERT_TRUE(server_.run(0, Actions{}
                                           .send(Json{{"type", "agent_message"}, {"content", "echo: slow"}})
                                           .send(Json{{"type", "complete"}})));
        }
        ASSERT_TRUE(terminal_.wait_for("echo: slow", from, kWait)) << terminal_.transcript();
    }
    if (keys.prompt) {
        ASSERT_TRUE(keys.prompt->empty() ? prompt_is_back() : prompt_is_back_with_draft(*keys.prompt))
            << terminal_.transcript();
    }
    if (keys.edited_by_zelkor) {
        // Keys typed from here on are zelkor's to apply: the terminal's line editing and echo are
        // off (before that, the terminal's own line mode would apply them to a line without the
        // text).
        ASSERT_TRUE(eventually([this] {
            termios settings{};
            return ::tcgetattr(terminal_.slave(), &settings) == 0 && (settings.c_lflag & (ICANON | ECHO)) == 0;
        })) << terminal_.transcript();
    }
    std::size_t from = terminal_.mark();
    if (!turn) {
        ASSERT_NO_FATAL_FAILURE(run(keys.before, from));
        from = terminal_.mark();
        replied_from = from;
    }
    terminal_.type(keys.at_prompt);
    ASSERT_NO_FATAL_FAILURE(run(keys.after, from));
    if (!keys.sent) {
        EXPECT_EQ(process_->wait(kWait).status, 0);
        const std::vector<std::string> types = frame_types(0);
        EXPECT_EQ(static_cast<std::size_t>(std::count(types.begin(), types.end(), "query")), queries);
        return;
    }
    const std::string reply = keys.reply.value_or("echo: " + *keys.sent);
    ASSERT_TRUE(terminal_.wait_for(reply, replied_from, kWait)) << terminal_.transcript().substr(replied_from);
    EXPECT_EQ(server_.wait_for_frame(0, "query").json().value("query", std::string()), *keys.sent);
    // The line sent is the line the screen showed.
    const std::string sent_line = right_trimmed("> " + keys.shown.value_or(*keys.sent));
    auto shows_sent = [&](const std::vector<std::string>& lines) {
        return std::find(lines.begin(), lines.end(), sent_line) != lines.end();
    };
    const std::vector<std::string> screen = testing::wait_for_screen(terminal_, 100, 30, shows_sent);
    EXPECT_TRUE(shows_sent(screen)) << sent_line << "\n" << ::testing::PrintToString(screen);
    // The reply starts a line of its own, also after a line that Ctrl+D ended.
    const std::string shown = terminal_.transcript();
    const std::size_t at = shown.find(reply, replied_from);
    EXPECT_EQ(shown[at - 1], '\n') << shown.substr(replied_from);
    ASSERT_TRUE(prompt_is_back()) << shown.substr(replied_from);
    const std::vector<std::string> last = testing::screen_lines(terminal_, 100, 30);
    for (const std::string& line : keys.screen) {
        EXPECT_TRUE(std::find(last.begin(), last.end(), line) != last.end()) << line << "\n" << ::testing::PrintToString(last);
    }
    for (const std::string& text : keys.not_on_screen) {
        EXPECT_TRUE(std::none_of(last.begin(), last.end(),
                                 [&](const std::string& line) { return line.find(text) != std::string::npos; }))
            << text << "\n" << ::testing::PrintToString(last);
    }
    if (keys.prompts > 0) {
        // Each prompt shows its placeholder once: a prompt drawn twice shows it twice.
        const std::string placeholder = kavrel::_build_interactive_placeholder();
        EXPECT_EQ(std::count(last.begin(), last.end(), placeholder), keys.prompts) << ::testing::PrintToString(last);
    }
    end_input_at_prompt();
    EXPECT_EQ(process_->wait(kWait).status, 0);
}

void erase_is_ctrl_h(termios& settings) { settings.c_cc[VERASE] = 0x08; }

void control_characters_not_shown(termios& settings) { settings.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL); }

void echo_off(termios& settings) { settings.c_lflag &= ~static_cast<tcflag_t>(ECHO); }

INSTANTIATE_TEST_SUITE_P(
    Plain, PlainKeys,
    ::testing::Values(
        // Typed during a turn; the reply went on below it.
        PlainKeysCase{"DuringATurn_Erase", "wrong words", "wrong words", "wrong words", true,
                      "\x7f\x7f\x7f\x7f\x7fthing\r", "wrong thing"},
        PlainKeysCase{"DuringATurn_EraseTheTerminalNames", "wrong words", "wrong words", "wrong words", true,
                      "\x08\x08\x08\x08\x08thing\r", "wrong thing", erase_is_ctrl_h},
        PlainKeysCase{"DuringATurn_EraseWholeCharacters", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9", true, "\x7f" "e\r",
                      "cafe"},
        PlainKeysCase{"DuringATurn_WordErase", "wrong words", "wrong words", "wrong words", true, "\x17" "fixed\r",
                      "wrong fixed"},
        PlainKeysCase{"DuringATurn_Kill", "wrong words", "wrong words", "wrong words", true, "\x15" "fixed\r", "fixed"},
        PlainKeysCase{"DuringATurn_Nul", std::string("\0late", 5), "late", "late", true, "\r", "late"},
        PlainKeysCase{"DuringATurn_CtrlDAtAnEmptyLine", "\x04", "", std::nullopt, false, "", std::nullopt},
        // Handed over by the Ctrl+D: out of the erase's reach, as in the terminal.
        PlainKeysCase{"DuringATurn_CtrlDAfterText", "abc\x04", "abc", "abc", false, "\x7f" "d\r", "abcd"},
        PlainKeysCase{"DuringATurn_TwoCtrlDsAtThePrompt", "hello", "hello", "hello", true, "\x04\x04", "hello"},
        PlainKeysCase{"DuringATurn_Enter", "abc\r", "abc", std::nullopt, false, "", "abc"},
        // A tab shows to its stop, here and at the prompt, and its erase goes back to where it began.
        PlainKeysCase{"DuringATurn_Tab", "a\tb", "a\tb", "a     b", true, "\x7f\x7fXY\r", "aXY"},
        PlainKeysCase{"DuringATurn_LiteralNextControlKey", "ab\x16\x17", "^W", "ab^W", true, "\x7f" "c\r", "abc"},
        PlainKeysCase{"DuringATurn_ControlCharacterWithoutEchoctl", "fo\x01o", "fo", "foo", true, "\x7f\x7fX\r",
                      "foX", control_characters_not_shown},
        // Typed at the prompt: the terminal's line mode has all of it.
        PlainKeysCase{"AtThePrompt_Erase", "", "", "", false, "wrong words\x7f\x7f\x7f\x7f\x7fthing\r", "wrong thing"},
        PlainKeysCase{"AtThePrompt_WordErase", "", "", "", false, "wrong words\x17" "fixed\r", "wrong fixed"},
        PlainKeysCase{"AtThePrompt_Kill", "", "", "", false, "wrong words\x15" "fixed\r", "fixed"},
        PlainKeysCase{"AtThePrompt_Nul", "", "", "", false, std::string("\0late\r", 6), "late"},
        PlainKeysCase{"AtThePrompt_CtrlDAtAnEmptyLine", "", "", "", false, "\x04", std::nullopt},
        PlainKeysCase{"AtThePrompt_TwoCtrlDsAfterText", "", "", "", false, "hello\x04\x04", "hello"},
        PlainKeysCase{"AtThePrompt_Enter", "", "", "", false, "abc\r", "abc"},
        PlainKeysCase{"AtThePrompt_Tab", "", "", "", true, "a\tb\x7f\x7f" "c\r", "ac"},
        PlainKeysCase{"AtThePrompt_TabSent", "", "", "", true, "a\tb\r", "a\tb", nullptr, "a     b", "echo: a\tb"},
        // Ctrl+V takes the one key after it as text: a control key shows as ^X (as nothing without
        // ECHOCTL; either way it is sent, and the reply shows it stripped), a NUL is taken alone.
        PlainKeysCase{"AtThePrompt_LiteralNextControlKey", "", "", "", true, "ab\x16\x01" "c\r", "ab\x01" "c", nullptr,
                      "ab^Ac", "echo: abc"},
        PlainKeysCase{"AtThePrompt_LiteralNextControlKeyWithoutEchoctl", "", "", "", true, "ab\x16\x01" "c\r",
                      "ab\x01" "c", control_characters_not_shown, "abc", "echo: abc"},
        PlainKeysCase{"AtThePrompt_LiteralNextNul", "", "", "", true, std::string("ab\x16\0\x7f" "c\r", 7), "ac"},
        // Ctrl+C, then keys typed, and the turn's answer, its end and the interrupt's idle state
        // read together: each key echoed once, and the prompt shows the line it sends. The signal
        // key is shown as the terminal shows it: ^C, or nothing without ECHOCTL.
        PlainKeysCase{.name = "DuringATurn_CtrlCThenTypedAndTheTurnsEndInOneRead", .during_turn = "hello",
                      .echoed = "hello", .prompt = "hello", .edited_by_zelkor = true, .at_prompt = "X\r",
                      .sent = "helloX", .before = {typed("\x03"), shows("Interrupt sent.")},
                      .ends_in_one_read = true, .screen = {"^C", "hello"}, .prompts = 3},
        PlainKeysCase{.name = "DuringATurn_OutputThenCtrlCWithoutEchoctlThenTypedAndTheTurnsEndInOneRead",
                      .during_turn = "hello", .echoed = "hello", .prompt = "hello", .edited_by_zelkor = true,
                      .at_prompt = "X\r", .sent = "helloX", .keys = control_characters_not_shown,
                      .before = {pushed(Json{{"type", "agent_message"}, {"content", "working on it"}}),
                                 shows("working on it"), typed("\x03"), shows("Interrupt sent.")},
                      .ends_in_one_read = true, .screen = {"working on it", "hello"}, .not_on_screen = {"^C"},
                      .prompts = 3},
        // Ctrl+C in a question's dialog during a turn: what is typed next is echoed as any key
        // typed during a turn.
        PlainKeysCase{.name = "DuringATurn_CtrlCInAQuestionsDialog", .during_turn = "hello", .echoed = "hello",
                      .prompt = "hello", .edited_by_zelkor = true, .at_prompt = "X\r", .sent = "helloX",
                      .before = {pushed(choice_question("ask-1", "Which format?")), shows("Your answer (1): "),
                                 typed("\x03"), shows("Interrupt sent.")},
                      .screen = {"Your answer (1): ^C"}, .prompts = 3},
        // Ctrl+C at the prompt drops the line, shown as the terminal shows it.
        PlainKeysCase{.name = "AtThePrompt_CtrlC", .prompt = "", .edited_by_zelkor = true, .at_prompt = "cd\r",
                      .sent = "cd", .before = {typed("ab"), shows("ab"), typed("\x03"), shows("No active turn")},
                      .screen = {"> ab^C"}, .prompts = 3},
        // A question while the prompt is open and no turn runs: once it is answered, one prompt
        // is left, with what was typed before it came shown once.
        PlainKeysCase{.name = "AtThePrompt_AQuestionComes", .prompt = "", .edited_by_zelkor = true,
                      .at_prompt = "abc\r", .sent = "abc",
                      .before = {pushed(choice_question("ask-1", "Which format?")), shows("Your answer (1): "),
                                 typed("2\r"), shows(kavrel::_build_interactive_placeholder())},
                      .prompts = 3},
        PlainKeysCase{.name = "AtThePrompt_AQuestionComesAfterKeysTyped", .prompt = "", .edited_by_zelkor = true,
                      .at_prompt = "c\r", .sent = "abc",
                      .before = {typed("ab"), shows("ab"), pushed(choice_question("ask-1", "Which format?")),
                                 shows("A question came while you were typing"), shows("> ab")},
                      .after = {shows("Your answer (1): "), typed("2\r")}, .prompts = 3},
        // Without echo the terminal's reprint key is a character of the line.
        PlainKeysCase{.name = "AtThePrompt_ReprintKeyWithoutEcho", .prompt = "", .edited_by_zelkor = true,
                      .at_prompt = "ab\x12" "c\r", .sent = "ab\x12" "c", .keys = echo_off, .shown = "",
                      .reply = "echo: abc"}),
    [](const ::testing::TestParamInfo<PlainKeysCase>& info) { return info.param.name; });

// Standard output a file (`zelkor > log`; `zelkor | tee log` is the same to zelkor): the output is
// plain, and what is typed is echoed on the terminal the keys come from, during a turn and when the
// next prompt shows it again, never written into the output; the line it makes is sent.
TEST_F(InteractiveShell, PlainEchoGoesToTheTerminalNeverIntoTheOutput) {
    const testing::TempDir dir;
    const std::filesystem::path log = dir.path() / "log";
    std::ofstream{log};  // opened for writing as it is, as a shell's `>` would have made it
    output_path_ = log.string();
    const auto logged = [&log] {
        std::ifstream in(log, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    server_.default_script(Script{}.send(metadata(kThread, true)).on("query", testing::Reply(echo_reply_but_slow)));
    launch();
    ASSERT_TRUE(eventually([&] { return logged().find(kToolbar) != std::string::npos; })) << logged();
    ASSERT_TRUE(connection_open(0));
    terminal_.type("slow\r");
    server_.wait_for_frame(0, "query");
    std::size_t from = terminal_.mark();
    terminal_.type("draft words");
    ASSERT_TRUE(terminal_.wait_for("draft words", from, kWait)) << terminal_.transcript();
    from = terminal_.mark();
    ASSERT_TRUE(server_.run(0, Actions{}
                                   .send(Json{{"type", "agent_message"}, {"content", "echo: slow"}})
                                   .send(Json{{"type", "complete"}})));
    // The next prompt shows the line again, on the terminal.
    ASSERT_TRUE(terminal_.wait_for("draft words", from, kWait)) << terminal_.transcript();
    ASSERT_TRUE(eventually([&] { return logged().find("echo: slow") != std::string::npos; })) << logged();
    terminal_.type(" sent\r");
    EXPECT_EQ(server_.wait_for_frame(0, "query").json().value("query", std::string()), "draft words sent");
    ASSERT_TRUE(eventually([&] { return logged().find("echo: draft words sent") != std::string::npos; })) << logged();
    terminal_.type("\x04");
    EXPECT_EQ(process_->wait(kWait).status, 0);
    // Only the reply carries the words into the output.
    const std::string output = logged();
    EXPECT_EQ(output.find("draft words"), output.find("echo: draft words sent") + std::string_view("echo: ").size())
        << output;
    EXPECT_EQ(terminal_.stty(), stty_before_);
}

// Ctrl+C at a prompt that edits a line taken during a turn drops it, as the terminal drops its own
// line: the prompt shown again after the notice is empty and reads what is typed next.
TEST_F(InteractiveShell, PlainCtrlCAtAPromptShowingALineTakenDuringATurnDropsIt) {
    environment_["NO_COLOR"] = "1";
    std::size_t from = 0;
    ASSERT_NO_FATAL_FAILURE(type_during_a_slow_turn("abc", from));
    ASSERT_TRUE(server_.run(0, Actions{}
                                   .send(Json{{"type", "agent_message"}, {"content", "echo: slow"}})
                                   .send(Json{{"type", "complete"}})));
    ASSERT_TRUE(prompt_is_back_with_draft("abc")) << terminal_.transcript();
    ASSERT_TRUE(eventually([this] {
        termios settings{};
        return ::tcgetattr(terminal_.slave(), &settings) == 0 && (settings.c_lflag & (ICANON | ECHO)) == 0;
    })) << terminal_.transcript();
    from = terminal_.mark();
    terminal_.type("\x03");
    ASSERT_TRUE(terminal_.wait_for("No active turn to interrupt.", from, kWait)) << terminal_.transcript();
    ASSERT_TRUE(prompt_is_back()) << terminal_.transcript().substr(from);
    ASSERT_TRUE(enter("x", "echo: x")) << terminal_.transcript().substr(from);
    EXPECT_EQ(server_.wait_for_frame(0, "query").json().value("query", std::string()), "x");
    end_input_at_prompt();
    EXPECT_EQ(process_->wait(kWait).status, 0);
}

// Ctrl+C drops what was typed and not yet read, as the terminal's own line mode does: also a line
// begun during a turn that output has since gone on below (held for the next prompt meanwhile).
TEST_F(InteractiveShell, PlainCtrlCDuringATurnDropsTheLineBegunAlsoWhenOutputCameBelowIt) {
    environment_["NO_COLOR"] = "1";
    std::size_t from = 0;
    ASSERT_NO_FATAL_FAILURE(type_during_a_slow_turn("abc", from));
    ASSERT_TRUE(server_.push(0, Json{{"type", "agent_message"}, {"content", "working on it"}}));
    ASSERT_TRUE(terminal_.wait_for("working on it", from, kWait)) << terminal_.transcript();
    terminal_.type("\x03");
    ASSERT_TRUE(terminal_.wait_for("Interrupt sent.", from, kWait)) << terminal_.transcript();
    from = terminal_.mark();
    ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
    ASSERT_TRUE(prompt_is_back()) << terminal_.transcript().substr(from);
    ASSERT_TRUE(enter("x", "echo: x")) << terminal_.transcript().substr(from);
    EXPECT_EQ(server_.wait_for_frame(0, "query").json().value("query", std::string()), "x");
    end_input_at_prompt();
    EXPECT_EQ(process_->wait(kWait).status, 0);
}

// The line editor: the answer typed in one go with the Ctrl+C that leaves a question's dialog
// reaches the numbered line the question goes to, whether the dialog had read those keys or not.
TEST_F(InteractiveShell, AnAnswerTypedWithTheCtrlCLeavingTheDialogReachesItsNumberedLine) {
    server_.script(0, endless_turn());
    start();
    ASSERT_TRUE(enter("long job", "working on it")) << terminal_.transcript();
    ASSERT_TRUE(server_.push(0, choice_question("ask-1", "Which format?")));
    const std::vector<std::string> screen = testing::wait_for_screen(terminal_, 100, 30, testing::dialog_takes_keys, kWait);
    ASSERT_TRUE(testing::dialog_takes_keys(screen)) << ::testing::PrintToString(screen);
    terminal_.type("\x03" "2\r");
    EXPECT_EQ(server_.wait_for_frame(0, "ask_message").json()["answers"], (Json{{"Which format?", "Plain"}}));
    ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
    end_input_at_prompt();
    EXPECT_EQ(process_->wait(kWait).status, 0);
}

// A question that is asked before the prompt has opened keeps the keyboard until it is answered on
// its thread: the prompt, opening meanwhile (here once a service that binds no thread has kept it
// waiting long enough), waits for it. In the line editor the prompt would otherwise take the keys
// and hide the question behind it, and a line entered there could replace its thread first.
class QuestionBeforeThePrompt : public InteractiveShell, public ::testing::WithParamInterface<OutputMode> {};

TEST_P(QuestionBeforeThePrompt, KeepsTheKeyboardWhenThePromptOpens) {
    const bool plain = GetParam() == OutputMode::Plain;
    if (plain) environment_["NO_COLOR"] = "1";
    shorten_held_prompt_bound();
    server_.default_script(Script{}.send(choice_question("ask-1", "Which format?")).on("query", testing::Reply(echo_reply)));
    launch({"--thread-id", "abc"});
    if (plain) {
        ASSERT_TRUE(terminal_.wait_for("Your answer (1): ", 0, kWait)) << terminal_.transcript();
    } else {
        const std::vector<std::string> screen =
            testing::wait_for_screen(terminal_, 100, 30, testing::dialog_takes_keys, kWait);
        ASSERT_TRUE(testing::dialog_takes_keys(screen)) << ::testing::PrintToString(screen);
    }
    ASSERT_TRUE(terminal_.wait_for(kavrel::NO_HISTORY_NOTICE, 0, kWait)) << terminal_.transcript();
    // The prompt is free to open now: give it the moment it would take to take the keys.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    terminal_.type(plain ? "2\r" : "\x1b[B\r");  // the second choice
    EXPECT_EQ(server_.wait_for_frame(0, "ask_message").json()["answers"], (Json{{"Which format?", "Plain"}}));
    ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
    ASSERT_TRUE(enter("after", "echo: after")) << terminal_.transcript();
    end_input_at_prompt();
    EXPECT_EQ(process_->wait(kWait).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Thread, QuestionBeforeThePrompt, ::testing::Values(OutputMode::LineEditor, OutputMode::Plain),
                         [](const ::testing::TestParamInfo<OutputMode>& info) {
                             return testing::output_mode_name(info.param);
                         });

INSTANTIATE_TEST_SUITE_P(Thread, QuestionOfAnEarlierThread,
                         ::testing::Values(LeftQuestionCase{"ReplacedByNew", LineTyped::New},
                                           LeftQuestionCase{"ReplacedByAPickedRow", LineTyped::PickedRow},
                                           LeftQuestionCase{"AtTheSessionsEnd", LineTyped::Quit}),
                         [](const ::testing::TestParamInfo<LeftQuestionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelkor::e2e
