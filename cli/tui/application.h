#pragma once
// A small key-driven application drawn in place below the output: a layout, a key-binding table
// and a style sheet. It runs as an asynchronous operation on the event loop: while it waits for
// keys, the loop's other tasks keep running.
//
// Every key goes to its binding, or to the catch-all binding when it has none of its own. A
// handler changes the application's state and asks for a redraw (invalidate) or ends the run
// (exit); results travel through the handlers' own captures.

#include "platform/async.h"
#include "tui/key_decoder.h"
#include "tui/layout.h"
#include "tui/painter.h"
#include "tui/screen.h"
#include "tui/style.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::tui {

// The environment switch that turns off the cursor-position requests this layer sends to the
// terminal: requests are off when its value is truthy ("1", "true", "yes", "on").
inline constexpr std::string_view kNoCprVariable = "ZELKOR_TUI_NO_CPR";
bool cursor_position_requests_enabled();

// A key as bound: Ctrl keys name their `letter`; modifiers must match exactly.
struct KeyPattern {
    Key key = Key::Text;
    char letter = 0;
    Modifiers mods{};
};
KeyPattern ctrl_key(char letter);

class Application;

struct KeyPressEvent {
    const KeyEvent& key;
    Application& app;

    // The text the key produced: the typed character or the pasted text; empty for every other
    // key (and for Alt+character, which is a command, not text).
    std::string text() const;
};

using KeyHandler = std::function<void(KeyPressEvent&)>;

class KeyBindings {
public:
    // Binds `pattern` (a later binding of the same key replaces the earlier one).
    void add(KeyPattern pattern, KeyHandler handler);
    // Takes every key without a binding of its own.
    void add_catch_all(KeyHandler handler);
    // The handler for `key`, or null.
    const KeyHandler* find(const KeyEvent& key) const;

private:
    struct Binding {
        KeyPattern pattern;
        KeyHandler handler;
    };
    std::vector<Binding> bindings_;
    KeyHandler catch_all_;
};

struct ApplicationOptions {
    // Erase the drawing when the run ends; otherwise it stays and later output follows below.
    bool erase_when_done = false;
    // Pastes arrive as one key (Key::Paste) instead of as typed keys.
    bool bracketed_paste = true;
    // Ask the terminal where the cursor is before the first drawing, to start on a fresh line
    // when output left the cursor mid-line. Absent: cursor_position_requests_enabled().
    std::optional<bool> cursor_position_requests{};
    std::chrono::milliseconds cursor_position_timeout{500};
    std::chrono::milliseconds escape_timeout = kEscapeTimeout;
    // Where to show the terminal cursor in the drawing, asked at every redraw; absent (or no
    // function) hides it.
    std::function<std::optional<CursorPosition>()> cursor{};
    // While running, output written through the screen's channel by other parts of the program
    // appears above the drawing instead of garbling it. Writes made on other threads than the
    // loop's are handed to the loop (see loop_thread_write_hook).
    bool output_above = false;
    // When a handler ends the run after asking for a redraw, draw once more before the run ends,
    // so that a drawing that stays shows the final state.
    bool redraw_on_exit = false;
    // When the run ends by an exception (cancelled from outside) while it is drawn, the drawing
    // is erased, whatever erase_when_done says, unless this returns true: it is then drawn once
    // more and stays, so that it can show itself finished (a prompt given up keeps the line
    // typed, without what only an open prompt shows).
    std::function<bool()> on_abandon{};
    // For an application that opens unbidden (a question while the user types at a prompt): when
    // a key was taken less than this long before its first drawing, or keys wait then, it acts on
    // no key until the keyboard has been quiet this long. The keys typed meanwhile were meant for
    // the reader under it: those that edit a line in place (edits_line_in_place) are handed down
    // (KeyboardClaim::hand_down), the others (Enter above all) are dropped. Ctrl+C goes to its
    // binding at once (it stops, it types nothing), and Ctrl+Z and Ctrl+\ act at once as ever.
    // Absent: every key acts at once.
    std::optional<std::chrono::milliseconds> typing_pause{};
    // The run waits for the user rather than for an answer (the shell's prompt): it takes the
    // keyboard only while no other reader's turn is due, also one that came before it (a question
    // not yet answered), and gives it up whenever one comes (KeyboardClaim::Kind::yields).
    bool yields = false;
};

// A write hook for a channel that is drawn on by the event loop: writes made on the calling
// thread (the loop's) go to `inner` (straight to the sink when empty); writes made on any other
// thread are handed to `loop`, which writes them through `channel` again, in order. `channel`
// must outlive the loop's pending work.
platform::WriteHook loop_thread_write_hook(const boost::asio::any_io_executor& loop, platform::OutputChannel& channel,
                                           platform::WriteHook inner);

// `inner` while `*alive` is true, straight to the sink once it is false. Another hook installed
// meanwhile keeps the one it replaced and may put it back after its owner is gone (hooks are
// not always removed in the order they were installed): the stale hook then does no harm.
// Set `*alive` under the channel's lock (OutputChannel::with_sink).
platform::WriteHook expiring_write_hook(std::shared_ptr<const bool> alive, platform::WriteHook inner);

// Calls `redraw` on the loop each time the terminal's window changes size (SIGWINCH), until
// cancelled. It waits for the signal itself: no timer runs.
boost::asio::awaitable<void> redraw_on_resize(std::function<void()> redraw);

// A turn at the keyboard of one terminal. The newest claim on a terminal has the keyboard: an
// application that runs under an older claim lets go of the terminal (its drawing erased, raw
// mode and the event loop's watch of the input given up) until every newer claim has ended, then
// takes it back and draws itself anew, its state kept. So the input is registered with the loop
// by one application at a time, and a dialog can open over an open prompt.
// Application::run holds one; a reader that is not an application (a line prompt in the
// terminal's own line mode) holds one around its reads. Event-loop thread only.
class KeyboardClaim {
public:
    // A claim that yields (a line prompt that waits for the user rather than for an answer: the
    // shell's own prompt, the session picker's line) comes after every other: it counts for
    // nobody's newest(), and its reader gives the keyboard up whenever another claim exists on the
    // terminal (see alone()), unless it keeps it for a line begun before (keep_for_begun_line).
    enum class Kind : unsigned char { takes_turn, yields };

    // The newest claim on `terminal` from here on; the applications under older claims are told.
    explicit KeyboardClaim(Terminal& terminal, Kind kind = Kind::takes_turn);
    // Keys handed to this claim and not taken go down to the claim below it.
    ~KeyboardClaim();
    KeyboardClaim(const KeyboardClaim&) = delete;
    KeyboardClaim& operator=(const KeyboardClaim&) = delete;

    // Waits until this is the newest claim on its terminal and no application of another claim
    // holds the terminal any more. Cancellable. When the holder keeps the keyboard for a line the
    // user had begun before this claim came, `announce` (when given) is called once, on the loop,
    // to say that this claim's turn comes after that line, and the line is then shown again below
    // it.
    boost::asio::awaitable<void> acquire(std::function<void()> announce);
    boost::asio::awaitable<void> acquire();

    // Whether this is the newest claim on its terminal (yielding claims of others left out). A
    // yielding claim is so only while no claim that takes turns exists there.
    bool newest() const;
    // Whether no other claim exists on the terminal.
    bool alone() const;

    // For a yielding claim that holds the keyboard for a line the user began before another claim
    // came: it keeps the keyboard until that line is entered; `show_again` draws the line again
    // (its prompt and what was typed) once the newer claim has said why it waits. Until let_go().
    void keep_for_begun_line(std::function<void()> show_again);

    // For Application::run: the terminal is held (raw, watched, drawn on) under this claim, or
    // given up again (the others are told).
    void hold() noexcept { holding_ = true; }
    void let_go();
    bool holding() const noexcept { return holding_; }
    // Set whenever another claim on the terminal comes, goes or lets go.
    platform::Event& changed() noexcept { return changed_; }

    // Keys typed while this claim had the keyboard that were meant for the reader under it: they
    // go to the claim just below this one on the terminal, whose reader takes them (before any
    // key still in the terminal) when it has the keyboard again; with no claim below, to the
    // front of the terminal's key queue, for its next reader.
    void hand_down(std::deque<KeyEvent> keys);
    // The keys handed down to this claim, oldest first.
    std::deque<KeyEvent> take_handed_keys() {
        return handed_ ? std::exchange(*handed_, {}) : std::deque<KeyEvent>();
    }

private:
    void tell_others();

    Terminal* terminal_;
    Kind kind_;
    bool holding_ = false;
    platform::Event changed_;
    // keep_for_begun_line(): the line's redraw, and whether a newer claim has announced itself.
    // On the heap, as the keys handed down below.
    struct KeptLine {
        std::function<void()> show_again;
        bool announced = false;
    };
    std::unique_ptr<KeptLine> kept_line_;
    // On the heap, made when keys come: a claim lives in the frame of Application::run, which
    // stays small (past Asio's recycled size g++ 12 warns wrongly of a mismatched delete).
    std::unique_ptr<std::deque<KeyEvent>> handed_;
};

class Application {
public:
    Application(std::shared_ptr<const Container> layout, KeyBindings bindings, StyleSheet style,
                ApplicationOptions options = {});

    // Asks for a redraw once the current key has been handled.
    void invalidate() noexcept { redraw_ = true; }
    // Ends the run once the current key has been handled (without a redraw).
    void exit() noexcept { done_ = true; }
    bool done() const noexcept { return done_; }
    // While the run acts on no key for the user's typing (ApplicationOptions::typing_pause): the
    // layout can show it. The run draws again when the pause ends.
    bool waiting_for_typing_pause() const noexcept { return waiting_for_typing_pause_; }
    // Draws the layout again now, for a change made outside the key handlers; nothing while
    // the application is not running.
    void redraw() {
        if (draw_now_) draw_now_();
    }

    // Dispatches one key to its handler; true when the handler asked for a redraw (and did not
    // end the run). Cursor-position reports reach no handler.
    bool handle_key(const KeyEvent& key);

    // The drawing for a screen of `size`: rows rendered at its width, styled with the sheet,
    // without the unstyled blanks at their ends.
    std::vector<std::string> render(TerminalSize size) const;

    // Runs on `screen` until a handler calls exit() or the input ends (end of input ends the
    // run like exit()). The terminal is raw while it runs and restored on every way out;
    // errors of the handlers propagate. A change of the terminal's size (SIGWINCH) redraws.
    // The run holds a KeyboardClaim: an application already running on the terminal lets go of
    // it until this run ends, and this one lets go while a newer one runs.
    // Needs a terminal (Terminal::is_tty()).
    boost::asio::awaitable<void> run(Screen screen);

private:
    std::shared_ptr<const Container> layout_;
    KeyBindings bindings_;
    StyleSheet style_;
    ApplicationOptions options_;
    bool redraw_ = false;
    bool done_ = false;
    bool waiting_for_typing_pause_ = false;
    // The drawing step of the current run; empty outside run().
    std::function<void()> draw_now_;
};

}  // namespace zelkor::tui
