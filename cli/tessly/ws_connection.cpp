// The one translation unit of tessly that includes Beast and Asio-SSL (slow to compile: keep
// everything else out of it).

#include "tessly/ws_connection.h"

#include "platform/errors.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::tessly {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Bounds the closing handshake (until the server's close frame); past it the socket is torn down.
constexpr std::chrono::seconds kCloseTimeout{10};
// Bounds the whole close, from the last frame (armed before it is queued) to the handshake's end:
// a write the peer never reads, or anything else still pending, cannot hold the close past it.
constexpr std::chrono::seconds kCloseGuard{kCloseTimeout + std::chrono::seconds(2)};
// How long a TLS close waits for the server's close_notify once the close frames are exchanged
// (or a read has failed).
constexpr std::chrono::seconds kCloseNotifyWait{2};

// ---- URL ------------------------------------------------------------------------------------

struct WsUrl {
    bool tls = false;
    std::string host;         // without brackets
    std::string port;         // always set (the scheme's default when the URL has none)
    std::string host_header;  // host[:port] as the Host field wants it
    std::string target;       // path and query
    std::string display;      // host:port for error texts (never the target: it holds the token)
};

[[noreturn]] void invalid_url(const std::string& why) {
    throw std::runtime_error("invalid WebSocket URL: " + why);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

WsUrl parse_ws_url(std::string_view url) {
    WsUrl out;
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) invalid_url("it does not start with ws:// or wss://");
    const std::string scheme = ascii_lower(url.substr(0, scheme_end));
    if (scheme == "ws") {
        out.tls = false;
    } else if (scheme == "wss") {
        out.tls = true;
    } else {
        invalid_url("the scheme must be ws or wss");
    }
    std::string_view rest = url.substr(scheme_end + 3);
    // The fragment is never sent.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const std::size_t authority_end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authority_end);
    out.target = authority_end == std::string_view::npos ? "/" : std::string(rest.substr(authority_end));
    if (out.target.front() == '?') out.target.insert(0, "/");
    if (authority.find('@') != std::string_view::npos) invalid_url("user information is not supported");

    std::string_view host;
    std::string_view port;
    bool bracketed = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) invalid_url("the host is not valid");
        host = authority.substr(1, close - 1);
        bracketed = true;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') invalid_url("the host is not valid");
            port = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) invalid_url("it has no host");

    const std::string default_port = out.tls ? "443" : "80";
    if (port.empty()) {
        out.port = default_port;
    } else {
        unsigned long value = 0;
        for (const char c : port) {
            if (c < '0' || c > '9' || value > 65535) invalid_url("the port is not valid");
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        if (value == 0 || value > 65535) invalid_url("the port is not valid");
        out.port = std::to_string(value);
    }
    out.host = std::string(host);
    const std::string shown_host = bracketed ? "[" + out.host + "]" : out.host;
    out.host_header = out.port == default_port ? shown_host : shown_host + ":" + out.port;
    out.display = shown_host + ":" + out.port;
    return out;
}

// ---- name resolution (blocking, on a worker) ------------------------------------------------

std::vector<tcp::endpoint> resolve_host(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        const std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        throw std::runtime_error("cannot resolve " + host + ": " + reason);
    }
    std::vector<tcp::endpoint> endpoints;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        if (ai->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
        endpoint.resize(ai->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    if (endpoints.empty()) throw std::runtime_error("cannot resolve " + host + ": no address");
    return endpoints;
}

// ---- teardown --------------------------------------------------------------------------------

// The TCP stream under the WebSocket. Its own teardown ends the connection at once: Beast's
// waits for the server to close its side first, and after a failed read (a frame over the size
// limit, a text frame that is not UTF-8) it does so inside the read, with no timer: a server that
// then stays silent would hold the read, and every write queued behind it, for ever. Over TLS the
// close_notify exchange comes first, bounded by kCloseNotifyWait.
class TcpStream : public beast::tcp_stream {
public:
    using beast::tcp_stream::tcp_stream;
};

template <class Handler>
void end_at_once(TcpStream& stream, Handler&& handler) {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    asio::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

// Found by argument-dependent lookup in Beast's close paths; exact matches, so they win over
// Beast's own overloads for tcp_stream and ssl::stream.
template <class Handler>
void async_teardown(beast::role_type, TcpStream& stream, Handler&& handler) {
    end_at_once(stream, std::forward<Handler>(handler));
}

// Beast's TLS teardown (close_notify both ways, then the TCP teardown above) with the wait for
// the server's close_notify bounded by the stream's own timer.
template <class Handler>
void async_teardown(beast::role_type role, asio::ssl::stream<TcpStream>& stream, Handler&& handler) {
    stream.next_layer().expires_after(kCloseNotifyWait);
    beast::async_teardown(role, stream, std::forward<Handler>(handler));
}

// ---- completion tokens ----------------------------------------------------------------------

// Errors as values (texts of our own instead of system_error's decorated what()).
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Errors as values, and deaf to the awaiting task's cancellation: a Beast read, write or close
// cancelled half-way leaves the stream unusable, so those end by begin_close() / abort() instead.
auto uncancellable() {
    return asio::as_tuple(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

std::runtime_error connection_closed_error() { return std::runtime_error("WebSocket connection closed"); }

// ---- the connection -------------------------------------------------------------------------

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
    virtual ~ConnectionCore() = default;

    // Connect, TLS and upgrade; throws with our texts, or operation_aborted when cancelled.
    virtual platform::awaitable<void> open(WsUrl url, std::vector<tcp::endpoint> endpoints) = 0;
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
        arm_close_guard();
    }

    void arm_close_guard() {
        if (close_guard_.valid() || aborted_ || !executor_) return;
        std::weak_ptr<ConnectionCore> weak = weak_from_this();
        std::function<void()> give_up = [weak] {
            if (auto self = weak.lock()) self->abort();
        };
        close_guard_ = platform::call_later(*executor_, kCloseGuard, std::move(give_up));
    }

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
};

template <class Ws>
class StreamConnection final : public ConnectionCore {
public:
    static constexpr bool kTls = !std::is_same_v<typename Ws::next_layer_type, TcpStream>;

    explicit StreamConnection(const platform::Executor& executor, std::shared_ptr<asio::ssl::context> tls = nullptr)
        : tls_(std::move(tls)), ws_(make_stream(executor, tls_)) {}

    platform::awaitable<void> open(WsUrl url, std::vector<tcp::endpoint> endpoints) override {
        auto self = shared_from_this();
        auto& tcp_layer = beast::get_lowest_layer(ws_);
        auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, as_result);
        (void)endpoint;
        if (connect_error) fail("cannot connect to " + url.display + ": ", connect_error);

        if constexpr (kTls) {
            SSL* ssl = ws_.next_layer().native_handle();
            error_code address_error;
            asio::ip::make_address(url.host, address_error);
            const bool is_address = !address_error;
            // SNI is for names only; the certificate must name the host (or hold the address).
            bool configured = true;
            if (is_address) {
                configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) == 1;
            } else {
                configured = SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 &&
                             SSL_set1_host(ssl, url.host.c_str()) == 1;
            }
            if (!configured) throw std::runtime_error("TLS set-up for " + url.display + " failed");
            ws_.next_layer().set_verify_mode(asio::ssl::verify_peer);
            auto [tls_error] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, as_result);
            if (tls_error) {
                std::string why = tls_error.message();
                const long verify = SSL_get_verify_result(ssl);
                if (verify != X509_V_OK) why += ": " + std::string(X509_verify_cert_error_string(verify));
                if (tls_error == asio::error::operation_aborted) platform::throw_cancelled();
                throw std::runtime_error("TLS handshake with " + url.display + " failed: " + why);
            }
        }

        // Each message goes out as one frame; no extension, subprotocol or header of ours.
        ws_.auto_fragment(false);
        websocket::response_type response;
        auto [upgrade_error] = co_await ws_.async_handshake(response, url.host_header, url.target, as_result);
        if (upgrade_error == websocket::error::upgrade_declined) {
            throw std::runtime_error("server rejected WebSocket connection: HTTP " +
                                     std::to_string(response.result_int()));
        }
        if (upgrade_error) fail("WebSocket handshake with " + url.display + " failed: ", upgrade_error);

        // From here on the websocket's own timer bounds the close; the tcp_stream timer stays off.
        tcp_layer.expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = kCloseTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.text(true);
        start_writer(ws_.get_executor());
    }

    platform::awaitable<ReceivedFrame> read() override {
        auto self = shared_from_this();
        ReceivedFrame frame;
        frame.kind = ReceivedFrame::Kind::closed_by_us;
        if (closing_) co_return frame;
        beast::flat_buffer buffer;
        auto [error, size] = co_await ws_.async_read(buffer, uncancellable());
        (void)size;
        if (closing_) co_return frame;
        if (!error) {
            frame.kind = ws_.got_text() ? ReceivedFrame::Kind::text : ReceivedFrame::Kind::binary;
            frame.data = beast::buffers_to_string(buffer.data());
        } else if (error == websocket::error::closed) {
            frame.kind = ReceivedFrame::Kind::closed_by_peer;
            frame.close_code = ws_.reason().code;
            frame.close_reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        } else {
            frame.kind = ReceivedFrame::Kind::failed;
            frame.error = "WebSocket connection lost: " + error.message();
        }
        co_return frame;
    }

    void abort() noexcept override {
        stop_writer();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    static Ws make_stream(const platform::Executor& executor, const std::shared_ptr<asio::ssl::context>& tls) {
        if constexpr (kTls) {
            return Ws(executor, *tls);
        } else {
            (void)tls;
            return Ws(executor);
        }
    }

    // A failure of the opening; Beast reports an aborted operation after abort() or a cancellation.
    [[noreturn]] static void fail(const std::string& what, const error_code& error) {
        if (error == asio::error::operation_aborted) platform::throw_cancelled();
        throw std::runtime_error(what + error.message());
    }

    platform::awaitable<std::exception_ptr> write_frame(const std::string& text) override {
        auto [error, size] = co_await ws_.async_write(asio::buffer(text), uncancellable());
        (void)size;
        if (!error) co_return nullptr;
        // Beast answers operation_aborted on a stream that has closed: that is no cancellation.
        if (error == asio::error::operation_aborted || error == websocket::error::closed) {
            co_return std::make_exception_ptr(connection_closed_error());
        }
        co_return std::make_exception_ptr(std::runtime_error("WebSocket connection lost: " + error.message()));
    }

    platform::awaitable<void> close_handshake() override {
        // After the peer's close or a broken connection there is nothing to hand-shake.
        if (!ws_.is_open()) co_return;
        auto [error] = co_await ws_.async_close(websocket::close_code::normal, uncancellable());
        (void)error;  // the socket is torn down either way
    }

    std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that refers to it
    Ws ws_;
};

using PlainWs = websocket::stream<TcpStream>;
using TlsWs = websocket::stream<asio::ssl::stream<TcpStream>>;

// What the client holds; letting go of it tears the connection down.
class ConnectionHandle final : public WsConnection {
public:
    explicit ConnectionHandle(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
    ~ConnectionHandle() override { core_->abort(); }

    platform::awaitable<void> send_text(std::string text) override { return core_->send_text(std::move(text)); }
    platform::awaitable<ReceivedFrame> read() override { return core_->read(); }
    void begin_close() override { core_->begin_close(); }
    void arm_close_guard() override { core_->arm_close_guard(); }
    platform::awaitable<void> wait_closed() override { return core_->wait_closed(); }
    void abort() noexcept override { core_->abort(); }

private:
    std::shared_ptr<ConnectionCore> core_;
};

std::shared_ptr<ConnectionCore> make_core(const platform::Executor& executor, bool tls) {
    if (!tls) return std::make_shared<StreamConnection<PlainWs>>(executor);
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // The system's CA store; OpenSSL reads SSL_CERT_FILE / SSL_CERT_DIR here.
    context->set_default_verify_paths();
    context->set_verify_mode(asio::ssl::verify_peer);
    return std::make_shared<StreamConnection<TlsWs>>(executor, std::move(context));
}

platform::awaitable<void> run_attempt(std::shared_ptr<ConnectionCore> core, WsUrl url) {
    std::function<std::vector<tcp::endpoint>()> resolve = [host = url.host, port = url.port] {
        return resolve_host(host, port);
    };
    std::vector<tcp::endpoint> endpoints = co_await platform::run_blocking(std::move(resolve));
    co_await core->open(std::move(url), std::move(endpoints));
}

}  // namespace

platform::awaitable<std::shared_ptr<WsConnection>> open_ws_connection(std::string url, double timeout_seconds) {
    WsUrl parsed = parse_ws_url(url);
    const platform::Executor executor = co_await asio::this_coro::executor;
    std::shared_ptr<ConnectionCore> core = make_core(executor, parsed.tls);

    // The attempt runs as a task of its own so that the time-out, and the caller's cancellation,
    // end it whatever it waits for: the resolver on a worker is abandoned, the socket closed.
    platform::Task<void> attempt = platform::spawn(executor, run_attempt(core, std::move(parsed)));
    auto timed_out = std::make_shared<bool>(false);
    platform::Task<void> timer;
    if (std::isfinite(timeout_seconds) && timeout_seconds < 1e9) {
        std::function<void()> on_timeout = [core, attempt, timed_out]() mutable {
            *timed_out = true;
            core->abort();
            attempt.cancel();
        };
        timer = platform::call_later(executor, std::chrono::duration<double>(timeout_seconds), std::move(on_timeout));
    }

    std::exception_ptr error;
    try {
        co_await attempt.join();
    } catch (...) {
        error = std::current_exception();
    }
    if (timer.valid()) timer.cancel();
    if (!attempt.done()) {
        // Our caller was cancelled.
        core->abort();
        attempt.cancel();
        std::rethrow_exception(error);
    }
    if (*timed_out) {
        core->abort();
        throw std::runtime_error("timed out during opening handshake");
    }
    if (error) {
        core->abort();
        std::rethrow_exception(error);
    }
    co_return std::make_shared<ConnectionHandle>(std::move(core));
}

}  // namespace zelkor::tessly
