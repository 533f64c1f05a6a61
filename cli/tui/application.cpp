#include "tui/application.h"

#include "platform/env.h"
#include "platform/sigint.h"
#include "platform/text.h"
#include "tui/continue_watch.h"
#include "tui/line_editor.h"
#include "tui/terminal_signals.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelkor::tui {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Waits for the terminal's input through the event loop. Asio may switch the fd to non-blocking
// mode; its file status flags are put back when the watch ends (the fd itself stays open: it
// belongs to the Terminal).
class InputWatch {
public:
    InputWatch(const asio::any_io_executor& executor, int fd)
        : fd_(fd), flags_(::fcntl(fd, F_GETFL)), stream_(executor, fd) {}
    ~InputWatch() {
        try {
            stream_.release();
        } catch (...) {  // nothing left to undo
        }
        if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
    }
    InputWatch(const InputWatch&) = delete;
    InputWatch& operator=(const InputWatch&) = delete;

    // True when input is ready, false when `timeout` passed first.
    asio::awaitable<bool> wait(std::optional<milliseconds> timeout) {
        using namespace asio::experimental::awaitable_operators;
        if (!timeout) {
            co_await stream_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
            co_return true;
        }
        asio::steady_timer timer(stream_.get_executor(), *timeout);
        auto readable = stream_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
        auto expired = timer.async_wait(asio::use_awaitable);
        const auto first = co_await (std::move(readable) || std::move(expired));
        co_return first.index() == 0;
    }

    enum class Wake { Input, Timeout, Claimed };
    // The same, also ended when `claimed` is set (another claim on the keyboard came or went).
    asio::awaitable<Wake> wait(std::optional<milliseconds> timeout, platform::Event& claimed) {
        using namespace asio::experimental::awaitable_operators;
        auto readable = stream_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
        auto told = claimed.wait();
        if (!timeout) {
            const auto first = co_await (std::move(readable) || std::move(told));
            co_return first.index() == 0 ? Wake::Input : Wake::Claimed;
        }
        asio::steady_timer timer(stream_.get_executor(), *timeout);
        auto expired = timer.async_wait(asio::use_awaitable);
        const auto first = co_await (std::move(readable) || std::move(expired) || std::move(told));
        co_return first.index() == 0 ? Wake::Input : first.index() == 1 ? Wake::Timeout : Wake::Claimed;
    }

private:
    int fd_;
    int flags_;
    asio::posix::stream_descriptor stream_;
};

// Asks the terminal where the cursor is and moves to a fresh line when output left it mid-line.
// Keys typed meanwhile are kept in `early`; no answer within `timeout` counts as column 1.
asio::awaitable<void> start_on_fresh_line(Terminal& terminal, platform::OutputChannel& output, InputWatch& watch,
                                          milliseconds timeout, std::deque<KeyEvent>& early) {
    using clock = std::chrono::steady_clock;
    output.write_direct("\x1b[6n");
    const auto deadline = clock::now() + timeout;
    for (;;) {
        while (auto key = terminal.next_key()) {
            if (key->key == Key::CursorPositionReport) {
                if (key->column > 1) output.write_direct("\r\n");
                co_return;
            }
            early.push_back(std::move(*key));
        }
        const auto left = std::chrono::ceil<milliseconds>(deadline - clock::now());
        if (left <= milliseconds(0)) co_return;
        const bool woken = co_await watch.wait(left);
        if (!woken) co_return;
        if (terminal.read_bytes(milliseconds(0)) == ReadStatus::EndOfInput) co_return;
    }
}

// Redraws whenever the terminal reports a new size, while it exists. The draw function is
// called on the loop; a pending wait is cancelled with the watch and then touches nothing.
class ResizeWatch {
public:
    ResizeWatch(const asio::any_io_executor& executor, std::function<void()> draw)
        : state_(std::make_shared<State>(executor, std::move(draw))) {
        arm(state_);
    }
    ~ResizeWatch() {
        state_->alive = false;
        boost::system::error_code ignored;
        state_->signals.cancel(ignored);
    }
    ResizeWatch(const ResizeWatch&) = delete;
    ResizeWatch& operator=(const ResizeWatch&) = delete;

private:
    struct State {
        State(const asio::any_io_executor& executor, std::function<void()> draw_fn)
            : signals(executor, SIGWINCH), draw(std::move(draw_fn)) {}
        asio::signal_set signals;
        std::function<void()> draw;
        bool alive = true;
    };

    static void arm(const std::shared_ptr<State>& state) {
        state->signals.async_wait([state](const boost::system::error_code& error, int) {
            if (error || !state->alive) return;
            state->draw();
            arm(state);
        });
    }

    std::shared_ptr<State> state_;
};

// The claims on every terminal, oldest first (event-loop thread only). Never destroyed: a claim
// may end after the statics, in a coroutine frame the loop drops late.
std::vector<KeyboardClaim*>& keyboard_claims() {
    static auto* const claims = new std::vector<KeyboardClaim*>();
    return *claims;
}

bool is_suspend_key(const KeyEvent& key) {
    return key.key == Key::Ctrl && key.letter == 'z' && key.mods == Modifiers{};
}

bool is_quit_key(const KeyEvent& key) {
    return key.key == Key::Ctrl && key.letter == '\\' && key.mods == Modifiers{};
}

bool is_interrupt_key(const KeyEvent& key) {
    return key.key == Key::Ctrl && key.letter == 'c' && key.mods == Modifiers{};
}

// The keys of an application that opened unbidden (ApplicationOptions::typing_pause) while the
// user was typing for another reader: none acts until the keyboard has been quiet for the pause.
class TypingPause {
public:
    using Clock = std::chrono::steady_clock;

    explicit TypingPause(std::optional<milliseconds> pause) : pause_(pause) {}

    // Before the first drawing: the user is typing when a key was taken less than the pause ago,
    // or when keys wait now (typed before the drawing could be seen; they move to `early`).
    void start(Terminal& terminal, std::deque<KeyEvent>& early) {
        if (!pause_) return;
        while (terminal.read_bytes(milliseconds(0)) == ReadStatus::Ready) {
        }
        while (auto key = terminal.next_key()) early.push_back(std::move(*key));
        const auto now = Clock::now();
        const bool waiting = std::any_of(early.begin(), early.end(),
                                         [](const KeyEvent& key) { return key.key != Key::CursorPositionReport; });
        const auto last = terminal.last_key_time();
        if (waiting) {
            until_ = now + *pause_;
        } else if (last && *last + *pause_ > now) {
            until_ = *last + *pause_;
        }
    }

    // True when `key` came before the pause: it puts off the end of the pause and is kept for the
    // reader below when it edits a line in place, dropped otherwise. Ctrl+C is no typing: it
    // acts at once, as it does wherever the user presses it.
    bool takes(KeyEvent& key) {
        if (!until_ || key.key == Key::CursorPositionReport || is_interrupt_key(key)) return false;
        until_ = Clock::now() + *pause_;
        if (edits_line_in_place(key)) typed_for_below_.push_back(std::move(key));
        return true;
    }

    // How long to wait for a key before looking again; absent once the pause is over (or when
    // there is none). Looked at after its end without having waited for it (the loop was busy
    // drawing or with keys), it is over only when no key waits unread: one that does may have
    // come within it.
    std::optional<milliseconds> left(Terminal& terminal) {
        if (!until_) return std::nullopt;
        const auto left = std::chrono::ceil<milliseconds>(*until_ - Clock::now());
        if (left > milliseconds(0)) return left;
        if (terminal.read_bytes(milliseconds(0)) != ReadStatus::Ready) {
            until_.reset();
            return std::nullopt;
        }
        return milliseconds(0);
    }

    // Its own timer fired: the loop sees a key that came before the timer no later than the
    // timer (in the same turn, input first), so the keyboard was quiet to the end. Keys read from
    // now on came after it, however late a busy loop gets to them.
    void end() noexcept { until_.reset(); }

    std::deque<KeyEvent> take_typed_for_below() noexcept { return std::exchange(typed_for_below_, {}); }

    // Whether keys are still held back.
    bool active() const noexcept { return until_.has_value(); }

private:
    std::optional<milliseconds> pause_;
    std::optional<Clock::time_point> until_;
    std::deque<KeyEvent> typed_for_below_;
};

}  // namespace

platform::WriteHook loop_thread_write_hook(const asio::any_io_executor& loop, platform::OutputChannel& channel,
                                           platform::WriteHook inner) {
    return [loop, &channel, inner = std::move(inner), loop_thread = std::this_thread::get_id()](
               std::string_view text, const platform::Sink& out) {
        if (std::this_thread::get_id() != loop_thread) {
            asio::post(loop, [&channel, pending = std::string(text)] { channel.write(pending); });
            return;
        }
        if (inner) {
            inner(text, out);
        } else {
            out(text);
        }
    };
}

platform::WriteHook expiring_write_hook(std::shared_ptr<const bool> alive, platform::WriteHook inner) {
    return [alive = std::move(alive), inner = std::move(inner)](std::string_view text, const platform::Sink& out) {
        if (*alive && inner) {
            inner(text, out);
        } else {
            out(text);
        }
    };
}

asio::awaitable<void> redraw_on_resize(std::function<void()> redraw) {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGWINCH);
    for (;;) {
        co_await signals.async_wait(asio::use_awaitable);
        redraw();
    }
}

KeyboardClaim::KeyboardClaim(Terminal& terminal, Kind kind) : terminal_(&terminal), kind_(kind) {
    keyboard_claims().push_back(this);
    tell_others();
}

KeyboardClaim::~KeyboardClaim() {
    if (handed_ && !handed_->empty()) hand_down(take_handed_keys());
    std::erase(keyboard_claims(), this);
    tell_others();
}

void KeyboardClaim::hand_down(std::deque<KeyEvent> keys) {
    if (keys.empty()) return;
    const auto& claims = keyboard_claims();
    const auto self = std::find(claims.rbegin(), claims.rend(), this);
    const auto below = std::find_if(self == claims.rend() ? self : std::next(self), claims.rend(),
                                    [this](const KeyboardClaim* claim) { return claim->terminal_ == terminal_; });
    if (below == claims.rend()) {
        terminal_->put_back_keys(std::move(keys));
        return;
    }
    KeyboardClaim& claim = **below;
    if (!claim.handed_) claim.handed_ = std::make_unique<std::deque<KeyEvent>>();
    for (KeyEvent& key : keys) claim.handed_->push_back(std::move(key));
}

void KeyboardClaim::tell_others() {
    for (KeyboardClaim* claim : keyboard_claims()) {
        if (claim != this && claim->terminal_ == terminal_) claim->changed_.set();
    }
}

bool KeyboardClaim::newest() const {
    const auto& claims = keyboard_claims();
    if (kind_ == Kind::yields) {
        // Every turn comes first, also one that came before this claim (a question not yet
        // answered when the prompt opened).
        return std::none_of(claims.begin(), claims.end(), [this](const KeyboardClaim* claim) {
            return claim != this && claim->terminal_ == terminal_ && claim->kind_ != Kind::yields;
        });
    }
    const auto last = std::find_if(claims.rbegin(), claims.rend(), [this](const KeyboardClaim* claim) {
        return claim->terminal_ == terminal_ && (claim == this || claim->kind_ != Kind::yields);
    });
    return last != claims.rend() && *last == this;
}

bool KeyboardClaim::alone() const {
    const auto& claims = keyboard_claims();
    return std::none_of(claims.begin(), claims.end(),
                        [this](const KeyboardClaim* claim) { return claim != this && claim->terminal_ == terminal_; });
}

void KeyboardClaim::keep_for_begun_line(std::function<void()> show_again) {
    kept_line_ = std::make_unique<KeptLine>(KeptLine{.show_again = std::move(show_again), .announced = false});
    tell_others();
}

void KeyboardClaim::let_go() {
    holding_ = false;
    kept_line_.reset();
    tell_others();
}

asio::awaitable<void> KeyboardClaim::acquire() {
    std::function<void()> no_announcement;
    co_await acquire(std::move(no_announcement));
}

asio::awaitable<void> KeyboardClaim::acquire(std::function<void()> announce) {
    for (;;) {
        const auto& claims = keyboard_claims();
        const bool held_by_another = std::any_of(claims.begin(), claims.end(), [this](const KeyboardClaim* claim) {
            return claim != this && claim->terminal_ == terminal_ && claim->holding_;
        });
        if (newest() && !held_by_another) co_return;
        if (announce) {
            for (KeyboardClaim* claim : claims) {
                if (claim == this || claim->terminal_ != terminal_ || !claim->holding_) continue;
                if (!claim->kept_line_ || claim->kept_line_->announced) continue;
                claim->kept_line_->announced = true;
                announce();
                claim->kept_line_->show_again();
                break;  // one holder at a time
            }
        }
        // Nothing runs between the test and the clear: no change is missed.
        changed_.clear();
        co_await changed_.wait();
    }
}

bool cursor_position_requests_enabled() {
    return !platform::_is_truthy_env(platform::get_env(kNoCprVariable));
}

KeyPattern ctrl_key(char letter) { return KeyPattern{.key = Key::Ctrl, .letter = letter}; }

std::string KeyPressEvent::text() const {
    if ((key.key == Key::Text || key.key == Key::Paste) && !key.mods.alt) return key.text;
    return {};
}

void KeyBindings::add(KeyPattern pattern, KeyHandler handler) {
    for (auto& binding : bindings_) {
        if (binding.pattern.key == pattern.key && binding.pattern.letter == pattern.letter &&
            binding.pattern.mods == pattern.mods) {
            binding.handler = std::move(handler);
            return;
        }
    }
    bindings_.push_back(Binding{pattern, std::move(handler)});
}

void KeyBindings::add_catch_all(KeyHandler handler) { catch_all_ = std::move(handler); }

const KeyHandler* KeyBindings::find(const KeyEvent& key) const {
    for (const auto& binding : bindings_) {
        const KeyPattern& p = binding.pattern;
        if (p.key == key.key && p.letter == key.letter && p.mods == key.mods) return &binding.handler;
    }
    return catch_all_ ? &catch_all_ : nullptr;
}

Application::Application(std::shared_ptr<const Container> layout, KeyBindings bindings, StyleSheet style,
                         ApplicationOptions options)
    : layout_(std::move(layout)), bindings_(std::move(bindings)), style_(std::move(style)), options_(options) {}

bool Application::handle_key(const KeyEvent& key) {
    if (key.key == Key::CursorPositionReport) return false;
    const KeyHandler* handler = bindings_.find(key);
    if (handler == nullptr) return false;
    redraw_ = false;
    KeyPressEvent event{key, *this};
    (*handler)(event);
    // A redraw asked for together with exit() stays noted for run()'s redraw_on_exit.
    if (done_) return false;
    return std::exchange(redraw_, false);
}

std::vector<std::string> Application::render(TerminalSize size) const {
    std::vector<std::string> rows;
    if (!layout_) return rows;
    for (const auto& line : layout_->render(size.columns)) {
        rows.push_back(to_ansi(trim_blank_end(cut_line(line, size.columns), style_), style_));
    }
    return rows;
}

asio::awaitable<void> Application::run(Screen screen) {
    Terminal& terminal = *screen.terminal;
    platform::OutputChannel& output = *screen.output;
    done_ = false;
    redraw_ = false;
    waiting_for_typing_pause_ = false;
    // An application already running on this terminal (an open prompt) lets go of it meanwhile.
    KeyboardClaim claim(terminal, options_.yields ? KeyboardClaim::Kind::yields : KeyboardClaim::Kind::takes_turn);
    co_await claim.acquire();
    const RawModeOptions raw_options{.bracketed_paste = options_.bracketed_paste};
    std::optional<RawModeGuard> raw(terminal.raw_mode(raw_options));
    claim.hold();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    Painter painter(output, [&terminal] { return terminal.size().columns; });
    const auto above_alive = std::make_shared<bool>(true);
    std::optional<platform::ScopedWriteHook> output_above;
    if (options_.output_above) {
        output_above.emplace(output, expiring_write_hook(above_alive, loop_thread_write_hook(executor, output,
                                                                                             painter.write_hook())));
    }
    std::exception_ptr failure;
    // On the heap: the frame of this coroutine stays within the size Asio recycles (past it
    // g++ 12 also warns wrongly of a mismatched delete).
    struct Keys {
        // Keys that arrived while the cursor position was asked for (or were handed down to
        // this run); those this run leaves are the next reader's.
        std::deque<KeyEvent> early;
        TypingPause typing;
    };
    const auto keys = std::make_unique<Keys>(Keys{.early = {}, .typing = TypingPause(options_.typing_pause)});
    std::deque<KeyEvent>& early = keys->early;
    TypingPause& typing = keys->typing;
    auto paint = [&] {
        const TerminalSize size = terminal.size();
        painter.paint(render(size), size.rows, options_.cursor ? options_.cursor() : std::nullopt);
    };
    try {
        std::optional<InputWatch> watch(std::in_place, executor, terminal.input_fd());
        if (options_.cursor_position_requests.value_or(cursor_position_requests_enabled())) {
            co_await start_on_fresh_line(terminal, output, *watch, options_.cursor_position_timeout, early);
        }
        // After a stop the screen holds what others wrote meanwhile: the drawing starts again
        // whole below it, once the keyboard is ours again (continued in the background, the
        // terminal stops the process until it is in the foreground). The continues counted until
        // then (`bg`, then `fg`) are all answered by this one drawing.
        auto draw_whole = [&] {
            if (!claim.holding()) return;  // given up to a newer reader: drawn again on its return
            take_terminals_back();
            take_continues();
            painter.leave_drawing();
            paint();
        };
        // A stop by a signal leaves the drawing as it was: the first drawing after it, whatever
        // asks for it, is a whole one.
        auto draw = [&] {
            if (!claim.holding()) return;
            if (take_continues() > 0) {
                draw_whole();
            } else {
                paint();
            }
        };
        ResizeWatch resize(executor, draw);
        // Continues from before this run have nothing of it to redraw (see ContinueWatch).
        std::optional<ContinueWatch> continued(std::in_place, executor, draw_whole);
        typing.start(terminal, early);
        waiting_for_typing_pause_ = typing.active();
        draw();
        draw_now_ = draw;
        struct ForgetDraw {
            std::function<void()>& draw_now;
            ~ForgetDraw() { draw_now = nullptr; }
        } const forget_draw{draw_now_};
        bool input_ended = false;
        while (!done_) {
            std::optional<KeyEvent> key;
            if (!early.empty()) {
                key = std::move(early.front());
                early.pop_front();
            } else {
                key = terminal.next_key();
            }
            if (key) {
                // Raw mode reads Ctrl+Z and Ctrl+\ as keys: they stop or end the process as the
                // terminal would.
                if (is_suspend_key(*key) && process_can_suspend()) {
                    painter.leave_drawing();  // the shell's lines go below the drawing
                    // What is typed after Ctrl+Z is the shell's: the keys read with it cannot be
                    // handed over and go, those unread stay in the terminal for the shell.
                    early.clear();
                    terminal.drop_read_keys();
                    suspend_process();
                    // Back (or never stopped): the continues were ours, drawn here.
                    draw_whole();
                    continue;
                }
                if (is_quit_key(*key) && process_can_quit()) {
                    // The way out erases the drawing: the shell's lines start below what stays.
                    quit_process();
                    continue;
                }
                if (typing.takes(*key)) continue;
                if (handle_key(*key)) {
                    draw();
                } else if (done_ && redraw_ && options_.redraw_on_exit) {
                    draw();
                }
                redraw_ = false;
                continue;
            }
            if (input_ended) break;  // like exit(): no result
            if (!claim.newest()) {
                // A newer reader (a dialog over this prompt) takes the keyboard: the terminal is
                // given up whole until it is done, then taken back and drawn anew.
                painter.erase_drawing();
                continued.reset();  // a continue meanwhile is the newer reader's to redraw
                watch.reset();
                raw.reset();
                claim.let_go();
                co_await claim.acquire();
                // What was typed for this run meanwhile comes first (nothing else waits in `early`).
                early = claim.take_handed_keys();
                raw.emplace(terminal.raw_mode(raw_options));
                claim.hold();
                watch.emplace(executor, terminal.input_fd());
                continued.emplace(executor, draw_whole);
                draw();
                continue;
            }
            std::optional<milliseconds> wait;
            bool escape_wait = terminal.has_pending_escape();
            if (escape_wait) wait = options_.escape_timeout;
            bool pause_wait = false;
            // One timer per key typed before the user paused, none once the user has.
            const std::optional<milliseconds> left = typing.left(terminal);
            if (waiting_for_typing_pause_ && !typing.active()) {
                waiting_for_typing_pause_ = false;
                draw();  // that keys are taken from now on
            }
            if (left) {
                if (*left == milliseconds(0)) continue;  // keys came in time after all
                if (!wait || *left < *wait) {
                    wait = left;
                    escape_wait = false;
                    pause_wait = true;
                }
            }
            claim.changed().clear();
            const InputWatch::Wake woken = co_await watch->wait(wait, claim.changed());
            if (woken == InputWatch::Wake::Claimed) continue;
            if (woken == InputWatch::Wake::Timeout) {
                if (escape_wait) terminal.flush_escape_timeout();
                if (pause_wait) typing.end();
                continue;
            }
            switch (terminal.read_bytes(milliseconds(0))) {
                case ReadStatus::Ready:
                case ReadStatus::Timeout: break;
                case ReadStatus::Interrupted:
                    // Raw mode turns Ctrl+C into a key, so this is another signal (or a SIGINT
                    // sent from outside, which the process's Ctrl+C owner handles).
                    platform::check_interrupt();
                    draw();
                    break;
                case ReadStatus::EndOfInput:
                    terminal.flush_escape_timeout();
                    input_ended = true;
                    break;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    bool erase = options_.erase_when_done;
    if (failure && painter.drawn()) {
        // Given up: nothing of it that looks alive stays, unless it can show itself finished.
        if (options_.on_abandon && options_.on_abandon()) {
            paint();
        } else {
            erase = true;
        }
    }
    if (!early.empty()) terminal.put_back_keys(std::move(early));
    // Typed before those: the reader below takes them first (or the queue has them in front).
    claim.hand_down(typing.take_typed_for_below());
    painter.finish(erase);
    output.with_sink([&](const platform::Sink&) { *above_alive = false; });
    output_above.reset();
    raw.reset();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace zelkor::tui
