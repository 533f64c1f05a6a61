#include "platform/write_backlog.h"

#include "platform/console.h"
#include "platform/screen_exit.h"
#include "platform/stdout_write.h"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zelkor::platform {

namespace asio = boost::asio;

struct WriteBacklog::State {
    State(int fd_in, const Executor& loop_in, WriteBacklogOptions options_in)
        : fd(fd_in), loop(loop_in), room(loop_in), options(std::move(options_in)) {}

    const int fd;
    const Executor loop;
    mutable std::mutex mutex;
    asio::posix::stream_descriptor room;  // a descriptor of its own on the same description; loop only
    const WriteBacklogOptions options;
    std::string kept;
    bool waiting = false;  // the loop waits for room (loop only)
    bool failed = false;
    bool alive = true;

    // Writes what `fd` takes now from the front of `bytes`; returns what is left. Mutex held.
    std::string_view write_now(std::string_view bytes) {
        while (!bytes.empty() && !failed) {
            std::optional<ScreenNotesHeld> notes;
            if (options.screen) notes.emplace();
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) {
                fail(n < 0 ? errno : EIO);
                return {};
            }
            const std::string_view part = bytes.substr(0, static_cast<std::size_t>(n));
            if (options.written != nullptr) options.written(part);
            bytes.remove_prefix(part.size());
        }
        return bytes;
    }
    // Writes what is kept that `fd` takes now. Mutex held.
    void write_kept() {
        const std::string_view left = write_now(kept);
        kept.erase(0, kept.size() - left.size());
        noted();
    }
    void fail(int error) {
        failed = true;
        kept.clear();
        noted();
        if (options.failed) options.failed(error);
    }
    // A way out knows whether output is kept. Mutex held.
    void noted() const {
        if (options.screen) note_screen_output_kept(!kept.empty());
    }
    // Waits until `fd` takes more, the ending signals free. Mutex held.
    void wait_for_room() const {
        pollfd ready{fd, POLLOUT, 0};
        const ScreenNotesOpened open;
        while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
        }
    }
};

namespace {

// The loop writes what is kept once there is room. Loop thread.
void wait_for_room_on_loop(const std::shared_ptr<WriteBacklog::State>& state) {
    {
        const std::lock_guard lock(state->mutex);
        if (state->waiting || !state->alive || state->kept.empty() || !state->room.is_open()) return;
        state->waiting = true;
    }
    state->room.async_wait(asio::posix::descriptor_base::wait_write, [state](const boost::system::error_code& error) {
        {
            const std::lock_guard lock(state->mutex);
            state->waiting = false;
            if (error || !state->alive) return;
            state->write_kept();
        }
        wait_for_room_on_loop(state);
    });
}

}  // namespace

WriteBacklog::WriteBacklog(int fd, const Executor& loop, WriteBacklogOptions options)
    : state_(std::make_shared<State>(fd, loop, std::move(options))) {
    // A descriptor of our own to wait on: closing it never closes `fd`.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) state_->room.assign(own);
}

WriteBacklog::~WriteBacklog() {
    flush();
    const std::lock_guard lock(state_->mutex);
    state_->alive = false;
    boost::system::error_code ignored;
    state_->room.close(ignored);
}

void WriteBacklog::write(std::string_view bytes) {
    {
        const std::lock_guard lock(state_->mutex);
        if (state_->failed || bytes.empty()) return;
        if (state_->kept.empty()) bytes = state_->write_now(bytes);
        if (bytes.empty() || state_->failed) return;
        state_->kept.append(bytes);
        while (state_->kept.size() > state_->options.bound && !state_->failed) {
            state_->wait_for_room();
            state_->write_kept();
        }
        state_->noted();
        if (state_->kept.empty()) return;
    }
    asio::post(state_->loop, [state = state_] { wait_for_room_on_loop(state); });
}

void WriteBacklog::flush() {
    const std::lock_guard lock(state_->mutex);
    while (!state_->kept.empty() && !state_->failed) {
        state_->wait_for_room();
        state_->write_kept();
    }
}

bool WriteBacklog::holds_any() const {
    const std::lock_guard lock(state_->mutex);
    return !state_->kept.empty();
}

// ---- Standard output ---------------------------------------------------------------------------

namespace {

std::atomic<WriteBacklog*> g_stdout_backlog{nullptr};

}  // namespace

StdoutOnLoop::StdoutOnLoop(const Executor& loop) {
    // How standard output is written is chosen at its first write; nothing is written here.
    write_stdout({}, note_screen_output);
    const int fd = stdout_nonblocking_fd();
    if (fd < 0 || g_stdout_backlog.load() != nullptr) return;
    backlog_ = std::make_unique<WriteBacklog>(
        fd, loop,
        WriteBacklogOptions{.bound = 1024 * 1024, .written = note_screen_output, .failed = report_stdout_write_failure, .screen = true});
    stdout_channel().with_sink([this](const Sink&) { g_stdout_backlog.store(backlog_.get()); });
}

StdoutOnLoop::~StdoutOnLoop() {
    if (!backlog_) return;
    stdout_channel().with_sink([this](const Sink&) {
        backlog_->flush();
        g_stdout_backlog.store(nullptr);
    });
}

WriteBacklog* stdout_backlog() noexcept { return g_stdout_backlog.load(); }

bool write_beside_stdout(std::string_view bytes) {
    WriteBacklog* backlog = stdout_backlog();
    if (backlog == nullptr) return false;
    backlog->write(bytes);
    return true;
}

}  // namespace zelkor::platform
