#pragma once
// FakeAgentServer: a WebSocket server (ws or wss) on 127.0.0.1 (or ::1) that plays scripted agent
// behaviour and records everything clients send. It runs on a thread of its own, so a test
// drives it from the test thread while the code under test runs its own event loop.
//
//   FakeAgentServer server;
//   server.default_script(Script{}.on("query", Actions{}
//       .send({{"type", "metadata"}, {"thread_id", "t-1"}, {"is_new", true}})
//       .send({{"type", "agent_message"}, {"content", "hi"}})
//       .send({{"type", "complete"}})));
//   ... connect the client to server.url("/v3") ...
//   ReceivedFrame query = server.wait_for_frame("query");

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_certificate.h"

namespace zelkor::testing {

using Json = nlohmann::ordered_json;

// The request target of an upgrade request.
struct RequestTarget {
    std::string raw;   // as the client sent it
    std::string path;  // percent-decoded
    std::vector<std::pair<std::string, std::string>> query;  // decoded pairs, in order

    // Splits and decodes a request target (form decoding in the query: "+" is a space).
    static RequestTarget parse(std::string_view raw);

    // The value of the first pair named `key`; absent when there is none.
    std::optional<std::string> param(std::string_view key) const;
    // Every value of the pairs named `key`, in order.
    std::vector<std::string> params(std::string_view key) const;
};

// One WebSocket message a client sent.
struct ReceivedFrame {
    std::size_t connection = 0;  // index of the connection it came on
    std::size_t sequence = 0;    // position among all frames the server received
    bool binary = false;
    std::string data;

    // The payload parsed as JSON; a discarded value (is_discarded()) when it is not JSON.
    Json json() const;
    // The text "type" member of a JSON object payload; "" otherwise.
    std::string type() const;
};

// What the server saw of one TCP connection. Connections are numbered in accept order from 0.
struct ConnectionRecord {
    std::size_t index = 0;
    bool request_received = false;  // the HTTP upgrade request was read (not so for a stall)
    RequestTarget target;
    std::vector<std::pair<std::string, std::string>> headers;  // request header fields, in order
    bool upgraded = false;  // the server accepted the WebSocket upgrade
    std::vector<ReceivedFrame> frames;
    std::optional<std::uint16_t> client_close_code;  // the code of a close frame the client sent
    std::string client_close_reason;
    bool ended = false;  // the server has let go of the connection
    // Text and binary frames written whole (handed to the kernel: not necessarily read yet).
    std::size_t frames_sent = 0;
};

// One unmasked frame as a server writes it: `first_byte` is FIN and the opcode (0x81 a whole text
// frame, 0x01 a first text frame, 0x00 a continuation, 0x80 a last one, 0x89 a ping).
std::string server_frame(unsigned char first_byte, std::string_view payload);
// One text message as a server that streams its text frames it: `text` in frames of `frame_bytes`,
// with a ping after every `ping_every` frames but the last (0: none), then `empty_at_end` empty
// frames, the last of them the message's end (0: the last frame of `text` is).
std::string text_in_frames(std::string_view text, std::size_t frame_bytes, std::size_t ping_every = 0,
                           std::size_t empty_at_end = 0);

// A frame a client must refuse, each a protocol fault of its own, and the error the client names it by.
struct ProtocolFault {
    const char* name;
    std::string frame;
    const char* error;
};
const std::vector<ProtocolFault>& protocol_faults();

// One thing the server does on a connection, see ActionList.
struct Action {
    enum class Kind { send_text, send_binary, send_raw, send_endless, pause, wait_for, close, drop, answer_close_late };
    Kind kind = Kind::send_text;
    std::string data;  // frame payload, awaited type or close reason
    std::chrono::milliseconds delay{0};
    std::uint16_t code = 0;
    std::string unit;  // send_endless: the frames written again and again after the first
    std::size_t count = 0;  // send_endless: so many units, then a last frame holding `last` (0: endless)
    std::string last;
};

// The shared builder of Actions and Script: actions run in order, each after the previous one
// has been handed to the connection (frames leave in that order).
template <class Self>
class ActionList {
public:
    // One text frame holding the compact JSON text of `message`.
    Self& send(const Json& message) {
        return add(make(Action::Kind::send_text,
                        message.dump(-1, ' ', false, Json::error_handler_t::replace)));
    }
    // One text frame holding `text` as given (it need not be JSON).
    Self& send_text(std::string text) { return add(make(Action::Kind::send_text, std::move(text))); }
    Self& send_binary(std::string bytes) { return add(make(Action::Kind::send_binary, std::move(bytes))); }
    // Bytes written as they are, below the WebSocket framing (say, a frame header alone).
    Self& send_raw(std::string bytes) { return add(make(Action::Kind::send_raw, std::move(bytes))); }
    // One text message without end: a first frame holding `head`, then continuation frames of
    // `piece` bytes (0: empty ones), one every `every` (none: as fast as the connection takes
    // them), until the connection ends. Written below the WebSocket framing and holding the connection's writes,
    // so that nothing else (not even the answer to a close) is sent meanwhile: use it with
    // stop_reading_after, or the server's own close reply would land inside a frame.
    Self& send_endless(std::string head, std::size_t piece = 64 * 1024,
                       std::chrono::milliseconds every = std::chrono::milliseconds(0)) {
        return send_endless_frames(std::move(head), server_frame(0x00, std::string(piece, 'x')), every);
    }
    // The same with `unit` (whole frames: a ping, an empty continuation frame) after the first frame.
    Self& send_endless_frames(std::string head, std::string unit,
                              std::chrono::milliseconds every = std::chrono::milliseconds(0)) {
        Action a = make(Action::Kind::send_endless, std::move(head));
        a.unit = std::move(unit);
        a.delay = every;
        return add(std::move(a));
    }
    // The same message with an end: `count` times `unit`, then a last frame holding `last`.
    Self& send_frames(std::string head, std::string unit, std::size_t count, std::string last) {
        Action a = make(Action::Kind::send_endless, std::move(head));
        a.unit = std::move(unit);
        a.count = count;
        a.last = std::move(last);
        return add(std::move(a));
    }
    // Wait before the next action.
    Self& pause(std::chrono::milliseconds delay) {
        Action a = make(Action::Kind::pause);
        a.delay = delay;
        return add(std::move(a));
    }
    // Wait until the client has sent a frame of this type (one not already claimed by an
    // earlier wait_for of the same list; in a reply, one after the frame that started it).
    Self& wait_for(std::string type) { return add(make(Action::Kind::wait_for, std::move(type))); }
    // Send a close frame and finish the closing handshake.
    Self& close(std::uint16_t code = 1000, std::string reason = {}) {
        Action a = make(Action::Kind::close, std::move(reason));
        a.code = code;
        return add(std::move(a));
    }
    // Cut the TCP connection without a close frame (and without a TLS close_notify).
    Self& drop() { return add(make(Action::Kind::drop)); }
    // Answer the client's close frame with one of `code` only once the client has ended its side
    // (a TLS close_notify, or the TCP FIN), as a service late to answer does; then end the
    // connection. It reads below the WebSocket: use it with stop_reading_after.
    Self& answer_close_late(std::uint16_t code = 1002) {
        Action a = make(Action::Kind::answer_close_late);
        a.code = code;
        return add(std::move(a));
    }

    const std::vector<Action>& actions() const noexcept { return actions_; }

protected:
    static Action make(Action::Kind kind, std::string data = {}) {
        Action a;
        a.kind = kind;
        a.data = std::move(data);
        return a;
    }
    Self& add(Action action) {
        actions_.push_back(std::move(action));
        return static_cast<Self&>(*this);
    }

private:
    std::vector<Action> actions_;
};

// A list of actions: a reply to a frame, or something pushed to a live connection.
class Actions : public ActionList<Actions> {};

// Builds the actions replying to one frame; called on the server's thread.
using Reply = std::function<Actions(const ReceivedFrame& frame, const ConnectionRecord& connection)>;
// Builds the actions for a connection just upgraded (its request known); on the server's thread.
using OpenReply = std::function<Actions(const ConnectionRecord& connection)>;

// How the server treats one connection. By default it accepts the upgrade, records and does
// nothing else. The ActionList part runs once the upgrade is accepted.
class Script : public ActionList<Script> {
public:
    struct Rule {
        std::string type;
        Reply reply;
    };

    // Answer the upgrade request with this HTTP status (e.g. 401) and body, then close.
    Script& reject(unsigned status, std::string body = {});
    // Accept the TCP connection and never answer (no TLS, no HTTP, no WebSocket).
    Script& stall();
    // Every frame of this type starts a run of the reply's actions, alongside whatever else runs.
    Script& on(std::string type, Actions reply);
    Script& on(std::string type, Reply reply);
    // Once the upgrade is accepted, after the script's own actions (in the same run, so their
    // frames come first): the actions `reply` builds from the connection's request.
    Script& on_open(OpenReply reply);
    // Stops reading once a frame of this type has arrived: the connection stays open and its
    // actions still run, but nothing the client sends is read or answered (not even a close).
    Script& stop_reading_after(std::string type);

    std::optional<unsigned> reject_status() const noexcept { return reject_status_; }
    const std::string& reject_body() const noexcept { return reject_body_; }
    bool stalls() const noexcept { return stall_; }
    const std::vector<Rule>& rules() const noexcept { return rules_; }
    const std::optional<std::string>& stops_reading_after() const noexcept { return stop_reading_after_; }
    const OpenReply& open_reply() const noexcept { return open_reply_; }

private:
    std::optional<unsigned> reject_status_;
    std::string reject_body_;
    bool stall_ = false;
    std::vector<Rule> rules_;
    std::optional<std::string> stop_reading_after_;
    OpenReply open_reply_;
};

class FakeAgentServer {
public:
    struct Options {
        bool tls = false;   // wss with a freshly made certificate
        bool ipv6 = false;  // listens on [::1] (throws where the machine has no IPv6 loopback)
    };
    using Timeout = std::chrono::milliseconds;
    static constexpr Timeout default_timeout{10000};

    FakeAgentServer();
    explicit FakeAgentServer(Options options);
    ~FakeAgentServer();  // stop()
    FakeAgentServer(const FakeAgentServer&) = delete;
    FakeAgentServer& operator=(const FakeAgentServer&) = delete;

    // The script for connection `index`; connections without one get the default script.
    // Takes effect for connections accepted afterwards.
    void script(std::size_t index, Script script);
    void default_script(Script script);

    bool tls() const noexcept;
    // Never contains "401" or "403", so a port cannot pass for an HTTP status in output.
    std::uint16_t port() const noexcept;
    // "ws://127.0.0.1:<port>" or "wss://127.0.0.1:<port>" ("[::1]" with ipv6) followed by `path`.
    std::string url(std::string_view path = "/v3") const;
    // TLS only (throws otherwise): the certificate the server presents, and a PEM file holding
    // the authority that signed it (point SSL_CERT_FILE at it to trust the server).
    const TestCertificate& certificate() const;
    const std::filesystem::path& ca_file() const;

    // Runs `actions` on connection `index` now, beside its script; false when that connection
    // is not open. Call from any thread but the server's (a Reply returns its actions instead).
    bool run(std::size_t index, const Actions& actions);
    bool push(std::size_t index, const Json& message);

    // Snapshots of what has been recorded so far.
    std::size_t connection_count() const;
    ConnectionRecord connection(std::size_t index) const;  // throws when there is no such one
    std::vector<ConnectionRecord> connections() const;
    // The most upgraded connections that were open (not yet ended) at any one time.
    std::size_t most_open_at_once() const;
    std::vector<ReceivedFrame> frames() const;  // every frame of every connection, in arrival order
    std::vector<std::string> frame_types() const;  // the types of frames(), in the same order

    // Waits until `count` connections have been accepted; throws std::runtime_error on time-out.
    void wait_for_connections(std::size_t count, Timeout timeout = default_timeout) const;
    // Waits for the earliest frame of `type` not returned by an earlier wait_for_frame, and
    // returns it; throws std::runtime_error (listing the frames seen) on time-out.
    ReceivedFrame wait_for_frame(std::string_view type, Timeout timeout = default_timeout);
    ReceivedFrame wait_for_frame(std::size_t index, std::string_view type,
                                 Timeout timeout = default_timeout);
    // Waits until the server has let go of connection `index` (closed, dropped, failed).
    void wait_for_end(std::size_t index, Timeout timeout = default_timeout) const;
    // Waits until connection `index` has sent `count` frames, or has sent none for `quiet` (its
    // client stopped reading and the buffers between them are full); returns the frames sent.
    // Throws std::runtime_error when neither happens within `timeout`.
    std::size_t wait_for_sent_or_stalled(std::size_t index, std::size_t count, std::chrono::milliseconds quiet,
                                         Timeout timeout = default_timeout) const;

    // Closes the listener and every connection (TCP, no close frame) and joins the thread.
    // Records stay readable. Idempotent.
    void stop();

    struct Impl;  // opaque: the network side lives in the .cpp

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelkor::testing
