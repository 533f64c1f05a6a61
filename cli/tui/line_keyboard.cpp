#include "tui/line_keyboard.h"

#include "platform/write_backlog.h"
#include "tui/continue_watch.h"
#include "tui/line_prompt.h"
#include "tui/screen.h"
#include "tui/stop_loop.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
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
    State(Terminal& terminal_in, const platform::Executor& loop)
        : terminal(terminal_in), input(loop), foreground_check(loop), echo_flush(loop) {}

    Terminal& terminal;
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
    std::vector<platform::Event*> readers;
    // The echo of keys left the cursor inside a line since the last output (no prompt owned it).
    std::atomic<bool> echo_open{false};
    std::atomic<int> prompts{0};
    platform::EchoCheck previous_check;
};

namespace {

using State = LineKeyboard::State;

void watch_input(const std::shared_ptr<State>& state);
void check_foreground(const std::shared_ptr<State>& state);

void wake_reader(State& state) {
    if (!state.readers.empty()) state.readers.back()->set();
}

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
        // On the screen with the output, where the ways out look for a clean line.
        if (state.same_terminal && state.output != nullptr) state.output->note_echo(bytes);
    };
    if (state.output != nullptr) {
        state.output->with_sink([&write](const platform::Sink&) { write(); });
    } else {
        write();
    }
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
        write_echo(*state, std::exchange(state->queued_echo, {}));
    });
}

void echo(const std::shared_ptr<State>& state, std::string_view bytes) {
    if (bytes.empty()) return;
    if (state->output_through_pipe && (!state->queued_echo.empty() || unread_output() > 0)) {
        if (state->queued_echo.empty()) state->queued_since = std::chrono::steady_clock::now();
        state->queued_echo.append(bytes);
        flush_echo(state);
    } else {
        write_echo(*state, bytes);
    }
    if (state->prompts.load() == 0) state->echo_open.store(bytes.back() != '\n');
}

void take_input(const std::shared_ptr<State>& state) {
    if (!state->terminal.keyboard_ours()) {
        // Given back for a stop, or in the background: what is typed is the shell's until the
        // terminal is this session's again.
        check_foreground(state);
        return;
    }
    const Terminal::TypedInput typed = state->terminal.take_typed_input();
    if (typed.ready) wake_reader(*state);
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

// The terminal is this session's again (continued in the foreground, or `fg` after `bg`).
void taken_back(const std::shared_ptr<State>& state) {
    state->terminal.read_line_keys_again();
    // What the shell printed meanwhile is below the keys echoed: they go on at the start of a line.
    state->terminal.line_output_moved();
    state->echo_open.store(false);
    watch_input(state);
    // The line that waits is shown again below it, with what was typed.
    make_way_for_notice();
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
    if (s.session && s.output != nullptr) {
        // Output after keys echoed during a turn starts a line of its own, and the keys typed next
        // go on below it. Asked on the writing thread, with the output's lock held.
        s.previous_check = s.output->set_echo_check([weak] {
            const std::shared_ptr<State> state = weak.lock();
            if (!state) return false;
            state->terminal.line_output_moved();
            return state->echo_open.exchange(false);
        });
    }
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
    write_echo(s, std::exchange(s.queued_echo, {}));
    s.echo_out.reset();
    if (s.echo_fd >= 0) ::close(s.echo_fd);
    s.input.close(ignored);
    s.terminal.set_echo({});
    s.terminal.edit_lines(false);
    if (s.session && s.output != nullptr) s.output->set_echo_check(std::move(s.previous_check));
    if (s.session) s.terminal.release_keyboard();
}

LineKeyboard* LineKeyboard::reading(const Terminal& terminal) {
    for (LineKeyboard* keyboard : keyboards()) {
        if (&keyboard->state_->terminal == &terminal && keyboard->active()) return keyboard;
    }
    return nullptr;
}

bool LineKeyboard::active() const noexcept { return state_->active; }

LineKeyboard::Reader::Reader(LineKeyboard& keyboard, platform::Event& wake) : keyboard_(keyboard), wake_(&wake) {
    keyboard_.state_->readers.push_back(wake_);
    keyboard_.state_->prompts.fetch_add(1);
}

LineKeyboard::Reader::~Reader() {
    State& s = *keyboard_.state_;
    const auto it = std::find(s.readers.rbegin(), s.readers.rend(), wake_);
    if (it != s.readers.rend()) s.readers.erase(std::next(it).base());
    s.prompts.fetch_sub(1);
    // The prompt ended its line on the screen, one way or another.
    s.echo_open.store(false);
}

}  // namespace zelkor::tui
