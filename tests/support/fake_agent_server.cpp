// The network side of FakeAgentServer. The only file of the test support that includes Beast.
#include "support/fake_agent_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace zelkor::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The header of an unmasked frame (a server's) for `size` payload bytes; `opcode` with FIN or not.
std::string frame_header(unsigned char opcode, std::size_t size) {
    // The first byte is used as the caller builds it (opcode plus FIN bit), and the mask bit is
    // never set. A length below 126 fits in the second byte. Lengths up to 65535 take 126 and then
    // two big-endian bytes, so 300 gives 126, 0x01, 0x2c. Larger lengths take 127 and then eight
    // bytes.
    std::string header(1, static_cast<char>(opcode));
    if (size < 126) {
        header.push_back(static_cast<char>(size));
    } else if (size <= 0xffff) {
        header.push_back(static_cast<char>(126));
        for (int shift = 8; shift >= 0; shift -= 8) header.push_back(static_cast<char>((size >> shift) & 0xff));
    } else {
        header.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((size >> shift) & 0xff));
    }
    return header;
}

// The TCP stream, or TLS over it, chosen at run time. One stream type for ws and wss means
// that Beast's WebSocket and HTTP code is compiled once, not once per scheme.
class MaybeTlsStream {
public:
    using executor_type = beast::tcp_stream::executor_type;

    // TLS is chosen once, here. The ssl stream holds a reference to tcp_, which works because tcp_
    // is declared before tls_ and is therefore destroyed after it.
    MaybeTlsStream(tcp::socket socket, ssl::context* tls) : tcp_(std::move(socket)) {
        if (tls != nullptr) tls_.emplace(tcp_, *tls);
    }

    executor_type get_executor() noexcept { return tcp_.get_executor(); }
    // The lowest layer, as beast::get_lowest_layer finds it.
    beast::tcp_stream& next_layer() noexcept { return tcp_; }
    ssl::stream<beast::tcp_stream&>* tls() noexcept { return tls_ ? &*tls_ : nullptr; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        // async_initiate lets any completion token work, including coroutines and callbacks. The
        // lambda picks the TLS or plain stream at the moment each operation starts.
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                if (tls_)
                    tls_->async_read_some(b, std::move(handler));
                else
                    tcp_.async_read_some(b, std::move(handler));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                if (tls_)
                    tls_->async_write_some(b, std::move(handler));
                else
                    tcp_.async_write_some(b, std::move(handler));
            },
            token, buffers);
    }

    // The end of the WebSocket closing handshake: TLS close_notify (for wss), then TCP.
    template <class Handler>
    friend void async_teardown(beast::role_type role, MaybeTlsStream& stream, Handler&& handler) {
        // Beast's websocket stream finds this overload by argument-dependent lookup when a close
        // completes. It forwards to the TLS teardown or the plain TCP one.
        if (stream.tls_)
            beast::async_teardown(role, *stream.tls_, std::forward<Handler>(handler));
        else
            beast::async_teardown(role, stream.tcp_, std::forward<Handler>(handler));
    }

private:
    beast::tcp_stream tcp_;
    std::optional<ssl::stream<beast::tcp_stream&>> tls_;
};

// Refuses any port whose decimal text contains 401 or 403 anywhere. For example, 40123 and 14030
// are refused, while 40412 is allowed.
bool port_is_allowed(std::uint16_t port) {
    std::string text = std::to_string(port);
    return text.find("401") == std::string::npos && text.find("403") == std::string::npos;
}

// A connection as the server thread holds it.
class Connection {
public:
    virtual ~Connection() = default;
    // Starts `actions` on the open connection; false when it is not open.
    virtual bool run(const Actions& actions) = 0;
    // Ends the TCP connection at once.
    virtual void cut() = 0;
};

// A connection whose script stalls: the socket is held and nothing else happens.
class StalledConnection final : public Connection {
public:
    // Only owns the socket and never starts a read. The client therefore sees an accepted TCP
    // connection that never answers a TLS handshake or an upgrade request.
    explicit StalledConnection(tcp::socket socket) : socket_(std::move(socket)) {}
    // Returning false makes FakeAgentServer::run report to the test that nothing was started.
    bool run(const Actions&) override { return false; }
    void cut() override {
        error_code ignored;
        socket_.close(ignored);
    }

private:
    tcp::socket socket_;
};

}  // namespace

// The fields before the mutex are filled by the constructor before the server thread starts. The
// shared block is read by test threads under the mutex, and the network block is touched only on
// the server thread while it runs.
struct FakeAgentServer::Impl {
    Options options;
    std::optional<TestCertificate> certificate;
    std::optional<TempDir> folder;
    std::filesystem::path ca_file;
    std::uint16_t port = 0;

    // Shared with the test thread, under `mutex`.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // The accept loop appends one record per accepted socket, so records[i] always describes
    // connection i.
    std::vector<ConnectionRecord> records;
    std::size_t open_now = 0;       // upgraded connections not yet ended
    std::size_t most_open = 0;      // the most of them at any one time
    std::vector<ReceivedFrame> frames;
    // Runs parallel to frames: claimed[i] marks frames[i] as already returned by a wait, so two
    // waits for the same type get different frames.
    std::vector<bool> claimed;  // by sequence: already returned by wait_for_frame
    // Holds scripts keyed by connection index. A connection without an entry gets a copy of
    // fallback at accept time, so later script() or default_script() calls only affect connections
    // not yet accepted.
    std::map<std::size_t, Script> scripts;
    Script fallback;
    bool running = false;

    // The network side; only the server thread touches these while it runs. Optional so that
    // stop() can end them in order: connections, acceptor, then the io_context.
    std::optional<asio::io_context> io;
    std::optional<ssl::context> tls;
    std::optional<tcp::acceptor> acceptor;
    // Holds connections by index until a session erases its own entry in serve() or the network
    // shuts down. run() finds its targets here.
    std::map<std::size_t, std::shared_ptr<Connection>> live;
    std::thread thread;

    // Changes shared state under the lock and wakes every waiter after releasing it, so each wait
    // re-checks its predicate against the new state.
    template <class Fn>
    void update(Fn&& fn) {
        {
            std::lock_guard lock(mutex);
            fn();
        }
        changed.notify_all();
    }

    void listen();
    asio::awaitable<void> accept_loop();
    void shut_down_network();
};

namespace {

// One accepted connection: TLS (for wss), the upgrade request, then the WebSocket with its
// script. All of it runs on the server thread, so the state needs no lock.
class Session final : public Connection, public std::enable_shared_from_this<Session> {
public:
    // Both timers are set to time_point::max, so a wait on them ends only through cancel():
    // frame_arrived_ is cancelled for each frame and deaf_ by cut(). read_ended_ gets a real
    // expiry only from a drop action.
    Session(FakeAgentServer::Impl& server, std::size_t index, Script script, tcp::socket socket,
            ssl::context* tls)
        : server_(server),
          index_(index),
          script_(std::move(script)),
          ws_(std::move(socket), tls),
          frame_arrived_(ws_.get_executor()),
          read_ended_(ws_.get_executor()),
          deaf_(ws_.get_executor()) {
        frame_arrived_.expires_at(asio::steady_timer::time_point::max());
        deaf_.expires_at(asio::steady_timer::time_point::max());
    }

    // The cursor is the number of frames seen so far, so wait_for steps in these actions can only
    // claim frames that arrive from now on.
    bool run(const Actions& actions) override {
        if (!open_) return false;
        start(actions.actions(), frame_types_.size());
        return true;
    }

    // Closing the raw socket makes pending reads and writes fail. Cancelling deaf_ releases a read
    // loop that stopped reading, so serve() can reach its cleanup either way.
    void cut() override {
        open_ = false;
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        deaf_.cancel();
    }

    // The self pointer keeps the session alive after its live entry is erased. An exception is
    // logged and the socket cut. Cleanup then marks the read side ended and wakes every perform
    // waiting for a frame and any drop waiting on read_ended_. It decrements open_now only for an
    // upgraded connection not already marked ended (stop() may have done so), and finally removes
    // the session from live.
    asio::awaitable<void> serve() {
        auto self = shared_from_this();
        try {
            co_await serve_steps();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "FakeAgentServer: connection %zu: %s\n", index_, e.what());
            cut();
        }
        open_ = false;
        ended_ = true;
        frame_arrived_.cancel();
        read_ended_.cancel();
        server_.update([&] {
            ConnectionRecord& record = server_.records[index_];
            if (record.upgraded && !record.ended) --server_.open_now;
            record.ended = true;
        });
        server_.live.erase(index_);
    }

private:
    asio::awaitable<void> serve_steps() {
        error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        // For wss the TLS handshake comes first. Any failure in these steps returns quietly and
        // leaves the rest to serve's cleanup.
        if (auto* tls = ws_.next_layer().tls()) {
            co_await tls->async_handshake(ssl::stream_base::server, token);
            if (ec) co_return;
        }

        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        co_await http::async_read(ws_.next_layer(), buffer, request, token);
        if (ec) co_return;
        // The request is recorded before any rejection, so a test can inspect the request even
        // when the upgrade is refused.
        record_request(request);

        std::optional<unsigned> status = script_.reject_status();
        std::string body = script_.reject_body();
        // A scripted rejection takes precedence; otherwise a request that is not an upgrade gets
        // 400 with a plain-text reason.
        if (!status && !websocket::is_upgrade(request)) {
            status = 400;
            body = "not a WebSocket upgrade";
        }
        if (status) {
            co_await reject(request, *status, std::move(body));
            co_return;
        }

        // Beast's own time-outs, the tcp_stream timer off; no pings from the server.
        websocket::stream_base::timeout timeouts{};
        // A handshake taking over ten seconds fails. An idle connection is never timed out, so a
        // test may stay silent as long as it needs.
        timeouts.handshake_timeout = std::chrono::seconds(10);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(timeouts);
        co_await ws_.async_accept(request, token);
        if (ec) co_return;

        // open_ turns true only after the upgrade succeeds, so run() called earlier reports false.
        // The record copied under the lock is what the on_open reply sees.
        open_ = true;
        ConnectionRecord opened;
        server_.update([&] {
            server_.records[index_].upgraded = true;
            server_.most_open = std::max(server_.most_open, ++server_.open_now);
            opened = server_.records[index_];
        });
        // Open actions are the script's fixed list followed by whatever on_open returns for this
        // connection. They run with cursor 0, so their wait_for steps may claim any frame on the
        // connection.
        std::vector<Action> on_open = script_.actions();
        if (script_.open_reply()) {
            const Actions more = script_.open_reply()(opened);
            on_open.insert(on_open.end(), more.actions().begin(), more.actions().end());
        }
        start(std::move(on_open), 0);
        // read_loop returns when the client closes, when a read fails, or when a deaf wait is
        // released; serve's cleanup follows.
        co_await read_loop();
    }

    void record_request(const http::request<http::string_body>& request) {
        // Header fields are copied in arrival order, with duplicates kept.
        RequestTarget target = RequestTarget::parse(std::string_view(request.target()));
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& field : request)
            headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        server_.update([&] {
            ConnectionRecord& record = server_.records[index_];
            record.request_received = true;
            record.target = std::move(target);
            record.headers = std::move(headers);
        });
    }

    asio::awaitable<void> reject(const http::request<http::string_body>& request, unsigned status,
                                 std::string body) {
        // Connection: close and prepare_payload frame the body, so the client can read all of it
        // and then see the connection end.
        http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
        response.set(http::field::content_type, "text/plain");
        response.set(http::field::connection, "close");
        response.body() = std::move(body);
        response.prepare_payload();
        error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        co_await http::async_write(ws_.next_layer(), response, token);
        // After a failed write nothing is drained, and the connection is cut at once.
        if (!ec) co_await finish_tcp();
        cut();
    }

    // Sends FIN after everything written so far and waits (briefly) for the client to close
    // its side: closing with unread input would reset the connection, and a reset can destroy
    // data the client has not read yet.
    asio::awaitable<void> finish_tcp() {
        // shutdown_send puts FIN on the wire. The five-second expiry on the tcp_stream bounds the
        // drain loop, which discards input until EOF, a time-out or any other error ends it.
        auto& tcp_layer = beast::get_lowest_layer(ws_);
        error_code ec;
        tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ec);
        tcp_layer.expires_after(std::chrono::seconds(5));
        char sink[512];
        while (!ec) {
            auto buffer = asio::buffer(sink);
            co_await tcp_layer.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    asio::awaitable<void> read_loop() {
        for (;;) {
            error_code ec;
            beast::flat_buffer buffer;
            co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // Only a clean close handshake records the client's close code and reason; any
                // other error leaves the record as it was.
                if (ec == websocket::error::closed) {
                    websocket::close_reason reason = ws_.reason();
                    server_.update([&] {
                        server_.records[index_].client_close_code = reason.code;
                        server_.records[index_].client_close_reason = std::string(reason.reason.c_str());
                    });
                }
                co_return;
            }
            // got_text reports the opcode of the message just read, so the binary flag is its
            // negation.
            const std::string type = on_frame(!ws_.got_text(), beast::buffers_to_string(buffer.data()));
            // Reading stops after the first frame of this type. That frame has already been
            // recorded and its rules started.
            if (script_.stops_reading_after() == type) {
                // Deaf from now on: held open until the connection is cut.
                error_code ignored;
                co_await deaf_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                co_return;
            }
        }
    }

    // Records the frame and starts the replies to it; returns its type.
    std::string on_frame(bool binary, std::string data) {
        ReceivedFrame frame;
        frame.connection = index_;
        frame.binary = binary;
        frame.data = std::move(data);
        // The type is parsed before taking the lock, so the JSON parse does not hold the mutex.
        std::string type = frame.type();
        ConnectionRecord snapshot;
        server_.update([&] {
            // sequence is the frame's index in the server-wide list. It is assigned under the
            // lock, so two connections never share one, and it also indexes claimed.
            frame.sequence = server_.frames.size();
            server_.frames.push_back(frame);
            server_.claimed.push_back(false);
            server_.records[index_].frames.push_back(frame);
            snapshot = server_.records[index_];
        });
        // frame_types_ is this connection's own list, which wait_for steps scan. Cancelling
        // frame_arrived_ wakes every perform waiting for a frame, and since its expiry stays at
        // max, later waits block again.
        frame_types_.push_back(type);
        frame_arrived_.cancel();
        for (const Script::Rule& rule : script_.rules()) {
            if (rule.type != type) continue;
            // Replies start with the cursor past this frame, so a rule's wait_for cannot claim the
            // frame that triggered it.
            start(rule.reply(frame, snapshot).actions(), frame_types_.size());
        }
        return type;
    }

    // Runs `actions` beside everything else on this connection; `cursor` is the first frame
    // its wait_for steps may claim.
    void start(std::vector<Action> actions, std::size_t cursor) {
        // Each batch runs as its own coroutine, so batches started by different frames interleave.
        // Their sends still pass through the one write queue in the order they are enqueued.
        if (actions.empty()) return;
        asio::co_spawn(ws_.get_executor(), perform(shared_from_this(), std::move(actions), cursor),
                       asio::detached);
    }

    static asio::awaitable<void> perform(std::shared_ptr<Session> self, std::vector<Action> actions,
                                         std::size_t cursor) {
        for (const Action& action : actions) {
            // Once the read side has ended, no further step of this batch runs.
            if (self->ended_) co_return;
            switch (action.kind) {
                case Action::Kind::pause: {
                    // The pause timer is local to this step, so cut() does not cancel it; the
                    // ended_ check above applies once it elapses.
                    asio::steady_timer timer(self->ws_.get_executor(), action.delay);
                    error_code ec;
                    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    break;
                }
                // Scans this connection's frames from the cursor for the first with the wanted
                // type and moves the cursor past it, so two waits for one type claim two frames.
                // If none is found, the cursor jumps to the end and the coroutine sleeps until the
                // next frame arrives or the session ends.
                case Action::Kind::wait_for: {
                    for (;;) {
                        std::size_t i = cursor;
                        while (i < self->frame_types_.size() && self->frame_types_[i] != action.data) ++i;
                        if (i < self->frame_types_.size()) {
                            cursor = i + 1;
                            break;
                        }
                        cursor = self->frame_types_.size();
                        if (self->ended_) co_return;
                        error_code ec;
                        co_await self->frame_arrived_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    }
                    break;
                }
                default:
                    self->enqueue(action);
                    break;
            }
        }
    }

    // One writer drains the queue: Beast allows only one write (or close) at a time.
    void enqueue(const Action& action) {
        // Once a close or drop is queued, open_ is false and later actions are ignored, so nothing
        // is written after it.
        if (!open_) return;
        if (action.kind == Action::Kind::close || action.kind == Action::Kind::drop) open_ = false;
        outgoing_.push_back(action);
        if (writing_) return;
        writing_ = true;
        asio::co_spawn(ws_.get_executor(), write_loop(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
        error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        // The loop stops on an empty queue, an ended read side or the first write error; anything
        // still queued is discarded below.
        while (!self->outgoing_.empty() && !self->ended_ && !ec) {
            Action action = std::move(self->outgoing_.front());
            self->outgoing_.pop_front();
            switch (action.kind) {
                case Action::Kind::send_text:
                case Action::Kind::send_binary: {
                    // text() sets the opcode for this message only. frames_sent counts only
                    // WebSocket messages written without error, never raw bytes.
                    self->ws_.text(action.kind == Action::Kind::send_text);
                    auto payload = asio::buffer(action.data);
                    co_await self->ws_.async_write(payload, token);
                    if (!ec) self->server_.update([&] { ++self->server_.records[self->index_].frames_sent; });
                    break;
                }
                case Action::Kind::send_raw: {
                    auto bytes = asio::buffer(action.data);
                    // Raw bytes bypass Beast's framing and go straight to the TCP or TLS layer.
                    co_await asio::async_write(self->ws_.next_layer(), bytes, token);
                    break;
                }
                case Action::Kind::send_endless: {
                    // Text opcode without FIN, then continuation frames without FIN, unmasked.
                    const std::string first = frame_header(0x01, action.data.size()) + action.data;
                    co_await asio::async_write(self->ws_.next_layer(), asio::buffer(first), token);
                    // With no delay the unit is repeated until the piece reaches 64 KiB; a 10-byte
                    // unit, for example, gives 6554 units per write. With a delay, each write
                    // carries one unit.
                    std::string piece = action.unit;
                    std::size_t units_in_piece = 1;
                    // As fast as the connection takes them: small frames go out many to a write.
                    if (action.delay.count() == 0) {
                        const std::string one = piece;
                        for (; piece.size() < 64 * 1024; ++units_in_piece) piece += one;
                    }
                    asio::steady_timer timer(self->ws_.get_executor());
                    std::size_t left = action.count;
                    while (!ec) {
                        // A count above zero bounds the stream: after count units, a FIN
                        // continuation frame carrying last ends the message. A count of zero keeps
                        // writing until a write fails.
                        if (action.count > 0 && left == 0) {
                            const std::string last = frame_header(0x80, action.last.size()) + action.last;
                            co_await asio::async_write(self->ws_.next_layer(), asio::buffer(last), token);
                            break;
                        }
                        // A bounded stream writes at most the units left. For example, count 10
                        // with 6554 units per piece writes all 10 at once and then the final
                        // frame.
                        const std::size_t units = action.count > 0 ? std::min(left, units_in_piece) : units_in_piece;
                        left -= action.count > 0 ? units : 0;
                        co_await asio::async_write(self->ws_.next_layer(), asio::buffer(piece.data(), units * action.unit.size()), token);
                        if (ec || action.delay.count() == 0) continue;
                        timer.expires_after(action.delay);
                        error_code ignored;
                        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                    }
                    break;
                }
                case Action::Kind::close: {
                    // Beast performs the close handshake: it sends this code and reason and waits
                    // for the client's close frame.
                    websocket::close_reason reason(static_cast<websocket::close_code>(action.code), action.data);
                    co_await self->ws_.async_close(reason, token);
                    break;
                }
                case Action::Kind::answer_close_late: {
                    // Whatever the client sends (its close frame) until it ends its side.
                    char sink[512];
                    error_code read_error;
                    beast::get_lowest_layer(self->ws_).expires_after(std::chrono::seconds(5));
                    while (!read_error) {
                        auto buffer = asio::buffer(sink);
                        co_await self->ws_.next_layer().async_read_some(buffer, asio::redirect_error(asio::use_awaitable, read_error));
                    }
                    // The close payload is the code as two big-endian bytes with no reason text.
                    // It is sent only after the client has ended its side, so the answer arrives
                    // late.
                    const std::string payload{static_cast<char>(action.code >> 8), static_cast<char>(action.code & 0xff)};
                    const std::string close_frame = frame_header(0x88, payload.size()) + payload;
                    error_code ignored;
                    co_await asio::async_write(self->ws_.next_layer(), asio::buffer(close_frame),
                                               asio::redirect_error(asio::use_awaitable, ignored));
                    co_await self->finish_tcp();
                    self->cut();
                    break;
                }
                case Action::Kind::drop: {
                    // No close frame, no TLS close_notify: FIN after the frames already written
                    // (closing at once could reset the connection and destroy them in transit),
                    // then the socket is closed once the client lets go or after a grace period.
                    error_code ignored;
                    beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_send, ignored);
                    // If the read side is still running, waits up to one second for it to end;
                    // serve's cleanup cancels read_ended_ and so ends the wait early. The
                    // resulting error is cleared so it does not count as a write failure.
                    if (!self->ended_) {
                        self->read_ended_.expires_after(std::chrono::seconds(1));
                        co_await self->read_ended_.async_wait(token);
                        ec = {};
                    }
                    self->cut();
                    break;
                }
                default: break;
            }
        }
        // Leftover actions are discarded and writing_ is cleared, so a later enqueue would start a
        // fresh writer.
        self->outgoing_.clear();
        self->writing_ = false;
    }

    FakeAgentServer::Impl& server_;
    std::size_t index_;
    Script script_;
    websocket::stream<MaybeTlsStream> ws_;
    asio::steady_timer frame_arrived_;  // cancelled whenever a frame arrives
    asio::steady_timer read_ended_;     // cancelled when the read side finishes
    asio::steady_timer deaf_;           // holds a connection that stopped reading until it is cut
    // Types of the frames received on this connection, in arrival order; the list is never
    // cleared, so cursors into it stay valid.
    std::vector<std::string> frame_types_;
    std::deque<Action> outgoing_;
    // True while a write_loop coroutine exists, which keeps a second writer from starting.
    bool writing_ = false;
    bool open_ = false;   // sends are still taken
    bool ended_ = false;  // the read side has finished
};

}  // namespace

void FakeAgentServer::Impl::listen() {
    // Ports with "401" or "403" in them are kept bound while another is tried, so the
    // kernel cannot hand the same one out again.
    std::vector<tcp::acceptor> refused;
    // Binds to port 0 on loopback, IPv4 or IPv6 as the options say, so the kernel picks the port.
    // Refused candidates stay bound in the vector until this function returns.
    for (;;) {
        tcp::acceptor candidate(*io);
        candidate.open(options.ipv6 ? tcp::v6() : tcp::v4());
        candidate.bind(tcp::endpoint(asio::ip::make_address(options.ipv6 ? "::1" : "127.0.0.1"), 0));
        std::uint16_t chosen = candidate.local_endpoint().port();
        if (!port_is_allowed(chosen)) {
            refused.push_back(std::move(candidate));
            continue;
        }
        // Only the chosen candidate listens, so a refused one never accepts a connection.
        candidate.listen(asio::socket_base::max_listen_connections);
        port = chosen;
        acceptor.emplace(std::move(candidate));
        return;
    }
}

asio::awaitable<void> FakeAgentServer::Impl::accept_loop() {
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // A closed acceptor or an aborted accept ends the loop; any other accept error is
            // skipped and accepting continues.
            if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        // Like a real service: a frame never waits for the client's delayed ACK.
        socket.set_option(tcp::no_delay(true), ec);
        // The index and record are created under the lock before any network work, so
        // connection_count() includes a connection even if its handshake later fails.
        std::size_t index = 0;
        Script script;
        update([&] {
            index = records.size();
            ConnectionRecord record;
            record.index = index;
            records.push_back(std::move(record));
            auto found = scripts.find(index);
            script = found != scripts.end() ? found->second : fallback;
        });
        // A stalling script gets no session: the raw socket is held until shutdown, and its record
        // is never marked upgraded.
        if (script.stalls()) {
            live[index] = std::make_shared<StalledConnection>(std::move(socket));
            continue;
        }
        auto session = std::make_shared<Session>(*this, index, std::move(script), std::move(socket),
                                                 tls ? &*tls : nullptr);
        live[index] = session;
        // serve() holds its own shared_ptr, so the session outlives its entry in live.
        asio::co_spawn(*io, session->serve(), asio::detached);
    }
}

// Runs on the server thread. Closing the acceptor ends accept_loop, cutting each connection makes
// its pending operations fail, and stop() makes run() return even while coroutines are still
// suspended.
void FakeAgentServer::Impl::shut_down_network() {
    error_code ignored;
    acceptor->close(ignored);
    for (auto& [index, connection] : live) connection->cut();
    live.clear();
    io->stop();
}

FakeAgentServer::FakeAgentServer() : FakeAgentServer(Options{}) {}

// The certificate, CA file and TLS context exist before listening. The accept loop is queued
// before the thread starts, and connections arriving earlier wait in the listen backlog.
FakeAgentServer::FakeAgentServer(Options options) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.options = options;
    s.io.emplace();
    if (options.tls) {
        s.certificate = TestCertificate::generate();
        s.folder.emplace();
        s.ca_file = s.folder->path() / "ca.pem";
        // The CA is written into a temporary folder so that a client can be pointed at it through
        // ca_file().
        std::ofstream(s.ca_file) << s.certificate->ca_pem;
        s.tls.emplace(ssl::context::tls_server);
        s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3);
        s.tls->use_certificate_chain(asio::buffer(s.certificate->cert_pem));
        s.tls->use_private_key(asio::buffer(s.certificate->key_pem), ssl::context::pem);
    }
    s.listen();
    asio::co_spawn(*s.io, s.accept_loop(), asio::detached);
    s.running = true;
    s.thread = std::thread([&s] {
        // Ctrl+C belongs to the main thread.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // A handler exception that escapes run() is logged and run() is entered again, so one
        // failing connection does not stop the server; only a normal return ends the thread.
        for (;;) {
            try {
                s.io->run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "FakeAgentServer: %s\n", e.what());
            }
        }
    });
}

FakeAgentServer::~FakeAgentServer() { stop(); }

// The running flag makes stop() take effect once, so the destructor can call it after an explicit
// stop. Shutdown is posted to the server thread because only that thread may touch the network
// state. After the join, owners are released as connections, acceptor, then io_context, and every
// record is marked ended so that end waits return.
void FakeAgentServer::stop() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        if (!s.running) return;
        s.running = false;
    }
    asio::post(*s.io, [&s] { s.shut_down_network(); });
    s.thread.join();
    s.live.clear();
    s.acceptor.reset();
    s.io.reset();  // destroys the coroutines still suspended, while everything they use exists
    s.update([&] {
        for (ConnectionRecord& record : s.records) record.ended = true;
        s.open_now = 0;
    });
}

// Affects only a connection accepted later, since each connection copies its script at accept
// time.
void FakeAgentServer::script(std::size_t index, Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[index] = std::move(script);
}

void FakeAgentServer::default_script(Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(script);
}

bool FakeAgentServer::tls() const noexcept { return impl_->options.tls; }

std::uint16_t FakeAgentServer::port() const noexcept { return impl_->port; }

std::string FakeAgentServer::url(std::string_view path) const {
    const std::string host = impl_->options.ipv6 ? "[::1]" : "127.0.0.1";
    return std::string(tls() ? "wss" : "ws") + "://" + host + ":" + std::to_string(port()) + std::string(path);
}

// Without TLS there is no certificate, and asking for it throws logic_error.
const TestCertificate& FakeAgentServer::certificate() const {
    if (!impl_->certificate) throw std::logic_error("FakeAgentServer: no certificate without tls");
    return *impl_->certificate;
}

const std::filesystem::path& FakeAgentServer::ca_file() const {
    if (!impl_->certificate) throw std::logic_error("FakeAgentServer: no certificate without tls");
    return impl_->ca_file;
}

// The lookup and run happen on the server thread through a posted task while the caller blocks on
// the future. If stop() destroys the task before it runs, its promise breaks, get() throws
// future_error, and run returns false.
bool FakeAgentServer::run(std::size_t index, const Actions& actions) {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        if (!s.running) return false;
    }
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    asio::post(*s.io, [&s, index, actions, done = std::move(done)]() mutable {
        auto found = s.live.find(index);
        done.set_value(found != s.live.end() && found->second->run(actions));
    });
    try {
        return result.get();
    } catch (const std::future_error&) {
        return false;  // stopped before the server thread got to it
    }
}

// Sends one JSON message as a send action, returning false under the same conditions as run().
bool FakeAgentServer::push(std::size_t index, const Json& message) {
    return run(index, Actions{}.send(message));
}

std::size_t FakeAgentServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records.size();
}

// Returns a copy, so the record cannot change under the caller; an index not yet accepted throws
// out_of_range.
ConnectionRecord FakeAgentServer::connection(std::size_t index) const {
    std::lock_guard lock(impl_->mutex);
    if (index >= impl_->records.size())
        throw std::out_of_range("FakeAgentServer: no connection " + std::to_string(index));
    return impl_->records[index];
}

std::size_t FakeAgentServer::most_open_at_once() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->most_open;
}

std::vector<ConnectionRecord> FakeAgentServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

std::vector<ReceivedFrame> FakeAgentServer::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

// Types are parsed again from each frame's data, using a copy taken under the lock.
std::vector<std::string> FakeAgentServer::frame_types() const {
    std::vector<std::string> types;
    for (const ReceivedFrame& frame : frames()) types.push_back(frame.type());
    return types;
}

// Counts every accepted connection, including stalled ones and those whose upgrade failed. On
// time-out it throws with the count actually seen.
void FakeAgentServer::wait_for_connections(std::size_t count, Timeout timeout) const {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->records.size() >= count; }))
        throw std::runtime_error("FakeAgentServer: " + std::to_string(impl_->records.size()) +
                                 " connection(s) within the time-out, expected " + std::to_string(count));
}

namespace {

// Each wake rescans all frames in order, so the oldest unclaimed match wins, on the given
// connection or, with no index, on any connection. The claim is made under the same lock, so
// concurrent waits never return the same frame. On time-out, the error lists every frame received
// so far.
ReceivedFrame await_frame(FakeAgentServer::Impl& s, std::optional<std::size_t> index, std::string_view type,
                          FakeAgentServer::Timeout timeout) {
    std::unique_lock lock(s.mutex);
    std::optional<std::size_t> match;
    auto find = [&] {
        for (std::size_t i = 0; i < s.frames.size(); ++i) {
            const ReceivedFrame& frame = s.frames[i];
            if (s.claimed[i] || (index && frame.connection != *index) || frame.type() != type) continue;
            match = i;
            return true;
        }
        return false;
    };
    if (!s.changed.wait_for(lock, timeout, find)) {
        std::ostringstream seen;
        seen << "FakeAgentServer: no frame of type \"" << type << "\"";
        if (index) seen << " on connection " << *index;
        seen << " within the time-out; received:";
        for (const ReceivedFrame& frame : s.frames)
            seen << "\n  [" << frame.connection << "] " << (frame.binary ? "(binary) " : "") << frame.data;
        throw std::runtime_error(seen.str());
    }
    s.claimed[*match] = true;
    return s.frames[*match];
}

}  // namespace

ReceivedFrame FakeAgentServer::wait_for_frame(std::string_view type, Timeout timeout) {
    return await_frame(*impl_, std::nullopt, type, timeout);
}

ReceivedFrame FakeAgentServer::wait_for_frame(std::size_t index, std::string_view type, Timeout timeout) {
    return await_frame(*impl_, index, type, timeout);
}

// An index not yet accepted keeps the wait going rather than failing at once.
void FakeAgentServer::wait_for_end(std::size_t index, Timeout timeout) const {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, timeout, [&] {
            return index < impl_->records.size() && impl_->records[index].ended;
        }))
        throw std::runtime_error("FakeAgentServer: connection " + std::to_string(index) +
                                 " did not end within the time-out");
}

// Returns once count messages have been sent, or as soon as the count stays unchanged for quiet;
// it throws only when sending keeps going past timeout. For example, with count 100 and quiet 200
// ms, if 40 are sent and nothing follows for 200 ms, it returns 40. The deadline is checked only
// after progress.
std::size_t FakeAgentServer::wait_for_sent_or_stalled(std::size_t index, std::size_t count,
                                                      std::chrono::milliseconds quiet, Timeout timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(impl_->mutex);
    // An index not yet accepted counts as zero messages sent.
    const auto sent = [&] { return index < impl_->records.size() ? impl_->records[index].frames_sent : 0; };
    for (;;) {
        const std::size_t before = sent();
        if (before >= count) return before;
        if (!impl_->changed.wait_for(lock, quiet, [&] { return sent() != before; })) return before;
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("FakeAgentServer: connection " + std::to_string(index) + " kept sending past the time-out");
        }
    }
}

std::string server_frame(unsigned char first_byte, std::string_view payload) {
    return frame_header(first_byte, payload.size()) + std::string(payload);
}

// Splits the text into frames of frame_bytes each: the first carries the text opcode, the last has
// FIN, and the rest are continuations. A ping follows every ping_every-th frame that is not final.
// Then come empty_at_end empty continuations, the last of them with FIN. For example, "abcde" in
// 2-byte frames gives "ab" as the first frame, then "cd", then "e" with FIN.
std::string text_in_frames(std::string_view text, std::size_t frame_bytes, std::size_t ping_every, std::size_t empty_at_end) {
    std::string frames;
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += frame_bytes) {
        const bool last = at + frame_bytes >= text.size() && empty_at_end == 0;
        const unsigned char first_byte = (last ? 0x80 : 0x00) | (at == 0 ? 0x01 : 0x00);
        frames += server_frame(first_byte, text.substr(at, frame_bytes));
        if (ping_every > 0 && !last && ++count % ping_every == 0) frames += server_frame(0x89, "p");
    }
    for (std::size_t i = 1; i <= empty_at_end; ++i) frames += server_frame(i == empty_at_end ? 0x80 : 0x00, "");
    return frames;
}

// Built once, on the first call. Each entry pairs a name, raw bytes sent as they are, and the
// error text expected for them.
const std::vector<ProtocolFault>& protocol_faults() {
    static const std::vector<ProtocolFault> faults = {
        {"masked", std::string{'\x81', '\x81', '\x01', '\x02', '\x03', '\x04', 'x'}, "The WebSocket frame was masked"},
        {"reserved_bits", std::string{'\xc1', '\x01', 'x'}, "The WebSocket frame contained illegal reserved bits"},
        {"reserved_opcode", std::string{'\x83', '\x00'}, "The WebSocket frame contained an illegal opcode"},
        {"continuation_with_no_message", std::string{'\x80', '\x01', 'x'}, "The WebSocket continuation frame was unexpected"},
    };
    return faults;
}

}  // namespace zelkor::testing
