// Every way out of an interactive session, in both ways of reading the user, started from a real
// interactive bash on a pseudo-terminal as a user does: what was typed for zelkor and not read
// dies with it (the shell never runs it), and the shell's next lines start at the start of clean
// lines below what zelkor drew, with nothing of zelkor's that looks alive left below them.

#include "kavrel/dialogs/ask_navigator.h"
#include "kavrel/runner/runner_timings.h"
#include "kavrel/runner/session_notices.h"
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
#include "support/zelkor_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelkor::e2e {
namespace {

using testing::Actions;
using testing::InteractiveBash;
using testing::Json;
using testing::OutputMode;
using testing::Script;

constexpr const char* kToken = "tok-1";
constexpr const char* kUserId = "user-1";
constexpr std::chrono::milliseconds kWait = testing::scaled_wait(std::chrono::milliseconds(10000));
// Typed for zelkor: a whole line and a line begun. Were either left to the shell, it would run
// them (the line begun joins the next command typed there).
constexpr std::string_view kLine = "echo LEAK-$((40+2))\r";
constexpr std::string_view kBegun = "echo LEAK-$((40+2))";
constexpr std::string_view kLeaked = "LEAK-42";
// What the shell runs once zelkor has gone: it prints OK-42 on a line of its own only when
// nothing typed for zelkor came before it.
constexpr std::string_view kShellCheck = "/bin/echo OK-$((40+2))";
constexpr std::string_view kShellAnswer = "\nOK-42";

// Where zelkor waits for the user when the session ends.
enum class Place {
    Prompt,      // the idle prompt (`> `, or the line editor's with its toolbar)
    DuringTurn,  // a turn runs; keys typed wait for the next prompt
    AnswerLine,  // a question's numbered line "Your answer (1):" (line editor: after Ctrl+C in its dialog)
    ResumeLine,  // the numbered line "Resume session (1):" (line editor: after Esc in the picker)
    Dialog,      // the question's dialog (line editor)
    Picker,      // the /resume picker (line editor)
    TakenLine,   // the plain prompt, showing a line begun during a turn that zelkor edits now
};

enum class Way {
    Quit,           // "/quit" typed, with more typed after it
    Exit,           // "/exit" typed ahead during the turn, with more typed after it
    CtrlD,          // Ctrl+D at the empty line, with more typed after it
    DoubleCtrlC,    // two SIGINTs from outside (the terminal flushes nothing for them)
    Error,          // the service closes for a rejected token that cannot be renewed
    LostSession,    // the service goes away and cannot be reached again
    Term,           // kill -TERM
    Hup,            // kill -HUP
    QuitSignal,     // kill -QUIT
    CtrlBackslash,  // Ctrl+\ read as a key by the line editor
};

// The terminal zelkor runs on: one that understands escape sequences, or a dumb one (plain output
// whatever NO_COLOR says), which shows every escape sequence as text.
constexpr const char* kXterm = "xterm-256color";
constexpr const char* kDumb = "dumb";

struct WayOut {
    std::string name;
    OutputMode mode;
    Place place;
    Way way;
    bool idle = false;  // nothing typed at the prompt before the way out
    std::string term = kXterm;
};

void PrintTo(const WayOut& way, std::ostream* out) { *out << way.name; }

// How bash reports a job ended by `way`; "" when the job exits.
std::string shell_report(Way way) {
    switch (way) {
        case Way::Term: return "Terminated";
        case Way::Hup: return "Hangup";
        case Way::QuitSignal:
        case Way::CtrlBackslash: return "Quit";
        default: return "";
    }
}

// The last line zelkor prints on its way out, when it prints one.
std::string last_zelkor_line(Way way) {
    switch (way) {
        case Way::DoubleCtrlC: return "Exiting (double Ctrl+C)";
        case Way::Error:
        case Way::LostSession: return std::string(kavrel::SESSION_ENDED_NOTICE);
        default: return "";
    }
}

// Texts that only a drawing still in use shows: none may be left on the screen once zelkor has
// gone (the dialog a Ctrl+C left for the numbered line is the past, as a line already entered).
std::vector<std::string> live_texts(const WayOut& way) {
    if (way.mode == OutputMode::Plain) return {};
    std::vector<std::string> texts = {"/new fresh session", "Ask Zelkor anything", "Esc cancel"};
    if (way.place != Place::AnswerLine) {
        texts.push_back(std::string(kavrel::kAskKeysHint));
        texts.push_back("Agent asked for input");
    }
    return texts;
}

std::string trimmed(const std::string& line) { return line.substr(0, line.find_last_not_of(' ') + 1); }

// Bash on a pseudo-terminal, and zelkor started from it against the loopback service.
class ZelkorFromBash : public ::testing::Test {
protected:
    ZelkorFromBash() {
        testing::serve_user_service(http_, {.tokens = {{kToken, kUserId}}});
        testing::serve_file_api(http_, {.accepted_tokens = {kToken}});
        auto reply = [](const testing::ReceivedFrame& frame, const testing::ConnectionRecord&) {
            const std::string text = frame.json().value("query", std::string());
            if (text == "ask me") return Actions{}.send(testing::choice_question("ask-1", "Which format?"));
            if (text == "long job") return Actions{}.send(Json{{"type", "agent_message"}, {"content", "working on it"}});
            return Actions{}.send(Json{{"type", "agent_message"}, {"content", "echo: " + text}}).send(Json{{"type", "complete"}});
        };
        server_.default_script(Script{}
                                   .send(Json{{"type", "metadata"}, {"thread_id", "thread-ways"}, {"is_new", true}})
                                   .on("query", testing::Reply(reply)));
        testing::save_sessions(home_, Json::array({testing::saved_session("thread-saved", kUserId, server_.url("/v3"))}));
    }

    bool line_editor() const { return mode_ == OutputMode::LineEditor; }

    // Starts bash, then zelkor from it in `mode` with `args` on a terminal named `term`; returns
    // once `ready` shows.
    void start(OutputMode mode, const std::vector<std::string>& args, std::string_view ready,
               const std::string& term = kXterm) {
        mode_ = mode;
        testing::ZelkorOptions run = testing::against_fakes(server_, http_, home_, {});
        // Set by the environment, so that the command line stays short: one row of the screen.
        run.args.clear();
        run.environment.insert({{"KAVREL_URL", server_.url("/v3")},
                                {"KAVREL_FILE_API_URL", http_.base_url()},
                                {"ZELKOR_AUTH_TOKEN", kToken},
                                {"KAVREL_USER_ID", kUserId}});
        run.environment.insert({{"TERM", term}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
        // A dumb terminal gets plain output by itself.
        if (!line_editor() && term != kDumb) run.environment["NO_COLOR"] = "1";
        // The dialog takes keys at once, and a lost connection is given up quickly.
        run.environment[std::string(kavrel::kAskDialogTypingPauseVariable)] = "0.001";
        run.environment[std::string(kavrel::kReconnectBackoffVariable)] = "0.05";
        bash_ = std::make_unique<InteractiveBash>(terminal_, testing::program_environment(run));
        std::vector<std::string> command{testing::program_path(run)};
        command.insert(command.end(), args.begin(), args.end());
        const std::size_t from = terminal_.mark();
        launched_ = from;
        terminal_.type(testing::shell_quoted(command) + "\r");
        zelkor_ = bash_->wait_for_job();
        ASSERT_GT(zelkor_, 0) << terminal_.transcript();
        ASSERT_TRUE(terminal_.wait_for(ready, from, kWait)) << terminal_.transcript();
        ASSERT_TRUE(connection_open()) << terminal_.transcript();
    }

    // Returns once zelkor has gone and the shell has the terminal again.
    void wait_until_gone(std::size_t from) {
        ASSERT_TRUE(InteractiveBash::wait_until_gone(zelkor_, kWait)) << "state " << testing::process_state(zelkor_)
                                                                       << "\n" << terminal_.transcript();
        ASSERT_TRUE(terminal_.wait_for(InteractiveBash::kPrompt, from, kWait)) << terminal_.transcript();
    }

    // Plain output is plain text to its end: from zelkor's start to the shell's lines after it,
    // not one escape sequence (bash runs without line editing and writes none), on any way out.
    void expect_no_escape_sequence() {
        terminal_.settle();
        const std::string written = terminal_.transcript().substr(launched_);
        EXPECT_EQ(written.find('\x1b'), std::string::npos) << ::testing::PrintToString(written);
    }

    bool connection_open() const {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (server_.connection_count() == 0 || !server_.connection(0).upgraded) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // True once a line of the screen holds `text`.
    bool screen_shows(std::string_view text) {
        auto shows = [&](const std::vector<std::string>& lines) { return testing::screen_line_of(lines, text) >= 0; };
        return shows(testing::wait_for_screen(terminal_, 100, 30, shows, kWait));
    }

    // Types `keys` at the line that waits and returns once zelkor shows them (echoed, or drawn):
    // zelkor reads every key of the session as it comes.
    void type_begun_line(std::string_view keys) {
        terminal_.type(keys);
        ASSERT_TRUE(screen_shows(keys)) << terminal_.transcript();
    }

    // Brings zelkor to `place`.
    void go_to(Place place) {
        const std::size_t from = terminal_.mark();
        switch (place) {
            case Place::Prompt: return;
            case Place::DuringTurn:
                terminal_.type("long job\r");
                ASSERT_TRUE(terminal_.wait_for("working on it", from, kWait)) << terminal_.transcript();
                return;
            case Place::AnswerLine:
            case Place::Dialog:
                terminal_.type("ask me\r");
                if (!line_editor()) {
                    ASSERT_TRUE(screen_shows("Your answer (1):")) << terminal_.transcript();
                    return;
                }
                ASSERT_TRUE(screen_shows(kavrel::kAskKeysHint)) << terminal_.transcript();
                if (place == Place::Dialog) return;
                terminal_.type("\x03");
                ASSERT_TRUE(screen_shows("Your answer (1):")) << terminal_.transcript();
                return;
            case Place::TakenLine: {
                terminal_.type("long job\r");
                ASSERT_TRUE(terminal_.wait_for("working on it", from, kWait)) << terminal_.transcript();
                ASSERT_NO_FATAL_FAILURE(type_begun_line("taken"));
                ASSERT_TRUE(server_.push(0, Json{{"type", "agent_message"}, {"content", "done"}}));
                ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
                ASSERT_TRUE(screen_shows("> taken")) << terminal_.transcript();
                // The terminal's line editing and echo are off: zelkor edits the line.
                const auto deadline = std::chrono::steady_clock::now() + kWait;
                termios settings{};
                while (::tcgetattr(terminal_.slave(), &settings) == 0 && (settings.c_lflag & (ICANON | ECHO)) != 0) {
                    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << terminal_.transcript();
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                return;
            }
            case Place::ResumeLine:
            case Place::Picker:
                terminal_.type("/resume\r");
                if (!line_editor()) {
                    ASSERT_TRUE(screen_shows("Resume session (1):")) << terminal_.transcript();
                    return;
                }
                ASSERT_TRUE(screen_shows("Esc cancel")) << terminal_.transcript();
                if (place == Place::Picker) return;
                terminal_.type("\x1b");
                ASSERT_TRUE(screen_shows("Resume session (1):")) << terminal_.transcript();
                return;
        }
    }

    // Leaves zelkor `way`, at `place`, with keys typed for it that it has not read.
    void leave(const WayOut& way) {
        std::size_t from = terminal_.mark();
        switch (way.way) {
            case Way::Quit:
                terminal_.type("/quit\r" + std::string(kLine) + std::string(kBegun));
                return;
            case Way::CtrlD:
                terminal_.type("\x04" + std::string(kLine) + std::string(kBegun));
                return;
            case Way::Exit:
                // Typed during the turn: the next prompt reads "/exit" once the turn is over.
                terminal_.type("/exit\r" + std::string(kLine) + std::string(kBegun));
                if (line_editor()) {
                    const std::size_t typed = std::string_view("/exit\r").size() + kLine.size() + kBegun.size();
                    ASSERT_TRUE(terminal_.wait_for_unread_input(typed)) << terminal_.transcript();
                } else {
                    ASSERT_TRUE(screen_shows(kBegun)) << terminal_.transcript();
                }
                ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
                return;
            case Way::CtrlBackslash:
                terminal_.type("\x1c");
                return;
            default: break;
        }
        // Every other way ends zelkor while a line typed for it waits unread (or, where zelkor
        // reads every key itself, while its drawing is up).
        if (way.place == Place::DuringTurn) {
            terminal_.type(std::string(kLine) + std::string(kBegun));
            if (line_editor()) {
                ASSERT_TRUE(terminal_.wait_for_unread_input(kLine.size() + kBegun.size())) << terminal_.transcript();
            } else {
                ASSERT_TRUE(screen_shows(kBegun)) << terminal_.transcript();
            }
        } else if (way.place != Place::Dialog && way.place != Place::Picker && !way.idle) {
            ASSERT_NO_FATAL_FAILURE(type_begun_line(kBegun));
        }
        from = terminal_.mark();
        switch (way.way) {
            case Way::DoubleCtrlC:
                ASSERT_EQ(::kill(zelkor_, SIGINT), 0);
                ASSERT_TRUE(terminal_.wait_for("Press Ctrl+C again to exit", from, kWait)) << terminal_.transcript();
                ASSERT_EQ(::kill(zelkor_, SIGINT), 0);
                return;
            case Way::Error:
                ASSERT_TRUE(server_.run(0, Actions{}.close(4001, "token unauthorized")));
                return;
            case Way::LostSession: server_.stop(); return;
            case Way::Term: ASSERT_EQ(::kill(zelkor_, SIGTERM), 0); return;
            case Way::Hup: ASSERT_EQ(::kill(zelkor_, SIGHUP), 0); return;
            case Way::QuitSignal: ASSERT_EQ(::kill(zelkor_, SIGQUIT), 0); return;
            default: return;
        }
    }

    OutputMode mode_ = OutputMode::LineEditor;
    testing::TempHome home_;
    testing::FakeHttpService http_;
    testing::FakeAgentServer server_;
    testing::PseudoTerminal terminal_{100, 30};
    std::unique_ptr<InteractiveBash> bash_;
    pid_t zelkor_ = -1;
    std::size_t launched_ = 0;  // the transcript's mark before zelkor's command line
};

class WaysOut : public ZelkorFromBash, public ::testing::WithParamInterface<WayOut> {};

TEST_P(WaysOut, NothingTypedRunsInTheShellAndItsLinesStartClean) {
    const WayOut& way = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(way.mode, {}, testing::PtySession::kPromptText, way.term));
    const std::size_t started = terminal_.transcript().rfind(testing::PtySession::kPromptText);
    ASSERT_NO_FATAL_FAILURE(go_to(way.place));
    const std::size_t from = terminal_.mark();
    ASSERT_NO_FATAL_FAILURE(leave(way));
    ASSERT_NO_FATAL_FAILURE(wait_until_gone(from));
    if (!last_zelkor_line(way.way).empty()) {
        EXPECT_TRUE(terminal_.wait_for(last_zelkor_line(way.way), from, std::chrono::milliseconds(0)))
            << terminal_.transcript();
    }

    // Nothing typed for zelkor reaches the shell: the next command runs as typed, alone.
    ASSERT_TRUE(bash_->run(kShellCheck)) << terminal_.transcript();
    std::vector<std::string> screen = testing::screen_lines(terminal_, 100, 30);
    const std::string shown = ::testing::PrintToString(screen);
    const std::string after = terminal_.transcript().substr(started);
    EXPECT_NE(after.find(kShellAnswer), std::string::npos) << shown;
    EXPECT_EQ(after.find(kLeaked), std::string::npos) << shown;

    // The shell's lines start at the start of clean lines, below what zelkor drew.
    const int zelkor_line = testing::screen_line_of(screen, "bin/zelkor'");
    ASSERT_GE(zelkor_line, 0) << shown;
    std::vector<std::string> lines(screen.begin() + zelkor_line + 1, screen.end());
    std::erase_if(lines, [](const std::string& line) { return line.find_first_not_of(' ') == std::string::npos; });
    ASSERT_GE(lines.size(), 2u) << shown;
    const std::string shell_prompt = trimmed(std::string(InteractiveBash::kPrompt));
    EXPECT_EQ(trimmed(lines.back()), shell_prompt) << shown;
    EXPECT_EQ(trimmed(lines[lines.size() - 2]), "OK-42") << shown;
    const auto command = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(kShellCheck) != std::string::npos;
    });
    ASSERT_NE(command, lines.end()) << shown;
    EXPECT_EQ(trimmed(*command), std::string(InteractiveBash::kPrompt) + std::string(kShellCheck)) << shown;
    // The shell's first line after zelkor: its report of the signal, or its prompt.
    auto first_of_shell = command;
    const std::string report = shell_report(way.way);
    if (!report.empty()) {
        first_of_shell = std::find_if(lines.begin(), command, [&](const std::string& line) {
            return line.find(report) != std::string::npos;
        });
        ASSERT_NE(first_of_shell, command) << shown;
        EXPECT_EQ(trimmed(*first_of_shell), report) << shown;
    }
    // Nothing of zelkor's that looks alive: not below its last line, not anywhere any more.
    for (auto line = first_of_shell; line != lines.end(); ++line) {
        if (line == command) continue;
        if (line == first_of_shell && !report.empty()) continue;
        if (trimmed(*line) == "OK-42" || trimmed(*line) == shell_prompt) continue;
        ADD_FAILURE() << "not the shell's: \"" << *line << "\"\n" << shown;
    }
    for (const std::string& text : live_texts(way)) {
        EXPECT_EQ(testing::screen_line_of(lines, text), -1) << text << "\n" << shown;
    }
    if (!last_zelkor_line(way.way).empty()) {
        ASSERT_NE(first_of_shell, lines.begin()) << shown;
        EXPECT_EQ(trimmed(*std::prev(first_of_shell)), last_zelkor_line(way.way)) << shown;
    }
    if (way.way == Way::CtrlBackslash && way.mode == OutputMode::Plain) {
        // Where zelkor echoes the keys itself, the key shows as the terminal's echo shows it.
        ASSERT_NE(first_of_shell, lines.begin()) << shown;
        const std::string echoed = trimmed(*std::prev(first_of_shell));
        EXPECT_EQ(echoed.substr(echoed.size() - std::min<std::size_t>(echoed.size(), 2)), "^\\") << shown;
    }
    if (way.mode == OutputMode::Plain) expect_no_escape_sequence();
}

std::vector<WayOut> ways_out() {
    const OutputMode plain = OutputMode::Plain;
    const OutputMode editor = OutputMode::LineEditor;
    return {
        {"Plain_QuitAtThePrompt", plain, Place::Prompt, Way::Quit},
        {"Plain_ExitTypedAheadDuringATurn", plain, Place::DuringTurn, Way::Exit},
        {"Plain_CtrlDAtThePrompt", plain, Place::Prompt, Way::CtrlD},
        {"Plain_DoubleCtrlCAtThePrompt", plain, Place::Prompt, Way::DoubleCtrlC},
        {"Plain_DoubleCtrlCAtTheAnswerLine", plain, Place::AnswerLine, Way::DoubleCtrlC},
        {"Plain_ErrorAtThePrompt", plain, Place::Prompt, Way::Error},
        {"Plain_LostSessionAtTheResumeLine", plain, Place::ResumeLine, Way::LostSession},
        {"Plain_LostSessionAtThePrompt", plain, Place::Prompt, Way::LostSession},
        {"Plain_TermAtThePrompt", plain, Place::Prompt, Way::Term},
        {"Plain_TermDuringATurn", plain, Place::DuringTurn, Way::Term},
        {"Plain_HupAtTheAnswerLine", plain, Place::AnswerLine, Way::Hup},
        {"Plain_QuitSignalAtTheResumeLine", plain, Place::ResumeLine, Way::QuitSignal},
        {"Dumb_TermAtThePrompt", plain, Place::Prompt, Way::Term, false, kDumb},
        {"Dumb_TermDuringATurn", plain, Place::DuringTurn, Way::Term, false, kDumb},
        {"Dumb_DoubleCtrlCAtThePrompt", plain, Place::Prompt, Way::DoubleCtrlC, false, kDumb},
        {"Dumb_CtrlBackslashAtThePrompt", plain, Place::Prompt, Way::CtrlBackslash, false, kDumb},
        {"Dumb_HupAtTheAnswerLine", plain, Place::AnswerLine, Way::Hup, false, kDumb},
        {"Dumb_QuitAtThePrompt", plain, Place::Prompt, Way::Quit, false, kDumb},
        {"Plain_TermAtALineTakenDuringATurn", plain, Place::TakenLine, Way::Term},
        {"Plain_DoubleCtrlCAtALineTakenDuringATurn", plain, Place::TakenLine, Way::DoubleCtrlC},
        {"Plain_CtrlBackslashAtALineTakenDuringATurn", plain, Place::TakenLine, Way::CtrlBackslash},
        {"Plain_CtrlBackslashDuringATurn", plain, Place::DuringTurn, Way::CtrlBackslash},
        {"LineEditor_QuitAtThePrompt", editor, Place::Prompt, Way::Quit},
        {"LineEditor_ExitTypedAheadDuringATurn", editor, Place::DuringTurn, Way::Exit},
        {"LineEditor_CtrlDAtThePrompt", editor, Place::Prompt, Way::CtrlD},
        {"LineEditor_DoubleCtrlCAtTheIdlePrompt", editor, Place::Prompt, Way::DoubleCtrlC, true},
        {"LineEditor_DoubleCtrlCInTheDialog", editor, Place::Dialog, Way::DoubleCtrlC},
        {"LineEditor_ErrorAtThePrompt", editor, Place::Prompt, Way::Error},
        {"LineEditor_LostSessionInThePicker", editor, Place::Picker, Way::LostSession},
        {"LineEditor_TermAtThePrompt", editor, Place::Prompt, Way::Term},
        {"LineEditor_TermInTheDialog", editor, Place::Dialog, Way::Term},
        {"LineEditor_TermAtTheAnswerLine", editor, Place::AnswerLine, Way::Term},
        {"LineEditor_HupInThePicker", editor, Place::Picker, Way::Hup},
        {"LineEditor_HupDuringATurn", editor, Place::DuringTurn, Way::Hup},
        {"LineEditor_QuitSignalAtTheResumeLine", editor, Place::ResumeLine, Way::QuitSignal},
        {"LineEditor_CtrlBackslashInTheDialog", editor, Place::Dialog, Way::CtrlBackslash},
    };
}

INSTANTIATE_TEST_SUITE_P(All, WaysOut, ::testing::ValuesIn(ways_out()),
                         [](const ::testing::TestParamInfo<WayOut>& info) { return info.param.name; });

// The line that ends the session is the last line zelkor leaves, and the shell's prompt comes right
// below it: the terminal's echo of an entered line ended that line already, while Ctrl+D at an
// empty line ends none (zelkor ends it).
struct LastLine {
    std::string name;
    OutputMode mode;
    std::string keys;       // typed at the idle prompt
    std::string last_line;  // zelkor's last line on the screen, trimmed
    std::string term = kXterm;
};

void PrintTo(const LastLine& last, std::ostream* out) { *out << last.name; }

class LastLineOut : public ZelkorFromBash, public ::testing::WithParamInterface<LastLine> {};

TEST_P(LastLineOut, HasTheShellsPromptRightBelowIt) {
    const LastLine& param = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(param.mode, {}, testing::PtySession::kPromptText, param.term));
    const std::size_t from = terminal_.mark();
    terminal_.type(param.keys);
    ASSERT_NO_FATAL_FAILURE(wait_until_gone(from));
    const std::vector<std::string> screen = testing::screen_lines(terminal_, 100, 30);
    const std::string shown = ::testing::PrintToString(screen);
    int last = -1;
    for (int i = 0; i < static_cast<int>(screen.size()); ++i) {
        if (trimmed(screen[static_cast<std::size_t>(i)]) == param.last_line) last = i;
    }
    ASSERT_GE(last, 0) << shown;
    ASSERT_LT(last + 1, static_cast<int>(screen.size())) << shown;
    EXPECT_EQ(trimmed(screen[static_cast<std::size_t>(last) + 1]), trimmed(std::string(InteractiveBash::kPrompt))) << shown;
    if (!line_editor()) expect_no_escape_sequence();
}

INSTANTIATE_TEST_SUITE_P(Session, LastLineOut,
                         ::testing::Values(LastLine{"Plain_Quit", OutputMode::Plain, "/quit\r", "> /quit"},
                                           LastLine{"Plain_Exit", OutputMode::Plain, "/exit\r", "> /exit"},
                                           LastLine{"Plain_CtrlD", OutputMode::Plain, "\x04", ">"},
                                           LastLine{"Dumb_Quit", OutputMode::Plain, "/quit\r", "> /quit", kDumb},
                                           LastLine{"Dumb_CtrlD", OutputMode::Plain, "\x04", ">", kDumb},
                                           LastLine{"LineEditor_Quit", OutputMode::LineEditor, "/quit\r", "> /quit"},
                                           LastLine{"LineEditor_CtrlD", OutputMode::LineEditor, "\x04", ">"}),
                         [](const ::testing::TestParamInfo<LastLine>& info) { return info.param.name; });

struct OneShotEnd {
    std::string name;
    OutputMode mode;
    bool killed;  // SIGTERM, else the turn completes
};

void PrintTo(const OneShotEnd& end, std::ostream* out) { *out << end.name; }

class OneShotRun : public ZelkorFromBash, public ::testing::WithParamInterface<OneShotEnd> {};

// A one-shot run reads no key: a line typed while it runs is the shell's, and the shell runs it
// once the run is over, however it ends.
TEST_P(OneShotRun, LeavesWhatIsTypedToTheShell) {
    const OneShotEnd& end = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(end.mode, {"--query", "long job"}, "working on it"));
    terminal_.type("echo KEPT-$((40+2))\r");
    ASSERT_TRUE(screen_shows("echo KEPT-$((40+2))")) << terminal_.transcript();
    const std::size_t from = terminal_.mark();
    if (end.killed) {
        ASSERT_EQ(::kill(zelkor_, SIGTERM), 0);
    } else {
        ASSERT_TRUE(server_.push(0, Json{{"type", "complete"}}));
    }
    ASSERT_NO_FATAL_FAILURE(wait_until_gone(from));
    EXPECT_TRUE(terminal_.wait_for("KEPT-42", from, kWait)) << terminal_.transcript();
}

INSTANTIATE_TEST_SUITE_P(Ends, OneShotRun,
                         ::testing::Values(OneShotEnd{"Plain_Completes", OutputMode::Plain, false},
                                           OneShotEnd{"Plain_Term", OutputMode::Plain, true},
                                           OneShotEnd{"LineEditor_Completes", OutputMode::LineEditor, false},
                                           OneShotEnd{"LineEditor_Term", OutputMode::LineEditor, true}),
                         [](const ::testing::TestParamInfo<OneShotEnd>& info) { return info.param.name; });

// ---- A signal that ends the process by default ------------------------------------------------
// An abort, a crash, or any other signal that ends a process leaves the terminal as found, as the
// ending signals do, and then ends zelkor as it would have ended it (the same signal, a core where
// it makes one). Run as a job by a fake shell that puts nothing back itself: bash would restore
// its own settings after a job a signal ended, which hides what the job left.
struct FatalEnd {
    std::string name;
    OutputMode mode;
    int signo;
};

void PrintTo(const FatalEnd& end, std::ostream* out) { *out << end.name; }

class FatalSignal : public ::testing::TestWithParam<FatalEnd> {
protected:
    FatalSignal() {
        testing::serve_user_service(http_, {.tokens = {{kToken, kUserId}}});
        server_.default_script(Script{}.send(Json{{"type", "metadata"}, {"thread_id", "thread-ways"}, {"is_new", true}}));
    }

    testing::TempHome home_;
    testing::FakeHttpService http_;
    testing::FakeAgentServer server_;
    testing::PseudoTerminal terminal_{100, 30};
};

TEST_P(FatalSignal, AtThePromptLeavesTheTerminalAsFoundAndEndsByIt) {
    const FatalEnd& end = GetParam();
    testing::ZelkorOptions run = testing::against_fakes(server_, http_, home_, {"--token", kToken, "--user-id", kUserId});
    run.environment.insert({{"TERM", kXterm}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
    if (end.mode == OutputMode::Plain) run.environment["NO_COLOR"] = "1";
    if (testing::kInstrumentation == testing::Instrumentation::address) {
        // The sanitizer reports a crash itself and exits with its own status: here the program's
        // own handling is under test.
        const char* inherited = std::getenv("ASAN_OPTIONS");
        const std::string before = inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "";
        run.environment["ASAN_OPTIONS"] = before + "handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
    }
    run.terminal = ::ttyname(terminal_.slave());
    run.job_control = true;
    const std::string settings = terminal_.stty();
    testing::ZelkorProcess process(run);
    ASSERT_TRUE(terminal_.wait_for(testing::PtySession::kPromptText, 0, kWait)) << terminal_.transcript();
    ASSERT_NE(terminal_.stty(), settings);  // held by zelkor
    process.send_signal(end.signo);
    const testing::ZelkorResult result = process.wait();
    EXPECT_EQ(result.signal, end.signo) << result.status;
    EXPECT_EQ(terminal_.stty(), settings);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, FatalSignal,
    ::testing::Values(FatalEnd{"Plain_ABRT", OutputMode::Plain, SIGABRT}, FatalEnd{"Plain_SEGV", OutputMode::Plain, SIGSEGV},
                      FatalEnd{"Plain_BUS", OutputMode::Plain, SIGBUS}, FatalEnd{"Plain_USR1", OutputMode::Plain, SIGUSR1},
                      FatalEnd{"LineEditor_ABRT", OutputMode::LineEditor, SIGABRT},
                      FatalEnd{"LineEditor_SEGV", OutputMode::LineEditor, SIGSEGV}),
    [](const ::testing::TestParamInfo<FatalEnd>& info) { return info.param.name; });

}  // namespace
}  // namespace zelkor::e2e
