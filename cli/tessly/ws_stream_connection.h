#pragma once
// The connection over a Beast WebSocket stream: private to tessly and included only by
// ws_plain_connection.cpp and ws_tls_connection.cpp (Beast is slow to compile: keep it there).

#include "platform/errors.h"
#include "tessly/skipped_message.h"
#include "tessly/ws_connection_core.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelkor::tessly::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long a TLS close waits for the server's close_notify once the close frames are exchanged
// (or a read has failed).
inline constexpr std::chrono::seconds kCloseNotifyWait{2};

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
// the server's close_notify bounded by the stream's own timer. It completes without an error: the
// connection ends either way, and a read that failed would report the teardown's error in place of
// its own (a protocol fault read as "application data after close notify" when the server answers
// our close frame after our close_notify).
template <class Handler>
void async_teardown(beast::role_type role, asio::ssl::stream<TcpStream>& stream, Handler&& handler) {
    stream.next_layer().expires_after(kCloseNotifyWait);
    asio::async_compose<Handler, void(error_code)>(
        [&stream, role, started = false](auto& self, error_code = {}) mutable {
            if (!started) {
                started = true;
                beast::async_teardown(role, stream, std::move(self));
                return;
            }
            self.complete(error_code{});
        },
        handler, stream);
}

// ---- the frames read -------------------------------------------------------------------------

// The stream right under the WebSocket (over TLS, or TCP): every byte the WebSocket reads passes
// the ledger (message_ledger.h), and the read that takes a message past a bound fails, whatever
// its frames hold: Beast reads empty frames and control frames without returning, so nothing above
// this layer would see a message of them go on.
template <class Next>
class FrameWatch;

template <class Handler, class Buffers, class Next>
struct WatchedRead {
    Handler handler;
    FrameWatch<Next>* stream;
    Buffers buffers;

    void operator()(error_code error, std::size_t bytes) {
        stream->take(error, buffers, bytes);
        std::move(handler)(error, bytes);
    }
};

template <class Next>
class FrameWatch {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit FrameWatch(Args&&... args) : next_(std::forward<Args>(args)...) {}

    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }
    executor_type get_executor() noexcept { return next_.get_executor(); }

    // From the connection's first byte on (call it before the upgrade).
    void watch(MessageBounds bounds) noexcept { ledger_ = MessageLedger(bounds); }
    const MessageLedger& ledger() const noexcept { return ledger_; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& to) {
                using Read = WatchedRead<decltype(handler), MutableBufferSequence, Next>;
                next_.async_read_some(to, Read{std::move(handler), this, to});
            },
            token, buffers);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    template <class MutableBufferSequence>
    void take(error_code& error, const MutableBufferSequence& buffers, std::size_t bytes) noexcept {
        if (error) return;
        const auto read = beast::buffers_prefix(bytes, buffers);
        for (const asio::mutable_buffer piece : beast::buffers_range_ref(read)) {
            if (!ledger_.take(std::string_view(static_cast<const char*>(piece.data()), piece.size()))) {
                error = asio::error::message_size;
                return;
            }
        }
    }

private:
    Next next_;
    MessageLedger ledger_;
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameWatch<Next>& stream, Handler&& handler) {
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace zelkor::tessly::detail

// A watched read runs where, and as, the read it wraps would (executor, allocator, cancellation).
template <template <class, class> class Associator, class Handler, class Buffers, class Next, class DefaultCandidate>
struct boost::asio::associator<Associator, zelkor::tessly::detail::WatchedRead<Handler, Buffers, Next>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    using Read = zelkor::tessly::detail::WatchedRead<Handler, Buffers, Next>;
    static typename Associator<Handler, DefaultCandidate>::type get(const Read& read) noexcept {
        return Associator<Handler, DefaultCandidate>::get(read.handler);
    }
    static auto get(const Read& read, const DefaultCandidate& candidate) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(read.handler, candidate)) {
        return Associator<Handler, DefaultCandidate>::get(read.handler, candidate);
    }
};

namespace zelkor::tessly::detail {

// ---- completion tokens ----------------------------------------------------------------------

// Errors as values (texts of our own instead of system_error's decorated what()).
inline constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Errors as values, and deaf to the awaiting task's cancellation: a Beast read, write or close
// cancelled half-way leaves the stream unusable, so those end by begin_close() / abort() instead.
inline auto uncancellable() {
    return asio::as_tuple(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// ---- the connection -------------------------------------------------------------------------

template <class Ws>
class StreamConnection final : public ConnectionCore {
public:
    static constexpr bool kTls = !std::is_same_v<typename Ws::next_layer_type, FrameWatch<TcpStream>>;

    explicit StreamConnection(const platform::Executor& executor, std::shared_ptr<asio::ssl::context> tls = nullptr)
        : tls_(std::move(tls)), ws_(make_stream(executor, tls_)) {}

    platform::awaitable<void> open(WsUrl url, std::vector<tcp::endpoint> endpoints) override {
        auto self = shared_from_this();
        ws_.next_layer().watch(message_bounds);
        auto& tcp_layer = beast::get_lowest_layer(ws_);
        auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, as_result);
        (void)endpoint;
        if (connect_error) fail("cannot connect to " + url.display + ": ", connect_error);
        // Frames are small and each one matters now: without this, a frame sent while the previous
        // one is unacknowledged waits for the peer's delayed ACK (40 ms on Linux).
        error_code nodelay_error;
        tcp_layer.socket().set_option(tcp::no_delay(true), nodelay_error);

        if constexpr (kTls) {
            auto& tls_layer = ws_.next_layer().next_layer();
            SSL* ssl = tls_layer.native_handle();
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
            tls_layer.set_verify_mode(asio::ssl::verify_peer);
            auto [tls_error] = co_await tls_layer.async_handshake(asio::ssl::stream_base::client, as_result);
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
        // The message limit is ours (read()): Beast's would end the connection.
        ws_.read_message_max(0);
        start_writer(ws_.get_executor());
    }

    platform::awaitable<ReceivedFrame> read() override {
        auto self = shared_from_this();
        ReceivedFrame frame;
        frame.kind = ReceivedFrame::Kind::closed_by_us;
        if (closing_) co_return frame;
        // The message is read in pieces: whole up to the message limit; past it only walked and
        // dropped, its first bytes and its small members kept to name it and to do what its type
        // says, so the connection goes on. A frame that alone takes the message past the limit is
        // known from its header: only its first bytes are held, then it is walked as it comes,
        // never held whole. The buffer never grows past the limit (it would double). A message
        // that passes a bound of what one message may bring ends the connection (FrameWatch): one
        // without end would keep us reading for ever.
        const std::size_t limit = message_bounds.message_limit;
        beast::flat_buffer buffer(limit + 1);
        std::size_t skipped = 0;
        std::unique_ptr<SkippedMessageWalker> walker;  // once the message is skipped
        error_code error;
        // Whether the frame being read takes the message past the limit, as its header tells the
        // bytes it still holds. Until a frame's header is read (between frames too) Beast's hint is
        // the size it is offered, so a hint that does not follow the offer is the frame's own. The
        // last byte of a frame tells nothing so; the read that brings it does. A message of exactly
        // the limit whose last frames are empty is thus never judged past it.
        const auto frame_bytes_left = [&]() -> std::size_t {
            const std::size_t hint = ws_.read_size_hint(1);
            return hint == ws_.read_size_hint(2) ? hint : 0;
        };
        const auto frame_passes_limit = [&] { return buffer.size() > limit || frame_bytes_left() > limit - buffer.size(); };
        const auto walk = [&] {
            const auto bytes = buffer.data();
            walker->feed(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
            buffer.clear();
        };
        const auto start_skipping = [&] {
            frame.data = beast::buffers_to_string(beast::buffers_prefix(kOversizeKeptBytes, buffer.data()));
            skipped = buffer.size();
            walker = std::make_unique<SkippedMessageWalker>();
            walk();
            buffer.shrink_to_fit();
        };
        for (;;) {
            std::size_t room = skipped > 0 ? kSkipPiece : limit + 1 - buffer.size();
            if (skipped == 0 && buffer.size() < kOversizeKeptBytes && frame_passes_limit()) {
                room = kOversizeKeptBytes - buffer.size();
            }
            // As much room as the frame being read asks for (Beast's own hint), within `room`.
            const std::size_t wanted = std::min({room, ws_.read_size_hint(buffer), buffer.max_size() - buffer.size()});
            auto [read_error, size] = co_await ws_.async_read_some(buffer.prepare(wanted), uncancellable());
            buffer.commit(size);
            if (closing_) co_return frame;
            if (read_error) {
                error = read_error;
                break;
            }
            const bool done = ws_.is_message_done();
            if (skipped > 0) {
                skipped += size;
                walk();
            } else if (buffer.size() > limit ||
                       (!done && buffer.size() >= kOversizeKeptBytes && frame_passes_limit())) {
                start_skipping();
            }
            if (done) break;
        }
        const MessageAccount& account = ws_.next_layer().ledger().account();
        if (error && account.passed != MessageAccount::Bound::none) {
            // What came of it is named, as far as it was walked.
            if (!walker) start_skipping();
            frame.kind = ReceivedFrame::Kind::unended;
            frame.members = walker->kept_members(false);
            frame.message_bytes = static_cast<std::size_t>(account.bytes);
            frame.account = account;
            abort();
        } else if (!error) {
            frame.kind = ws_.got_text() ? ReceivedFrame::Kind::text : ReceivedFrame::Kind::binary;
            if (skipped > 0) {
                frame.kind = ReceivedFrame::Kind::oversize;
                frame.members = walker->kept_members(true);
                frame.message_bytes = skipped;
            } else {
                frame.data = beast::buffers_to_string(buffer.data());
            }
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
        // In the middle of a message from the header of its first frame on, even before any of
        // its bytes came (the ledger has read at least as far as the WebSocket).
        if (ws_.next_layer().ledger().in_message() || protocol_failed_) {
            // The bound starts with the close (Beast reads the option then).
            websocket::stream_base::timeout timeouts{};
            ws_.get_option(timeouts);
            timeouts.handshake_timeout = kCloseTimeoutMidMessage;
            ws_.set_option(timeouts);
        }
        auto [error] = co_await ws_.async_close(websocket::close_code::normal, uncancellable());
        (void)error;  // the socket is torn down either way
    }

    std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that refers to it
    Ws ws_;
};

using PlainWs = websocket::stream<FrameWatch<TcpStream>>;
using TlsWs = websocket::stream<FrameWatch<asio::ssl::stream<TcpStream>>>;

}  // namespace zelkor::tessly::detail
