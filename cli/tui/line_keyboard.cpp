#include "tui/line_keyboard.h"

#include "platform/sigint.h"
#include "platform/write_backlog.h"
#include "tui/continue_watch.h"
#include "tui/screen.h"
#include "tui/signal_key_echo.h"
#include "tui/stop_loop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelkor::tui {
namespace {

namespace asio = boost::asio;

// How often a session continued in the background looks whether its terminal is its own again:
// `fg` of a job that runs sends it no signal, and only the terminal's foreground group tells.
constexpr std::chrono::milliseconds kForegroundCheck{100};
// Standard output through a pipe (`zelkor | tee log`) reaches the terminal when its reader passes
// it on: an echo waits until the pipe is empty, looking this often, so that it comes after what was
// written before it (the prompt it follows), and at most kEchoWaitBound.
constexpr std::chrono::milliseconds kEchoBehindOutput{2};
constexpr std::chrono::milliseconds kEchoWaitBound{200};

// The keyboards reading now (loop thread only). Never destroyed: a keyboard may end in a frame the
// loop drops late.
std::vector<LineKeyboard*>& keyboards() {
    static auto* const all = new std::vector<LineKeyboard*>();
    return *all;
}

// Whether `fd` and `other` are the same terminal: the same device, or both the controlling
// terminal of this session (/dev/tty opened is that terminal under a name of its own).
bool same_terminal(int fd, int other) {
    if (::isatty(fd) != 1 || ::isatty(other) != 1) return false;
    struct stat a {};
    struct stat b {};
    if (::fstat(fd, &a) == 0 && ::fstat(other, &b) == 0 && a.st_rdev == b.st_rdev) return true;
    pid_t session = -1;
    pid_t other_session = -1;
    return ::ioctl(fd, TIOCGSID, &session) == 0 && ::ioctl(other, TIOCGSID, &other_session) == 0 &&
           session == other_session;
}

bool is_pipe(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

// Bytes written to standard output (a pipe) that its reader has not taken yet.
int unread_output() {
    int unread = 0;
    return ::ioctl(STDOUT_FILENO, FIONREAD, &unread) == 0 ? unread : 0;
}

}  // namespace

struct LineKeyboard::State {
    State(Terminal& terminal_in, const platform::Executor& loop_in)
        : terminal(terminal_in), loop(loop_in), input(loop_in), foreground_check(loop_in), echo_flush(loop_in) {}

    Terminal& terminal;
    platform::Executor loop;
    platform::OutputChannel* output = nullptr;
    bool session = false;
    bool active = false;
    bool alive = true;
    bool watching = false;             // a wait for input is armed
    bool checking_foreground = false;  // a look at the foreground is due
    bool ended = false;                // the input ended
    bool same_terminal = false;        // standard output is the terminal echoed on
    bool output_through_pipe = false;  // standard output reaches the terminal through a pipe
    asio::posix::stream_descriptor input;
    asio::steady_timer foreground_check;
    // Echo held back behind output still in the pipe, and since when.
    std::string queued_echo;
    std::chrono::steady_clock::time_point queued_since;
    asio::steady_timer echo_flush;
    bool flushing = false;
    // The echo on a terminal other than standard output, written without waiting for it.
    std::optional<platform::WriteBacklog> echo_out;
    int echo_fd = -1;
    std::optional<ContinueWatch> continued;
    platform::EchoCheck previous_check;

    // What the last line of the screen holds (see line_keyboard.h). Changed with the output's lock
    // held: the output's check runs on the writing thread.
    enum class Line { clean, keys, prompt };
    std::atomic<Line> line{Line::clean};  // what leaves the cursor inside a line
    std::atomic<std::uint64_t> shown{0};  // the prompt on the screen (0: none)
    std::atomic<std::uint64_t> newest{0};  // the prompt that reads, the keys typed for it (0: none)
    std::atomic<bool> showing{false};     // a prompt draws itself now: what it writes is its own
    // The prompts that read, newest last; loop thread only.
    struct Waiting {
        std::uint64_t id;
        platform::Event* wake;
    };
    std::vector<Waiting> prompts;
    std::uint64_t next_prompt = 1;
};

namespace {

using State = LineKeyboard::State;
using Line = State::Line;

void watch_input(const std::shared_ptr<State>& state);
void check_foreground(const std::shared_ptr<State>& state);

void wake_newest(State& state) {
    if (!state.prompts.empty()) state.prompts.back().wake->set();
}

// Runs `show` with the output's lock held, once what the output holds has gone out: what it shows
// comes after the output written before, and no output comes between.
void after_output(State& state, const std::function<void()>& show) {
    if (state.output == nullptr) {
        show();
        return;
    }
    state.output->with_sink([&state, &show](const platform::Sink&) {
        state.output->write_out_held();
        show();
    });
}

// Writes to the terminal the keys come from; with the output's lock held.
void write_echo(State& state, std::string_view bytes) {
    if (bytes.empty()) return;
    auto write = [&state, bytes] {
        // On standard output's terminal, in order with the output, also while that waits.
        if (state.same_terminal && platform::write_beside_stdout(bytes)) return;
        if (state.echo_out) {
            state.echo_out->write(bytes);
        } else {
            state.terminal.echo_on_terminal(bytes);
        }
    };
    write();
    // On the screen with the output, where the ways out look for a clean line.
    if (state.same_terminal && state.output != nullptr) state.output->note_echo(bytes);
}

void flush_echo(const std::shared_ptr<State>& state) {
    if (state->flushing) return;
    state->flushing = true;
    state->echo_flush.expires_after(kEchoBehindOutput);
    state->echo_flush.async_wait([state](const boost::system::error_code& error) {
        state->flushing = false;
        if (error || !state->alive) return;
        if (unread_output() > 0 && std::chrono::steady_clock::now() - state->queued_since < kEchoWaitBound) {
            flush_echo(state);
            return;
        }
        after_output(*state, [&state] { write_echo(*state, std::exchange(state->queued_echo, {})); });
    });
}

// Shows `bytes` where the cursor is, after the output written before; with the output's lock held.
void put_on_screen(const std::shared_ptr<State>& state, std::string_view bytes) {
    if (state->output_through_pipe && (!state->queued_echo.empty() || unread_output() > 0)) {
        if (state->queued_echo.empty()) state->queued_since = std::chrono::steady_clock::now();
        state->queued_echo.append(bytes);
        flush_echo(state);
    } else {
        write_echo(*state, bytes);
    }
    if (bytes.back() == '\n') {
        state->line.store(Line::clean);
    } else if (state->showing.load()) {
        state->line.store(Line::prompt);
    } else {
        Line clean = Line::clean;
        state->line.compare_exchange_strong(clean, Line::keys);
    }
}

// The echo of keys typed, or of the line a prompt draws.
void echo(const std::shared_ptr<State>& state, std::string_view bytes) {
    if (bytes.empty()) return;
    after_output(*state, [&state, bytes] {
        // Typed for a prompt that is not on the screen: drawn whole when it shows.
        const std::uint64_t newest = state->newest.load();
        if (!state->showing.load() && newest != 0 && state->shown.load() != newest) return;
        put_on_screen(state, bytes);
    });
}

// The output's check, as output reaches the screen (any thread, with the output's lock held):
// whether it starts a line of its own. Output below the prompt on the screen takes its place:
// the prompt is woken to show itself again.
bool output_goes_on(const std::shared_ptr<State>& state) {
    // The prompt's own text, which may reach the screen after the line it draws has placed the
    // keys (held back with the output): the keys go on after the line.
    if (state->showing.load()) return state->line.exchange(Line::prompt) != Line::clean;
    // The keys typed next go on at the start of a line.
    state->terminal.line_output_moved();
    if (state->shown.exchange(0) != 0) {
        const std::weak_ptr<State> weak = state;
        asio::post(state->loop, [weak] {
            const std::shared_ptr<State> live = weak.lock();
            if (live && live->alive) wake_newest(*live);
        });
    }
    return state->line.exchange(Line::clean) != Line::clean;
}

void take_input(const std::shared_ptr<State>& state) {
    if (!state->terminal.keyboard_ours()) {
        // Given back for a stop, or in the background: what is typed is the shell's until the
        // terminal is this session's again.
        check_foreground(state);
        return;
    }
    const Terminal::TypedInput typed = state->terminal.take_typed_input();
    if (typed.ready) wake_newest(*state);
    if (typed.ended) {
        state->ended = true;
        return;
    }
    watch_input(state);
}

void watch_input(const std::shared_ptr<State>& state) {
    if (!state->alive || state->watching || state->ended) return;
    state->watching = true;
    state->input.async_wait(asio::posix::descriptor_base::wait_read, [state](const boost::system::error_code& error) {
        state->watching = false;
        if (error || !state->alive) return;
        take_input(state);
    });
}

// The keys as the terminal's settings name them now, for the handler of Ctrl+\.
void note_quit_key(const State& state) {
    set_quit_key_echo(state.terminal.input_fd(), state.terminal.line_keys().signal_key_echo(SIGQUIT), state.same_terminal);
}

// The terminal is this session's again (continued in the foreground, or `fg` after `bg`).
void taken_back(const std::shared_ptr<State>& state) {
    state->terminal.read_line_keys_again();
    note_quit_key(*state);
    // What the shell printed meanwhile is below the keys echoed: they go on at the start of a line,
    // and the prompt that waits is shown again below it, with what was typed.
    state->terminal.line_output_moved();
    after_output(*state, [&state] {
        state->line.store(Line::clean);
        state->shown.store(0);
    });
    wake_newest(*state);
    watch_input(state);
}

void check_foreground(const std::shared_ptr<State>& state) {
    if (!state->alive || state->checking_foreground) return;
    state->checking_foreground = true;
    state->foreground_check.expires_after(kForegroundCheck);
    state->foreground_check.async_wait([state](const boost::system::error_code& error) {
        state->checking_foreground = false;
        if (error || !state->alive) return;
        // Taken only in the foreground, with the stops held from the look to the change.
        if (terminals_given_back()) retake_terminals_after_stop();
        if (state->terminal.keyboard_ours()) {
            taken_back(state);
            return;
        }
        check_foreground(state);
    });
}

void continued(const std::shared_ptr<State>& state) {
    if (!state->alive) return;
    if (state->terminal.keyboard_ours()) {
        taken_back(state);
    } else {
        check_foreground(state);
    }
}

}  // namespace

LineKeyboard::LineKeyboard(Terminal& terminal, const platform::Executor& loop, LineKeyboardOptions options)
    : state_(std::make_shared<State>(terminal, loop)) {
    State& s = *state_;
    s.session = options.session;
    s.output = options.output != nullptr ? options.output : default_screen().output;
    if (!terminal.is_tty()) return;
    if (s.session) {
        terminal.hold_keyboard(KeyboardHold::lines);
        if (!terminal.keyboard_held()) return;  // refused: the terminal's own line mode reads
        take_stops_on_loop(loop, terminal);
    }
    if (!terminal.keyboard_held()) return;
    // A descriptor of our own: the Terminal keeps its fd.
    const int fd = ::fcntl(terminal.input_fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        if (s.session) terminal.release_keyboard();
        return;
    }
    s.input.assign(fd);
    s.active = true;
    s.same_terminal = same_terminal(terminal.input_fd(), STDOUT_FILENO);
    s.output_through_pipe = !s.same_terminal && is_pipe(STDOUT_FILENO);
    // No echo holds the loop (Ctrl+S stops the terminal's output): written through a description
    // of the terminal of our own that does not block.
    s.echo_fd = ::open(("/proc/self/fd/" + std::to_string(terminal.input_fd())).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (s.echo_fd >= 0) s.echo_out.emplace(s.echo_fd, loop, platform::WriteBacklogOptions{});
    keyboards().push_back(this);
    terminal.edit_lines(true);
    const std::weak_ptr<State> weak = state_;
    terminal.set_echo([weak](std::string_view bytes) {
        if (const std::shared_ptr<State> state = weak.lock()) echo(state, bytes);
    });
    if (s.output != nullptr) {
        s.previous_check = s.output->set_echo_check([weak] {
            const std::shared_ptr<State> state = weak.lock();
            return state && output_goes_on(state);
        });
    }
    note_quit_key(s);
    s.continued.emplace(loop, [weak] {
        if (const std::shared_ptr<State> state = weak.lock()) continued(state);
    });
    if (terminal.keyboard_ours()) {
        watch_input(state_);
    } else {
        check_foreground(state_);
    }
}

LineKeyboard::~LineKeyboard() {
    State& s = *state_;
    s.alive = false;
    std::erase(keyboards(), this);
    if (!s.active) return;
    s.continued.reset();
    boost::system::error_code ignored;
    s.foreground_check.cancel();
    s.echo_flush.cancel();
    set_quit_key_echo(-1, {}, false);
    try {
        after_output(s, [&s] {
            write_echo(s, std::exchange(s.queued_echo, {}));
            // A line left open is ended: what comes next starts below it.
            if (s.line.exchange(Line::clean) != Line::clean && s.output != nullptr) s.output->write_direct("\n");
        });
    } catch (...) {  // an output that fails now is not this keyboard's to report
    }
    s.echo_out.reset();
    if (s.echo_fd >= 0) ::close(s.echo_fd);
    s.input.close(ignored);
    s.terminal.set_echo({});
    s.terminal.edit_lines(false);
    if (s.output != nullptr) s.output->set_echo_check(std::move(s.previous_check));
    if (s.session) s.terminal.release_keyboard();
}

LineKeyboard* LineKeyboard::reading(const Terminal& terminal) {
    for (LineKeyboard* keyboard : keyboards()) {
        if (&keyboard->state_->terminal == &terminal && keyboard->active()) return keyboard;
    }
    return nullptr;
}

bool LineKeyboard::active() const noexcept { return state_->active; }

LineKeyboard::Prompt::Prompt(LineKeyboard& keyboard, std::function<void()> show)
    : state_(keyboard.state_), id_(state_->next_prompt++), show_(std::move(show)) {}

LineKeyboard::Prompt::~Prompt() {
    State& s = *state_;
    try {
        after_output(s, [&s, this] {
            if (s.shown.load() != id_) return;
            s.shown.store(0);
            // The cursor stays where the prompt left it: on its line, which is no prompt's now.
            Line open = Line::prompt;
            s.line.compare_exchange_strong(open, Line::keys);
        });
    } catch (...) {  // an output that fails now is not this prompt's to report
    }
}

LineKeyboard::Prompt::Reading::Reading(Prompt& prompt, platform::Event& wake) : prompt_(prompt) {
    State& s = *prompt_.state_;
    s.prompts.push_back(State::Waiting{.id = prompt_.id_, .wake = &wake});
    s.newest.store(prompt_.id_);
}

LineKeyboard::Prompt::Reading::~Reading() {
    State& s = *prompt_.state_;
    const auto it = std::find_if(s.prompts.rbegin(), s.prompts.rend(),
                                 [this](const State::Waiting& waiting) { return waiting.id == prompt_.id_; });
    if (it != s.prompts.rend()) s.prompts.erase(std::next(it).base());
    s.newest.store(s.prompts.empty() ? 0 : s.prompts.back().id);
}

bool LineKeyboard::Prompt::shown() const noexcept { return state_->shown.load() == id_; }

void LineKeyboard::Prompt::show() {
    State& s = *state_;
    after_output(s, [&s, this] {
        s.showing.store(true);
        struct Shown {
            State& s;
            ~Shown() { s.showing.store(false); }
        } const shown{s};
        show_();
        // The prompt's text, held back with the output, goes out as the prompt's own.
        if (s.output != nullptr) s.output->write_out_held();
        s.shown.store(id_);
    });
}

void LineKeyboard::echo_signal_key(const Terminal& terminal, int signo) {
    LineKeyboard* const keyboard = reading(terminal);
    if (keyboard == nullptr) return;
    const std::string shown = terminal.line_keys().signal_key_echo(signo);
    if (shown.empty()) return;
    const std::shared_ptr<State>& state = keyboard->state_;
    // Where the cursor is, as the terminal shows it, also while a prompt waits to be shown again.
    after_output(*state, [&state, &shown] { put_on_screen(state, shown); });
}

void LineKeyboard::echo_typed_interrupt(const Terminal& terminal) {
    if (platform::take_typed_sigint_press()) echo_signal_key(terminal, SIGINT);
}

}  // namespace zelkor::tui
