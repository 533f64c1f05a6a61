#include "platform/line_input.h"

#include "platform/sigint.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace zelkor::platform {

std::optional<std::string> LineInput::take_line_locked(const LineReadOptions& options) {
    if (skip_lf_ && !pending_.empty()) {
        if (pending_.front() == '\n') pending_.erase(0, 1);
        skip_lf_ = false;
    }
    const auto end = pending_.find_first_of(options.carriage_return_ends_line ? "\r\n" : "\n");
    if (end == std::string::npos) return std::nullopt;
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
    return line;
}

std::optional<std::string> LineInput::take_buffered_line(const LineReadOptions& options) {
    const std::lock_guard lock(mutex_);
    return take_line_locked(options);
}

void LineInput::edit_pending(const std::function<void(std::string&)>& edit) {
    const std::lock_guard lock(mutex_);
    edit(pending_);
}

void LineInput::wait_readable(const LineReadOptions& options) const {
    const bool raise = options.ctrl_c == LineReadOptions::CtrlC::Raise;
    int sigint_fd = sigint_eventfd();
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{sigint_fd, POLLIN, 0}};
        const nfds_t count = sigint_fd >= 0 ? 2 : 1;
        const int ready = ::poll(fds.data(), count, -1);
        if (ready < 0) {
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
            check_interrupt(/*even_in_loop_mode=*/raise);
            continue;  // another signal: keep waiting
        }
        if (count == 2 && (fds[1].revents & POLLIN) != 0) {
            check_interrupt(/*even_in_loop_mode=*/raise);
            if (!raise) {
                // Loop mode: the press is the loop handler's; stop watching for this line.
                sigint_fd = -1;
            } else if (sigint_pending_presses() == 0) {
                // A stale wake-up (the press was taken meanwhile).
                std::uint64_t value = 0;
                [[maybe_unused]] const auto n = ::read(sigint_fd, &value, sizeof value);
            }
        }
        if ((fds[0].revents & POLLNVAL) != 0) throw std::system_error(EBADF, std::generic_category(), "poll");
        if (fds[0].revents != 0) return;
    }
}

std::optional<std::string> LineInput::read_line(const LineReadOptions& options) {
    if (auto line = take_buffered_line(options)) return line;
    std::array<char, 4096> buffer{};
    for (;;) {
        wait_readable(options);
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                check_interrupt(/*even_in_loop_mode=*/options.ctrl_c == LineReadOptions::CtrlC::Raise);
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno != EIO) throw std::system_error(errno, std::generic_category(), "read");
        }
        const std::lock_guard lock(mutex_);
        if (n <= 0) {  // end of input, or EIO: the terminal hung up
            skip_lf_ = false;
            if (pending_.empty()) return std::nullopt;
            return std::exchange(pending_, {});
        }
        pending_.append(buffer.data(), static_cast<std::size_t>(n));
        if (auto line = take_line_locked(options)) return line;
    }
}

LineInput& standard_input() {
    static LineInput input(STDIN_FILENO);
    return input;
}

}  // namespace zelkor::platform
