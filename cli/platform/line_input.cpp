#include "platform/line_input.h"

#include "platform/errors.h"
#include "platform/line_keys.h"
#include "platform/sigint.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <system_error>
#include <utility>

namespace zelkor::platform {

LineReadStop::LineReadStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LineReadStop::~LineReadStop() {
    if (fd_ >= 0) ::close(fd_);
}

void LineReadStop::signal() noexcept {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

LineReadStopped::LineReadStopped(bool foreground_again_in)
    : std::runtime_error(foreground_again_in ? "line read: the terminal is in the foreground again"
                                             : "line read stopped"),
      foreground_again(foreground_again_in) {}

std::optional<std::string> LineInput::take_line_locked(const LineReadOptions& options) {
    if (skip_lf_ && !pending_.empty()) {
        if (pending_.front() == '\n') {
            pending_.erase(0, 1);
            if (open_start_ && *open_start_ > 0) {
                --*open_start_;
            } else {
                open_start_.reset();
            }
        }
        skip_lf_ = false;
    }
    const auto end = pending_.find_first_of(options.carriage_return_ends_line ? "\r\n" : "\n");
    // An end of input held before it comes first.
    if (end == std::string::npos || pending_.find('\0') < end) return std::nullopt;
    std::string line = pending_.substr(0, end);
    std::size_t consumed = end + 1;
    if (pending_[end] == '\r') {
        if (end + 1 < pending_.size()) {
            if (pending_[end + 1] == '\n') ++consumed;
        } else {
            skip_lf_ = true;
        }
    }
    pending_.erase(0, consumed);
    // The line begun stays where it was, behind the line taken.
    if (open_start_ && *open_start_ >= consumed) {
        *open_start_ -= consumed;
    } else {
        open_start_.reset();
    }
    clamp_reach_locked();
    return line;
}

std::optional<std::string> LineInput::take_buffered_line(const LineReadOptions& options) {
    const std::lock_guard lock(mutex_);
    return take_line_locked(options);
}

std::optional<std::optional<std::string>> LineInput::take_ready(const LineReadOptions& options) {
    const std::lock_guard lock(mutex_);
    last_line_ended_ = true;
    return take_ready_locked(options);
}

void LineInput::changed_locked() {
    open_start_.reset();
    ++revision_;
}

void LineInput::sync_editor_locked(LineKeyEditor& editor) {
    if (editor_ == &editor && editor_revision_ == revision_) return;
    editor.forget();
    editor_ = &editor;
    editor_revision_ = revision_;
}

void LineInput::edit_pending(const std::function<void(std::string&)>& edit) {
    const std::lock_guard lock(mutex_);
    edit(pending_);
    changed_locked();
    clamp_reach_locked();
}

std::size_t LineInput::open_line_start_locked() {
    if (!open_start_) {
        const auto end = pending_.find_last_of(std::string_view("\n\0", 2));
        open_start_ = end == std::string::npos ? 0 : end + 1;
    }
    return *open_start_;
}

void LineInput::clamp_reach_locked() {
    out_of_reach_ = std::min(out_of_reach_, pending_.size() - open_line_start_locked());
}

void LineInput::end_of_input_key_locked() {
    const std::size_t open = pending_.size() - open_line_start_locked();
    if (open > out_of_reach_) {
        out_of_reach_ = open;
    } else {
        pending_.push_back('\0');
        open_start_ = pending_.size();
        out_of_reach_ = 0;
    }
}

void LineInput::hold_line_mode_read(std::string_view bytes) {
    const std::lock_guard lock(mutex_);
    changed_locked();
    if (bytes.empty()) {
        end_of_input_key_locked();
        return;
    }
    std::copy_if(bytes.begin(), bytes.end(), std::back_inserter(pending_), [](char c) { return c != '\0'; });
    // Ended by LF, a line; otherwise handed over: out of the line editing's reach either way.
    out_of_reach_ = pending_.size() - open_line_start_locked();
}

TypedKeys LineInput::apply_typed(std::string_view bytes, LineKeyEditor& editor) {
    const std::lock_guard lock(mutex_);
    return apply_typed_locked(bytes, editor);
}

TypedKeys LineInput::apply_typed_locked(std::string_view bytes, LineKeyEditor& editor) {
    sync_editor_locked(editor);
    TypedKeys typed;
    for (const char c : bytes) {
        const std::size_t line_start = open_line_start_locked();
        const LineKeyResult key = editor.apply(c, pending_, line_start, line_start + out_of_reach_);
        typed.echo += key.echo;
        switch (key.action) {
            case LineKeyAction::edited: break;
            case LineKeyAction::handed_over: out_of_reach_ = pending_.size() - line_start; break;
            case LineKeyAction::end_of_input:
                end_of_input_key_locked();
                typed.ready = true;
                break;
            case LineKeyAction::line_ended:
                open_start_ = pending_.size();
                out_of_reach_ = 0;
                typed.ready = true;
                break;
        }
    }
    return typed;
}

std::string LineInput::draw_next_line(LineKeyEditor& editor, std::size_t start_column) {
    const std::lock_guard lock(mutex_);
    sync_editor_locked(editor);
    const std::size_t line_start = open_line_start_locked();
    // A whole line held is read at once: drawn as entered. The line begun after it is drawn by
    // the prompt that reads it.
    if (line_start > 0) {
        const auto end = pending_.find_first_of(std::string_view("\n\0", 2));
        std::string drawn = editor.echo_form(std::string_view(pending_).substr(0, end));
        if (pending_[end] == '\n') drawn += '\n';
        return drawn;
    }
    return editor.draw(pending_, line_start, line_start + out_of_reach_, start_column);
}

void LineInput::start_screen_line(LineKeyEditor& editor) {
    const std::lock_guard lock(mutex_);
    sync_editor_locked(editor);
    const std::size_t line_start = open_line_start_locked();
    editor.start_screen_line(pending_, line_start, line_start + out_of_reach_);
}

void LineInput::end_input() {
    const std::lock_guard lock(mutex_);
    input_ended_ = true;
}

bool LineInput::holds_any() {
    const std::lock_guard lock(mutex_);
    return !pending_.empty();
}

void LineInput::drop_held() {
    const std::lock_guard lock(mutex_);
    pending_.clear();
    out_of_reach_ = 0;
    changed_locked();
}

std::string LineInput::unfinished_line() {
    const std::lock_guard lock(mutex_);
    const auto end = pending_.find_last_of('\n');
    return end == std::string::npos ? pending_ : pending_.substr(end + 1);
}

std::string LineInput::next_line() {
    const std::lock_guard lock(mutex_);
    const auto end = pending_.find_first_of(std::string_view("\n\0", 2));
    if (end == std::string::npos) return pending_;
    return pending_.substr(0, pending_[end] == '\n' ? end + 1 : end);
}

bool LineInput::last_line_ended() {
    const std::lock_guard lock(mutex_);
    return last_line_ended_;
}

namespace {

// Whether this process is in the background of the terminal on `fd` (another process group is
// its foreground); false for anything that is not this process's terminal.
bool in_background(int fd) noexcept {
    const pid_t group = ::tcgetpgrp(fd);
    return group > 0 && group != ::getpgrp();
}

// One read of `fd` that never stops the process: in the background of its terminal a read would
// stop it (SIGTTIN), on a thread that may hold the ending signals back (a worker) while one of
// them waits, so that neither that signal nor the shell's SIGCONT after it would ever end it.
// With SIGTTIN blocked on this thread, the read fails with EIO there instead.
ssize_t read_unstopped(int fd, char* buffer, std::size_t size) {
    sigset_t ttin;
    sigset_t previous;
    sigemptyset(&ttin);
    sigaddset(&ttin, SIGTTIN);
    ::pthread_sigmask(SIG_BLOCK, &ttin, &previous);
    const ssize_t n = ::read(fd, buffer, size);
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

// How often a reader in the background looks whether its terminal is back: `fg` of a job that
// runs sends no signal, so only the terminal's foreground group tells.
constexpr int kForegroundCheckMs = 100;

}  // namespace

// A Ctrl+C press while waiting. Raise: the wait ends with KeyboardInterrupt (in checkpoint mode
// the press is consumed; in loop mode it stays for the loop's handler). ToLoop: only checkpoint
// mode ends the wait.
void LineInput::on_press(const LineReadOptions& options) const {
    if (options.ctrl_c == LineReadOptions::CtrlC::Raise) {
        check_interrupt(/*even_in_loop_mode=*/true);
        // Taken meanwhile by the loop's handler: it was still pressed during this read.
        throw KeyboardInterrupt{};
    }
    check_interrupt();
}

void LineInput::wait(const LineReadOptions& options, SigintListener& presses, bool for_input) const {
    const int stop_fd = options.stop ? options.stop->fd() : -1;
    for (;;) {
        std::array<pollfd, 3> fds{pollfd{presses.fd(), POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}, pollfd{fd_, POLLIN, 0}};
        const nfds_t count = for_input ? 3 : 2;
        const int ready = ::poll(fds.data(), count, for_input ? -1 : kForegroundCheckMs);
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        // A press, or a signal: a press pending from before this read counts as well.
        if (presses.take() || sigint_pending_presses() > 0) on_press(options);
        if (ready > 0 && fds[1].revents != 0) throw LineReadStopped(false);
        if (!for_input) return;
        if (ready <= 0) continue;
        if ((fds[2].revents & POLLNVAL) != 0) throw std::system_error(EBADF, std::generic_category(), "poll");
        if (fds[2].revents != 0) return;
    }
}

std::optional<std::optional<std::string>> LineInput::take_ready_locked(const LineReadOptions& options) {
    if (auto line = take_line_locked(options)) return line;
    auto end = pending_.find('\0');
    if (end == std::string::npos) {
        if (!input_ended_) return std::nullopt;
        end = pending_.size();  // the input ended: what is held is the last line
    }
    // An end of input held: what comes before it is the last line, as from the terminal.
    last_line_ended_ = false;
    skip_lf_ = false;
    std::string line = pending_.substr(0, end);
    pending_.erase(0, std::min(end + 1, pending_.size()));
    changed_locked();
    clamp_reach_locked();
    if (line.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(line));
}

std::optional<std::string> LineInput::read_line(const LineReadOptions& options) { return read_line(options, nullptr); }

std::optional<std::string> LineInput::read_line(const LineReadOptions& options, const LineEditing& editing) {
    return read_line(options, &editing);
}

std::optional<std::string> LineInput::read_line(const LineReadOptions& options, const LineEditing* editing) {
    // A press since the prompt showed (the loop may have taken it before this read began) ends
    // the read before it takes a line: what was typed after it is the next reader's.
    if (options.ctrl_c == LineReadOptions::CtrlC::Raise) SigintPressesSince::raise_if_pressed();
    {
        const std::lock_guard lock(mutex_);
        last_line_ended_ = true;
        if (auto ready = take_ready_locked(options)) return std::move(*ready);
    }
    // Made before the first wait: no press from here on is missed.
    SigintListener presses;
    if (sigint_pending_presses() > 0 || SigintPressesSince::pressed()) on_press(options);
    std::array<char, 4096> buffer{};
    for (;;) {
        wait(options, presses, /*for_input=*/true);
        const ssize_t n = read_unstopped(fd_, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno == EIO && in_background(fd_)) {
                // The terminal is the foreground job's: nothing is read until it is ours again
                // (or the terminal goes), and the process is never stopped for it.
                while (in_background(fd_)) wait(options, presses, /*for_input=*/false);
                // A caller that can stop the read shows its prompt again now.
                if (options.stop) throw LineReadStopped(true);
                continue;
            }
            if (errno != EIO) throw std::system_error(errno, std::generic_category(), "read");
        }
        std::string echo;
        std::optional<std::optional<std::string>> ready;
        // Taken as the line mode would, before the lock: that may ask the reader's own state.
        std::string taken;
        if (n > 0 && editing != nullptr) {
            const std::string_view read(buffer.data(), static_cast<std::size_t>(n));
            taken = editing->input ? editing->input(read) : std::string(read);
        }
        {
            const std::lock_guard lock(mutex_);
            if (n <= 0) {  // end of input, or EIO: the terminal hung up
                skip_lf_ = false;
                last_line_ended_ = false;
                out_of_reach_ = 0;
                changed_locked();
                if (pending_.empty()) return std::nullopt;
                return std::exchange(pending_, {});
            }
            const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
            if (editing != nullptr) {
                echo = apply_typed_locked(taken, *editing->editor).echo;
            } else {
                // A NUL is no text (held, it stands for an end of input): dropped. What the
                // terminal's line mode gave is out of its editing's reach.
                std::copy_if(bytes.begin(), bytes.end(), std::back_inserter(pending_), [](char c) { return c != '\0'; });
                changed_locked();
                out_of_reach_ = pending_.size() - open_line_start_locked();
            }
            ready = take_ready_locked(options);
        }
        if (!echo.empty() && editing->echo) editing->echo(echo);
        if (ready) return std::move(*ready);
    }
}

LineInput& standard_input() {
    static LineInput input(STDIN_FILENO);
    return input;
}

}  // namespace zelkor::platform
