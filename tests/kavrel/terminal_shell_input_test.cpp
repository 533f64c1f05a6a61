/*
 * Tests the interactive shell input in three settings: the plain fallback that reads raw lines
 * from standard input, the loading of line editor components and the fixed mode a shell takes at
 * construction, and the prompt as drawn rows and on a real pseudo-terminal. StdinPipe and
 * CapturedStdout swap standard input for a pipe and hook the stdout channel for one test, so plain
 * reads are driven by bytes written beforehand and their echo can be compared. The ShellOnTerminal
 * fixture builds a pseudo-terminal, a tui::Terminal on its slave and an output channel that feeds
 * the pty, then runs read_line on an event loop while a callback types keys. Screen helpers
 * emulate an 80 by 24 display to check what was drawn.
 */
#include "kavrel/terminal/shell_input.h"

#include "kavrel/terminal/line_editor_components.h"
#include "kavrel/terminal/shell_texts.h"
#include "platform/async.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "support/pseudo_terminal.h"
#include "support/pty_screen.h"
#include "support/run_loop.h"
#include "support/screen_emulator.h"
#include "tui/application.h"
#include "tui/layout.h"
#include "tui/terminal.h"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelkor::kavrel {
namespace {

// Puts a pipe on standard input for one test.
class StdinPipe {
public:
    // Saves the real standard input with dup before replacing it, so the destructor can put it
    // back; the read end's own descriptor is closed once dup2 has copied it onto descriptor 0.
    StdinPipe() {
        EXPECT_EQ(::pipe(fds_), 0);
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(fds_[0], STDIN_FILENO);
        ::close(fds_[0]);
    }
    // Closes the writer first, so the pipe has no writer left, then restores the saved descriptor
    // and releases the copy.
    ~StdinPipe() {
        close_writer();
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    // Copies are refused: two owners would close the writer and restore standard input twice.
    StdinPipe(const StdinPipe&) = delete;
    StdinPipe& operator=(const StdinPipe&) = delete;

    // The whole text must go in one write call; a short count is reported as a test failure and is
    // not retried.
    void write(std::string_view text) {
        EXPECT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Sets the descriptor to -1 after closing, so a second call, including the one in the
    // destructor, does nothing.
    void close_writer() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    // fds_[0] is the read end, moved onto standard input; fds_[1] is the write end used by
    // write(). The value -1 marks a closed end.
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

// What is written to standard output.
class CapturedStdout {
public:
    // The hook appends every piece written to the stdout channel to text_, ignoring the sink it is
    // given.
    CapturedStdout()
        : hook_(platform::stdout_channel(), [this](std::string_view text, const platform::Sink&) { text_ += text; }) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
    // Declared after text_, so the hook is destroyed, and stops writing, before the string it
    // appends to.
    platform::ScopedWriteHook hook_;
};

// The placeholder gets its own line between blank lines before "> ", and the returned line loses
// the CR LF but keeps its trailing spaces.
TEST(ReadRawShellInput, ShowsPlaceholderAndPromptAndReturnsTheLine) {
    StdinPipe input;
    input.write("hello world  \r\n");
    CapturedStdout out;
    EXPECT_EQ(_read_raw_shell_input({.placeholder = _build_interactive_placeholder()}), "hello world  ");
    EXPECT_EQ(out.text(), "\nAsk Zelkor anything or type / for commands\n\n> ");
}

// One pipe feeds five reads: "a\r\r\n" yields "a", a line of spaces is kept as is, a bare "\n"
// yields "", and text after the last newline is returned at end of file; only the read after that
// throws.
TEST(ReadRawShellInput, Lines) {
    StdinPipe input;
    input.write("a\r\r\n   \n\nlast");
    input.close_writer();
    CapturedStdout out;
    EXPECT_EQ(_read_raw_shell_input({.prompt = "$ "}), "a");
    EXPECT_EQ(_read_raw_shell_input({.prompt = "$ ", .placeholder = ""}), "   ");
    EXPECT_EQ(_read_raw_shell_input(), "");  // an empty line is not the end of input
    EXPECT_EQ(_read_raw_shell_input(), "last");
    EXPECT_THROW(_read_raw_shell_input(), platform::EndOfInput);
    // An explicit empty placeholder writes nothing before the prompt, while each default call,
    // including the one that throws, writes a newline and "> ".
    EXPECT_EQ(out.text(), "$ $ \n> \n> \n> ");
}

// ---- Modes and pieces ---------------------------------------------------------------------------

TEST(ShellStyleSheet, Classes) {
    const tui::StyleSheet sheet = _build_shell_style_sheet();
    const std::vector<std::pair<std::string, std::string>> rules{
        {"prompt", "bold ansibrightcyan"},
        {"placeholder", "italic ansibrightblack"},
        {"bottom-toolbar", "ansibrightblack bg:ansiblack"},
    };
    // rules() keeps declaration order, and resolve maps a "class:" name to the attributes that sgr
    // turns into a single escape sequence.
    EXPECT_EQ(sheet.rules(), rules);
    EXPECT_EQ(tui::sgr(sheet.resolve("class:prompt")), "\x1b[1;96m");
    EXPECT_EQ(tui::sgr(sheet.resolve("class:placeholder")), "\x1b[3;90m");
    EXPECT_EQ(tui::sgr(sheet.resolve("class:bottom-toolbar")), "\x1b[90;40m");
}

// Whether components load depends on the environment and on the terminal installed by
// ScopedScreen, so each case below installs or changes one of them.
TEST(LoadLineEditorComponents, AvailableOnATerminalThatIsNotDumb) {
    // Both variables are cleared first, so the check after the pipe block shows that the loader
    // itself sets the no-CPR variable.
    platform::unset_env("ZELKOR_ENABLE_PROMPT_CPR");
    platform::unset_env(tui::kNoCprVariable);
    platform::set_env("TERM", "xterm-256color");
    platform::OutputChannel channel([](std::string_view) {});
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        tui::Terminal piped(fds[0], fds[1]);
        tui::ScopedScreen screen({&piped, &channel});
        // A pipe is not a terminal, so nothing loads, yet the no-CPR variable has already been set
        // by then.
        EXPECT_FALSE(_load_line_editor_components().has_value());
    }
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(platform::get_env(tui::kNoCprVariable), "1");  // configured first

    // The pseudo-terminal's slave serves as both input and output, which the loader accepts as a
    // real terminal.
    zelkor::testing::PseudoTerminal pty;
    tui::Terminal terminal(pty.slave(), pty.slave());
    tui::ScopedScreen screen({&terminal, &channel});
    std::optional<ShellComponents> components = _load_line_editor_components();
    ASSERT_TRUE(components.has_value());
    EXPECT_EQ(components->screen.terminal, &terminal);
    EXPECT_EQ(components->style.rules().size(), 3u);
    EXPECT_NE(components->prompt_session(), nullptr);

    // Padding and upper case do not hide "dumb", and an empty or blank TERM is refused too.
    for (const char* dumb : {"dumb", " DUMB ", "", " "}) {
        platform::set_env("TERM", dumb);
        EXPECT_FALSE(_load_line_editor_components().has_value()) << '"' << dumb << '"';
    }
    platform::unset_env("TERM");
    EXPECT_FALSE(_load_line_editor_components().has_value());  // a terminal that does not say what it is
    // The environment is process-wide, so a usable TERM is put back for later tests.
    platform::set_env("TERM", "xterm-256color");
}

// Factories that always succeed, giving line editor mode without a terminal: each call builds
// fresh objects, and the screen is left at its default.
ShellComponents working_components() {
    return ShellComponents{
        .prompt_session = [] { return std::make_unique<tui::PromptSession>(); },
        .patch_stdout = [](const platform::Executor& loop) {
            return std::make_unique<tui::OutputPatch>(loop, tui::default_screen());
        },
        .style = _build_shell_style_sheet(),
        .screen = {},
    };
}

TEST(InteractiveShellInput, ModeIsFixedAtConstruction) {
    const InteractiveShellInput plain(std::nullopt);
    EXPECT_FALSE(plain.uses_line_editor());
    EXPECT_EQ(plain._prompt_session, nullptr);
    EXPECT_FALSE(plain._patch_stdout);
    EXPECT_FALSE(plain._style.has_value());
    EXPECT_EQ(plain._completer, nullptr);
    boost::asio::io_context loop;
    // Without a line editor there is no stdout patch, so no context is returned even when an
    // executor is given.
    EXPECT_EQ(plain.stdout_patch_context(loop.get_executor()), nullptr);

    const InteractiveShellInput editor(working_components());
    EXPECT_TRUE(editor.uses_line_editor());
    EXPECT_NE(editor._completer, nullptr);
    EXPECT_TRUE(editor._style.has_value());

    // Creating the prompt fails: plain mode, silently.
    ShellComponents failing = working_components();
    // The throwing factory must not escape the constructor: the shell drops every editor piece and
    // falls back to plain mode, as the checks below show.
    failing.prompt_session = []() -> std::unique_ptr<tui::PromptSession> { throw std::runtime_error("no prompt"); };
    const InteractiveShellInput fallen_back(std::move(failing));
    EXPECT_FALSE(fallen_back.uses_line_editor());
    EXPECT_FALSE(fallen_back._patch_stdout);
    EXPECT_FALSE(fallen_back._style.has_value());
    EXPECT_EQ(fallen_back._completer, nullptr);
}

// In plain mode read_line matches _read_raw_shell_input: same framed placeholder and spaces kept,
// and once the writer is closed the next read throws EndOfInput through the coroutine.
TEST(InteractiveShellInput, PlainModeReadsStandardInputOnAWorker) {
    StdinPipe input;
    input.write("  a question  \n");
    input.close_writer();
    CapturedStdout out;
    InteractiveShellInput shell(std::nullopt);
    const InteractivePromptState state{.language = "en", .thread_id = "t", .pending_attachment_count = 0};
    EXPECT_EQ(zelkor::testing::run_loop(shell.read_line(state)), "  a question  ");
    EXPECT_EQ(out.text(), "\nAsk Zelkor anything or type / for commands\n\n> ");
    EXPECT_THROW(zelkor::testing::run_loop(shell.read_line(state)), platform::EndOfInput);
}

// ---- The prompt's drawing -----------------------------------------------------------------------

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// Renders the prompt directly, without a terminal, at width 100 to check the row layout and the
// style classes.
TEST(ShellPrompt, PlaceholderMenuAndToolbarAsStyledLines) {
    const detail::SlashCommandCompleter completer;
    const InteractivePromptState state{.language = "en", .thread_id = "t-1", .pending_attachment_count = 1};
    tui::PromptState prompt(detail::shell_prompt_options(state, &completer, _build_shell_style_sheet()), nullptr);
    const std::string placeholder = "Ask Zelkor anything or type / for commands";
    // The attachments segment appears because pending_attachment_count is 1.
    const std::string toolbar = "language en | thread t-1 | attachments 1 queued | type / for commands | /new fresh session";

    tui::PromptState::Drawing drawing = prompt.render(100);
    ASSERT_EQ(drawing.rows.size(), 10u);  // the line, 8 rows for the menu, the toolbar
    // Every row is padded to the full width: the placeholder has 42 characters, so 100 - 2 - 42 =
    // 56 blanks follow it.
    EXPECT_EQ(drawing.rows[0], (tui::StyledLine{{"class:prompt", "> "},
                                                {"class:placeholder", placeholder},
                                                {"", blanks(100 - 2 - placeholder.size())}}));
    // The menu rows are kept as blank rows even with no menu shown, so the drawing stays 10 rows
    // high.
    for (std::size_t i = 1; i <= 8; ++i) EXPECT_EQ(drawing.rows[i], (tui::StyledLine{{"", blanks(100)}})) << i;
    EXPECT_EQ(drawing.rows[9], (tui::StyledLine{{"class:bottom-toolbar", toolbar + blanks(100 - toolbar.size())}}));
    // The cursor stays just after "> ", where typing starts, not after the placeholder.
    EXPECT_EQ(drawing.cursor, (tui::CursorPosition{0, 2}));
    // The style sheet draws the classes.
    EXPECT_EQ(tui::to_ansi(drawing.rows[9], prompt.style()).substr(0, 8), "\x1b[90;40m");

    // Typing "/at" replaces the placeholder and narrows the menu to the two commands that start
    // with it; the line row is "> /at" plus 100 - 5 = 95 blanks.
    for (const char* typed : {"/", "a", "t"}) prompt.handle(tui::KeyEvent{.key = tui::Key::Text, .text = typed});
    drawing = prompt.render(100);
    ASSERT_EQ(drawing.rows.size(), 10u);
    EXPECT_EQ(tui::plain_text(drawing.rows[0]), "> /at" + blanks(95));
    // Only the first 46 columns, the menu entry, are compared; the rest of the row is padding.
    EXPECT_EQ(tui::plain_text(drawing.rows[1]).substr(0, 46), "   /attach <path>  queue a local attachment   ");
    EXPECT_EQ(tui::plain_text(drawing.rows[2]).substr(0, 46), "   /attachments    list queued attachments    ");
    EXPECT_EQ(tui::plain_text(drawing.rows[3]), blanks(100));
}

// ---- On a terminal ------------------------------------------------------------------------------

using Lines = std::vector<std::string>;

// A shell input on a pseudo-terminal.
class ShellOnTerminal : public ::testing::Test {
protected:
    // Set in the body, after the members are built but before any test constructs a shell.
    ShellOnTerminal() {
        platform::set_env(tui::kNoCprVariable, "1");
        platform::set_env("TERM", "xterm-256color");
    }

    template <typename User>
    std::string read(InteractiveShellInput& shell, User user) {
        return zelkor::testing::run_loop_while(user, shell.read_line(state_));
    }

    Lines screen() { return zelkor::testing::screen_lines(pty_, 80, 24); }

    template <typename Ready>
    Lines wait_for_screen(Ready ready) {
        return zelkor::testing::wait_for_screen(pty_, 80, 24, ready);
    }

    // Order matters: the terminal uses the pty's slave, the channel writes into the pty, the
    // screen installs both and the console writes through the channel, so each member needs the
    // ones declared before it.
    zelkor::testing::PseudoTerminal pty_{80, 24};
    tui::Terminal terminal_{pty_.slave(), pty_.slave()};
    platform::OutputChannel channel_{[this](std::string_view bytes) { pty_.write_output(bytes); }};
    tui::ScopedScreen screen_{{&terminal_, &channel_}};
    // force_terminal makes the console treat its output as a terminal; every print goes through
    // channel_ and so lands on the pty.
    platform::Console console_{{.force_terminal = true}, [this](std::string_view text) { channel_.write(text); }};
    InteractivePromptState state_{.language = "en", .thread_id = "t-1", .pending_attachment_count = 0};
    // No attachments segment, since state_ has none pending.
    const std::string toolbar_ = "language en | thread t-1 | type / for commands | /new fresh session";
};

TEST_F(ShellOnTerminal, CompletionWhileTyping) {
    // Recorded so the test can show that terminal modes change while the shell lives and come back
    // only when it is destroyed.
    const std::string stty_before = pty_.stty();
    auto shell = std::make_unique<InteractiveShellInput>();
    ASSERT_TRUE(shell->uses_line_editor());
    Lines with_menu;
    const std::string line = read(*shell, [&] {
        EXPECT_TRUE(pty_.wait_for("Ask Zelkor anything"));
        pty_.type("/at");
        // More than two lines means the menu has been drawn under the typed line.
        with_menu = wait_for_screen([](const Lines& lines) { return lines.size() > 2 && lines[0] == "> /at"; });
        // The mark makes wait_for match only output that comes after it, here the echo of "x".
        const std::size_t mark = pty_.mark();
        pty_.type("\t\r");  // the first entry, taken into the line: no submission yet
        pty_.type("x");
        EXPECT_TRUE(pty_.wait_for("x", mark));
        pty_.type("\r");
    });
    EXPECT_EQ(line, "/attach x");
    ASSERT_EQ(with_menu.size(), 10u);
    EXPECT_EQ(with_menu[0], "> /at");
    EXPECT_EQ(with_menu[1], "   /attach <path>  queue a local attachment");
    EXPECT_EQ(with_menu[2], "   /attachments    list queued attachments");
    EXPECT_EQ(with_menu[9], toolbar_);
    // After submission the menu and toolbar rows are erased and only the submitted line stays.
    EXPECT_EQ(screen(), (Lines{"> /attach x"}));  // menu and toolbar gone, the line stays
    // The keyboard stays held between prompts, and is given back with the shell.
    EXPECT_TRUE(terminal_.keyboard_held());
    EXPECT_NE(pty_.stty(), stty_before);
    shell.reset();
    EXPECT_EQ(pty_.stty(), stty_before);
}

// With the menu open on a whole command, Enter submits the line at once, unlike the Tab and Enter
// that took an entry into the line.
TEST_F(ShellOnTerminal, EnterRunsACommandAtOnce) {
    InteractiveShellInput shell;
    const std::string line = read(shell, [&] {
        EXPECT_TRUE(pty_.wait_for("Ask Zelkor anything"));
        pty_.type("/help");
        EXPECT_TRUE(pty_.wait_for("show available commands"));
        pty_.type("\r");
    });
    EXPECT_EQ(line, "/help");
}

// Starts a writer task on the same executor that waits for go and then prints styled text while
// read_line is pending, so output from the loop's own thread meets the open prompt; the join makes
// sure the writer has finished before the line is returned.
platform::awaitable<std::string> read_beside_a_loop_writer(InteractiveShellInput& shell,
                                                           const InteractivePromptState& state,
                                                           platform::Console& console, std::atomic<bool>& go) {
    const platform::Executor loop = co_await boost::asio::this_coro::executor;
    auto write_from_the_loop = [](platform::Console& out, std::atomic<bool>& start) -> platform::awaitable<void> {
        while (!start.load()) co_await platform::sleep_for(std::chrono::milliseconds(2));
        out.print("[bold]from the loop[/bold]");
    };
    platform::Task<void> writer(loop, write_from_the_loop(console, go));
    std::string line = co_await shell.read_line(state);
    co_await writer.join();
    co_return line;
}

TEST_F(ShellOnTerminal, OutputAppearsAboveTheOpenPrompt) {
    const std::string stty_before = pty_.stty();
    auto shell = std::make_unique<InteractiveShellInput>();
    std::atomic<bool> go{false};
    Lines while_open;
    // The typist prints from its own thread, releases the loop writer, waits for both texts, then
    // checks that the prompt still takes keys.
    std::thread typist([&] {
        EXPECT_TRUE(pty_.wait_for("Ask Zelkor anything"));
        pty_.type("hello");
        auto typed = [](const Lines& lines) { return !lines.empty() && lines.front() == "> hello"; };
        EXPECT_TRUE(typed(wait_for_screen(typed)));
        console_.print("from a worker");  // not the loop's thread: handed to the loop
        go = true;
        EXPECT_TRUE(pty_.wait_for("from the loop"));
        EXPECT_TRUE(pty_.wait_for("from a worker"));
        // Waits for output to go quiet, so the mark falls after all redrawing.
        pty_.settle();
        const std::size_t mark = pty_.mark();
        pty_.type("!");  // a key after the output: the prompt is still whole and working
        EXPECT_TRUE(pty_.wait_for("!", mark));
        while_open = screen();
        pty_.type("\r");
    });
    std::string line;
    // If the loop throws, the typist must still be joined: destroying a joinable std::thread calls
    // std::terminate.
    try {
        line = zelkor::testing::run_loop(read_beside_a_loop_writer(*shell, state_, console_, go));
    } catch (...) {
        typist.join();
        throw;
    }
    typist.join();
    EXPECT_EQ(line, "hello!");
    // Twelve rows: the two printed lines, the prompt line, eight menu rows and the toolbar.
    ASSERT_EQ(while_open.size(), 12u);
    const Lines above{while_open[0], while_open[1]};
    // The two texts come from different threads, so either order is accepted.
    EXPECT_TRUE(above == (Lines{"from a worker", "from the loop"}) || above == (Lines{"from the loop", "from a worker"}))
        << while_open[0] << " / " << while_open[1];
    EXPECT_EQ(while_open[2], "> hello!");
    for (std::size_t i = 3; i < 11; ++i) EXPECT_EQ(while_open[i], "") << i;
    EXPECT_EQ(while_open[11], toolbar_);
    shell.reset();
    EXPECT_EQ(pty_.stty(), stty_before);

    // The guard is gone with the prompt: another thread's output is written at once.
    std::thread([this] { console_.print("later"); }).join();
    EXPECT_EQ(screen().back(), "later");
}

// Ctrl+C with text typed surfaces as KeyboardInterrupt and Ctrl+D on an empty prompt as
// EndOfInput; the keyboard stays held between them and modes come back only with the shell.
TEST_F(ShellOnTerminal, CtrlCAndCtrlDReachTheCaller) {
    const std::string stty_before = pty_.stty();
    auto shell = std::make_unique<InteractiveShellInput>();
    EXPECT_THROW(read(*shell,
                      [&] {
                          EXPECT_TRUE(pty_.wait_for("Ask Zelkor anything"));
                          pty_.type("some text\x03");
                      }),
                 platform::KeyboardInterrupt);
    EXPECT_TRUE(terminal_.keyboard_held());
    pty_.settle();
    // Marking after settling keeps the second wait from matching the first prompt's placeholder.
    const std::size_t mark = pty_.mark();
    EXPECT_THROW(read(*shell,
                      [&] {
                          EXPECT_TRUE(pty_.wait_for("Ask Zelkor anything", mark));
                          pty_.type("\x04");
                      }),
                 platform::EndOfInput);
    shell.reset();
    EXPECT_EQ(pty_.stty(), stty_before);
    // The guard was left on the way out.
    std::thread([this] { console_.print("afterwards"); }).join();
    EXPECT_EQ(screen().back(), "afterwards");
}

// Keys typed while no prompt is open are kept and become the next prompt's draft; the line break
// inside the paste stays in the line, giving "drone\ntwo!".
TEST_F(ShellOnTerminal, KeysTypedBetweenPromptsAreTheNextPromptsDraft) {
    InteractiveShellInput shell;
    EXPECT_EQ(read(shell,
                   [&] {
                       EXPECT_TRUE(pty_.wait_for("Ask Zelkor anything"));
                       pty_.type("first\r");
                   }),
              "first");
    // While no prompt is open (a turn runs): typed keys and a paste with line breaks.
    pty_.type("dr\x1b[200~one\rtwo\x1b[201~");
    pty_.settle();
    const std::size_t mark = pty_.mark();
    Lines with_draft;
    EXPECT_EQ(read(shell,
                   [&] {
                       with_draft = wait_for_screen([](const Lines& lines) {
                           return lines.size() > 2 && lines[2] == "two";
                       });
                       EXPECT_TRUE(pty_.wait_for(toolbar_, mark));
                       pty_.type("!\r");
                   }),
              "drone\ntwo!");
    ASSERT_GE(with_draft.size(), 3u);
    EXPECT_EQ(with_draft[1], "> drone");
}

// An Enter typed while no prompt is open submits the text before it as soon as the next prompt
// opens; the text after it stays as the draft of the prompt after that.
TEST_F(ShellOnTerminal, AnEnterTypedBetweenPromptsSubmitsAtOnceAndWhatFollowsWaits) {
    InteractiveShellInput shell;
    EXPECT_EQ(read(shell,
                   [&] {
                       EXPECT_TRUE(pty_.wait_for("Ask Zelkor anything"));
                       pty_.type("first\r");
                   }),
              "first");
    pty_.type("second\rthi");
    pty_.settle();
    EXPECT_EQ(read(shell, [] {}), "second");  // nobody types: the kept Enter submits it
    const std::size_t mark = pty_.mark();
    EXPECT_EQ(read(shell,
                   [&] {
                       EXPECT_TRUE(pty_.wait_for("thi", mark));
                       pty_.type("rd\r");
                   }),
              "third");
}

// History lasts across read_line calls of one shell: Up recalls the previous line, Ctrl+A moves to
// its start, and the typed text is inserted in front.
TEST_F(ShellOnTerminal, HistoryOfThisRun) {
    InteractiveShellInput shell;
    EXPECT_EQ(read(shell,
                   [&] {
                       EXPECT_TRUE(pty_.wait_for("Ask Zelkor anything"));
                       pty_.type("first question\r");
                   }),
              "first question");
    pty_.settle();
    const std::size_t mark = pty_.mark();
    EXPECT_EQ(read(shell,
                   [&] {
                       EXPECT_TRUE(pty_.wait_for("Ask Zelkor anything", mark));
                       pty_.type("\x1b[A\x01" "again: \r");  // Up, Ctrl+A, text
                   }),
              "again: first question");
}

}  // namespace
}  // namespace zelkor::kavrel
