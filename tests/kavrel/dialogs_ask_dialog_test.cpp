/*
 * Tests the dialog that asks the user an agent's questions. It covers the dialog's style sheet,
 * the loader and gate that decide whether the key-driven dialog may run, the key bindings that
 * drive AskPromptNavigator, and prompt_and_answer from request to sent answers. FakeSender records
 * the answer maps and can report a question as left after a chosen number of checks, while
 * FakeTerminal with ScopedProbeInputs supplies what the gate probes. The dialog itself runs on a
 * pseudo-terminal whose screen is read back through an emulator. The line dialogue fallback runs
 * on a pipe with scripted input.
 */
#include "kavrel/dialogs/ask_dialog.h"

#include "dialogs_fixtures.h"
#include "kavrel/terminal/console_runtime.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/unicode.h"
#include "support/pseudo_terminal.h"
#include "support/pty_screen.h"
#include "support/run_loop.h"
#include "support/screen_emulator.h"
#include "terminal_fakes.h"
#include "tui/terminal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::kavrel {
namespace {

using renderer::ask_request;
using testing::FakeTerminal;
using zelkor::testing::PseudoTerminal;
using zelkor::testing::ScreenEmulator;

// An AnswerSender that records each send_answer call, or throws a not-connected error when
// connected is false. question_left counts every call in checks, which is mutable because the
// method is const, and reports why once the count reaches left_from.
class FakeSender final : public AnswerSender {
public:
    struct Sent {
        platform::Json message_id;
        AnswerMap answers;
    };
    std::vector<Sent> sent;
    bool connected = true;
    // From the `left_from`-th question_left() on (counting from 0), the question is left for `why`.
    std::size_t left_from = SIZE_MAX;
    QuestionLeft why = QuestionLeft::thread_replaced;
    mutable std::size_t checks = 0;

    boost::asio::awaitable<void> send_answer(const platform::Json& message_id, const AnswerMap& answers) override {
        if (!connected) throw std::runtime_error("WebSocket is not connected");
        sent.push_back(Sent{message_id, answers});
        co_return;
    }
    std::optional<QuestionLeft> question_left() const override {
        return checks++ >= left_from ? std::optional<QuestionLeft>(why) : std::nullopt;
    }
};

// A terminal that allows the key-driven dialog: interactive input, ANSI and UTF-8 output.
FakeTerminal capable_terminal() {
    FakeTerminal fake;
    // As the gate cases use them, tty[0] is input and tty[1] is output; all three flags start
    // true.
    fake.tty = {true, true, true};
    fake.stdout_encoding = "utf-8";
    return fake;
}

// ---- Style sheet and loader -------------------------------------------------------------------

TEST(AskDialog, StyleSheetClassesInOrder) {
    // The rules are compared as an ordered list, so reordering the classes fails even with the
    // same styles. The second table checks that each class resolves to its SGR sequence, and an
    // empty style resolves to no sequence at all.
    const tui::StyleSheet sheet = _build_ask_style_sheet();
    const std::vector<std::pair<std::string, std::string>> expected{
        {"ask-title", "bold ansibrightcyan"},     {"ask-hint", "ansibrightblack"},
        {"ask-question", "bold"},                 {"ask-tab", "ansibrightblack"},
        {"ask-tab-current", "bold ansibrightcyan"}, {"ask-option", ""},
        {"ask-option-selected", "bold ansibrightgreen"}, {"ask-custom-label", "bold ansibrightmagenta"},
        {"ask-custom-text", ""},                  {"ask-custom-cursor", "bold ansibrightcyan"},
    };
    EXPECT_EQ(sheet.rules(), expected);
    const std::vector<std::pair<std::string, std::string>> sgr{
        {"class:ask-title", "\x1b[1;96m"},          {"class:ask-hint", "\x1b[90m"},
        {"class:ask-question", "\x1b[1m"},          {"class:ask-tab", "\x1b[90m"},
        {"class:ask-tab-current", "\x1b[1;96m"},    {"class:ask-option", ""},
        {"class:ask-option-selected", "\x1b[1;92m"}, {"class:ask-custom-label", "\x1b[1;95m"},
        {"class:ask-custom-text", ""},              {"class:ask-custom-cursor", "\x1b[1;96m"},
    };
    for (const auto& [style, code] : sgr) EXPECT_EQ(tui::sgr(sheet.resolve(style)), code) << style;
}

TEST(AskDialog, LoaderNeedsATerminalAndConfiguresTheRuntimeFirst) {
    // TERM and both CPR variables are fixed first, so leftover settings from the host environment
    // cannot decide the result.
    platform::set_env("TERM", "xterm-256color");
    platform::unset_env("ZELKOR_ENABLE_PROMPT_CPR");
    platform::unset_env(tui::kNoCprVariable);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    tui::Terminal piped(fds[0], fds[1]);
    platform::OutputChannel channel([](std::string_view) {});
    {
        tui::ScopedScreen screen({&piped, &channel});
        EXPECT_FALSE(_load_line_editor_ask_components().has_value());
    }
    // The variable is set even though the load on a pipe returned nothing, which shows the runtime
    // is configured before the terminal check.
    EXPECT_EQ(platform::get_env(tui::kNoCprVariable), "1");
    PseudoTerminal pty;
    tui::Terminal terminal(pty.slave(), pty.slave());
    tui::ScopedScreen screen({&terminal, &channel});
    const auto components = _load_line_editor_ask_components();
    ASSERT_TRUE(components.has_value());
    EXPECT_EQ(components->screen.terminal, &terminal);
    EXPECT_EQ(components->style.rules().size(), 10u);
    // A "dumb" terminal has no line editor, for the dialogs as for the shell.
    platform::set_env("TERM", "dumb");
    EXPECT_FALSE(_load_line_editor_ask_components().has_value());
    ::close(fds[0]);
    ::close(fds[1]);
}

// ---- The gate ---------------------------------------------------------------------------------

TEST(AskDialog, GateAsksItsTestsInOrder) {
    platform::set_env("TERM", "xterm-256color");
    PseudoTerminal pty;
    tui::Terminal terminal(pty.slave(), pty.slave());
    platform::OutputChannel channel([](std::string_view) {});
    tui::ScopedScreen screen({&terminal, &channel});

    struct Case {
        std::string name;
        bool non_interactive;
        bool suppress_output;
        std::function<void(FakeTerminal&)> change;
        bool no_color;
        bool expected;
        bool unicode_asked;
    };
    // The gate stops at the first test that says no: the run options, then whether input and
    // output are terminals, then NO_COLOR, then the UTF-8 encoding, then the console's colour.
    // unicode_asked shows whether the encoding probe was reached, so a console without colour
    // still asks it.
    const std::vector<Case> cases{
        {"everything allows it", false, false, {}, false, true, true},
        {"non-interactive run", true, false, {}, false, false, false},
        {"suppressed output", false, true, {}, false, false, false},
        {"input not a terminal", false, false, [](FakeTerminal& f) { f.tty[0] = false; }, false, false, false},
        {"output not a terminal: no Unicode probe", false, false, [](FakeTerminal& f) { f.tty[1] = false; }, false,
         false, false},
        {"NO_COLOR: no Unicode probe", false, false, [](FakeTerminal& f) { f.env["NO_COLOR"] = "1"; }, false, false,
         false},
        {"output not UTF-8", false, false, [](FakeTerminal& f) { f.stdout_encoding = "ascii"; }, false, false, true},
        {"console without colour", false, false, {}, true, false, true},
    };
    for (const auto& c : cases) {
        FakeTerminal fake = capable_terminal();
        if (c.change) c.change(fake);
        ProbeInputs inputs = fake.inputs();
        bool unicode_asked = false;
        auto encoding = inputs.stream_encoding;
        // The encoding probe is wrapped so the test can note that it was called, while it still
        // returns the fake's answer.
        inputs.stream_encoding = [&](int fd) {
            unicode_asked = true;
            return encoding(fd);
        };
        ScopedProbeInputs probes(std::move(inputs));
        // force_terminal keeps the console's own detection out of the result, leaving no_color as
        // the only console setting that varies.
        const platform::Console console({.force_terminal = true, .no_color = c.no_color}, [](std::string_view) {});
        EXPECT_EQ(_should_use_line_editor_ask_ui(
                      console, {.non_interactive = c.non_interactive, .suppress_output = c.suppress_output}),
                  c.expected)
            << c.name;
        EXPECT_EQ(unicode_asked, c.unicode_asked) << c.name;
        // Refusals from the run options come before any probe, so stdout is never even asked
        // whether it is a terminal.
        if (c.non_interactive || c.suppress_output) {
            EXPECT_EQ(fake.stdout_tty_asks, 0) << c.name;
        }
    }
}

TEST(AskDialog, GateSaysNoWithoutATerminalToDrawOn) {
    // Every probe says yes, yet the current screen's terminal is a pipe, so the gate also checks
    // the screen it would draw on.
    FakeTerminal fake = capable_terminal();
    ScopedProbeInputs probes(fake.inputs());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    tui::Terminal piped(fds[0], fds[1]);
    platform::OutputChannel channel([](std::string_view) {});
    tui::ScopedScreen screen({&piped, &channel});
    const platform::Console console({.force_terminal = true}, [](std::string_view) {});
    EXPECT_FALSE(_should_use_line_editor_ask_ui(console, {.non_interactive = false, .suppress_output = false}));
    ::close(fds[0]);
    ::close(fds[1]);
}

// ---- The key table ----------------------------------------------------------------------------

tui::KeyEvent key(tui::Key k) { return tui::KeyEvent{.key = k}; }
tui::KeyEvent text(std::string t) { return tui::KeyEvent{.key = tui::Key::Text, .text = std::move(t)}; }
tui::KeyEvent paste(std::string t) { return tui::KeyEvent{.key = tui::Key::Paste, .text = std::move(t)}; }

// Two questions, so Enter on the first moves on to the second, and with two options Up from A
// wraps to B.
constexpr std::string_view kTwo = R"({"message_id": "m", "questions": [
    {"question": "Q1", "options": [{"label": "A"}, {"label": "B"}]},
    {"question": "Q2", "options": [{"label": "X"}]}]})";

TEST(AskDialog, KeyTable) {
    // redraw is the value handle_key returns; it is false when the key changed nothing to draw.
    struct Step {
        tui::KeyEvent key;
        bool redraw;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::size_t current_index;
        bool custom_mode;
        std::size_t selected_index;
        std::string custom_text;
    };
    // Right then Left switches questions and comes back, keeping B selected on Q1. In custom mode
    // printable text is appended, and a paste holding any control character is refused whole
    // rather than partly typed.
    const std::vector<Case> cases{
        {"arrows", {{key(tui::Key::Down), true}, {key(tui::Key::Right), true}, {key(tui::Key::Left), true}}, 0, false, 1,
         ""},
        {"up wraps", {{key(tui::Key::Up), true}}, 0, false, 1, ""},
        {"a letter while choices are shown does nothing", {{text("y"), false}}, 0, false, 0, ""},
        {"after Tab the letter is typed", {{key(tui::Key::Tab), true}, {text("y"), true}, {text("你"), true}}, 0, true, 0,
         "y你"},
        {"pasted printable text is typed whole", {{key(tui::Key::Tab), true}, {paste("a b"), true}}, 0, true, 0, "a b"},
        {"a line break, CR or tab among it adds nothing",
         {{key(tui::Key::Tab), true}, {paste("a\nb"), false}, {paste("a\rb"), false}, {paste("a\tb"), false}}, 0, true,
         0, ""},
        {"no-break space and private use are not printable",
         {{key(tui::Key::Tab), true}, {text("\u00a0"), false}, {text("\ue000"), false}, {text("\u200b"), false}}, 0,
         true, 0, ""},
        {"keys without text add nothing",
         {{key(tui::Key::Tab), true}, {key(tui::Key::Delete), false}, {key(tui::Key::Home), false},
          {tui::KeyEvent{.key = tui::Key::Ctrl, .letter = 'a'}, false},
          {tui::KeyEvent{.key = tui::Key::Text, .text = "x", .mods = {.alt = true}}, false}},
         0, true, 0, ""},
        {"backspace", {{key(tui::Key::Tab), true}, {text("a"), true}, {text("b"), true}, {key(tui::Key::Backspace), true}},
         0, true, 0, "a"},
        {"shift+tab leaves", {{key(tui::Key::Tab), true}, {key(tui::Key::ShiftTab), true}}, 0, false, 0, ""},
        {"escape leaves", {{key(tui::Key::Tab), true}, {key(tui::Key::Escape), true}}, 0, false, 0, ""},
        {"enter on a question with others open moves on", {{key(tui::Key::Enter), true}}, 1, false, 0, ""},
    };
    for (const auto& c : cases) {
        AskPromptNavigator navigator(ask_request(kTwo), {.default_freeform_answer = "later"});
        std::optional<AnswerMap> result;
        // The application has no terminal. Keys are fed straight to handle_key, and the bindings
        // write result when the dialog ends.
        tui::Application app(nullptr, _ask_key_bindings(navigator, result), {});
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(app.handle_key(c.steps[i].key), c.steps[i].redraw) << c.name << " step " << i;
        }
        EXPECT_FALSE(app.done()) << c.name;
        EXPECT_EQ(navigator.current_index, c.current_index) << c.name;
        EXPECT_EQ(navigator.custom_mode, c.custom_mode) << c.name;
        EXPECT_EQ(navigator.current().selected_index, c.selected_index) << c.name;
        EXPECT_EQ(navigator.current().custom_text, c.custom_text) << c.name;
    }
}

TEST(AskDialog, EnterOnTheLastQuestionEndsWithTheMapCtrlCWithout) {
    // Down then Enter answers Q1 with B and moves to Q2. Enter on the last open question ends the
    // application, and the map holds each question's selected label. Ctrl+C ends it too but leaves
    // the result empty.
    AskPromptNavigator navigator(ask_request(kTwo), {.default_freeform_answer = "later"});
    std::optional<AnswerMap> result;
    tui::Application app(nullptr, _ask_key_bindings(navigator, result), {});
    app.handle_key(key(tui::Key::Down));
    app.handle_key(key(tui::Key::Enter));
    EXPECT_FALSE(app.done());
    EXPECT_FALSE(app.handle_key(key(tui::Key::Enter)));  // no redraw: the application ends
    EXPECT_TRUE(app.done());
    EXPECT_EQ(result, (AnswerMap{{"Q1", "B"}, {"Q2", "X"}}));

    AskPromptNavigator again(ask_request(kTwo), {.default_freeform_answer = "later"});
    std::optional<AnswerMap> cancelled;
    tui::Application second(nullptr, _ask_key_bindings(again, cancelled), {});
    second.handle_key(key(tui::Key::Enter));
    EXPECT_FALSE(second.handle_key(tui::KeyEvent{.key = tui::Key::Ctrl, .letter = 'c'}));
    EXPECT_TRUE(second.done());
    EXPECT_EQ(cancelled, std::nullopt);
}

// ---- prompt_and_answer ------------------------------------------------------------------------

constexpr std::string_view kThree = R"({"message_id": "m-1", "questions": [
    {"question": "Q1", "options": [{"label": "A"}, {"label": "B"}, {"label": "C"}]},
    {"question": "Q2", "options": [{"label": "X"}, {"label": "Y"}]},
    {"question": "Q3"}]})";

// prompt_and_answer with the terminal on a pseudo-terminal: the dialog's keys come from the test,
// its drawing and the line dialogue's lines and prompts go to the pseudo-terminal.
class AskOnTerminal : public ::testing::Test {
protected:
    // Probes come from a capable fake terminal. Members are built in declaration order, so fake_
    // exists before probes_ reads it, and the pseudo-terminal exists before the terminal, screen
    // and console that write to it.
    AskOnTerminal() : probes_(fake_.inputs()) { platform::set_env("TERM", "xterm-256color"); }

    // Runs prompt_and_answer while `user` types on the terminal; afterwards the transcript holds
    // everything it drew.
    template <typename User>
    void run(std::string_view request, const PromptAndAnswerOptions& options, User user) {
        // run_loop_while runs the coroutine to its end while the user callback types on the
        // pseudo-terminal.
        const renderer::AskPromptRequest ask = ask_request(request);
        zelkor::testing::run_loop_while(user, prompt_and_answer(console_, ask, sender_, options));
        pty_.settle();
    }

    std::vector<std::string> screen() { return zelkor::testing::screen_lines(pty_, 80, 30); }
    // True once a row of the screen holds `text` (typed text is drawn piece by piece).
    bool shows(std::string_view text) {
        // The screen returned by wait_for_screen is searched again, so shows is false when the
        // text never appeared.
        const auto lines = zelkor::testing::wait_for_screen(pty_, 80, 30, [text](const std::vector<std::string>& now) {
            return std::any_of(now.begin(), now.end(),
                               [text](const std::string& line) { return line.find(text) != std::string::npos; });
        });
        return std::any_of(lines.begin(), lines.end(),
                           [text](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    FakeTerminal fake_ = capable_terminal();
    ScopedProbeInputs probes_;
    PseudoTerminal pty_{80, 30};
    tui::Terminal terminal_{pty_.slave(), pty_.slave()};
    // Output written to the channel goes into the pseudo-terminal, where the emulator can read it.
    platform::OutputChannel channel_{[this](std::string_view bytes) { pty_.write_output(bytes); }};
    tui::ScopedScreen screen_{{&terminal_, &channel_}};
    // The console writes through the same channel, so the line dialogue and the dialog's drawing
    // end up in one transcript.
    platform::Console console_{{.force_terminal = true}, [this](std::string_view text) { channel_.write(text); }};
    FakeSender sender_;
};

TEST_F(AskOnTerminal, KeyDrivenDialogSendsTheAnswers) {
    // The terminal settings are recorded so the test can check they are restored after the
    // dialog's raw key input.
    const std::string stty_before = pty_.stty();
    run(kThree, {.default_freeform_answer = "later"}, [this] {
        EXPECT_TRUE(pty_.wait_for("Need input · m-1"));
        pty_.type("\x1b[B");                  // Q1: highlight B
        pty_.type("\t" "mine" "\x1b[Z");      // type a custom answer, then leave it: B stays the answer
        pty_.type("\x1b[C");                  // to Q2
        pty_.type("\t" "custom two" "\r");    // Q2 answered with its custom text; on to Q3
        pty_.type("自由 text");               // Q3 has no choices: typing goes straight in
        EXPECT_TRUE(shows("自由 text"));
        const std::size_t mark = pty_.mark();  // before the key: the redraw may come at once
        pty_.type("\r");                      // Q3 answered; back to Q1, the one left
        EXPECT_TRUE(pty_.wait_for("✓ Q3", mark));
        pty_.type("\r");                      // Q1 confirmed: the map goes out
    });
    ASSERT_EQ(sender_.sent.size(), 1u);
    EXPECT_EQ(sender_.sent[0].message_id, "m-1");
    EXPECT_EQ(sender_.sent[0].answers, (AnswerMap{{"Q1", "B"}, {"Q2", "custom two"}, {"Q3", "自由 text"}}));
    EXPECT_EQ(pty_.stty(), stty_before);
    // The last drawing (before the final Enter) stays in the terminal, framed.
    auto row = [](std::string content) {
        return "│" + content + std::string(78 - platform::display_width(content), ' ') + "│";
    };
    // The tab row marks Q1 as current and Q2 and Q3 as answered. Q1 still shows B because leaving
    // custom mode with Shift+Tab kept the choice.
    const std::vector<std::string> expected{
        "┌─ Agent asked for input " + [] {
            std::string dashes;
            for (int i = 0; i < 54; ++i) dashes += "─";
            return dashes;
        }() + "┐",
        row("Need input · m-1"),
        row("Use ↑↓ to choose • ←→ to switch • Enter to confirm • Tab custom answer"),
        row(""),
        row(" ● Q1  ✓ Q2  ✓ Q3 "),
        row(""),
        row("Q1"),
        row("   ○ A"),
        row(" ❯ ◉ B"),
        row("   ○ C"),
        row(""),
        row("Tab to type a custom answer for this question"),
        row(""),
        "└" + [] {
            std::string dashes;
            for (int i = 0; i < 78; ++i) dashes += "─";
            return dashes;
        }() + "┘",
    };
    EXPECT_EQ(screen(), expected);
}

TEST_F(AskOnTerminal, CtrlCFallsBackToTheLineDialogue) {
    // After Ctrl+C the same questions are asked again as lines from their defaults. "3" picks Q1's
    // third option, an empty line keeps Q2's first option, and Q3 takes the typed words.
    const std::string stty_before = pty_.stty();
    run(kThree, {.default_freeform_answer = "later"}, [this] {
        EXPECT_TRUE(pty_.wait_for("Need input · m-1"));
        std::size_t mark = pty_.mark();
        pty_.type("\x1b[B\x03");               // what was chosen in the dialog does not carry over
        EXPECT_TRUE(pty_.wait_for("Your answer", mark));
        mark = pty_.mark();
        pty_.type("3\n");
        EXPECT_TRUE(pty_.wait_for("Your answer", mark));
        mark = pty_.mark();
        pty_.type("\n");
        EXPECT_TRUE(pty_.wait_for("Q3", mark));
        pty_.type("words\n");
    });
    ASSERT_EQ(sender_.sent.size(), 1u);
    EXPECT_EQ(sender_.sent[0].answers, (AnswerMap{{"Q1", "C"}, {"Q2", "X"}, {"Q3", "words"}}));
    EXPECT_EQ(pty_.stty(), stty_before);
    const std::string transcript = pty_.transcript();
    // The line dialogue's heading reaches the transcript together with the message id.
    EXPECT_NE(transcript.find("Agent asked for input\x1b[0m id=m-1"), std::string::npos);
}

// With no questions nothing is drawn or asked, yet an empty map still goes out, and no "No
// questions." line is printed.
TEST_F(AskOnTerminal, RequestWithoutQuestionsSendsAnEmptyMap) {
    run(R"({"message_id": "m-0", "questions": []})", {}, [] {});
    ASSERT_EQ(sender_.sent.size(), 1u);
    EXPECT_EQ(sender_.sent[0].answers, AnswerMap{});
    EXPECT_EQ(pty_.transcript().find("No questions."), std::string::npos);
}

// A non-interactive run answers at once: each question takes its first option, and a question
// without options takes the given free-form default. The dialog is never drawn.
TEST_F(AskOnTerminal, NonInteractiveRunsNeverOpenTheDialog) {
    run(kThree, {.non_interactive = true, .default_freeform_answer = "later"}, [] {});
    ASSERT_EQ(sender_.sent.size(), 1u);
    EXPECT_EQ(sender_.sent[0].answers, (AnswerMap{{"Q1", "A"}, {"Q2", "X"}, {"Q3", "later"}}));
    EXPECT_EQ(pty_.transcript().find("Need input"), std::string::npos);
}

// A question without text adds no entry, so confirming sends an empty map instead of falling back
// to the line dialogue. A numeric message id is passed through unchanged.
TEST_F(AskOnTerminal, DialogResultWithoutEntriesIsSentAsAnEmptyMap) {
    run(R"({"message_id": 5, "questions": [{"options": [{"label": "A"}]}]})", {}, [this] {
        EXPECT_TRUE(pty_.wait_for("Need input · 5"));
        pty_.type("\r");
    });
    ASSERT_EQ(sender_.sent.size(), 1u);
    EXPECT_EQ(sender_.sent[0].message_id, 5);
    EXPECT_EQ(sender_.sent[0].answers, AnswerMap{});
    EXPECT_EQ(pty_.transcript().find("Your answer"), std::string::npos);  // no line dialogue follows
}

// Without a terminal for the dialog: the line dialogue on scripted input.
class AskWithoutTerminal : public ::testing::Test {
protected:
    // A pipe takes the place of the terminal. The dialog cannot run on it, so prompt_and_answer
    // uses the line dialogue, which reads what end_input wrote.
    AskWithoutTerminal() : probes_(fake_.inputs()) {
        EXPECT_EQ(::pipe(fds_), 0);
        terminal_ = std::make_unique<tui::Terminal>(fds_[0], fds_[1]);
        screen_ = std::make_unique<tui::ScopedScreen>(tui::Screen{terminal_.get(), &channel_});
    }
    // The screen is dropped before the terminal it points at, and both before the descriptors are
    // closed. fds_[1] is -1 when end_input has already closed it.
    ~AskWithoutTerminal() override {
        screen_.reset();
        terminal_.reset();
        ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    // Writes all of the scripted input, then closes the write end so the reader sees end of input
    // instead of waiting for more.
    void end_input(std::string_view typed) {
        EXPECT_EQ(::write(fds_[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        ::close(fds_[1]);
        fds_[1] = -1;
    }

    FakeTerminal fake_;  // nothing is a terminal
    ScopedProbeInputs probes_;
    int fds_[2] = {-1, -1};
    std::unique_ptr<tui::Terminal> terminal_;
    std::string output_;
    platform::OutputChannel channel_{[this](std::string_view text) { output_ += text; }};
    std::unique_ptr<tui::ScopedScreen> screen_;
    // The console is not forced to be a terminal, so nothing here looks interactive.
    platform::Console console_{{.force_terminal = false}, [this](std::string_view text) { output_ += text; }};
    FakeSender sender_;
};

// Empty input leaves the free-form question at the dialogue's own default, which applies when no
// default_freeform_answer is given.
TEST_F(AskWithoutTerminal, OwnDefaultFreeFormAnswer) {
    end_input("");
    const auto ask = ask_request(R"({"message_id": "m", "questions": [{"question": "Why?"}]})");
    zelkor::testing::run_loop(prompt_and_answer(console_, ask, sender_));
    ASSERT_EQ(sender_.sent.size(), 1u);
    EXPECT_EQ(sender_.sent[0].answers, (AnswerMap{{"Why?", "稍后提供"}}));
}

// The answers are gathered first, then the disconnected sender throws. The error leaves
// prompt_and_answer unchanged and nothing is recorded.
TEST_F(AskWithoutTerminal, SendFailurePropagates) {
    end_input("1\n");
    sender_.connected = false;
    const auto ask = ask_request(kThree);
    const PromptAndAnswerOptions options{.default_freeform_answer = "later"};
    try {
        zelkor::testing::run_loop(prompt_and_answer(console_, ask, sender_, options));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "WebSocket is not connected");
    }
    EXPECT_TRUE(sender_.sent.empty());
}

// A question whose connection is gone (its thread replaced, the session ending) is not asked,
// or not answered once it was: one line says so, unless output is suppressed.
struct LeftCase {
    // line is the text expected in the output; an empty line means the output must stay completely
    // empty.
    std::string name;
    std::size_t left_from;  // the check that finds it left: before asking, with the keyboard, before sending
    QuestionLeft why;
    bool suppress_output;
    // Whether the question text reached the output before the question was found left.
    bool asked;
    std::string_view line;
};

// Lets gtest show the case name rather than the raw bytes of the struct.
void PrintTo(const LeftCase& left, std::ostream* out) { *out << left.name; }

class LeftQuestion : public AskWithoutTerminal, public ::testing::WithParamInterface<LeftCase> {};

// Whichever check finds the question left, nothing is sent. Only the printed question and the
// closing line differ between cases.
TEST_P(LeftQuestion, IsNeitherAskedNorAnswered) {
    const LeftCase& c = GetParam();
    end_input("because\n");
    sender_.left_from = c.left_from;
    sender_.why = c.why;
    const auto ask = ask_request(R"({"message_id": "m", "questions": [{"question": "Why?"}]})");
    const PromptAndAnswerOptions options{.default_freeform_answer = "later", .suppress_output = c.suppress_output};
    zelkor::testing::run_loop(prompt_and_answer(console_, ask, sender_, options));
    EXPECT_TRUE(sender_.sent.empty());
    EXPECT_EQ(output_.find("Why?") != std::string::npos, c.asked) << output_;
    if (c.line.empty()) {
        EXPECT_EQ(output_, "");
    } else {
        EXPECT_NE(output_.find(c.line), std::string::npos) << output_;
    }
}

// The case names become the test names. The suppressed case leaves the question unanswered yet
// prints nothing at all.
INSTANTIATE_TEST_SUITE_P(
    Question, LeftQuestion,
    ::testing::Values(LeftCase{"BeforeAsking", 0, QuestionLeft::thread_replaced, false, false, kQuestionOfEarlierThreadLeft},
                      LeftCase{"WithTheKeyboard", 1, QuestionLeft::session_ending, false, false, kQuestionLeftAtSessionEnd},
                      LeftCase{"OnceAnswered", 2, QuestionLeft::thread_replaced, false, true, kQuestionOfEarlierThreadLeft},
                      LeftCase{"OutputSuppressed", 0, QuestionLeft::thread_replaced, true, false, ""}),
    [](const ::testing::TestParamInfo<LeftCase>& info) { return info.param.name; });

// A question that is not an object makes the dialogue raise TypeError, and nothing is sent.
TEST_F(AskWithoutTerminal, ErrorsOfTheDialogueSendNothing) {
    end_input("");
    const auto ask = ask_request(R"({"message_id": "m", "questions": [42]})");
    EXPECT_THROW(zelkor::testing::run_loop(prompt_and_answer(console_, ask, sender_)), platform::TypeError);
    EXPECT_TRUE(sender_.sent.empty());
}

}  // namespace
}  // namespace zelkor::kavrel
