#include "tessly/agent_ws_v3_client.h"

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/unicode.h"
#include "tessly/frame_message.h"
#include "tessly/session_url.h"
#include "tessly/ws_connection.h"

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zelkor::tessly {

using platform::Json;

struct AgentWsV3Client::State {
    std::shared_ptr<TesslyConfig> config;
    std::shared_ptr<WsConnection> ws;   // the connection held, if any
    platform::Task<void> recv_task;     // the receive task of the latest connection
    platform::Queue<Json> incoming;     // one queue for the life of the client
    ClientLimits limits;
    // The receive task waits for the consumer to make room: no read is pending, so close may
    // cancel it there.
    bool recv_waiting_for_room = false;
    bool closed = false;                // close has run since the last connect
    platform::Event thread_id_ready;    // set once a thread id is known; never cleared
    std::optional<std::string> requested_thread_id;
    PauseFunction pause;
    // A terminate was sent on this connection: its normal close by the server is expected.
    const WsConnection* terminate_sent_on = nullptr;
    // The connection in use: a reconnect takes the next generation as it is called; a connection
    // opened since is of the generation current then (see connection_generation()).
    std::uint64_t generation = 0;
    bool generation_opened = false;  // a connection of the current generation has been opened
    // connect and reconnect calls, each of which waits for the one before it to end.
    platform::Task<void> last_op;
    std::vector<platform::Task<void>> ops;
};

namespace {

using State = AgentWsV3Client::State;

void print_frame(const State& s, std::string_view direction, std::string_view raw, FrameKind kind) {
    if (!s.config->debug) return;
    platform::stdout_channel().write(frame_line(direction, raw, kind));
}

void print_skipped_frame(const State& s, const ReceivedFrame& frame) {
    if (!s.config->debug) return;
    const std::string why = frame.kind == ReceivedFrame::Kind::unended
                                ? std::string(account_lead(frame.account)) + ": " +
                                      describe_account(frame.account, s.limits.message_bounds) + ": skipped"
                                : std::to_string(frame.message_bytes) + " bytes, past the message limit: skipped";
    platform::stdout_channel().write(skipped_frame_line(frame.data, why));
}

void print_session_block(const State& s) {
    if (!s.config->debug) return;
    platform::stdout_channel().write(session_block(*s.config));
}

Json connection_error_record(const std::string& message) {
    Json record = Json::object();
    record["type"] = "_connection_error";
    record["error_message"] = message;
    return record;
}

Json raw_record(const std::string& raw) {
    Json record = Json::object();
    record["type"] = "_raw";
    record["raw"] = raw;
    return record;
}

// What of a skipped message's type its record keeps: enough to name it, never the bulk of a
// frame that put its weight in the type.
constexpr std::size_t kSkippedTypeBytes = 256;

// A message past the message limit, read and dropped as it arrived: its type and state, wherever
// they stood, and its size stand in for it (a turn's end, or an idle turn state, still ends the turn).
Json skipped_record(const ReceivedFrame& frame, const MessageBounds& bounds) {
    Json record = Json::object();
    record["type"] = "_skipped";
    const std::optional<std::string> type = leading_message_type(frame.members);
    if (type) record["message_type"] = std::string(platform::cut_to_bytes(*type, kSkippedTypeBytes));
    const std::optional<std::string> state = leading_text_member(frame.members, "state");
    if (state) record["state"] = std::string(platform::cut_to_bytes(*state, kSkippedTypeBytes));
    record["bytes"] = frame.message_bytes;
    record["limit"] = bounds.message_limit;
    if (frame.kind == ReceivedFrame::Kind::unended) {
        record["passed_bound"] = true;
        if (!frame.account.passed_in_last_frame) record["unended"] = true;
        record["account"] = describe_account(frame.account, bounds);
    }
    return record;
}

// Why a connection was ended for a message that passed a bound.
std::string unended_message_error(const ReceivedFrame& frame, const MessageBounds& bounds) {
    return "WebSocket connection ended: a message " + std::string(account_lead(frame.account)) + " (" +
           describe_account(frame.account, bounds) + ")";
}

std::string peer_close_text(const ReceivedFrame& frame, bool normal) {
    std::string text = normal ? "server closed the connection" : "server closed the connection abnormally";
    if (frame.close_code != 0) {
        text += " (code " + std::to_string(frame.close_code);
        if (!frame.close_reason.empty()) text += ", reason: " + frame.close_reason;
        text += ")";
    }
    return text;
}

bool is_normal_close(std::uint16_t code) { return code == 0 || code == 1000 || code == 1001; }

// What one received frame turns into.
struct FrameOutcome {
    enum class Kind { record, drop, fail } kind = Kind::record;
    Json record;
    std::size_t cost = 0;  // what the record holds in memory
    std::string error;
};

FrameOutcome fail_outcome(std::string error) {
    FrameOutcome out;
    out.kind = FrameOutcome::Kind::fail;
    out.error = std::move(error);
    return out;
}

FrameOutcome interpret_frame(const std::string& data, bool binary, std::size_t max_cost) {
    if (binary && !platform::is_valid_utf8(data)) {
        return fail_outcome("received a binary frame that is not valid UTF-8");
    }
    FrameOutcome out;
    FrameMessage message = read_frame_message(data, max_cost);
    switch (message.kind) {
    case FrameMessage::Kind::not_json:
        out.record = raw_record(data);
        out.cost = data.size();
        return out;
    case FrameMessage::Kind::not_object:
        return fail_outcome("received a JSON frame that is not an object");
    case FrameMessage::Kind::message:
        break;
    }
    const Json* type = platform::find_member(message.value, "type");
    if (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "heartbeat") {
        out.kind = FrameOutcome::Kind::drop;
        return out;
    }
    out.record = std::move(message.value);
    out.cost = message.cost;
    return out;
}

// The receive task of one connection. Between taking a frame and queueing its record it does
// not suspend, so no frame already taken is lost; once our close has begun it queues nothing.
// While the records queued hold more memory than their bound it reads nothing until the consumer
// has taken some off, so a flood the user is not reading waits in TCP at the server instead of in
// our memory.
platform::awaitable<void> recv_loop(std::shared_ptr<State> s, std::shared_ptr<WsConnection> conn,
                                    std::uint64_t generation) {
    // Every record says which connection it came from.
    const auto put = [&s, generation](Json record, std::size_t cost = 0) {
        s->incoming.put(std::move(record), cost, generation);
    };
    for (;;) {
        if (s->incoming.bytes() > s->limits.incoming_queue_cost) {
            struct Waiting {
                bool& flag;
                explicit Waiting(bool& f) : flag(f) { flag = true; }
                ~Waiting() { flag = false; }
            } waiting(s->recv_waiting_for_room);
            co_await s->incoming.wait_for_room(s->limits.incoming_queue_cost);
        }
        ReceivedFrame frame = co_await conn->read();
        switch (frame.kind) {
            case ReceivedFrame::Kind::closed_by_us:
                co_return;
            case ReceivedFrame::Kind::failed:
                put(connection_error_record(frame.error));
                co_return;
            case ReceivedFrame::Kind::closed_by_peer: {
                const bool normal = is_normal_close(frame.close_code);
                // The end we asked for with a terminate message is no loss.
                if (normal && s->terminate_sent_on == conn.get()) co_return;
                put(connection_error_record(peer_close_text(frame, normal)));
                co_return;
            }
            case ReceivedFrame::Kind::oversize: {
                print_skipped_frame(*s, frame);
                Json record = skipped_record(frame, s->limits.message_bounds);
                put(std::move(record), 2 * kSkippedTypeBytes);
                break;
            }
            case ReceivedFrame::Kind::unended: {
                // Named as a skipped message, then the connection (already torn down) is lost.
                print_skipped_frame(*s, frame);
                Json record = skipped_record(frame, s->limits.message_bounds);
                put(std::move(record), 2 * kSkippedTypeBytes);
                put(connection_error_record(unended_message_error(frame, s->limits.message_bounds)));
                co_return;
            }
            case ReceivedFrame::Kind::text:
            case ReceivedFrame::Kind::binary: {
                const bool binary = frame.kind == ReceivedFrame::Kind::binary;
                print_frame(*s, "RECV", frame.data, binary ? FrameKind::binary : FrameKind::text);
                FrameOutcome outcome = interpret_frame(frame.data, binary, s->limits.message_cost);
                if (outcome.kind == FrameOutcome::Kind::fail) {
                    conn->fail_protocol();
                    put(connection_error_record(outcome.error));
                    co_return;
                }
                if (outcome.kind == FrameOutcome::Kind::record) {
                    put(std::move(outcome.record), outcome.cost);
                }
                break;
            }
        }
    }
}

// Waits until `task` has ended, whatever it ended with; only the waiter's own cancellation
// comes through.
platform::awaitable<void> await_end(platform::Task<void> task) {
    try {
        co_await task.join();
    } catch (...) {
        if (!task.done()) throw;
    }
}

platform::awaitable<void> pause_between_attempts(std::shared_ptr<State> s, double seconds) {
    const std::chrono::duration<double> duration(seconds);
    if (s->pause) {
        co_await s->pause(duration);
    } else {
        co_await platform::sleep_for(duration);
    }
}

platform::awaitable<void> send_raw_impl(std::shared_ptr<State> s, Json payload) {
    if (!s->ws) throw std::runtime_error("WebSocket is not connected");
    std::string text = encode_message(payload);
    print_frame(*s, "SEND", text, FrameKind::text);
    std::shared_ptr<WsConnection> conn = s->ws;
    co_await conn->send_text(std::move(text));
}

platform::awaitable<void> send_terminate_impl(std::shared_ptr<State> s) {
    if (s->ws) s->terminate_sent_on = s->ws.get();
    co_await send_raw_impl(s, build_terminate_message());
}

platform::awaitable<void> connect_impl(std::shared_ptr<State> s) {
    if (s->ws) co_return;
    s->closed = false;
    const std::string url = build_session_url(*s->config);
    const platform::Executor executor = co_await boost::asio::this_coro::executor;
    std::exception_ptr last_error;
    int attempt = 0;
    while (attempt < std::max(1, s->config->reconnect_attempts)) {
        ++attempt;
        std::shared_ptr<WsConnection> conn;
        try {
            conn = co_await open_ws_connection(url, s->config->connect_timeout_seconds, s->limits.message_bounds);
        } catch (const std::exception& error) {
            platform::rethrow_if_cancellation(error);
            last_error = std::current_exception();
        }
        if (conn) {
            s->ws = conn;
            s->terminate_sent_on = nullptr;
            // A connection opened again without a reconnect (connect() after a loss) is new too.
            if (std::exchange(s->generation_opened, true)) ++s->generation;
            s->recv_task = platform::spawn(executor, recv_loop(s, conn, s->generation));
            print_session_block(*s);
            co_return;
        }
        if (attempt >= s->config->reconnect_attempts) break;
        co_await pause_between_attempts(s, s->config->reconnect_backoff_seconds * attempt);
    }
    std::rethrow_exception(last_error);
}

platform::awaitable<void> close_impl(std::shared_ptr<State> s, bool send_terminate,
                                     std::optional<std::chrono::milliseconds> within) {
    if (s->closed) co_return;
    s->closed = true;
    std::shared_ptr<WsConnection> conn = s->ws;
    std::exception_ptr error;
    try {
        // From here the whole close is bounded, the terminate message included: it may wait
        // behind a write the server never reads.
        if (conn) conn->arm_close_guard(within);
        if (send_terminate && conn) {
            try {
                co_await send_terminate_impl(s);
            } catch (const std::exception& send_error) {
                platform::rethrow_if_cancellation(send_error);
            }
        }
        // The close starts while the receive task still reads: its read then ends quietly,
        // where cancelling a pending Beast read would leave the stream unusable.
        if (conn) conn->begin_close();
        platform::Task<void> task = s->recv_task;
        // Waiting for room, the task has no read to end: it is cancelled there instead.
        if (task.valid() && !task.done() && s->recv_waiting_for_room) task.cancel();
        if (task.valid() && !task.done()) co_await await_end(task);
        if (conn) co_await conn->wait_closed();
    } catch (...) {
        error = std::current_exception();
    }
    if (conn) {
        if (error) conn->abort();  // cancelled half-way: nothing may stay open
        if (s->ws == conn) s->ws.reset();
    }
    if (error) std::rethrow_exception(error);
}

void switch_thread(State& s, bool new_thread, const std::optional<std::string>& thread_id) {
    std::string chosen;
    bool explicit_choice = false;
    if (thread_id) {
        chosen = *thread_id;
        explicit_choice = true;
    } else if (new_thread) {
        chosen = boost::uuids::to_string(boost::uuids::random_generator()());
    } else {
        return;
    }
    s.config->thread_id = chosen;
    s.config->explicit_thread_id = explicit_choice;
    s.requested_thread_id = chosen;
    s.thread_id_ready.set();
}

platform::awaitable<void> op_body(std::shared_ptr<State> s, platform::Task<void> previous, bool reconnecting,
                                  bool new_thread, std::optional<std::string> thread_id) {
    if (previous.valid() && !previous.done()) co_await await_end(previous);
    if (reconnecting) {
        co_await close_impl(s, false, std::nullopt);
        switch_thread(*s, new_thread, thread_id);
    }
    co_await connect_impl(s);
}

// Runs one connect or reconnect as a task that starts once the previous one has ended, so
// calls never overlap and each applies its own thread switch. The task is what close cancels.
platform::awaitable<void> run_op(std::shared_ptr<State> s, bool reconnecting, bool new_thread,
                                 std::optional<std::string> thread_id) {
    if (reconnecting) {
        // From the call on, what the connection in use delivered belongs to an earlier one.
        ++s->generation;
        s->generation_opened = false;
    }
    const platform::Executor executor = co_await boost::asio::this_coro::executor;
    std::erase_if(s->ops, [](const platform::Task<void>& op) { return op.done(); });
    platform::Task<void> op =
        platform::spawn(executor, op_body(s, s->last_op, reconnecting, new_thread, std::move(thread_id)));
    s->last_op = op;
    s->ops.push_back(op);
    std::exception_ptr error;
    try {
        co_await op.join();
    } catch (...) {
        error = std::current_exception();
    }
    if (error && !op.done()) op.cancel();  // our caller was cancelled, and so is its connect
    if (error) std::rethrow_exception(error);
}

platform::awaitable<void> close_public(std::shared_ptr<State> s, CloseOptions options) {
    for (platform::Task<void>& op : s->ops) op.cancel();
    s->ops.clear();
    co_await close_impl(s, options.send_terminate, options.within);
}

platform::awaitable<std::string> wait_for_thread_id_impl(std::shared_ptr<State> s, double timeout_seconds) {
    const auto known = [&s]() -> bool { return s->config->thread_id && !s->config->thread_id->empty(); };
    if (known()) co_return *s->config->thread_id;
    const bool released = co_await s->thread_id_ready.wait_for(std::chrono::duration<double>(timeout_seconds));
    if (!released) {
        const std::string message =
            "Timed out waiting for thread_id from websocket metadata (" + platform::float_repr(timeout_seconds) + "s)";
        try {
            throw std::runtime_error("timed out after " + platform::float_repr(timeout_seconds) + "s");
        } catch (const std::exception&) {
            std::throw_with_nested(std::runtime_error(message));
        }
    }
    if (!known()) throw std::runtime_error("thread_id is still unavailable");
    co_return *s->config->thread_id;
}

}  // namespace

AgentWsV3Client::AgentWsV3Client(std::shared_ptr<TesslyConfig> config, PauseFunction pause, ClientLimits limits)
    : state_(std::make_shared<State>()) {
    if (!config) throw std::invalid_argument("AgentWsV3Client needs a TesslyConfig");
    state_->config = std::move(config);
    state_->pause = std::move(pause);
    state_->limits = limits;
    state_->requested_thread_id = state_->config->thread_id;
    if (state_->config->thread_id && !state_->config->thread_id->empty()) state_->thread_id_ready.set();
}

AgentWsV3Client::~AgentWsV3Client() {
    State& s = *state_;
    for (platform::Task<void>& op : s.ops) op.cancel();
    if (s.ws) s.ws->abort();  // its receive task then ends without a record
    if (s.recv_waiting_for_room) s.recv_task.cancel();  // or, waiting for room, by cancellation
    s.ws.reset();
}

TesslyConfig& AgentWsV3Client::config() const noexcept { return *state_->config; }

void AgentWsV3Client::_debug_print_raw(std::string_view direction, std::string_view raw, FrameKind kind) const {
    print_frame(*state_, direction, raw, kind);
}

void AgentWsV3Client::_debug_print_session_block() const { print_session_block(*state_); }

std::string AgentWsV3Client::thread_id() const {
    const std::optional<std::string>& id = state_->config->thread_id;
    return id ? *id : std::string();
}

std::optional<std::string> AgentWsV3Client::requested_thread_id() const { return state_->requested_thread_id; }

bool AgentWsV3Client::explicit_thread_id() const { return state_->config->explicit_thread_id; }

void AgentWsV3Client::set_thread_id(const std::string& thread_id) {
    if (thread_id.empty()) return;
    state_->config->thread_id = thread_id;
    state_->thread_id_ready.set();
}

std::optional<SessionBindingUpdate> AgentWsV3Client::apply_metadata(const Json& payload) {
    const std::string active = platform::trim_white_space(platform::text_or_empty(platform::find_member(payload, "thread_id")));
    if (active.empty()) return std::nullopt;
    std::optional<bool> is_new;
    if (const Json* flag = platform::find_member(payload, "is_new"); flag != nullptr && flag->is_boolean()) {
        is_new = flag->get<bool>();
    }
    const std::optional<std::string> requested = state_->requested_thread_id;
    const bool overrode = state_->config->explicit_thread_id && requested && !requested->empty() && *requested != active;
    set_thread_id(active);
    return SessionBindingUpdate{.requested_thread_id = requested,
                                .active_thread_id = active,
                                .explicit_thread_id = state_->config->explicit_thread_id,
                                .is_new = is_new,
                                .server_overrode_requested_thread = overrode};
}

platform::Queue<Json>& AgentWsV3Client::incoming_queue() noexcept { return state_->incoming; }

std::uint64_t AgentWsV3Client::connection_generation() const noexcept { return state_->generation; }

std::uint64_t AgentWsV3Client::last_taken_generation() const noexcept { return state_->incoming.last_taken_tag(); }

std::string AgentWsV3Client::_build_ws_url() const { return build_session_url(*state_->config); }

platform::awaitable<std::string> AgentWsV3Client::wait_for_thread_id(double timeout_seconds) {
    return wait_for_thread_id_impl(state_, timeout_seconds);
}

platform::awaitable<void> AgentWsV3Client::connect() {
    const std::shared_ptr<State> s = state_;
    // Holding a connection and nothing queued before us: nothing to do, not even a suspension.
    if (s->ws && !(s->last_op.valid() && !s->last_op.done())) co_return;
    co_await run_op(s, false, false, std::nullopt);
}

platform::awaitable<void> AgentWsV3Client::reconnect() { return run_op(state_, true, false, std::nullopt); }

platform::awaitable<void> AgentWsV3Client::reconnect(ReconnectOptions options) {
    return run_op(state_, true, options.new_thread, std::move(options.thread_id));
}

platform::awaitable<void> AgentWsV3Client::close() {
    const CloseOptions defaults;
    return close_public(state_, defaults);
}

platform::awaitable<void> AgentWsV3Client::close(CloseOptions options) {
    return close_public(state_, std::move(options));
}

platform::awaitable<void> AgentWsV3Client::send_raw(Json payload) { return send_raw_impl(state_, std::move(payload)); }

platform::awaitable<void> AgentWsV3Client::send_query(std::string query) {
    const QueryOptions none;
    return send_raw_impl(state_, build_query_message(query, state_->config->user_id, none));
}

platform::awaitable<void> AgentWsV3Client::send_query(std::string query, QueryOptions options) {
    return send_raw_impl(state_, build_query_message(query, state_->config->user_id, options));
}

platform::awaitable<void> AgentWsV3Client::send_interrupt() { return send_raw_impl(state_, build_interrupt_message()); }

platform::awaitable<void> AgentWsV3Client::send_terminate() { return send_terminate_impl(state_); }

platform::awaitable<void> AgentWsV3Client::send_answer(AnswerOptions options) {
    return send_raw_impl(state_, build_answer_message(std::move(options)));
}

}  // namespace zelkor::tessly
