// Job control as at any shell: zelkor started from a real interactive bash on a pseudo-terminal,
// suspended with Ctrl+Z, continued with `fg` and `bg`, ended with `kill %1`, against the loopback
// agent service, in a temporary home.

#include "kavrel/runner/runner_timings.h"
#include "support/agent_questions.h"
#include "support/fake_account_service.h"
#include "support/fake_agent_server.h"
#include "support/fake_http_service.h"
#include "support/instrumented_build.h"
#include "support/interactive_bash.h"
#include "support/pseudo_terminal.h"
#include "support/pty_screen.h"
#include "support/pty_session.h"
#include "support/saved_sessions.h"
#include "support/temp_home.h"
#include "support/terminal_hold.h"
#include "support/zelkor_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelkor::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Actions;
using testing::choice_question;
using testing::InteractiveBash;
using testing::Json;
using testing::Script;

constexpr const char* kToken = "tok-1";
constexpr const char* kUserId = "user-1";
constexpr const char* kToolbar = "type / for commands";
constexpr std::chrono::seconds kWait{10};
// Keys typed for zelkor while a turn runs, which the shell would run if they outlived it.
constexpr std::string_view kLeakingKeys = "echo LEAK-$((40+2))\r";
// A line the shell runs once it has the terminal again: its answer shows the shell reads it.
constexpr std::string_view kShellCheck = "/bin/echo OK-$((40+2))";
constexpr std::string_view kShellAnswer = "\nOK-42";

class JobControl : public ::testing::Test {
protected:
    JobControl() {
        testing::serve_user_service(http_, {.tokens = {{kToken, kUserId}}});
        testing::serve_file_api(http_, {.accepted_tokens = {kToken}});
        // Every turn runs until the test ends it.
        const Json working{{"type", "agent_message"}, {"content", "working on it"}};
        server_.default_script(Script{}
                                   .send(Json{{"type", "metadata"}, {"thread_id", "thread-jobs"}, {"is_new", true}})
                                   .on("query", Actions{}.send(working)));
    }

    // Starts bash, then zelkor from it, and waits for zelkor's first prompt.
    void start() {
        start_shell();
        ASSERT_NO_FATAL_FAILURE(start_zelkor());
    }

    // Starts bash, with zelkor's environment (environment_ added).
    void start_shell() {
        run_ = testing::against_fakes(server_, http_, home_, {"--token", kToken, "--user-id", kUserId});
        run_.environment.insert({{"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
        for (const auto& [name, value] : environment_) run_.environment[name] = value;
        bash_ = std::make_unique<InteractiveBash>(terminal_, testing::program_environment(run_));
        stty_before_ = terminal_.stty();
    }

    // Starts zelkor from the shell and waits for its first prompt.
    void start_zelkor() {
        std::vector<std::string> command = command_prefix_;
        command.push_back(testing::program_path(run_));
        command.insert(command.end(), run_.args.begin(), run_.args.end());
        const std::size_t from = terminal_.mark();
        terminal_.type(testing::shell_quoted(command) + "\r");
        zelkor_ = bash_->wait_for_job();
        ASSERT_GT(zelkor_, 0) << terminal_.transcript();
        ASSERT_TRUE(terminal_.wait_for(kToolbar, from, kWait)) << terminal_.transcript();
    }

    // Sends `line` to the agent and waits until the turn has started.
    void start_turn(const std::string& line) {
        const std::size_t from = terminal_.mark();
        terminal_.type(line + "\r");
        ASSERT_TRUE(terminal_.wait_for("working on it", from, kWait)) << terminal_.transcript();
    }

    // Ctrl+Z; returns once zelkor is stopped and the shell has the terminal again.
    void suspend() {
        const std::size_t from = terminal_.mark();
        terminal_.type("\x1a");
        ASSERT_TRUE(testing::wait_until_process_stopped(zelkor_, kWait)) << terminal_.transcript();
        ASSERT_TRUE(terminal_.wait_for(InteractiveBash::kPrompt, from, kWait)) << terminal_.transcript();
    }

    // Completes the running turn and ends zelkor with Ctrl+D at the prompt that follows; returns
    // once the shell's prompt is back.
    void complete_turn_and_end() {
        const std::size_t from = terminal_.mark();
        ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
        ASSERT_TRUE(terminal_.wait_for(kToolbar, from, kWait)) << terminal_.transcript();
        terminal_.type("\x04");
        ASSERT_TRUE(terminal_.wait_for(InteractiveBash::kPrompt, from, kWait)) << terminal_.transcript();
    }

    // True once the open prompt of zelkor shows `text` on the screen.
    bool prompt_shows(const std::string& text) {
        auto shows = [&](const std::vector<std::string>& lines) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.rfind("> " + text, 0) == 0; });
        };
        return shows(testing::wait_for_screen(terminal_, 100, 30, shows));
    }

    // Stops zelkor by SIGSTOP, as a debugger, a supervisor or a script does: no handler of
    // zelkor's runs. Returns once the shell has the terminal again.
    void stop_unseen() {
        const std::size_t from = terminal_.mark();
        ASSERT_EQ(::kill(zelkor_, SIGSTOP), 0);
        ASSERT_TRUE(testing::wait_until_process_stopped(zelkor_, kWait)) << terminal_.transcript();
        ASSERT_TRUE(terminal_.wait_for(InteractiveBash::kPrompt, from, kWait)) << terminal_.transcript();
    }

    // True once the terminal is out of its line mode and echo: zelkor edits what is typed.
    bool held_by_zelkor() {
        return testing::eventually(
            [this] {
                termios settings{};
                return ::tcgetattr(terminal_.slave(), &settings) == 0 && (settings.c_lflag & (ICANON | ECHO)) == 0;
            },
            kWait);
    }

    // The query of the next "query" frame zelkor sends.
    std::string next_query() { return server_.wait_for_frame(0, "query").json().value("query", std::string()); }

    // The shell reads the next line as typed (anything zelkor left in the terminal's input would
    // run before it or spoil it), and the terminal's settings are the shell's. The pending input
    // is not read here: the shell is reading it.
    void expect_shell_as_found() {
        ASSERT_TRUE(bash_->run(kShellCheck)) << terminal_.transcript();
        const std::string transcript = terminal_.transcript();
        EXPECT_THAT(transcript, HasSubstr(std::string(kShellAnswer)));
        EXPECT_THAT(transcript, Not(HasSubstr("LEAK-42")));
        EXPECT_EQ(terminal_.stty(), stty_before_);
    }

    std::map<std::string, std::string> environment_;
    std::vector<std::string> command_prefix_;  // words before zelkor's command line
    testing::TempHome home_;
    testing::FakeHttpService http_;
    testing::FakeAgentServer server_;
    testing::ZelkorOptions run_;
    testing::PseudoTerminal terminal_{100, 30};
    std::unique_ptr<InteractiveBash> bash_;
    std::string stty_before_;
    pid_t zelkor_ = -1;
};

struct SuspendedEnd {
    std::string name;
    bool during_turn;  // suspended during a turn, else at the prompt
    bool background;   // continued in the background (`bg`) before the signal
    int signo;
    std::string notice;  // how the shell reports the end of the job
};

void PrintTo(const SuspendedEnd& end, std::ostream* out) { *out << end.name; }

class SuspendedZelkor : public JobControl, public ::testing::WithParamInterface<SuspendedEnd> {};

// `kill %1` (also with HUP and QUIT) ends a suspended zelkor at once: the shell sends the signal
// and then SIGCONT to a job in the background, and zelkor must not stop again on the way out.
TEST_P(SuspendedZelkor, EndsAtOnceOnKillWithTheTerminalAsFound) {
    const SuspendedEnd& param = GetParam();
    if (testing::kInstrumentation == testing::Instrumentation::thread && param.background && !param.during_turn) {
        // Continued by `bg` at a prompt, zelkor waits for the foreground in tcdrain, which the
        // terminal answers with a stop (SIGTTOU). The shipped program runs the SIGTERM handler as
        // SIGCONT lets it go on; ThreadSanitizer defers a handler until the thread leaves a call
        // it intercepts, and the kernel restarts tcdrain, which stops the process again first.
        GTEST_SKIP() << "ThreadSanitizer runs the handler only after tcdrain, which stops again first";
    }
    ASSERT_NO_FATAL_FAILURE(start());
    if (param.during_turn) {
        ASSERT_NO_FATAL_FAILURE(start_turn("long job"));
        terminal_.type(kLeakingKeys);
        ASSERT_TRUE(terminal_.wait_for_unread_input(kLeakingKeys.size()));
    } else {
        const std::size_t from = terminal_.mark();
        terminal_.type("\x1b[200~draft\x1b[201~");  // pasted: drawn in one piece
        ASSERT_TRUE(terminal_.wait_for("draft", from, kWait)) << terminal_.transcript();
    }
    ASSERT_NO_FATAL_FAILURE(suspend());
    EXPECT_EQ(terminal_.stty(), stty_before_);
    if (param.background) {
        ASSERT_TRUE(bash_->run("bg")) << terminal_.transcript();
        if (param.during_turn) {
            // The turn goes on in the background, and the terminal stays the shell's.
            const std::size_t from = terminal_.mark();
            ASSERT_TRUE(server_.push(0, Json{{"type", "agent_message"}, {"content", "still working"}}));
            ASSERT_TRUE(terminal_.wait_for("still working", from, kWait)) << terminal_.transcript();
            EXPECT_NE(testing::process_state(zelkor_), 'T');
            EXPECT_EQ(terminal_.stty(), stty_before_);
        } else {
            // The prompt needs the keyboard: the terminal stops zelkor, as it does any job.
            ASSERT_TRUE(bash_->wait_for_job_report("Stopped")) << terminal_.transcript();
        }
    }
    const std::size_t from = terminal_.mark();
    ASSERT_TRUE(bash_->run("kill -" + std::string(::sigabbrev_np(param.signo)) + " %1")) << terminal_.transcript();
    // The shell follows SIGTERM and SIGHUP with SIGCONT, not SIGQUIT: a stopped job, any program,
    // ends by a signal that dumps core only once it is continued.
    const bool stopped = !(param.during_turn && param.background);
    if (param.signo == SIGQUIT && stopped) {
        ASSERT_TRUE(bash_->run("kill -CONT %1")) << terminal_.transcript();
    }
    ASSERT_TRUE(InteractiveBash::wait_until_gone(zelkor_)) << "state " << testing::process_state(zelkor_) << "\n"
                                                            << terminal_.transcript();
    ASSERT_NO_FATAL_FAILURE(expect_shell_as_found());
    EXPECT_TRUE(bash_->wait_for_end_report(param.notice, from)) << terminal_.transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Kill, SuspendedZelkor,
    ::testing::Values(SuspendedEnd{"TERMAtAPrompt", false, false, SIGTERM, "Terminated"},
                      SuspendedEnd{"HUPAtAPrompt", false, false, SIGHUP, "Hangup"},
                      SuspendedEnd{"QUITAtAPrompt", false, false, SIGQUIT, "Quit"},
                      SuspendedEnd{"TERMDuringATurn", true, false, SIGTERM, "Terminated"},
                      SuspendedEnd{"HUPDuringATurnAfterBg", true, true, SIGHUP, "Hangup"},
                      SuspendedEnd{"TERMAtAPromptAfterBg", false, true, SIGTERM, "Terminated"}),
    [](const ::testing::TestParamInfo<SuspendedEnd>& info) { return info.param.name; });

struct StopAtAPrompt {
    std::string name;
    bool by_key;  // Ctrl+Z, else a SIGTSTP sent from elsewhere
};

void PrintTo(const StopAtAPrompt& stop, std::ostream* out) { *out << stop.name; }

class StoppedAtAPrompt : public JobControl, public ::testing::WithParamInterface<StopAtAPrompt> {};

// Stopped at a prompt with a draft, continued with `bg` (the terminal stops zelkor again: the
// prompt needs the keyboard) and then `fg`: the prompt and its toolbar are drawn once below the
// shell's lines, with no stale copy left above the one in use.
TEST_P(StoppedAtAPrompt, BgThenFgDrawsThePromptOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The prompt that reads the draft is the one of the bound thread.
    ASSERT_TRUE(terminal_.wait_for("thread-jobs", 0, kWait)) << terminal_.transcript();
    std::size_t from = terminal_.mark();
    terminal_.type("\x1b[200~draft\x1b[201~");
    ASSERT_TRUE(terminal_.wait_for("draft", from, kWait)) << terminal_.transcript();
    if (GetParam().by_key) {
        ASSERT_NO_FATAL_FAILURE(suspend());
    } else {
        from = terminal_.mark();
        ASSERT_EQ(::kill(zelkor_, SIGTSTP), 0);
        ASSERT_TRUE(testing::wait_until_process_stopped(zelkor_, kWait)) << terminal_.transcript();
        ASSERT_TRUE(terminal_.wait_for(InteractiveBash::kPrompt, from, kWait)) << terminal_.transcript();
    }
    ASSERT_TRUE(bash_->run("bg")) << terminal_.transcript();
    ASSERT_TRUE(bash_->wait_for_job_report("Stopped")) << terminal_.transcript();

    from = terminal_.mark();
    terminal_.type("fg\r");
    ASSERT_TRUE(terminal_.wait_for(kToolbar, from, kWait)) << terminal_.transcript();
    // A key drawn in place comes after any drawing the continues asked for.
    terminal_.type("X");
    const std::vector<std::string> screen = testing::wait_for_screen(terminal_, 100, 30, [](const auto& lines) {
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("> draftX", 0) == 0; });
    });
    const auto fg_line = std::find_if(screen.rbegin(), screen.rend(), [](const std::string& line) {
        return line.rfind(std::string(InteractiveBash::kPrompt) + "fg", 0) == 0;
    });
    ASSERT_NE(fg_line, screen.rend()) << terminal_.transcript();
    const auto since_fg = std::vector<std::string>(fg_line.base(), screen.end());
    const auto count = [&](const std::string& text, bool at_start) {
        return std::count_if(since_fg.begin(), since_fg.end(), [&](const std::string& line) {
            return at_start ? line.rfind(text, 0) == 0 : line.find(text) != std::string::npos;
        });
    };
    EXPECT_EQ(count("> draft", true), 1) << terminal_.transcript();
    EXPECT_EQ(count(kToolbar, false), 1) << terminal_.transcript();
}

INSTANTIATE_TEST_SUITE_P(Stop, StoppedAtAPrompt,
                         ::testing::Values(StopAtAPrompt{"CtrlZ", true}, StopAtAPrompt{"SIGTSTP", false}),
                         [](const ::testing::TestParamInfo<StopAtAPrompt>& info) { return info.param.name; });

// How zelkor draws on the terminal of a test: the line editor, or plain output (NO_COLOR, or a dumb
// terminal, which shows every escape sequence as text).
struct Drawing {
    std::string name;
    std::map<std::string, std::string> environment;
    bool line_editor;
};

void PrintTo(const Drawing& drawing, std::ostream* out) { *out << drawing.name; }

std::vector<Drawing> drawings() {
    return {{"LineEditor", {}, true}, {"NoColor", {{"NO_COLOR", "1"}}, false}, {"Dumb", {{"TERM", "dumb"}}, false}};
}

class TurnStopped : public JobControl, public ::testing::WithParamInterface<Drawing> {};

// Ctrl+Z during a turn, then `fg`: the prompt after the turn is drawn once, with the keys typed
// during the turn as its line (the shell never got them: zelkor read them, in both output modes).
// Plain output stays plain text throughout.
TEST_P(TurnStopped, CtrlZDuringATurnLeavesOnePromptAfterIt) {
    const Drawing& drawing = GetParam();
    environment_ = drawing.environment;
    ASSERT_NO_FATAL_FAILURE(start_shell());
    const std::size_t launched = terminal_.mark();
    ASSERT_NO_FATAL_FAILURE(start_zelkor());
    ASSERT_NO_FATAL_FAILURE(start_turn("long job"));
    std::size_t from = terminal_.mark();
    terminal_.type("draft typed");
    if (drawing.line_editor) {
        ASSERT_TRUE(terminal_.wait_for_unread_input(11));
    } else {
        ASSERT_TRUE(terminal_.wait_for("draft typed", from, kWait)) << terminal_.transcript();  // zelkor's echo
    }
    ASSERT_NO_FATAL_FAILURE(suspend());
    EXPECT_EQ(terminal_.stty(), stty_before_);

    terminal_.type("fg\r");
    from = terminal_.mark();
    ASSERT_TRUE(server_.push(0, Json{{"type", "agent_message"}, {"content", "still working"}}));
    ASSERT_TRUE(terminal_.wait_for("still working", from, kWait)) << terminal_.transcript();
    from = terminal_.mark();
    ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
    ASSERT_TRUE(prompt_shows("draft typed")) << terminal_.transcript();
    terminal_.type(" now\r");
    const std::string line = "draft typed now";  // the line sent from the prompt after the turn
    server_.wait_for_frame(0, "query");  // "long job"
    EXPECT_EQ(server_.wait_for_frame(0, "query").json().value("query", std::string()), line);
    // Between the turn's last line and the line sent, which the prompt read: one prompt, drawn
    // once (any other showing of it came before the line was read).
    const std::string sent_line = "> " + line;
    const std::vector<std::string> screen = testing::wait_for_screen(terminal_, 100, 30, [&](const auto& lines) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& shown) { return shown.rfind(sent_line, 0) == 0; });
    });
    const auto last_of_turn = std::find_if(screen.begin(), screen.end(), [](const std::string& shown) {
        return shown.find("still working") != std::string::npos;
    });
    const auto sent = std::find_if(last_of_turn, screen.end(), [&](const std::string& shown) {
        return shown.rfind(sent_line, 0) == 0;
    });
    ASSERT_NE(sent, screen.end()) << ::testing::PrintToString(screen);
    const auto count = [&](const std::string& text, bool at_start) {
        return std::count_if(last_of_turn, std::next(sent), [&](const std::string& shown) {
            return at_start ? shown.rfind(text, 0) == 0 : shown.find(text) != std::string::npos;
        });
    };
    EXPECT_EQ(count("> ", true), 1) << ::testing::PrintToString(screen);
    // The plain prompt's placeholder line stays above it (the line editor's toolbar goes with the
    // line sent).
    if (!drawing.line_editor) {
        EXPECT_EQ(count(kToolbar, false), 1) << ::testing::PrintToString(screen);
    }

    from = terminal_.mark();
    ASSERT_NO_FATAL_FAILURE(complete_turn_and_end());
    ASSERT_TRUE(bash_->run("echo status-$?")) << terminal_.transcript();
    EXPECT_THAT(terminal_.transcript().substr(from), HasSubstr("\nstatus-0"));
    ASSERT_NO_FATAL_FAILURE(expect_shell_as_found());
    if (!drawing.line_editor) {
        // bash runs without line editing and writes no escape sequence either.
        const std::string written = terminal_.transcript().substr(launched);
        EXPECT_EQ(written.find('\x1b'), std::string::npos) << ::testing::PrintToString(written);
    }
}

INSTANTIATE_TEST_SUITE_P(Drawings, TurnStopped, ::testing::ValuesIn(drawings()),
                         [](const ::testing::TestParamInfo<Drawing>& info) { return info.param.name; });

// After `bg` the turn goes on in the background; when zelkor needs the keyboard the terminal
// stops it, and `fg` gives it the keyboard back with the prompt drawn whole.
TEST_F(JobControl, AfterBgTheTurnGoesOnAndFgTakesTheKeyboardBack) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(start_turn("long job"));
    ASSERT_NO_FATAL_FAILURE(suspend());
    ASSERT_TRUE(bash_->run("bg")) << terminal_.transcript();
    ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
    ASSERT_TRUE(bash_->wait_for_job_report("Stopped")) << terminal_.transcript();
    EXPECT_EQ(terminal_.stty(), stty_before_);

    const std::size_t from = terminal_.mark();
    terminal_.type("fg\r");
    ASSERT_TRUE(terminal_.wait_for(kToolbar, from, kWait)) << terminal_.transcript();
    EXPECT_NE(terminal_.stty(), stty_before_);  // the keyboard is zelkor's again
    terminal_.type("again\r");
    EXPECT_EQ(server_.wait_for_frame(0, "query").json().value("query", std::string()), "long job");
    EXPECT_EQ(server_.wait_for_frame(0, "query").json().value("query", std::string()), "again");
    ASSERT_NO_FATAL_FAILURE(complete_turn_and_end());
    ASSERT_NO_FATAL_FAILURE(expect_shell_as_found());
}

// After Ctrl+C in a question's dialog the question is asked again as a numbered line. Ctrl+Z
// there stops zelkor at once, before any answer goes out; after `fg` the line takes the answer.
TEST_F(JobControl, CtrlZAtANumberedLineStopsAtOnceAndFgThenAnswers) {
    // The dialog takes keys at once: the test types only what the user chose.
    environment_[std::string(kavrel::kAskDialogTypingPauseVariable)] = "0.001";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(start_turn("long job"));
    std::size_t from = terminal_.mark();
    ASSERT_TRUE(server_.push(0, choice_question("ask-1", "Which format?")));
    ASSERT_TRUE(terminal_.wait_for("Enter to confirm", from, kWait)) << terminal_.transcript();
    from = terminal_.mark();
    terminal_.type("\x03");
    ASSERT_TRUE(terminal_.wait_for("Your answer", from, kWait)) << terminal_.transcript();

    from = terminal_.mark();
    terminal_.type("\x1a");
    ASSERT_TRUE(testing::wait_until_process_stopped(zelkor_, kWait)) << terminal_.transcript();
    ASSERT_TRUE(terminal_.wait_for(InteractiveBash::kPrompt, from, kWait)) << terminal_.transcript();
    const std::vector<std::string> types = server_.frame_types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "ask_message"), 0) << "answered before it stopped";
    EXPECT_EQ(terminal_.stty(), stty_before_);

    terminal_.type("fg\r");
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (testing::process_state(zelkor_) == 'T') {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << terminal_.transcript();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    terminal_.type("2\r");
    const Json answer = server_.wait_for_frame(0, "ask_message").json();
    EXPECT_EQ(answer["message_id"], "ask-1");
    EXPECT_EQ(answer["answers"], (Json{{"Which format?", "Plain"}}));
    ASSERT_NO_FATAL_FAILURE(complete_turn_and_end());
    ASSERT_NO_FATAL_FAILURE(expect_shell_as_found());
}

// Plain output: a line begun during a turn shows at the next prompt, and zelkor edits it with the
// terminal's keys (the terminal's line editing and echo are off for the whole session). Ctrl+Z
// gives the shell its own settings; once zelkor has the terminal again (`fg`, also after `bg`:
// a job that runs gets no signal from `fg`), the prompt shows the line again and the terminal's
// keys, as the user left them while zelkor was stopped, act on all of it.
struct StoppedLine {
    std::string name;
    std::vector<std::string> while_stopped;  // shell commands before `fg`
    std::string keys;                        // typed at the prompt shown again
    std::string sent;
};

void PrintTo(const StoppedLine& line, std::ostream* out) { *out << line.name; }

class StoppedPlainPrompt : public JobControl, public ::testing::WithParamInterface<StoppedLine> {};

TEST_P(StoppedPlainPrompt, GivesTheShellItsSettingsAndEditsTheLineOnceBack) {
    const StoppedLine& param = GetParam();
    environment_["NO_COLOR"] = "1";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(start_turn("long job"));
    std::size_t from = terminal_.mark();
    terminal_.type("wrong words");
    ASSERT_TRUE(terminal_.wait_for("wrong words", from, kWait)) << terminal_.transcript();
    ASSERT_TRUE(server_.push(0, Json{{"type", "agent_message"}, {"content", "done"}}));
    ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
    ASSERT_TRUE(prompt_shows("wrong words")) << terminal_.transcript();
    ASSERT_TRUE(held_by_zelkor()) << terminal_.transcript();
    ASSERT_NO_FATAL_FAILURE(suspend());
    EXPECT_EQ(terminal_.stty(), stty_before_);
    // The key shows as the terminal's echo shows it, which zelkor had turned off.
    const std::vector<std::string> stopped = testing::screen_lines(terminal_, 100, 30);
    EXPECT_TRUE(std::find(stopped.begin(), stopped.end(), "> wrong words^Z") != stopped.end())
        << ::testing::PrintToString(stopped);

    for (const std::string& command : param.while_stopped) {
        ASSERT_TRUE(bash_->run(command)) << terminal_.transcript();
        // What zelkor finds when it has the terminal again, and leaves when it goes.
        stty_before_ = terminal_.stty();
    }
    from = terminal_.mark();
    terminal_.type("fg\r");
    ASSERT_TRUE(terminal_.wait_for("> wrong words", from, kWait)) << terminal_.transcript();
    ASSERT_TRUE(held_by_zelkor()) << terminal_.transcript();
    terminal_.type(param.keys);
    server_.wait_for_frame(0, "query");  // "long job"
    EXPECT_EQ(server_.wait_for_frame(0, "query").json().value("query", std::string()), param.sent);
    // What was sent is what the screen showed.
    const std::vector<std::string> screen = testing::wait_for_screen(terminal_, 100, 30, [&](const auto& lines) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line == "> " + param.sent; });
    });
    EXPECT_TRUE(std::any_of(screen.begin(), screen.end(), [&](const std::string& line) { return line == "> " + param.sent; }))
        << ::testing::PrintToString(screen);
    ASSERT_NO_FATAL_FAILURE(complete_turn_and_end());
    ASSERT_NO_FATAL_FAILURE(expect_shell_as_found());
}

INSTANTIATE_TEST_SUITE_P(
    Plain, StoppedPlainPrompt,
    ::testing::Values(StoppedLine{"Fg", {}, "\x17" "fixed\r", "wrong fixed"},
                      StoppedLine{"BgThenFg", {"bg"}, "\x17" "fixed\r", "wrong fixed"},
                      StoppedLine{"EraseKeyChangedWhileStopped", {"stty erase '^H'"}, "\x08\x08\x08\x08\x08thing\r",
                                  "wrong thing"}),
    [](const ::testing::TestParamInfo<StoppedLine>& info) { return info.param.name; });

// ---- Stops zelkor never sees -----------------------------------------------------------------
// A SIGSTOP (a debugger, a supervisor, a script) runs no handler of zelkor's: zelkor stops holding
// the terminal, and the shell puts its own settings back. Whatever comes next, zelkor changes the
// terminal, or drops what was typed there, only while its job is the terminal's foreground job.

// The program that leads the terminal's foreground process group, as the session of `member` sees
// it ("": none yet, or it has not started its program).
std::string program_in_front(pid_t member) {
    std::istringstream fields(testing::process_stat_fields(member));
    std::string state;
    long parent = 0, group = 0, session = 0, tty = 0, foreground = -1;
    fields >> state >> parent >> group >> session >> tty >> foreground;
    std::ifstream comm("/proc/" + std::to_string(foreground) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

struct ProgramInFront {
    std::string name;
    std::string setup;     // run by the shell before the program ("": nothing)
    std::string typed;     // typed for the program while zelkor runs in the background
    std::string end_keys;  // typed once zelkor has gone: they end the program
    std::string kept;      // what the program took: every key typed for it
    bool service_ends = false;  // zelkor's session ends (the service refuses its token), else SIGTERM
};

void PrintTo(const ProgramInFront& program, std::ostream* out) { *out << program.name; }

class UnseenStopThenBg : public JobControl, public ::testing::WithParamInterface<ProgramInFront> {};

// Continued in the background, zelkor ends (SIGTERM, or its session ends) while another program reads
// the terminal: that program's settings, and the keys typed for it, stay as they are.
TEST_P(UnseenStopThenBg, LeavesTheTerminalOfTheProgramInFrontAlone) {
    const ProgramInFront& param = GetParam();
    environment_["NO_COLOR"] = "1";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(stop_unseen());
    ASSERT_TRUE(bash_->run("bg")) << terminal_.transcript();
    if (!param.setup.empty()) {
        ASSERT_TRUE(bash_->run(param.setup)) << terminal_.transcript();
    }
    const std::string file = (home_.path() / "typed.txt").string();
    terminal_.type("cat > " + testing::shell_quoted({file}) + "\r");
    ASSERT_TRUE(testing::eventually([this] { return program_in_front(bash_->pid()) == "cat"; }, kWait))
        << terminal_.transcript();
    const std::string settings = terminal_.stty();
    if (!param.typed.empty()) {
        const std::size_t from = terminal_.mark();
        terminal_.type(param.typed);
        ASSERT_TRUE(terminal_.wait_for(param.typed, from, kWait)) << terminal_.transcript();  // the terminal's echo
    }

    const std::size_t from = terminal_.mark();
    if (param.service_ends) {
        ASSERT_TRUE(server_.run(0, Actions{}.close(4001, "token unauthorized")));
    } else {
        ASSERT_EQ(::kill(zelkor_, SIGTERM), 0);
    }
    ASSERT_TRUE(InteractiveBash::wait_until_gone(zelkor_)) << terminal_.transcript();
    EXPECT_EQ(terminal_.stty(), settings);
    terminal_.type(param.end_keys);
    ASSERT_TRUE(terminal_.wait_for(InteractiveBash::kPrompt, from, kWait)) << terminal_.transcript();
    std::ifstream in(file, std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, param.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Plain, UnseenStopThenBg,
    ::testing::Values(ProgramInFront{"KeysTypedForIt", "", "abc", "def\r\x04", "abcdef\n"},
                      ProgramInFront{"ItsSettings", "stty -echo -icanon", "", "\x03", ""},
                      ProgramInFront{"KeysTypedForItAsTheSessionEnds", "", "abc", "def\r\x04", "abcdef\n", true},
                      ProgramInFront{"ItsSettingsAsTheSessionEnds", "stty -echo -icanon", "", "\x03", "", true}),
    [](const ::testing::TestParamInfo<ProgramInFront>& info) { return info.param.name; });

struct UnseenStop {
    std::string name;
    bool line_editor;
    bool bg_first;  // `bg` before `fg`
};

void PrintTo(const UnseenStop& stop, std::ostream* out) { *out << stop.name; }

class UnseenStopThenFg : public JobControl, public ::testing::WithParamInterface<UnseenStop> {};

// Back in the foreground, zelkor takes the terminal again as it finds it: what is typed is edited
// and shown once, by zelkor alone.
TEST_P(UnseenStopThenFg, TakesTheTerminalAgain) {
    const UnseenStop& param = GetParam();
    if (!param.line_editor) environment_["NO_COLOR"] = "1";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(stop_unseen());
    ASSERT_EQ(terminal_.stty(), stty_before_);  // the shell's settings, put back by the shell
    if (param.bg_first) {
        ASSERT_TRUE(bash_->run("bg")) << terminal_.transcript();
        if (param.line_editor) {
            // The prompt needs the keyboard: the terminal stops zelkor, as it does any job.
            ASSERT_TRUE(bash_->wait_for_job_report("Stopped")) << terminal_.transcript();
        }
    }
    const std::size_t from = terminal_.mark();
    terminal_.type("fg\r");
    ASSERT_TRUE(terminal_.wait_for(param.line_editor ? kToolbar : "> ", from, kWait)) << terminal_.transcript();
    ASSERT_TRUE(held_by_zelkor()) << terminal_.stty();
    terminal_.type("xy\x7fz\r");
    EXPECT_EQ(next_query(), "xz");
    const std::vector<std::string> screen = testing::wait_for_screen(terminal_, 100, 30, [](const auto& lines) {
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.find("working on it") != std::string::npos; });
    });
    EXPECT_EQ(std::count_if(screen.begin(), screen.end(), [](const std::string& line) { return line.rfind("> xz", 0) == 0; }), 1)
        << ::testing::PrintToString(screen);
    EXPECT_EQ(std::count_if(screen.begin(), screen.end(), [](const std::string& line) { return line.find("xz") != std::string::npos; }), 1)
        << ::testing::PrintToString(screen);
    ASSERT_NO_FATAL_FAILURE(complete_turn_and_end());
    ASSERT_NO_FATAL_FAILURE(expect_shell_as_found());
}

INSTANTIATE_TEST_SUITE_P(
    Stop, UnseenStopThenFg,
    ::testing::Values(UnseenStop{"PlainFg", false, false}, UnseenStop{"PlainBgThenFg", false, true},
                      UnseenStop{"LineEditorFg", true, false}, UnseenStop{"LineEditorBgThenFg", true, true}),
    [](const ::testing::TestParamInfo<UnseenStop>& info) { return info.param.name; });

// ---- Keys typed after Ctrl+Z --------------------------------------------------------------------
// What is typed after the stop key is the shell's, as with any program the terminal's line mode
// reads: a line typed in the same burst as Ctrl+Z never reaches zelkor. The line begun before it
// stays zelkor's.
class KeysAfterCtrlZ : public JobControl, public ::testing::WithParamInterface<Drawing> {};

TEST_P(KeysAfterCtrlZ, AreNotZelkors) {
    const Drawing& param = GetParam();
    environment_ = param.environment;
    // The thread is bound with the answer: no message comes while the prompt is shown again after
    // `fg` (plain output draws a line held for it apart from output a message holds meanwhile).
    const Json bound{{"type", "metadata"}, {"thread_id", "thread-jobs"}, {"is_new", true}};
    server_.default_script(Script{}.on("query", Actions{}.send(bound).send(Json{{"type", "agent_message"}, {"content", "working on it"}})));
    ASSERT_NO_FATAL_FAILURE(start());
    terminal_.type("abc");
    ASSERT_TRUE(prompt_shows("abc")) << terminal_.transcript();
    // The burst comes while zelkor waits for keys, as a user's does (not in the instant between
    // its look for a stop and its read of the keys, which no reader of a terminal can close).
    ASSERT_TRUE(testing::eventually([this] { return testing::process_state(zelkor_) == 'S'; }, kWait))
        << terminal_.transcript();
    std::size_t from = terminal_.mark();
    terminal_.type("\x1a" "echo TYPEAHEAD\r");
    ASSERT_TRUE(testing::wait_until_process_stopped(zelkor_, kWait)) << terminal_.transcript();
    if (!param.line_editor) {
        // Left in the terminal, the line is the shell's to run (the line editor reads every key as
        // it comes, Ctrl+Z too: those it read with it are dropped, those it did not the shell's).
        ASSERT_TRUE(terminal_.wait_for(std::string(InteractiveBash::kPrompt) + "TYPEAHEAD", from, kWait))
            << terminal_.transcript();
    }
    ASSERT_TRUE(bash_->run("/bin/true")) << terminal_.transcript();
    from = terminal_.mark();
    terminal_.type("fg\r");
    ASSERT_TRUE(terminal_.wait_for(param.line_editor ? kToolbar : "> abc", from, kWait)) << terminal_.transcript();
    ASSERT_TRUE(held_by_zelkor()) << terminal_.stty();
    terminal_.type("X\r");
    EXPECT_EQ(next_query(), "abcX");
    ASSERT_NO_FATAL_FAILURE(complete_turn_and_end());
    ASSERT_NO_FATAL_FAILURE(expect_shell_as_found());
}

INSTANTIATE_TEST_SUITE_P(Drawings, KeysAfterCtrlZ, ::testing::ValuesIn(drawings()),
                         [](const ::testing::TestParamInfo<Drawing>& info) { return info.param.name; });

// ---- Output stopped by Ctrl+S ---------------------------------------------------------------------
// Ctrl+S stops the terminal's output, not the session: the lines typed meanwhile are read and sent
// at once (their echo, the answers and the next prompts wait for the output), and a stop is taken
// (SIGTSTP from outside: Ctrl+Z would let the output go on). Ctrl+Q lets everything out, in order.
// Also with standard output through a pipe (`zelkor | cat`): the echo goes to the terminal itself.
struct StoppedOutput {
    std::string name;
    bool through_pipe;
};

void PrintTo(const StoppedOutput& output, std::ostream* out) { *out << output.name; }

class OutputStoppedByCtrlS : public JobControl, public ::testing::WithParamInterface<StoppedOutput> {};

TEST_P(OutputStoppedByCtrlS, HoldsOnlyTheOutput) {
    const StoppedOutput& param = GetParam();
    environment_["NO_COLOR"] = "1";
    // The shell's one job runs zelkor with its output through `cat`.
    if (param.through_pipe) command_prefix_ = {"/bin/sh", "-c", "\"$0\" \"$@\" | cat"};
    auto reply = [](const testing::ReceivedFrame& frame, const testing::ConnectionRecord&) {
        const std::string text = frame.json().value("query", std::string());
        return Actions{}.send(Json{{"type", "agent_message"}, {"content", "answer to " + text}}).send(Json{{"type", "complete"}});
    };
    server_.default_script(Script{}
                               .send(Json{{"type", "metadata"}, {"thread_id", "thread-jobs"}, {"is_new", true}})
                               .on("query", testing::Reply(reply)));
    ASSERT_NO_FATAL_FAILURE(start());
    terminal_.type("\x13");  // Ctrl+S, with IXON on
    ASSERT_TRUE(terminal_.wait_until_output_waits(kWait));
    terminal_.type("hello\r");
    EXPECT_EQ(next_query(), "hello");
    // Its answer waits for the output; the next line does not wait for that.
    terminal_.type("again\r");
    EXPECT_EQ(next_query(), "again");
    if (!param.through_pipe) {
        ASSERT_EQ(::kill(zelkor_, SIGTSTP), 0);
        ASSERT_TRUE(testing::wait_until_process_stopped(zelkor_, kWait)) << terminal_.transcript();
    }

    std::size_t from = terminal_.mark();
    terminal_.type("\x11");  // Ctrl+Q
    if (!param.through_pipe) {
        ASSERT_TRUE(terminal_.wait_for(InteractiveBash::kPrompt, from, kWait)) << terminal_.transcript();
        from = terminal_.mark();
        terminal_.type("fg\r");
    }
    ASSERT_TRUE(terminal_.wait_for("answer to again", from, kWait)) << terminal_.transcript();
    ASSERT_TRUE(terminal_.wait_for("\n> ", terminal_.transcript().find("answer to again", from), kWait))
        << terminal_.transcript();
    const std::string written = terminal_.transcript().substr(from);
    EXPECT_LT(written.find("answer to hello"), written.find("answer to again")) << written;
    if (!param.through_pipe) {
        // The echo is in order with the output it came between.
        EXPECT_LT(written.find("hello"), written.find("answer to hello")) << written;
        EXPECT_LT(written.find("again"), written.find("answer to again")) << written;
    }
    from = terminal_.mark();
    terminal_.type("\x04");
    ASSERT_TRUE(terminal_.wait_for(InteractiveBash::kPrompt, from, kWait)) << terminal_.transcript();
    ASSERT_NO_FATAL_FAILURE(expect_shell_as_found());
}

INSTANTIATE_TEST_SUITE_P(Plain, OutputStoppedByCtrlS,
                         ::testing::Values(StoppedOutput{"ToTheTerminal", false}, StoppedOutput{"ThroughAPipe", true}),
                         [](const ::testing::TestParamInfo<StoppedOutput>& info) { return info.param.name; });

// ---- Windows of a change of the terminal's mode, widened -------------------------------------
// zelkor runs with a library that holds it at a point of its terminal handling until the test lets
// it go (TerminalHold). Plain output: a line typed during a turn, taken below the output that came
// after it, is shown by the next prompt, where a program that changed the terminal's mode for
// that line would do so. Whatever comes there (an ending signal, a stop and `bg`, keys typed) finds
// the terminal handled as a whole: the shell's terminal is as it was and the keys act once.
class HeldInAWindow : public JobControl {
protected:
    HeldInAWindow() {
        environment_["NO_COLOR"] = "1";
        command_prefix_ = hold_.command_prefix();
    }

    // Starts zelkor, types `typed` during a turn, has output come below it, then holds zelkor at
    // `what` and ends the turn: the next prompt shows the line.
    void prompt_for_a_line_taken_during_a_turn(const std::string& typed, std::string_view what) {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(start_turn("long job"));
        std::size_t from = terminal_.mark();
        terminal_.type(typed);
        ASSERT_TRUE(terminal_.wait_for(typed, from, kWait)) << terminal_.transcript();
        from = terminal_.mark();
        ASSERT_TRUE(server_.push(0, Json{{"type", "agent_message"}, {"content", "more"}}));
        ASSERT_TRUE(terminal_.wait_for("more", from, kWait)) << terminal_.transcript();
        hold_.arm(what);
        ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
        // Held (where the mode is changed for the line), or else showing the line on a terminal
        // whose mode zelkor holds already, for the whole session: nothing is changed for it.
        const std::string shown = "> " + typed;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            if (hold_.held() > 0) return;
            termios settings{};
            const bool taken = ::tcgetattr(terminal_.slave(), &settings) == 0 && (settings.c_lflag & (ICANON | ECHO)) == 0;
            const std::vector<std::string> screen = testing::screen_lines(terminal_, 100, 30);
            if (taken && std::find(screen.begin(), screen.end(), shown) != screen.end()) return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << terminal_.transcript();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    testing::TerminalHold hold_;
};

// A stop between the look at the foreground and the change of the mode, then `bg`: zelkor runs in
// the background and the terminal stays the shell's; back in the foreground, zelkor edits the line.
TEST_F(HeldInAWindow, AStopBeforeTheModeIsChangedThenBgLeavesTheShellsTerminalAlone) {
    ASSERT_NO_FATAL_FAILURE(prompt_for_a_line_taken_during_a_turn("abc", "take-before"));
    const bool held_inside = hold_.held() > 0;
    ASSERT_EQ(::kill(zelkor_, SIGTSTP), 0);
    ASSERT_TRUE(testing::wait_until_process_stopped(zelkor_, kWait)) << terminal_.transcript();
    ASSERT_TRUE(bash_->wait_for_job_report("Stopped")) << terminal_.transcript();
    ASSERT_TRUE(bash_->run("bg")) << terminal_.transcript();
    hold_.release();
    // A change held there is made now, or never.
    if (held_inside) {
        ASSERT_TRUE(hold_.wait_done(1, kWait)) << terminal_.transcript();
    }
    EXPECT_EQ(terminal_.stty(), stty_before_);
    const std::size_t from = terminal_.mark();
    terminal_.type("fg\r");
    ASSERT_TRUE(terminal_.wait_for("> abc", from, kWait)) << terminal_.transcript();
    terminal_.type("\x7f\x7fZ\r");
    server_.wait_for_frame(0, "query");  // "long job"
    EXPECT_EQ(server_.wait_for_frame(0, "query").json().value("query", std::string()), "aZ");
    ASSERT_NO_FATAL_FAILURE(complete_turn_and_end());
    ASSERT_NO_FATAL_FAILURE(expect_shell_as_found());
}

// Keys typed right after the terminal is taken out of its line mode are zelkor's to edit and to
// echo, once: the erases take what the line shows, and the line sent is the line shown.
TEST_F(HeldInAWindow, KeysTypedRightAfterTheModeIsChangedAreEditedAndEchoedOnce) {
    ASSERT_NO_FATAL_FAILURE(prompt_for_a_line_taken_during_a_turn("abc", "take-after"));
    const std::size_t from = terminal_.mark();
    terminal_.type("\x7f\x7fZ");
    hold_.release();
    ASSERT_TRUE(terminal_.wait_for("Z", from, kWait)) << terminal_.transcript();
    terminal_.type("\r");
    server_.wait_for_frame(0, "query");  // "long job"
    EXPECT_EQ(server_.wait_for_frame(0, "query").json().value("query", std::string()), "aZ");
    const std::vector<std::string> screen = testing::wait_for_screen(terminal_, 100, 30, [](const auto& lines) {
        return std::find(lines.begin(), lines.end(), "> aZ") != lines.end();
    });
    EXPECT_NE(std::find(screen.begin(), screen.end(), "> aZ"), screen.end()) << ::testing::PrintToString(screen);
    ASSERT_NO_FATAL_FAILURE(complete_turn_and_end());
    ASSERT_NO_FATAL_FAILURE(expect_shell_as_found());
}

// A stop that comes while the numbered line of a question is being shown, and `fg`: the line is
// shown again after the shell's lines, and reads the answer.
TEST_F(HeldInAWindow, AStopWhileALineIsShownIsAnsweredByShowingItAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(start_turn("long job"));
    hold_.arm("write-after Your answer");
    ASSERT_TRUE(server_.push(0, choice_question("ask-1", "Which format?")));
    ASSERT_TRUE(hold_.wait_held(1, kWait)) << terminal_.transcript();
    terminal_.type("\x1a");
    hold_.release();
    ASSERT_TRUE(testing::wait_until_process_stopped(zelkor_, kWait)) << terminal_.transcript();
    ASSERT_TRUE(bash_->wait_for_job_report("Stopped")) << terminal_.transcript();
    std::size_t from = terminal_.mark();
    terminal_.type("fg\r");
    ASSERT_TRUE(terminal_.wait_for("Your answer (1): ", from, kWait)) << terminal_.transcript();
    terminal_.type("2\r");
    const Json answer = server_.wait_for_frame(0, "ask_message").json();
    EXPECT_EQ(answer["answers"], (Json{{"Which format?", "Plain"}}));
    ASSERT_NO_FATAL_FAILURE(complete_turn_and_end());
    ASSERT_NO_FATAL_FAILURE(expect_shell_as_found());
}

// A line read in the terminal's own line mode (plain output) is shown again whenever the user may
// have lost sight of it: after Ctrl+Z and `fg` (the shell's lines came meanwhile), and after a
// notice that Ctrl+C printed at the idle prompt. The line still reads what is typed next.
struct LineShownAgain {
    std::string name;
    std::string typed;    // what makes zelkor wait for the line ("": its idle prompt)
    std::string prompt;   // how the waiting line shows itself
    bool by_ctrl_c;       // the notice of Ctrl+C, else Ctrl+Z and `fg`
    std::string answer;   // typed once it is shown again
    std::string outcome;  // what then shows that the line read the answer
};

void PrintTo(const LineShownAgain& line, std::ostream* out) { *out << line.name; }

class WaitingLine : public JobControl, public ::testing::WithParamInterface<LineShownAgain> {};

TEST_P(WaitingLine, IsShownAgainAndReadsTheNextLine) {
    const LineShownAgain& param = GetParam();
    environment_["NO_COLOR"] = "1";
    auto reply = [](const testing::ReceivedFrame& frame, const testing::ConnectionRecord&) {
        const std::string text = frame.json().value("query", std::string());
        if (text == "ask me") return Actions{}.send(choice_question("ask-1", "Which format?"));
        return Actions{}.send(Json{{"type", "agent_message"}, {"content", "echo: " + text}}).send(Json{{"type", "complete"}});
    };
    auto answered = [](const testing::ReceivedFrame& frame, const testing::ConnectionRecord&) {
        const std::string choice = frame.json()["answers"].value("Which format?", std::string("?"));
        return Actions{}.send(Json{{"type", "agent_message"}, {"content", "answered " + choice}}).send(Json{{"type", "complete"}});
    };
    server_.default_script(Script{}
                               .send(Json{{"type", "metadata"}, {"thread_id", "thread-jobs"}, {"is_new", true}})
                               .on("query", testing::Reply(reply))
                               .on("ask_message", testing::Reply(answered)));
    server_.script(1, Script{}.send(Json{{"type", "metadata"}, {"thread_id", "thread-saved"}, {"is_new", true}}));
    testing::save_sessions(home_, Json::array({testing::saved_session("thread-saved", kUserId, server_.url("/v3"))}));
    ASSERT_NO_FATAL_FAILURE(start());
    std::size_t from = terminal_.mark();
    if (!param.typed.empty()) {
        terminal_.type(param.typed + "\r");
        ASSERT_TRUE(terminal_.wait_for(param.prompt, from, kWait)) << terminal_.transcript();
    }
    if (param.by_ctrl_c) {
        from = terminal_.mark();
        terminal_.type("\x03");
        ASSERT_TRUE(terminal_.wait_for("No active turn to interrupt.", from, kWait)) << terminal_.transcript();
        from = terminal_.transcript().find("No active turn to interrupt.", from);
    } else {
        ASSERT_NO_FATAL_FAILURE(suspend());
        from = terminal_.mark();
        terminal_.type("fg\r");
    }
    ASSERT_TRUE(terminal_.wait_for(param.prompt, from, kWait)) << terminal_.transcript();
    from = terminal_.mark();
    terminal_.type(param.answer + "\r");
    ASSERT_TRUE(terminal_.wait_for(param.outcome, from, kWait)) << terminal_.transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Plain, WaitingLine,
    ::testing::Values(LineShownAgain{"AnswerLineAfterFg", "ask me", "Your answer (1): ", false, "2", "answered Plain"},
                      LineShownAgain{"ResumeLineAfterFg", "/resume", "Resume session (1): ", false, "thread-saved",
                                     "resuming thread thread-saved"},
                      LineShownAgain{"PromptAfterFg", "", "\n> ", false, "hello", "echo: hello"},
                      LineShownAgain{"PromptAfterCtrlC", "", "\n> ", true, "hello", "echo: hello"}),
    [](const ::testing::TestParamInfo<LineShownAgain>& info) { return info.param.name; });

// Plain output: the prompt's line belongs to the terminal driver and is read off the loop.
// Continued in the background after Ctrl+Z, zelkor must not be stopped by its own read of the
// terminal (SIGTTIN) while the shell's `kill %1` is on its way: it ends every time. Repeated, as
// the read and the signal race.
TEST_F(JobControl, PlainOutputEndsOnKillAfterCtrlZAndBgEveryTime) {
    environment_["NO_COLOR"] = "1";
    start_shell();
    for (int attempt = 1; attempt <= 8; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        ASSERT_NO_FATAL_FAILURE(start_zelkor());
        ASSERT_NO_FATAL_FAILURE(suspend());
        ASSERT_TRUE(bash_->run("bg")) << terminal_.transcript();
        const std::size_t from = terminal_.mark();
        ASSERT_TRUE(bash_->run("kill %1")) << terminal_.transcript();
        ASSERT_TRUE(InteractiveBash::wait_until_gone(zelkor_)) << "state " << testing::process_state(zelkor_) << "\n"
                                                                << terminal_.transcript();
        ASSERT_NO_FATAL_FAILURE(expect_shell_as_found());
        ASSERT_TRUE(bash_->wait_for_end_report("Terminated", from)) << terminal_.transcript();
    }
}

}  // namespace
}  // namespace zelkor::e2e
