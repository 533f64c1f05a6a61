/*
 * Tests the line prompt at three levels. First, PromptState, through its key handling, completion
 * menu, history and render() output in styled rows. Second, loop_thread_write_hook, which moves
 * other threads' writes onto the event loop. Third, whole PromptSession runs on a pseudo-terminal.
 * The state tests feed KeyEvents to a fresh PromptState and inspect buffer, menu and Drawing. The
 * terminal tests run prompt_async on a loop while a second thread types into the pseudo-terminal
 * and watches the replayed screen; they check line results, the restored stty settings, live rows,
 * resizes, dialogs opened over the prompt and byte budgets. All terminal tests set kNoCprVariable,
 * because the pseudo-terminal never answers a cursor-position request.
 */
#include "tui/prompt.h"

#include "platform/async.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/unicode.h"
#include "support/pseudo_terminal.h"
#include "support/pty_screen.h"
#include "support/run_loop.h"
#include "support/screen_emulator.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::tui {
namespace {

using Lines = std::vector<std::string>;
using testing::PseudoTerminal;
using testing::ScreenEmulator;

// Helpers that build KeyEvents with designated initializers; fields not named keep their defaults.
KeyEvent text(std::string t) { return KeyEvent{.key = Key::Text, .text = std::move(t)}; }
KeyEvent key(Key k) { return KeyEvent{.key = k}; }
KeyEvent ctrl(char letter) { return KeyEvent{.key = Key::Ctrl, .letter = letter}; }

// Offers the words that begin with the text before the cursor, replacing it.
class WordCompleter final : public Completer {
public:
    explicit WordCompleter(std::vector<std::string> words) : words_(std::move(words)) {}
    // A word matches when the text before the cursor is its prefix: rfind at position 0 only finds
    // it at the start, and empty text matches every word. The start is minus the typed length in
    // code points, not bytes, so "你好" replaces two characters although it is six bytes. The last
    // field is the menu's second column, shown as " about apple " when drawn.
    std::vector<Completion> get_completions(const Document& document, const CompleteEvent&) const override {
        const std::string typed = document.text_before_cursor();
        std::vector<Completion> out;
        for (const auto& word : words_) {
            if (word.rfind(typed, 0) == 0) {
                out.push_back({word, -static_cast<int>(platform::code_point_length(typed)), word, "about " + word});
            }
        }
        return out;
    }

private:
    std::vector<std::string> words_;
};

// The menu's entries in order, as shown; an empty vector means the menu is closed.
std::vector<std::string> displays(const PromptState& state) {
    std::vector<std::string> out;
    for (const auto& c : state.completions()) out.push_back(c.display);
    return out;
}

TEST(PromptState, KeysWithTheMenu) {
    struct Case {
        std::string name;
        std::vector<KeyEvent> keys;
        std::string text;
        std::size_t cursor;
        std::vector<std::string> menu;
        std::optional<std::size_t> selected;
        PromptOutcome last;
    };
    const std::vector<std::string> both{"apple", "apricot"};
    // Tab moves forward through the entries, and past the last one it goes back to the typed text
    // with nothing selected. In the "only before the cursor" case the cursor sits after "ap", so
    // start -2 replaces just "ap" and leaves " x". In "wide characters", the cursor ends at 3
    // because it counts code points of "你好吗", not bytes.
    const std::vector<Case> cases{
        {"typing opens the menu", {text("a"), text("p")}, "ap", 2, both, std::nullopt, PromptOutcome::Changed},
        {"typing narrows it", {text("a"), text("p"), text("r")}, "apr", 3, {"apricot"}, std::nullopt,
         PromptOutcome::Changed},
        {"deleting widens it", {text("a"), text("p"), text("r"), key(Key::Backspace)}, "ap", 2, both, std::nullopt,
         PromptOutcome::Changed},
        {"no match closes it", {text("x")}, "x", 1, {}, std::nullopt, PromptOutcome::Changed},
        {"tab puts the first entry in", {text("a"), key(Key::Tab)}, "apple", 5, both, 0, PromptOutcome::Changed},
        {"tab again the next", {text("a"), key(Key::Tab), key(Key::Tab)}, "apricot", 7, both, 1,
         PromptOutcome::Changed},
        {"after the last the typed text", {text("a"), key(Key::Tab), key(Key::Tab), key(Key::Tab)}, "a", 1, both,
         std::nullopt, PromptOutcome::Changed},
        {"down and up", {text("a"), key(Key::Down), key(Key::Down), key(Key::Up)}, "apple", 5, both, 0,
         PromptOutcome::Changed},
        {"up from nothing selected takes the last", {text("a"), key(Key::Up)}, "apricot", 7, both, 1,
         PromptOutcome::Changed},
        {"shift+tab goes back", {text("a"), key(Key::ShiftTab)}, "apricot", 7, both, 1, PromptOutcome::Changed},
        {"enter takes the selected entry", {text("a"), key(Key::Tab), key(Key::Enter)}, "apple", 5, {}, std::nullopt,
         PromptOutcome::Changed},
        {"enter without a selection accepts the line", {text("a"), key(Key::Enter)}, "a", 1, {}, std::nullopt,
         PromptOutcome::Accepted},
        {"escape puts the typed text back", {text("a"), key(Key::Tab), key(Key::Escape)}, "a", 1, {}, std::nullopt,
         PromptOutcome::Changed},
        {"typing after a selection keeps it and goes on", {text("a"), key(Key::Tab), text("s")}, "apples", 6, {},
         std::nullopt, PromptOutcome::Changed},
        {"moving the cursor closes the menu", {text("a"), key(Key::Left)}, "a", 0, {}, std::nullopt,
         PromptOutcome::Changed},
        {"tab with the menu closed opens it", {text("b"), key(Key::Left), key(Key::Right), key(Key::Tab)}, "banana", 6,
         {"banana"}, 0, PromptOutcome::Changed},
        {"tab with nothing to offer", {text("z"), key(Key::Tab)}, "z", 1, {}, std::nullopt, PromptOutcome::Ignored},
        {"the entry replaces only the text before the cursor",
         {text("a"), text("p"), text(" "), text("x"), key(Key::Left), key(Key::Left), key(Key::Tab)}, "apple x", 5,
         both, 0, PromptOutcome::Changed},
        {"wide characters", {text("你"), text("好"), key(Key::Tab)}, "你好吗", 3, {"你好吗"}, 0,
         PromptOutcome::Changed},
        {"ctrl+c", {text("a"), ctrl('c')}, "a", 1, {}, std::nullopt, PromptOutcome::Interrupted},
        {"ctrl+d on an empty line", {ctrl('d')}, "", 0, {}, std::nullopt, PromptOutcome::EndOfInput},
    };
    const WordCompleter completer({"apple", "apricot", "banana", "你好吗"});
    for (const auto& c : cases) {
        // With no history, Up and Down can only work the menu in these cases.
        PromptState state({.completer = &completer, .complete_while_typing = true}, nullptr);
        // Ignored is a placeholder for cases that press no key; every case here presses at least
        // one.
        PromptOutcome last = PromptOutcome::Ignored;
        for (const auto& k : c.keys) last = state.handle(k);
        EXPECT_EQ(state.buffer().text(), c.text) << c.name;
        EXPECT_EQ(state.buffer().cursor(), c.cursor) << c.name;
        EXPECT_EQ(displays(state), c.menu) << c.name;
        EXPECT_EQ(state.selected_completion(), c.selected) << c.name;
        EXPECT_EQ(last, c.last) << c.name;
    }
}

TEST(PromptState, HistoryWhileTheMenuIsClosed) {
    History history;
    history.add("apple pie");
    history.add("banana");
    const WordCompleter completer({"apple", "apricot"});
    PromptState state({.completer = &completer, .complete_while_typing = true}, &history);
    // History is walked newest first: "banana" is returned before "apple pie", and two Downs
    // return to the empty line being typed.
    EXPECT_EQ(state.handle(key(Key::Up)), PromptOutcome::Changed);
    EXPECT_EQ(state.buffer().text(), "banana");
    state.handle(key(Key::Up));
    EXPECT_EQ(state.buffer().text(), "apple pie");
    EXPECT_FALSE(state.menu_open());  // a line from the history opens no menu
    state.handle(key(Key::Down));
    state.handle(key(Key::Down));
    EXPECT_EQ(state.buffer().text(), "");

    // With the menu open the same keys work the menu.
    state.handle(text("a"));
    // With the menu open, Up from no selection takes the last entry, "apricot" at index 1, instead
    // of the history.
    state.handle(key(Key::Up));
    EXPECT_EQ(state.buffer().text(), "apricot");
    EXPECT_EQ(state.selected_completion(), 1u);
}

TEST(PromptState, WithoutTypingCompletionOnlyTabOpensTheMenu) {
    const WordCompleter completer({"apple"});
    // complete_while_typing stays false, so typing opens no menu, while Tab still completes the
    // only match.
    PromptState state({.completer = &completer}, nullptr);
    state.handle(text("a"));
    EXPECT_FALSE(state.menu_open());
    state.handle(key(Key::Tab));
    EXPECT_EQ(state.buffer().text(), "apple");
}

// ---- Drawing ----------------------------------------------------------------------------------

PromptOptions drawn_options(const Completer* completer) {
    // Three reserved menu rows between the line and the toolbar make every drawing five rows tall.
    return PromptOptions{
        .message = {{"class:prompt", "> "}},
        .placeholder = {{"class:placeholder", "type here"}},
        .bottom_toolbar = {{"class:bottom-toolbar", "tool | bar"}},
        .completer = completer,
        .complete_while_typing = true,
        .reserve_space_for_menu = 3,
    };
}

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// At width 20, the prompt is "> " (2), the placeholder is 9 and 9 blanks fill the row. Every row
// is padded to the full width, the toolbar with 10 blanks after its 10 characters. The cursor sits
// at column 2, before the placeholder, which is not text.
TEST(PromptState, DrawsPlaceholderReservedRowsAndToolbar) {
    const WordCompleter completer({"apple", "apricot"});
    PromptState state(drawn_options(&completer), nullptr);
    const PromptState::Drawing drawing = state.render(20);
    const std::vector<StyledLine> expected{
        {{"class:prompt", "> "}, {"class:placeholder", "type here"}, {"", blanks(9)}},
        {{"", blanks(20)}},
        {{"", blanks(20)}},
        {{"", blanks(20)}},
        {{"class:bottom-toolbar", "tool | bar" + blanks(10)}},
    };
    EXPECT_EQ(drawing.rows, expected);
    EXPECT_EQ(drawing.cursor, (CursorPosition{0, 2}));
}

TEST(PromptState, DrawsTheMenuBelowTheWordItReplaces) {
    const WordCompleter completer({"apple", "apricot"});
    PromptState state(drawn_options(&completer), nullptr);
    state.handle(text("a"));
    state.handle(text("p"));
    state.handle(key(Key::Down));
    // Down selected "apple" and put it in the line, so the cursor is at 2 + 5 = 7.
    const PromptState::Drawing drawing = state.render(40);
    ASSERT_EQ(drawing.rows.size(), 5u);
    EXPECT_EQ(plain_text(drawing.rows[0]), "> apple" + blanks(33));
    EXPECT_EQ(drawing.cursor, (CursorPosition{0, 7}));
    // The menu is indented 2 cells so it starts under the replaced word, after "> ". The entry
    // column is 9 wide: "apricot" is 7 plus a blank each side. The meta column is 15: "about
    // apricot" is 13 plus two blanks. The rest, 40 - 2 - 9 - 15 = 14, is blank.
    const StyledLine selected{{"", "  "},
                              {std::string(kMenuCurrentClass), " apple   "},
                              {std::string(kMenuMetaCurrentClass), " about apple   "},
                              {"", blanks(40 - 2 - 9 - 15)}};
    const StyledLine other{{"", "  "},
                           {std::string(kMenuCompletionClass), " apricot "},
                           {std::string(kMenuMetaClass), " about apricot "},
                           {"", blanks(40 - 2 - 9 - 15)}};
    EXPECT_EQ(drawing.rows[1], selected);
    EXPECT_EQ(drawing.rows[2], other);
    EXPECT_EQ(drawing.rows[3], (StyledLine{{"", blanks(40)}}));
    EXPECT_EQ(plain_text(drawing.rows[4]), "tool | bar" + blanks(30));
    // The menu's classes have a look of their own unless the prompt's sheet says otherwise.
    EXPECT_FALSE(state.style().resolve(std::string(kMenuCurrentClass)).is_default());
}

TEST(PromptState, MenuLongerThanItsSpaceScrolls) {
    const WordCompleter completer({"a1", "a2", "a3", "a4", "a5"});
    PromptState state(drawn_options(&completer), nullptr);
    state.handle(text("a"));
    // Four Tabs select a4, index 3. Only three rows fit, so the menu scrolls to show a2, a3 and a4
    // with the selection on the last visible row. The three leading blanks are the 2-cell indent
    // plus the entry's own blank.
    for (int i = 0; i < 4; ++i) state.handle(key(Key::Tab));  // a4 selected
    const PromptState::Drawing drawing = state.render(30);
    ASSERT_EQ(drawing.rows.size(), 5u);
    EXPECT_EQ(plain_text(drawing.rows[1]).substr(0, 6), "   a2 ");
    EXPECT_EQ(plain_text(drawing.rows[3]).substr(0, 6), "   a4 ");
}

TEST(PromptState, CursorAndRowsByDisplayWidth) {
    struct Case {
        std::string name;
        std::vector<KeyEvent> keys;
        int width;
        Lines rows;
        CursorPosition cursor;
    };
    // Tab stops fall every 8 cells counted from the row's left edge, the prompt included: "> a"
    // ends at column 3 and "b" lands at 8. After a line break they count from 0 again. At width 4,
    // "> ab" fills the row, so the cursor wraps to (1, 0) and adds a blank row. A pasted carriage
    // return breaks the line. ESC is dropped, but "[2J" is shown as text, so the cursor reaches 2
    // + 1 + 3 = 6.
    const std::vector<Case> cases{
        {"wide characters take two cells", {text("你"), text("好")}, 10, {"> 你好    "}, {0, 6}},
        {"wrapped", {text("你"), text("好"), text("世")}, 6, {"> 你好", "世    "}, {1, 2}},
        {"cursor inside wrapped text", {text("你"), text("好"), text("世"), key(Key::Left), key(Key::Left)}, 6,
         {"> 你好", "世    "}, {0, 4}},
        {"cursor at the edge goes to the next row", {text("a"), text("b")}, 4, {"> ab", "    "}, {1, 0}},
        {"line breaks from a paste", {KeyEvent{.key = Key::Paste, .text = "a\rbc"}}, 10, {"> a       ", "bc        "},
         {1, 2}},
        {"control characters are not drawn", {text("a"), KeyEvent{.key = Key::Paste, .text = "\x1b[2J"}}, 10,
         {"> a[2J    "}, {0, 6}},
        {"a tab is drawn up to the next tab stop", {KeyEvent{.key = Key::Paste, .text = "a\tb"}}, 12, {"> a     b   "},
         {0, 9}},
        {"cursor after a tab", {KeyEvent{.key = Key::Paste, .text = "a\tb"}, key(Key::Left)}, 12, {"> a     b   "},
         {0, 8}},
        {"tab stops start again after a line break", {KeyEvent{.key = Key::Paste, .text = "abc\rx\ty"}}, 10,
         {"> abc     ", "x       y "}, {1, 9}},
    };
    for (const auto& c : cases) {
        // Only a message, so render() returns just the text rows, with no menu space or toolbar.
        PromptState state({.message = {{"", "> "}}}, nullptr);
        for (const auto& k : c.keys) state.handle(k);
        const PromptState::Drawing drawing = state.render(c.width);
        Lines rows;
        for (const auto& row : drawing.rows) rows.push_back(plain_text(row));
        EXPECT_EQ(rows, c.rows) << c.name;
        EXPECT_EQ(drawing.cursor, c.cursor) << c.name;
    }
}

TEST(PromptState, FinishedDrawingKeepsOnlyTheLine) {
    const WordCompleter completer({"apple"});
    PromptState state(drawn_options(&completer), nullptr);
    // After finish() the drawing is reduced to the prompt row, with no placeholder, menu rows or
    // toolbar, and later keys return Ignored.
    state.finish();
    EXPECT_EQ(state.render(20).rows, (std::vector<StyledLine>{{{"class:prompt", "> "}, {"", blanks(18)}}}));
    PromptState typed(drawn_options(&completer), nullptr);
    typed.handle(text("a"));
    typed.finish();
    EXPECT_EQ(typed.render(20).rows.size(), 1u);
    EXPECT_EQ(typed.handle(text("b")), PromptOutcome::Ignored);
}

// ---- Output from other threads ------------------------------------------------------------------

TEST(LoopThreadWriteHook, OtherThreadsWritesAreWrittenByTheLoop) {
    // The loop is not running when "one " is written on this thread, yet that write lands at once.
    // The other thread's writes are only posted and reach the sink once loop.run() handles them.
    // `writers` shows that every write, whichever thread made it, went through the hook's writer
    // on this thread.
    boost::asio::io_context loop;
    std::string written;
    platform::OutputChannel channel([&](std::string_view text) { written += text; });
    std::vector<std::thread::id> writers;
    platform::ScopedWriteHook hook(channel, loop_thread_write_hook(loop.get_executor(), channel,
                                                                   [&](std::string_view text, const platform::Sink& out) {
                                                                       writers.push_back(std::this_thread::get_id());
                                                                       out(text);
                                                                   }));
    channel.write("one ");  // the loop's own thread: at once
    std::thread([&] {
        channel.write("two ");
        channel.write("three");
    }).join();
    EXPECT_EQ(written, "one ");
    loop.run();
    EXPECT_EQ(written, "one two three");
    EXPECT_EQ(writers, (std::vector<std::thread::id>(3, std::this_thread::get_id())));
}

// ---- A prompt on a terminal -------------------------------------------------------------------

// A dialog showing "dialog <count>": Up counts in `ups`, Enter ends it.
Application counting_dialog(int& ups, ApplicationOptions options) {
    // `ups` is captured by reference, so it must outlive the Application. invalidate() asks for a
    // redraw so the window's text, read from `ups` at each draw, shows the new count.
    KeyBindings keys;
    keys.add({.key = Key::Up}, [&ups](KeyPressEvent& event) {
        ++ups;
        event.app.invalidate();
    });
    keys.add({.key = Key::Enter}, [](KeyPressEvent& event) { event.app.exit(); });
    auto window = std::make_shared<Window>([&ups] { return StyledFragments{{"", "dialog " + std::to_string(ups)}}; });
    return Application(std::make_shared<VStack>(std::vector<std::shared_ptr<const Container>>{window}), std::move(keys),
                       StyleSheet{}, std::move(options));
}

// Reads a line with `session` on `screen` while `user` types on another thread; `user` is given
// a function that opens `dialog` over the prompt (on the loop). Returns the prompt's line.
template <typename User>
std::string prompt_under_dialog(PromptSession& session, const PromptOptions& options, Application& dialog,
                                const Screen& screen, User user) {
    // The promise gives the loop's executor to the typing thread. That thread opens the dialog by
    // posting open_dialog.set() onto the loop, so the Event is only touched there. The prompt runs
    // as its own task and stays open while the dialog runs to its end; only then is the prompt's
    // result joined.
    std::promise<boost::asio::any_io_executor> loop_known;
    std::future<boost::asio::any_io_executor> loop = loop_known.get_future();
    platform::Event open_dialog;
    auto prompt_then_dialog = [&]() -> boost::asio::awaitable<std::string> {
        const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
        loop_known.set_value(executor);
        platform::Task<std::string> prompt = platform::spawn(executor, session.prompt_async(options, screen));
        co_await open_dialog.wait();
        co_await dialog.run(screen);
        co_return co_await prompt.join();
    };
    return testing::run_loop_while(
        [&] {
            // Blocks until the coroutine has started and published its executor.
            const boost::asio::any_io_executor executor = loop.get();
            user([&executor, &open_dialog] { boost::asio::post(executor, [&open_dialog] { open_dialog.set(); }); });
        },
        prompt_then_dialog());
}

class PromptOnTerminal : public ::testing::Test {
protected:
    // No cursor-position request: the pseudo-terminal would never answer it.
    PromptOnTerminal() { platform::set_env(kNoCprVariable, "1"); }

    // Each call hands prompt_async a new Screen over the same terminal and channel.
    template <typename User>
    std::string read(PromptSession& session, const PromptOptions& options, User user) {
        return testing::run_loop_while(user, session.prompt_async(options, Screen{&terminal_, &output_}));
    }

    Lines screen() { return testing::screen_lines(pty_, 30, 12); }

    // The declaration order matters: terminal_ and output_ both use pty_, which must be built
    // first.
    PseudoTerminal pty_{30, 12};
    Terminal terminal_{pty_.slave(), pty_.slave()};
    platform::OutputChannel output_{[this](std::string_view bytes) { pty_.write_output(bytes); }};
};

TEST_F(PromptOnTerminal, ReadsLinesWithHistoryAndLeavesThemInTheOutput) {
    const std::string stty_before = pty_.stty();
    PromptSession session;
    const PromptOptions options{
        .message = {{"", "> "}}, .placeholder = {{"", "say something"}}, .bottom_toolbar = {{"", "toolbar"}}};
    // The trailing blanks are kept in the returned line, though the screen shows "> first".
    EXPECT_EQ(read(session, options,
                   [this] {
                       EXPECT_TRUE(pty_.wait_for("say something"));
                       pty_.type("first  \r");
                   }),
              "first  ");
    pty_.settle();
    // Waiting from the mark makes the second wait see the new prompt's toolbar, not text left from
    // the first prompt.
    const std::size_t mark = pty_.mark();
    EXPECT_EQ(read(session, options,
                   [this, mark] {
                       EXPECT_TRUE(pty_.wait_for("toolbar", mark));
                       pty_.type("\x1b[A!\r");  // the line before, from the history
                   }),
              "first  !");
    // Only the accepted lines remain: placeholder and toolbar are gone, and stty shows the
    // terminal modes restored.
    EXPECT_EQ(screen(), (Lines{"> first", "> first  !"}));
    EXPECT_EQ(pty_.stty(), stty_before);
}

TEST_F(PromptOnTerminal, CtrlCAndCtrlD) {
    const std::string stty_before = pty_.stty();
    PromptSession session;
    const PromptOptions options{.message = {{"", "> "}}};
    // Ctrl+C ends the prompt with KeyboardInterrupt even though a line was typed. Ctrl+D on an
    // empty line ends it with EndOfInput. Neither adds to the history.
    EXPECT_THROW(read(session, options,
                      [this] {
                          EXPECT_TRUE(pty_.wait_for(">"));
                          pty_.type("abc\x03");
                      }),
                 platform::KeyboardInterrupt);
    EXPECT_EQ(pty_.stty(), stty_before);
    pty_.settle();
    const std::size_t mark = pty_.mark();
    EXPECT_THROW(read(session, options,
                      [this, mark] {
                          EXPECT_TRUE(pty_.wait_for(">", mark));
                          pty_.type("\x04");
                      }),
                 platform::EndOfInput);
    EXPECT_EQ(pty_.stty(), stty_before);
    EXPECT_EQ(session.history().entries(), std::vector<std::string>{});
}

TEST_F(PromptOnTerminal, AHookPutBackAfterThePromptEndedPassesOutputThrough) {
    // Like a live status line: it hooks the channel over the open prompt, keeping the prompt's
    // hook, and puts that back after the prompt has gone.
    PromptSession session;
    const PromptOptions options{.message = {{"", "> "}}};
    platform::WriteHook kept;
    const std::string line = read(session, options, [&] {
        EXPECT_TRUE(pty_.wait_for(">"));
        kept = output_.set_write_hook([&kept](std::string_view text, const platform::Sink& out) { kept(text, out); });
        pty_.type("x\r");
    });
    EXPECT_EQ(line, "x");
    output_.set_write_hook(kept);
    {
        boost::asio::io_context loop;
        // The patch gets a loop that never runs and is destroyed at the brace. Its hook, put back
        // afterwards, must still let writes through, including from another thread.
        OutputPatch patch(loop.get_executor(), Screen{&terminal_, &output_});
        kept = output_.set_write_hook([&kept](std::string_view text, const platform::Sink& out) { kept(text, out); });
    }
    output_.set_write_hook(kept);  // the patch's, after the patch (and its loop) are gone
    std::thread([this] { output_.write("from elsewhere\n"); }).join();
    output_.write("after\n");
    EXPECT_EQ(screen(), (Lines{"> x", "from elsewhere", "after"}));
}

TEST_F(PromptOnTerminal, LiveRowStaysAboveTheOpenPromptAndComesBackBelowAfterIt) {
    // The snapshot of the screen, and where the cursor stands on it.
    auto look = [this] {
        pty_.settle();
        ScreenEmulator emulator(30, 12);
        emulator.feed(pty_.transcript());
        return std::make_pair(emulator.lines(), emulator.cursor());
    };
    output_.set_live_row("status 1");
    output_.write("before\n");
    EXPECT_EQ(look().first, (Lines{"before", "status 1"}));

    PromptSession session;
    const PromptOptions options{.message = {{"", "> "}}, .bottom_toolbar = {{"", "toolbar"}}};
    const std::string line = read(session, options, [&] {
        EXPECT_TRUE(pty_.wait_for("toolbar"));
        // The cursor stands at (2, 2), just after "> " on the prompt row.
        EXPECT_EQ(look(), std::make_pair(Lines{"before", "status 1", ">", "toolbar"}, std::make_pair(2, 2)));

        output_.set_live_row("status 2");  // replaced in place, the cursor left in the prompt
        EXPECT_EQ(look(), std::make_pair(Lines{"before", "status 2", ">", "toolbar"}, std::make_pair(2, 2)));

        pty_.type("ab");
        const Lines typed = testing::wait_for_screen(pty_, 30, 12, [](const Lines& lines) {
            return std::find(lines.begin(), lines.end(), "> ab") != lines.end();
        });
        EXPECT_EQ(typed, (Lines{"before", "status 2", "> ab", "toolbar"}));
        const std::size_t mark = pty_.mark();
        output_.write("news\n");  // another thread's: handed to the loop, drawn above
        EXPECT_TRUE(pty_.wait_for("news", mark));
        // The news line pushed the live row and the prompt down one row, so the cursor moved from
        // (2, 4) to (3, 4).
        EXPECT_EQ(look(),
                  std::make_pair(Lines{"before", "news", "status 2", "> ab", "toolbar"}, std::make_pair(3, 4)));

        output_.set_live_row(std::nullopt);
        // Clearing the row pulls the prompt up, and the cursor goes back to row 2.
        EXPECT_EQ(look(), std::make_pair(Lines{"before", "news", "> ab", "toolbar"}, std::make_pair(2, 4)));

        output_.set_live_row("status 3");
        pty_.type("\r");
    });
    // After Enter, the accepted line stays as output and the live row is drawn again below it.
    EXPECT_EQ(line, "ab");
    EXPECT_EQ(look().first, (Lines{"before", "news", "> ab", "status 3"}));
    output_.write("after\n");
    EXPECT_EQ(look().first, (Lines{"before", "news", "> ab", "after", "status 3"}));
    output_.set_live_row(std::nullopt);
    EXPECT_EQ(look().first, (Lines{"before", "news", "> ab", "after"}));
}

TEST_F(PromptOnTerminal, ResizeRedraws) {
    PromptSession session;
    const PromptOptions options{.message = {{"", "> "}}, .bottom_toolbar = {{"", "toolbar"}}};
    // The new size is set on the slave side with TIOCSWINSZ, and SIGWINCH is sent to this process.
    // The prompt must redraw on its own, which the wait from the mark proves.
    const std::string line = read(session, options, [this] {
        EXPECT_TRUE(pty_.wait_for("toolbar"));
        const std::size_t mark = pty_.mark();
        winsize size{};
        size.ws_col = 20;
        size.ws_row = 12;
        ASSERT_EQ(::ioctl(pty_.slave(), TIOCSWINSZ, &size), 0);
        ::kill(::getpid(), SIGWINCH);
        EXPECT_TRUE(pty_.wait_for("toolbar", mark));  // drawn again, unasked by any key
        pty_.type("\r");
    });
    EXPECT_EQ(line, "");
}

// A dialog that opens over an open prompt takes the keyboard: the prompt's drawing goes, the
// dialog reads the keys, and the prompt comes back below the dialog with its line and cursor.
TEST_F(PromptOnTerminal, ADialogOverAnOpenPromptTakesTheKeyboardAndThePromptComesBackWithItsLine) {
    // Up is expected to count in the dialog (ups == 1) and not recall the history, and Enter must
    // close only the dialog before "c" is typed into the prompt.
    const std::string stty_before = pty_.stty();
    PromptSession session;
    const PromptOptions options{.message = {{"", "> "}}, .bottom_toolbar = {{"", "toolbar"}}};
    int ups = 0;
    Application dialog = counting_dialog(ups, {.cursor_position_requests = false});

    const std::string line = prompt_under_dialog(
        session, options, dialog, Screen{&terminal_, &output_}, [&](const std::function<void()>& open_dialog) {
            EXPECT_TRUE(pty_.wait_for("toolbar"));
            pty_.type("ab\x1b[D");  // the cursor back before "b"
            // Polls for up to five seconds, every 2 ms, until the prompt has handled Left: "> ab"
            // with the cursor at (0, 3). Only then is the dialog opened, so no prompt key is still
            // pending.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            for (;;) {
                pty_.settle();
                ScreenEmulator emulator(30, 12);
                emulator.feed(pty_.transcript());
                const Lines lines = emulator.lines();
                if (!lines.empty() && lines[0] == "> ab" && emulator.cursor() == std::make_pair(0, 3)) break;
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << pty_.transcript();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            open_dialog();
            EXPECT_TRUE(pty_.wait_for("dialog 0"));
            EXPECT_EQ(screen(), (Lines{"dialog 0"}));  // the prompt's drawing went
            pty_.type("\x1b[A");  // the dialog's key, not the prompt's history
            // Redrawn in place: only the changed cell is written.
            EXPECT_EQ(testing::wait_for_screen(pty_, 30, 12, [](const Lines& lines) { return lines == Lines{"dialog 1"}; }),
                      Lines{"dialog 1"});
            const std::size_t mark = pty_.mark();
            pty_.type("\r");
            // After the dialog closes, the prompt is redrawn under it with its line and cursor, so
            // "c" goes between "a" and "b".
            EXPECT_TRUE(pty_.wait_for("toolbar", mark));
            pty_.type("c\r");
        });
    EXPECT_EQ(line, "acb");  // typed where the cursor was left
    EXPECT_EQ(ups, 1);
    EXPECT_EQ(screen(), (Lines{"dialog 1", "> acb"}));
    EXPECT_EQ(pty_.stty(), stty_before);
}

// A dialog that opens unbidden while the user types at the prompt takes no key until the user has
// paused: the keys that edit the line go back to the prompt under it, Enter and Up are dropped,
// and the keys after the pause are the dialog's. Opened while the user is not typing, it takes
// the first key at once.
TEST(PromptUnderADialog, AnUnbiddenDialogTakesKeysOnlyOnceTheUserHasPaused) {
    // In "typing", the keys sent within the pause are c, Left, Enter, Up and d. Only c, Left and d
    // reach the prompt, turning "ab" into "abc", then placing the cursor before "c", then "abdc".
    // The Up after the pause goes to the dialog. In "paused", waiting twice the pause before
    // opening lets the first Up go straight to the dialog.
    constexpr std::chrono::milliseconds kPause{500};
    struct Case {
        std::string name;
        bool typing;        // the dialog opens right after the prompt's last key
        std::string typed;  // as soon as the dialog is drawn
        std::string line;   // the prompt's line in the end
    };
    const std::vector<Case> cases = {
        {"typing", true, "c\x1b[D\r\x1b[Ad", "abdc"},  // c, Left, Enter, Up, d
        {"paused", false, "", "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each case, because each case builds its own terminal and session.
        platform::set_env(kNoCprVariable, "1");
        PseudoTerminal pty(30, 12);
        Terminal terminal(pty.slave(), pty.slave());
        platform::OutputChannel output([&pty](std::string_view bytes) { pty.write_output(bytes); });
        PromptSession session;
        const PromptOptions options{.message = {{"", "> "}}};
        int ups = 0;
        Application dialog = counting_dialog(ups, {.cursor_position_requests = false, .typing_pause = kPause});
        // Waits until some screen row equals `wanted` exactly.
        auto shows = [&pty](const std::string& wanted) {
            const auto has = [&wanted](const Lines& lines) {
                return std::find(lines.begin(), lines.end(), wanted) != lines.end();
            };
            return has(testing::wait_for_screen(pty, 30, 12, has));
        };
        const std::string line = prompt_under_dialog(
            session, options, dialog, Screen{&terminal, &output}, [&](const std::function<void()>& open_dialog) {
                EXPECT_TRUE(pty.wait_for(">"));
                pty.type("ab");
                EXPECT_TRUE(shows("> ab"));
                if (!c.typing) std::this_thread::sleep_for(2 * kPause);
                open_dialog();
                EXPECT_TRUE(pty.wait_for("dialog 0"));
                pty.type(c.typed);
                if (c.typing) std::this_thread::sleep_for(2 * kPause);  // the user pauses
                pty.type("\x1b[A");
                EXPECT_TRUE(shows("dialog 1"));
                pty.type("\r");
                EXPECT_TRUE(shows("> " + c.line));
                pty.type("\r");
            });
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(ups, 1);
    }
}

TEST(PromptDrawing, ACharacterTypedAtTheEndOfTheLineWritesLittle) {
    // The shell's prompt at 120 columns: the line, 8 rows kept for the menu, a styled toolbar.
    platform::set_env(kNoCprVariable, "1");
    // Each character is measured alone: settle, mark, type, wait until the first row shows the
    // line, settle again, then count the bytes since the mark.
    PseudoTerminal pty(120, 40);
    Terminal terminal(pty.slave(), pty.slave());
    platform::OutputChannel output([&pty](std::string_view bytes) { pty.write_output(bytes); });
    const WordCompleter completer({"/help", "/thread"});
    const PromptOptions options{
        .message = {{"class:prompt", "> "}},
        .placeholder = {{"class:placeholder", "Ask anything or type / for commands"}},
        .bottom_toolbar = {{"", "model: default · type / for commands"}},
        .completer = &completer,
        .complete_while_typing = true,
        .style = StyleSheet({{"prompt", "bold ansibrightcyan"},
                             {"placeholder", "italic ansibrightblack"},
                             {"bottom-toolbar", "ansibrightblack bg:ansiblack"}}),
    };
    PromptSession session;
    std::vector<std::size_t> written;  // bytes each key made the prompt write
    const std::string line = testing::run_loop_while(
        [&] {
            EXPECT_TRUE(pty.wait_for("model: default"));
            std::string typed;
            for (const char c : std::string("what is the weather")) {
                typed += c;
                std::string shown = "> " + typed;
                while (shown.back() == ' ') shown.pop_back();
                // Trailing blanks are trimmed from the expected row because screen lines leave
                // them out.
                pty.settle();
                const std::size_t before = pty.mark();
                pty.type(std::string(1, c));
                const Lines lines = testing::wait_for_screen(pty, 120, 40, [&shown](const Lines& now) {
                    return !now.empty() && now.front() == shown;
                });
                EXPECT_EQ(lines.empty() ? std::string() : lines.front(), shown);
                pty.settle();
                written.push_back(pty.mark() - before);
            }
            pty.type("\r");
        },
        session.prompt_async(options, Screen{&terminal, &output}));
    EXPECT_EQ(line, "what is the weather");
    ASSERT_EQ(written.size(), line.size());
    // Per key on average: a blank typed at the end changes no text on the screen, so the test
    // cannot tell when its (small) update is over and may count it with the next key.
    std::size_t total = 0;
    // An average under 64 bytes per key is far below what redrawing the 120-column rows would
    // take.
    for (const std::size_t bytes : written) total += bytes;
    EXPECT_LT(total / written.size(), 64U) << ::testing::PrintToString(written);
}

}  // namespace
}  // namespace zelkor::tui
