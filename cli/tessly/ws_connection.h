#pragma once
// One WebSocket connection (ws or wss) for the client. Beast and Asio-SSL stay behind this
// interface, in ws_stream_connection.h and the two files that instantiate it
// (ws_plain_connection.cpp, ws_tls_connection.cpp), so the rest of zelkor compiles without them.
//
// Rules the implementation keeps: one writer per connection (frames leave one at a time, in
// the order the sends were made); one reader; a read is never cancelled (a cancelled Beast read
// would leave the stream fit only for tearing down): begin_close() or abort() ends it instead.
// Nothing waits for the server once a read has failed or the close frames are exchanged: the
// socket is closed there and then.

#include "platform/async.h"
#include "tessly/message_ledger.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zelkor::tessly {

// What a skipped message keeps of its first bytes to show it (its members the client uses are
// found in the whole of its text: skipped_message.h), and the pieces the rest of it is read in.
inline constexpr std::size_t kOversizeKeptBytes = 4096;
inline constexpr std::size_t kSkipPiece = 64 * 1024;

struct ReceivedFrame {
    enum class Kind {
        text,            // `data` is the frame's text
        binary,          // `data` is the frame's bytes
        oversize,        // a message past the message limit, read and dropped: `data` is its
                         // first bytes, `members` what it kept, `message_bytes` its size
        unended,         // a message that passed a bound of what one message may bring
                         // (MessageBounds): `data` is its first bytes, `members` what it kept,
                         // `account` what came of it; the connection is torn down
        closed_by_peer,  // the server completed a close handshake: `close_code`, `close_reason`
        closed_by_us,    // begin_close() or abort() ended the read: not to be reported
        failed,          // the connection broke: `error`
    };
    Kind kind = Kind::text;
    std::string data;
    // A skipped message's small top-level members that the client uses, as a JSON object text.
    std::string members;
    std::size_t message_bytes = 0;
    MessageAccount account;
    std::uint16_t close_code = 0;  // 0 when the close frame carried no code
    std::string close_reason;
    std::string error;
};

class WsConnection {
public:
    virtual ~WsConnection() = default;

    // Sends one text frame and waits until it has been written. Sends are written in the order
    // they were made; one cancelled while it waits for its turn is dropped, one already being
    // written is finished (the caller still sees its cancellation). Throws std::runtime_error
    // when the frame cannot be written.
    virtual platform::awaitable<void> send_text(std::string text) = 0;

    // The next frame or the way the connection ended. Never throws but for the awaiting
    // task's own cancellation, which takes effect only once the read has ended.
    virtual platform::awaitable<ReceivedFrame> read() = 0;

    // Starts the closing handshake after the frames already queued; from now on read() returns
    // closed_by_us. Arms the close guard. Idempotent.
    virtual void begin_close() = 0;
    // Bounds the rest of the connection's life: once the close guard has passed, whatever is still
    // pending (a last frame, the read, the closing handshake), the socket is torn down. Call it
    // where the close starts, before a last frame is sent. `within` shortens the guard (a run
    // whose time is up waits no longer for the server); absent, it is the connection's own.
    // Idempotent, but for a shorter `within`, which takes effect.
    virtual void arm_close_guard(std::optional<std::chrono::milliseconds> within) = 0;
    // The server broke the protocol with a frame the client cannot take: frames still go out, but
    // its close waits for the server no longer than a close in mid-message does.
    virtual void fail_protocol() = 0;
    // Starts the close when needed and waits for its end (successful or not: a failed close
    // handshake leaves the socket torn down either way). Throws only cancellation.
    virtual platform::awaitable<void> wait_closed() = 0;
    // Tears the socket down at once; pending operations end. Idempotent.
    virtual void abort() noexcept = 0;
};

// Opens `url` (ws:// or wss://): resolution on a worker (abandoned on time-out), TCP, TLS with
// peer and host-name verification against the default CA store (SSL_CERT_FILE / SSL_CERT_DIR
// are honoured) and SNI, then the WebSocket upgrade; keep-alive pings off, no headers of our
// own. The whole opening is bounded by `timeout_seconds`. Error texts never contain the URL's
// path or query (the query carries the token). A rejected upgrade reads
// "server rejected WebSocket connection: HTTP <status>"; the time-out
// "timed out during opening handshake". `bounds` are the defaults but in tests.
platform::awaitable<std::shared_ptr<WsConnection>> open_ws_connection(std::string url, double timeout_seconds,
                                                                      MessageBounds bounds);

}  // namespace zelkor::tessly
