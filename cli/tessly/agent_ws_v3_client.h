#pragma once
// Client wrapper for the agent websocket message contract.
//
// One client per run, on the event-loop thread. It holds at most one WebSocket connection at a
// time; a receive task per connection turns every frame into a record on one queue that lives
// as long as the client: a server message (the JSON object; one too costly, too deep or with too
// large a number to read whole is read by its members, see frame_message.h), {"type": "_raw",
// "raw": text} for a frame that is not JSON, {"type": "_skipped", "message_type": text, "bytes":
// n, "limit": the message limit} for a message past the message limit (walked in pieces and
// dropped; message_type only when its text holds a top-level "type" string, wherever it stands;
// for one that passed a bound of what one message may bring, "passed_bound": true, "unended": true
// while its end had not come, the bytes that came of it, "account": what came and which bound it
// passed, and the connection's error after it), and
// {"type":
// "_connection_error", "error_message": text} as the last record of a connection that failed or
// that the server closed. Heartbeat frames are dropped. The receive task reads only while the
// queue's records hold at most a bound of memory.
//
// Calls with option structs: name the struct before co_await (g++ 12 frees an aggregate
// temporary inside a co_await expression twice when the coroutine throws):
//   tessly::QueryOptions options{.scenario = scenario};
//   co_await client.send_query(text, options);

#include "platform/async.h"
#include "platform/json.h"
#include "tessly/client_messages.h"
#include "tessly/debug_output.h"
#include "tessly/session_binding_update.h"
#include "tessly/tessly_config.h"
#include "tessly/ws_connection.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::tessly {

struct ReconnectOptions {
    bool new_thread = false;                 // bind a fresh random thread (not explicit)
    std::optional<std::string> thread_id{};  // bind this thread (explicit); wins over new_thread
};

struct CloseOptions {
    bool send_terminate = true;
    // The longest the close may take (a terminate the server does not read, its answer to the
    // close): past it the connection is torn down. Absent: the connection's own bound. A run whose
    // time is up gives what it has left.
    std::optional<std::chrono::milliseconds> within{};
};

// The memory the queued records may hold before the receive task stops reading, counted as their
// parse counted it (a parsed message costs 2 to 32 times its text). Far above normal use; it only
// bites when the consumer is not taking messages (a question waiting for the user) while the
// server keeps sending: the rest then waits in TCP at the server, nothing is dropped and the order
// stays. A single record may pass it: the task then waits until that one has been taken.
inline constexpr std::size_t kIncomingQueueCostBound = 32 * 1024 * 1024;

struct ClientLimits {
    std::size_t incoming_queue_cost = kIncomingQueueCostBound;
    // What the parsed form of one message may cost in memory.
    std::size_t message_cost = platform::kDefaultJsonMaxCost;
    // What one message may bring before its connection is ended as lost.
    MessageBounds message_bounds{};
};

// The pause between two connect attempts; tests substitute one that records and returns.
using PauseFunction = std::function<platform::awaitable<void>(std::chrono::duration<double>)>;

class AgentWsV3Client {
public:
    // Keeps `config` itself (not a copy): later changes by either side take effect at the next
    // operation that reads them. Opens nothing, prints nothing. `pause` defaults to sleep_for;
    // tests shrink the limits.
    explicit AgentWsV3Client(std::shared_ptr<TesslyConfig> config, PauseFunction pause = {}, ClientLimits limits = {});
    // Tears down a connection still held (no terminate, no closing handshake).
    ~AgentWsV3Client();
    AgentWsV3Client(const AgentWsV3Client&) = delete;
    AgentWsV3Client& operator=(const AgentWsV3Client&) = delete;

    TesslyConfig& config() const noexcept;

    // Prints one frame line ("[DEBUG][SEND] ..." / "[DEBUG][RECV] ...", token values masked)
    // when config().debug is on; nothing otherwise.
    void _debug_print_raw(std::string_view direction, std::string_view raw, FrameKind kind = FrameKind::text) const;
    // Prints the session block when config().debug is on.
    void _debug_print_session_block() const;

    // config().thread_id when non-empty, otherwise "".
    std::string thread_id() const;
    std::optional<std::string> requested_thread_id() const;
    bool explicit_thread_id() const;

    // A non-empty id becomes config().thread_id and releases every wait_for_thread_id; an
    // empty one changes nothing.
    void set_thread_id(const std::string& thread_id);
    // Binds the session to the thread a "metadata" message names; nothing (and no change) when
    // it names none.
    std::optional<SessionBindingUpdate> apply_metadata(const platform::Json& payload);

    // Every record put there carries what it holds in memory as its size (see
    // kIncomingQueueCostBound), and the generation of the connection it came from as its tag.
    platform::Queue<platform::Json>& incoming_queue() noexcept;

    // Which connection is in use: the generation changes as a reconnect is called (before the
    // old connection closes: what it still delivers is an earlier one's), and when connect()
    // opens a connection again without one. The answer to a question goes only on the
    // connection that asked it.
    std::uint64_t connection_generation() const noexcept;
    // The generation of the connection that delivered the record taken last from the queue.
    std::uint64_t last_taken_generation() const noexcept;

    // The session URL from config() as it is now (it carries the token: never print it).
    std::string _build_ws_url() const;

    // The bound thread id: at once when known, else after the next binding. Throws
    // std::runtime_error "Timed out waiting for thread_id from websocket metadata (10.0s)"
    // (the time-out nested as its cause), or "thread_id is still unavailable".
    platform::awaitable<std::string> wait_for_thread_id(double timeout_seconds = 10.0);

    // Opens the connection unless one is held: up to max(1, reconnect_attempts) attempts, each
    // bounded by connect_timeout_seconds, pausing n x reconnect_backoff_seconds after the n-th
    // failure; throws the last attempt's error unchanged. connect and reconnect calls run one
    // after another, never overlapping, so at most one socket is ever open.
    platform::awaitable<void> connect();
    // Closes without a terminate message, switches thread as asked, connects.
    platform::awaitable<void> reconnect();
    platform::awaitable<void> reconnect(ReconnectOptions options);
    // Once per connect: the terminate message (when asked and connected; its failure ignored),
    // then the receive task's end, then the closing handshake, all within `within` when given. A connect or reconnect in
    // progress or waiting for its turn is cancelled (it throws operation_aborted).
    platform::awaitable<void> close();
    platform::awaitable<void> close(CloseOptions options);

    // One JSON object as one text frame. Throws std::runtime_error "WebSocket is not connected"
    // (printing nothing) while no connection is held, or the connection's error.
    platform::awaitable<void> send_raw(platform::Json payload);
    platform::awaitable<void> send_query(std::string query);
    platform::awaitable<void> send_query(std::string query, QueryOptions options);
    platform::awaitable<void> send_interrupt();
    platform::awaitable<void> send_terminate();
    // Throws std::invalid_argument before sending when message_id is not text or answers is not
    // a map of texts.
    platform::awaitable<void> send_answer(AnswerOptions options);

    struct State;  // opaque

private:
    std::shared_ptr<State> state_;
};

}  // namespace zelkor::tessly
