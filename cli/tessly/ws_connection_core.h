#pragma once
// What every WebSocket connection shares, whatever its stream: the one writer draining the queue
// of frames and the close, and the close guard. Free of Beast and Asio-SSL, which stay in the
// stream files (ws_stream_connection.h and the two .cpp files that instantiate it).

#include "platform/async.h"
#include "tessly/ws_connection.h"
#include "tessly/ws_url.h"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::tessly::detail {

// Bounds the closing handshake (until the server's close frame); past it the socket is torn down.
inline constexpr std::chrono::seconds kCloseTimeout{10};
// The same bound when the close begins while the server is in the middle of a message (from its
// first frame's header on), or after it broke the protocol. The server may finish that message
// before it answers the close, and it may be one being skipped, one that never ends, or a trickle;
// one that broke the protocol may answer nothing: nothing is worth waiting for past the time our
// last frames take to reach it.
inline constexpr std::chrono::seconds kCloseTimeoutMidMessage{1};
// Bounds the whole close, from the last frame (armed before it is queued) to the handshake's end:
// a write the peer never reads, or anything else still pending, cannot hold the close past it.
inline constexpr std::chrono::seconds kCloseGuard{kCloseTimeout + std::chrono::seconds(2)};

inline std::runtime_error connection_closed_error() { return std::runtime_error("WebSocket connection closed"); }

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
    virtual ~ConnectionCore() = default;

    // What one message may bring before the connection is torn down (ReceivedFrame::unended).
    MessageBounds message_bounds;

    // Connect, TLS and upgrade; throws with our texts, or operation_aborted when cancelled.
    virtual platform::awaitable<void> open(WsUrl url, std::vector<boost::asio::ip::tcp::endpoint> endpoints) = 0;
    virtual platform::awaitable<ReceivedFrame> read() = 0;
    virtual void abort() noexcept = 0;

    platform::awaitable<void> send_text(std::string text) {
        auto self = shared_from_this();
        auto job = std::make_shared<WriteJob>();
        job->text = std::move(text);
        enqueue(job);
        try {
            co_await job->done.wait();
        } catch (...) {
            // Still waiting for its turn: it leaves the queue. Being written: it is finished by
            // the writer, only this caller stops waiting.
            if (!job->started) std::erase(jobs_, job);
            throw;
        }
        if (job->error) std::rethrow_exception(job->error);
    }

    void begin_close() {
        if (close_job_) return;
        closing_ = true;
        close_job_ = std::make_shared<WriteJob>();
        close_job_->close = true;
        enqueue(close_job_);
        arm_close_guard(std::nullopt);
    }

    void arm_close_guard(std::optional<std::chrono::milliseconds> within) {
        if (aborted_ || !executor_) return;
        const std::chrono::milliseconds bound = std::min<std::chrono::milliseconds>(within.value_or(kCloseGuard), kCloseGuard);
        const auto until = std::chrono::steady_clock::now() + bound;
        if (close_guard_.valid()) {
            if (until >= close_guard_until_) return;
            close_guard_.cancel();
        }
        close_guard_until_ = until;
        std::weak_ptr<ConnectionCore> weak = weak_from_this();
        std::function<void()> give_up = [weak] {
            if (auto self = weak.lock()) self->abort();
        };
        close_guard_ = platform::call_later(*executor_, bound, std::move(give_up));
    }

    void fail_protocol() { protocol_failed_ = true; }

    platform::awaitable<void> wait_closed() {
        auto self = shared_from_this();
        begin_close();
        auto job = close_job_;
        co_await job->done.wait();
    }

protected:
    struct WriteJob {
        std::string text;
        bool close = false;
        bool started = false;
        std::exception_ptr error;
        platform::Event done;
    };

    virtual platform::awaitable<std::exception_ptr> write_frame(const std::string& text) = 0;
    virtual platform::awaitable<void> close_handshake() = 0;

    void start_writer(const platform::Executor& executor) {
        executor_ = executor;
        writer_ = platform::spawn(executor, writer_loop(shared_from_this()));
    }

    void enqueue(const std::shared_ptr<WriteJob>& job) {
        if (aborted_) {
            job->error = std::make_exception_ptr(connection_closed_error());
            job->done.set();
            return;
        }
        jobs_.push_back(job);
        wake_.set();
    }

    // Ends the writer and fails whatever still waits for its turn.
    void stop_writer() noexcept {
        aborted_ = true;
        closing_ = true;
        writer_.cancel();
        close_guard_.cancel();
        for (const auto& job : jobs_) {
            job->error = std::make_exception_ptr(connection_closed_error());
            job->done.set();
        }
        jobs_.clear();
    }

    bool closing_ = false;
    bool aborted_ = false;
    bool protocol_failed_ = false;  // the server sent a frame the client could not take

private:
    // The one writer: frames and the close leave one at a time, in the order they were queued.
    static platform::awaitable<void> writer_loop(std::shared_ptr<ConnectionCore> self) {
        for (;;) {
            while (self->jobs_.empty()) {
                self->wake_.clear();
                co_await self->wake_.wait();
            }
            std::shared_ptr<WriteJob> job = self->jobs_.front();
            self->jobs_.pop_front();
            job->started = true;
            if (job->close) {
                co_await self->close_handshake();
                self->close_guard_.cancel();
            } else {
                job->error = co_await self->write_frame(job->text);
            }
            job->done.set();
        }
    }

    std::deque<std::shared_ptr<WriteJob>> jobs_;
    platform::Event wake_;
    std::optional<platform::Executor> executor_;  // set once the connection is open
    platform::Task<void> writer_;
    std::shared_ptr<WriteJob> close_job_;
    platform::Task<void> close_guard_;
    std::chrono::steady_clock::time_point close_guard_until_{};
};

// The connection for ws:// and for wss:// (TLS verified against the default CA store); each is
// built in a translation unit of its own, so the two Beast instantiations compile side by side.
std::shared_ptr<ConnectionCore> make_plain_connection(const platform::Executor& executor);
std::shared_ptr<ConnectionCore> make_tls_connection(const platform::Executor& executor);

}  // namespace zelkor::tessly::detail
