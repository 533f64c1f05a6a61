#include "tui/application.h"

#include "platform/env.h"
#include "support/pseudo_terminal.h"
#include "support/pty_screen.h"
#include "support/run_loop.h"
#include "support/screen_emulator.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::tui {
namespace {

using namespace std::chrono_literals;
using testing::PseudoTerminal;
using testing::ScreenEmulator;
using Lines = std::vector<std::string>;

// ---- Key bindings -----------------------------------------------------------------------------

TEST(KeyBindings, ExactKeysFirstThenTheCatchAll) {
    std::vector<std::string> seen;
    KeyBindings bindings;
    bindings.add({.key = Key::Up}, [&](KeyPressEvent& e) {
        seen.push_back("up");
        e.app.invalidate();
    });
    bindings.add(ctrl_key('c'), [&](KeyPressEvent& e) {
        seen.push_back("ctrl+c");
        e.app.invalidate();  // asked, but the run ends: no redraw
        e.app.exit();
    });
    bindings.add_catch_all([&](KeyPressEvent& e) { seen.push_back("any:" + e.text()); });
    Application app(nullptr, std::move(bindings), StyleSheet{});

    struct Case {
        KeyEvent key;
        std::string seen;
        bool redraw;
    };
    const std::vector<Case> cases{
        {{.key = Key::Up}, "up", true},
        {{.key = Key::Up, .mods = {.shift = true}}, "any:", false},  // Shift+Up is another key
        {{.key = Key::Text, .text = "é"}, "any:é", false},
        {{.key = Key::Paste, .text = "a b"}, "any:a b", false},
        {{.key = Key::Text, .text = "x", .mods = {.alt = true}}, "any:", false},
        {{.key = Key::Ctrl, .letter = 'd'}, "any:", false},
        {{.key = Key::Enter}, "any:", false},
        {{.key = Key::Ctrl, .letter = 'c'}, "ctrl+c", false},
    };
    for (const auto& c : cases) {
        seen.clear();
        EXPECT_EQ(app.handle_key(c.key), c.redraw) << c.seen;
        EXPECT_EQ(seen, (std::vector<std::string>{c.seen}));
    }
    EXPECT_TRUE(app.done());
    seen.clear();
    EXPECT_FALSE(app.handle_key({.key = Key::CursorPositionReport, .row = 1, .column = 1}));
    EXPECT_TRUE(seen.empty());  // terminal replies reach no handler
}

TEST(KeyBindings, CursorPositionSwitch) {
    struct Case {
        std::optional<std::string> value;
        bool enabled;
    };
    const std::vector<Case> cases{{std::nullopt, true}, {"1", false}, {"true", false}, {" YES ", false},
                                  {"0", true},          {"", true},   {"no", true}};
    for (const auto& c : cases) {
        if (c.value) {
            platform::set_env(kNoCprVariable, *c.value);
        } else {
            platform::unset_env(kNoCprVariable);
        }
        EXPECT_EQ(cursor_position_requests_enabled(), c.enabled) << c.value.value_or("(unset)");
    }
    platform::unset_env(kNoCprVariable);
}

// ---- Running on a terminal --------------------------------------------------------------------

// A counter: Up counts, Escape and Ctrl+C end the run, other keys' text is collected, "!" fails.
class CounterApp : public ::testing::Test {
protected:
    CounterApp() : output_([this](std::string_view bytes) { pty_.write_output(bytes); }) {}

    Application make(ApplicationOptions options) {
        auto window = std::make_shared<Window>(
            [this] { return StyledFragments{{"class:n", "count " + std::to_string(count_)}}; });
        KeyBindings keys;
        keys.add({.key = Key::Up}, [this](KeyPressEvent& e) {
            ++count_;
            e.app.invalidate();
        });
        keys.add(ctrl_key('c'), [](KeyPressEvent& e) { e.app.exit(); });
        keys.add({.key = Key::Escape}, [this](KeyPressEvent& e) {
            typed_ += "<esc>";
            e.app.exit();
        });
        keys.add_catch_all([this](KeyPressEvent& e) {
            if (e.text() == "!") throw std::runtime_error("handler failed");
            typed_ += e.text();
        });
        return Application(std::make_shared<VStack>(std::vector<std::shared_ptr<const Container>>{window}),
                           std::move(keys), StyleSheet(std::vector<std::pair<std::string, std::string>>{{"n", "bold"}}), options);
    }

    // Runs the application while `user` types; the user always ends with Ctrl+C.
    template <typename User>
    void run(Application& app, User user) {
        const auto typist = [&] {
            user();
            pty_.type("\x03");
        };
        testing::run_loop_while(typist, app.run(Screen{&terminal_, &output_}));
    }

    Lines screen() { return testing::screen_lines(pty_, 40, 10); }

    PseudoTerminal pty_{40, 10};
    Terminal terminal_{pty_.slave(), pty_.slave()};
    platform::OutputChannel output_;
    int count_ = 0;
    std::string typed_;
};

TEST_F(CounterApp, KeysRedrawInPlaceAndTheTerminalIsRestored) {
    const std::string stty_before = pty_.stty();
    const int flags_before = ::fcntl(pty_.slave(), F_GETFL);
    Application app = make({.cursor_position_requests = false});
    run(app, [&] {
        EXPECT_TRUE(pty_.wait_for("count 0"));
        std::size_t mark = pty_.mark();
        pty_.type("\x1b[A");
        EXPECT_TRUE(pty_.wait_for("count 1", mark));
        pty_.type("\x1b[200~pas\nted\x1b[201~x");  // a paste is one key; a line break in it is no Enter
        mark = pty_.mark();
        pty_.type("\x1b[A");
        EXPECT_TRUE(pty_.wait_for("count 2", mark));
    });
    EXPECT_EQ(count_, 2);
    EXPECT_EQ(typed_, "pas\ntedx");
    EXPECT_EQ(screen(), (Lines{"count 2"}));  // redrawn in place, and left there
    EXPECT_EQ(pty_.stty(), stty_before);
    EXPECT_EQ(::fcntl(pty_.slave(), F_GETFL), flags_before);
    pty_.settle();
    const std::string transcript = pty_.transcript();
    EXPECT_NE(transcript.find("\x1b[?2004h"), std::string::npos);
    EXPECT_NE(transcript.find("\x1b[?2004l"), std::string::npos);
    EXPECT_NE(transcript.find("\x1b[1mcount 0"), std::string::npos);  // styled by the sheet
    EXPECT_EQ(transcript.substr(transcript.rfind("\x1b[?25")), "\x1b[?25h\x1b[?2004l");  // cursor shown again
}

TEST_F(CounterApp, LoneEscapeAfterTheTimeout) {
    Application app = make({.cursor_position_requests = false, .escape_timeout = 5ms});
    std::thread typist([&] {
        EXPECT_TRUE(pty_.wait_for("count 0"));
        pty_.type("\x1b");
    });
    testing::run_loop(app.run(Screen{&terminal_, &output_}));
    typist.join();
    EXPECT_EQ(typed_, "<esc>");
}

TEST_F(CounterApp, HandlerErrorsPropagateAfterRestoring) {
    const std::string stty_before = pty_.stty();
    Application app = make({.erase_when_done = true, .cursor_position_requests = false});
    std::thread typist([&] {
        EXPECT_TRUE(pty_.wait_for("count 0"));
        pty_.type("!");
    });
    EXPECT_THROW(testing::run_loop(app.run(Screen{&terminal_, &output_})), std::runtime_error);
    typist.join();
    EXPECT_EQ(pty_.stty(), stty_before);
    EXPECT_EQ(screen(), Lines{});  // erased
}

TEST_F(CounterApp, OutputOfOthersAboveAndAVisibleCursor) {
    Application app = make({.cursor_position_requests = false,
                            .cursor = [] { return std::optional<CursorPosition>(CursorPosition{0, 6}); },
                            .output_above = true});
    std::thread other;
    run(app, [&] {
        EXPECT_TRUE(pty_.wait_for("count 0"));
        pty_.settle();
        ScreenEmulator emulator(40, 10);
        emulator.feed(pty_.transcript());
        EXPECT_TRUE(emulator.cursor_visible());
        EXPECT_EQ(emulator.cursor(), (std::pair{0, 6}));
        const std::size_t mark = pty_.mark();
        other = std::thread([this] { output_.write("news from elsewhere\n"); });
        EXPECT_TRUE(pty_.wait_for("count 0", mark));  // drawn again below the news
    });
    other.join();
    EXPECT_EQ(screen(), (Lines{"news from elsewhere", "count 0"}));
    output_.write("after the run\n");  // the hook is gone
    EXPECT_EQ(screen(), (Lines{"news from elsewhere", "count 0", "after the run"}));
}

TEST_F(CounterApp, AsksForTheCursorPositionToStartOnAFreshLine) {
    struct Case {
        std::string before;  // output before the application
        std::string reply;   // the terminal's answer to the request; "" for none
        Lines screen;
        std::string typed;
    };
    const std::vector<Case> cases{
        {"prompt> ", "\x1b[1;9R", {"prompt>", "count 0"}, "q"},
        {"", "\x1b[1;1R", {"count 0"}, "q"},
        {"", "", {"count 0"}, "q"},  // no answer: drawn after the time-out
    };
    for (const auto& c : cases) {
        PseudoTerminal pty(40, 10);
        Terminal terminal(pty.slave(), pty.slave());
        platform::OutputChannel output([&](std::string_view bytes) { pty.write_output(bytes); });
        output.write(c.before);
        typed_.clear();
        Application app = make({.cursor_position_requests = true, .cursor_position_timeout = c.reply.empty() ? 20ms : 5s});
        std::thread typist([&] {
            EXPECT_TRUE(pty.wait_for("\x1b[6n"));
            pty.type("q" + c.reply);  // a key typed before the answer is kept for the application
            EXPECT_TRUE(pty.wait_for("count 0"));
            pty.type("\x03");
        });
        testing::run_loop(app.run(Screen{&terminal, &output}));
        typist.join();
        pty.settle();
        ScreenEmulator emulator(40, 10);
        emulator.feed(pty.transcript());
        EXPECT_EQ(emulator.lines(), c.screen) << c.before;
        EXPECT_EQ(typed_, c.typed);
    }
}

TEST_F(CounterApp, KeysTypedBeforeTheCursorPositionAnswerThatTheRunLeavesStayForTheNextReader) {
    Application app = make({.cursor_position_requests = true, .cursor_position_timeout = 5s});
    std::thread typist([&] {
        EXPECT_TRUE(pty_.wait_for("\x1b[6n"));
        pty_.type("q\x03z\x1b[1;1R");  // Ctrl+C ends the run before "z" is taken
    });
    testing::run_loop(app.run(Screen{&terminal_, &output_}));
    typist.join();
    EXPECT_EQ(typed_, "q");
    EXPECT_EQ(terminal_.next_key(), (KeyEvent{.key = Key::Text, .text = "z"}));
}

// Keys waiting when an application that opened unbidden is drawn were typed for another reader:
// like those that follow them before the user pauses, they act on nothing, and those that edit a
// line stay for the next reader, in order; the keys after the pause are the application's.
TEST_F(CounterApp, KeysTypedBeforeAnUnbiddenApplicationMayTakeThemStayForTheNextReader) {
    constexpr auto kPause = 300ms;
    pty_.type("q\n");  // a whole line of the terminal's own line mode: readable at once
    ASSERT_TRUE(pty_.wait_for_unread_input(2));
    Application app = make({.cursor_position_requests = false, .typing_pause = kPause});
    run(app, [&] {
        EXPECT_TRUE(pty_.wait_for("count 0"));
        pty_.type("\x1b[Ay");
        std::this_thread::sleep_for(2 * kPause);  // the user pauses
        const std::size_t mark = pty_.mark();
        pty_.type("\x1b[A");
        EXPECT_TRUE(pty_.wait_for("count 1", mark));
    });
    EXPECT_EQ(count_, 1);
    EXPECT_EQ(typed_, "");
    EXPECT_EQ(terminal_.next_key(), (KeyEvent{.key = Key::Text, .text = "q"}));
    EXPECT_EQ(terminal_.next_key(), (KeyEvent{.key = Key::Text, .text = "y"}));
    EXPECT_EQ(terminal_.next_key(), std::nullopt);
}

TEST(ApplicationOnATerminal, RedrawsAtOnceWhenTheWindowNarrowsAndLeavesNothingOfTheOldDrawing) {
    PseudoTerminal pty(60, 20);
    Terminal terminal(pty.slave(), pty.slave());
    platform::OutputChannel output([&](std::string_view bytes) { pty.write_output(bytes); });
    output.write("earlier output\n");
    // A box as wide as the window: after the narrowing the terminal rewraps each of its rows.
    auto body = std::make_shared<Window>([] { return StyledFragments{{"", "Which one?"}}; });
    auto layout = std::make_shared<Frame>(body, "Agent asked for input");
    KeyBindings keys;
    keys.add(ctrl_key('c'), [](KeyPressEvent& e) { e.app.exit(); });
    Application app(layout, std::move(keys), StyleSheet{}, {.cursor_position_requests = false});
    std::size_t resized_at = 0;
    testing::run_loop_while(
        [&] {
            EXPECT_TRUE(pty.wait_for("Which one?"));
            pty.settle();
            resized_at = pty.mark();
            pty.resize(30, 20);
            ::kill(::getpid(), SIGWINCH);  // the test is not the terminal's foreground process
            EXPECT_TRUE(pty.wait_for("Which one?", resized_at));  // no key needed
            pty.type("\x03");
        },
        app.run(Screen{&terminal, &output}));
    pty.settle();
    const std::string transcript = pty.transcript();
    ScreenEmulator emulator(60, 20);
    emulator.feed(transcript.substr(0, resized_at));
    emulator.resize(30);
    emulator.feed(transcript.substr(resized_at));
    EXPECT_EQ(emulator.lines(), (Lines{"earlier output", "┌─ Agent asked for input ────┐", "│Which one?                  │",
                                       "└────────────────────────────┘"}));
}

// The pause of an unbidden application ends when its time is up, also on a loop too busy to look
// at the keyboard then (a flood of messages): a key the user types once the pause is over, while
// the loop is still busy, is the application's when the loop gets to it.
TEST_F(CounterApp, APauseInTypingEndsOnTimeOnABusyLoopAndTheKeyAfterItActs) {
    namespace asio = boost::asio;
    constexpr auto kPause = 100ms;
    pty_.type("q\n");  // typed for another reader as the application opens: the pause starts
    ASSERT_TRUE(pty_.wait_for_unread_input(2));
    Application app = make({.cursor_position_requests = false, .typing_pause = kPause});
    std::exception_ptr failure;
    auto busy_loop = [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        co_await testing::yield_to_loop();
        EXPECT_TRUE(pty_.wait_for("count 0"));  // drawn, and waiting for the pause to end
        // Due after the pause's own timer: both fire in the same turn of the loop, the pause's first.
        asio::steady_timer after_the_pause(executor, kPause + 50ms);
        std::this_thread::sleep_for(kPause + 100ms);  // the loop is busy as the pause ends
        co_await after_the_pause.async_wait(asio::use_awaitable);
        // The loop has seen the pause end and has not yet got back to the application.
        pty_.type("\x1b[A");
        EXPECT_TRUE(pty_.wait_for_unread_input(3));
    };
    auto both = [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, app.run(Screen{&terminal_, &output_}),
                       [&failure](std::exception_ptr error) { failure = error; });
        co_await busy_loop();
    };
    const auto user = [&] {
        EXPECT_TRUE(pty_.wait_for("count 1")) << "the key typed after the pause was dropped";
        pty_.type("\x03");
    };
    testing::run_loop_while(user, both());
    if (failure) std::rethrow_exception(failure);
    EXPECT_EQ(count_, 1);
    EXPECT_EQ(terminal_.next_key(), (KeyEvent{.key = Key::Text, .text = "q"}));  // still the other reader's
}

}  // namespace
}  // namespace zelkor::tui
