// The client against FakeAgentServer on the loopback interface (ws and wss).
#include "tessly/agent_ws_v3_client.h"

#include "platform/errors.h"
#include "support/fake_agent_server.h"
#include "support/json_texts.h"
#include "support/run_loop.h"
#include "support/temp_dir.h"
#include "tessly/ws_connection.h"
#include "tessly_test_helpers.h"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::tessly {
namespace {

using namespace std::chrono_literals;
using platform::awaitable;
using platform::Json;
using testing::Actions;
using testing::FakeAgentServer;
using testing::Script;
using test::run_loop;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "tok-0123456789abcdef";

std::shared_ptr<TesslyConfig> config_for(const FakeAgentServer& server, const std::string& path = "/v3") {
    return std::make_shared<TesslyConfig>(TesslyConfig{.base_url = server.url(path),
                                                       .user_id = "u 1",
                                                       .user_token = kToken,
                                                       .thread_id = "t-1",
                                                       .connect_timeout_seconds = 5.0,
                                                       .reconnect_attempts = 1,
                                                       .reconnect_backoff_seconds = 0.0});
}

// Records the pauses between attempts instead of waiting them out.
struct PauseLog {
    std::vector<double> seconds;
    PauseFunction function() {
        return [this](std::chrono::duration<double> pause) -> awaitable<void> {
            seconds.push_back(pause.count());
            co_return;
        };
    }
};

// Waits on the loop (so the client keeps running) until `condition` holds.
awaitable<bool> eventually(std::function<bool()> condition, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) co_return false;
        co_await platform::sleep_for(1ms);
    }
    co_return true;
}

// The next record of the client's queue within `limit`.
awaitable<std::optional<Json>> next_record(AgentWsV3Client& client, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (std::optional<Json> record = client.incoming_queue().try_get()) co_return record;
        if (Clock::now() >= deadline) co_return std::nullopt;
        co_await platform::sleep_for(1ms);
    }
}

// The records that arrive within `limit`, ending early at a connection error.
awaitable<std::vector<Json>> records_until_error(AgentWsV3Client& client, std::chrono::milliseconds limit = 5000ms) {
    std::vector<Json> records;
    for (;;) {
        std::optional<Json> record = co_await next_record(client, limit);
        if (!record) co_return records;
        records.push_back(*record);
        if ((*record)["type"] == "_connection_error") co_return records;
    }
}

// Connects a client with `limits`, takes the records that arrive as records_until_error does, and
// closes.
std::vector<Json> records_of_one_connection(const std::shared_ptr<TesslyConfig>& config, ClientLimits limits,
                                            std::chrono::milliseconds limit) {
    std::vector<Json> records;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config, {}, limits);
        co_await client.connect();
        records = co_await records_until_error(client, limit);
        co_await client.close();
    };
    run_loop(body());
    return records;
}

// Connects a client and takes up to `count` records, each of megabytes: the wait for one is
// generous on a loaded machine.
std::vector<Json> first_records(const std::shared_ptr<TesslyConfig>& config, std::size_t count) {
    std::vector<Json> records;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        while (records.size() < count) {
            std::optional<Json> record = co_await next_record(client, 60000ms);
            if (!record) break;
            records.push_back(std::move(*record));
        }
        co_await client.close();
    };
    run_loop(body());
    return records;
}

Json parse(const char* text) { return Json::parse(text); }

// The text of the error that connect() ends with; "" when it connects.
std::string connect_error(const std::shared_ptr<TesslyConfig>& config) {
    std::string error;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        try {
            co_await client.connect();
        } catch (const std::exception& e) {
            error = e.what();
        }
    };
    run_loop(body());
    return error;
}

// ---- the session URL on the wire ------------------------------------------------------------

TEST(WireUrl, NewExplicitResumedAndPathFormTargets) {
    FakeAgentServer server;
    auto fresh = config_for(server);
    fresh->thread_id = "n-1";
    fresh->user_language = "zh CN";
    auto chosen = config_for(server);
    chosen->thread_id = "chosen/1";
    chosen->explicit_thread_id = true;
    auto path_form = config_for(server, "/agent/");
    path_form->user_id = "u/1 é";

    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client first(fresh);
        co_await first.connect();
        AgentWsV3Client second(chosen);
        co_await second.connect();
        const ReconnectOptions resume{.thread_id = "resumed 1"};
        co_await second.reconnect(resume);
        AgentWsV3Client third(path_form);
        co_await third.connect();
        co_await first.close();
        co_await second.close();
        co_await third.close();
    };
    run_loop(body());

    ASSERT_EQ(server.connection_count(), 4U);
    const std::string token = std::string("userToken=") + kToken;
    EXPECT_EQ(server.connection(0).target.raw, "/v3?" + token + "&thread_id=n-1&User_language=zh+CN&user_id=u+1");
    EXPECT_EQ(server.connection(1).target.raw, "/v3?" + token + "&thread_id=chosen%2F1&user_id=u+1");
    EXPECT_EQ(server.connection(2).target.raw, "/v3?" + token + "&thread_id=resumed+1&user_id=u+1");
    EXPECT_EQ(server.connection(3).target.raw, "/agent/u%2F1%20%C3%A9?" + token + "&thread_id=t-1");
    // No header of the client's own: no subprotocol, no credentials outside the URL.
    for (const auto& [name, value] : server.connection(0).headers) {
        EXPECT_NE(name, "Sec-WebSocket-Protocol");
        EXPECT_NE(name, "Authorization");
        EXPECT_EQ(value.find(kToken), std::string::npos) << name;
    }
}

// ---- client messages on the wire ------------------------------------------------------------

TEST(WireMessages, LeaveByteForByteAndTheDebugLineMasksTheToken) {
    FakeAgentServer server;
    auto config = config_for(server);
    config->debug = true;
    test::CapturedOutput output;

    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        Json payload = Json::object();
        payload["user_token"] = kToken;
        payload["defaultToken"] = "default-0123456789";
        Json attachment = Json::object();
        attachment["file_path"] = "up/a.txt";
        attachment["type"] = "text/plain";
        attachment["description"] = "";
        const QueryOptions query{.attachments = std::vector<Json>{attachment},
                                 .scenario = "",
                                 .config = payload,
                                 .system_prompt = "short",
                                 .language = "zh"};
        co_await client.send_query("你好 😀", query);
        Json answers = Json::object();
        answers["Pick one"] = "第二";
        const AnswerOptions answer{.message_id = "m-9", .answers = answers};
        co_await client.send_answer(answer);
        co_await client.send_interrupt();
        co_await client.send_terminate();
        const CloseOptions no_terminate{.send_terminate = false};
        co_await client.close(no_terminate);
    };
    run_loop(body());

    const std::vector<testing::ReceivedFrame> frames = server.frames();
    ASSERT_EQ(frames.size(), 4U);
    const std::string query_frame =
        std::string(R"({"type": "query", "query": "你好 😀", "user_id": "u 1", "attachments": [{"file_path": "up/a.txt", )") +
        R"("type": "text/plain", "description": ""}], "config": {"user_token": ")" + kToken +
        R"(", "defaultToken": "default-0123456789"}, "system_prompt": "short", "language": "zh"})";
    EXPECT_EQ(frames[0].data, query_frame);
    EXPECT_EQ(frames[1].data, R"({"type": "ask_message", "message_id": "m-9", "answers": {"Pick one": "第二"}})");
    EXPECT_EQ(frames[2].data, R"({"type": "interrupt"})");
    EXPECT_EQ(frames[3].data, R"({"type": "terminate"})");
    EXPECT_EQ(frames[2].data.size(), 21U);
    EXPECT_EQ(frames[3].data.size(), 21U);
    for (const auto& frame : frames) EXPECT_FALSE(frame.binary);

    const std::string& printed = output.text();
    EXPECT_EQ(printed.find(kToken), std::string::npos) << printed;
    EXPECT_NE(printed.find(R"("user_token": "tok-0123…")"), std::string::npos) << printed;
    EXPECT_NE(printed.find(R"("defaultToken": "default-…")"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[DEBUG][SEND] {\"type\": \"query\", \"query\": \"你好 😀\""), std::string::npos) << printed;
    EXPECT_NE(printed.find("[DEBUG][SEND] {\"type\": \"interrupt\"}\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[DEBUG][SESSION]\n  endpoint: " + server.url("/v3") + "\n  user_id: u 1\n  session_id: t-1\n"
                           "  language: None\n  explicit_thread_id: False\n"),
              std::string::npos)
        << printed;
}

// ---- binding from a received metadata message -------------------------------------------------

TEST(WireMetadata, TheServerOverridingAChosenThreadIsReported) {
    FakeAgentServer server;
    server.default_script(Script{}.on(
        "query", Actions{}.send(parse(R"({"type": "metadata", "thread_id": " srv-7 ", "is_new": true})"))));
    auto config = config_for(server);
    config->thread_id = "mine";
    config->explicit_thread_id = true;

    std::optional<SessionBindingUpdate> update;
    std::string waited;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        co_await client.send_query("hi");
        std::optional<Json> record = co_await next_record(client);
        if (record) update = client.apply_metadata(*record);
        waited = co_await client.wait_for_thread_id();
        co_await client.close();
    };
    run_loop(body());

    const SessionBindingUpdate expected{.requested_thread_id = "mine",
                                        .active_thread_id = "srv-7",
                                        .explicit_thread_id = true,
                                        .is_new = true,
                                        .server_overrode_requested_thread = true};
    EXPECT_EQ(update, expected);
    EXPECT_EQ(config->thread_id, "srv-7");
    EXPECT_EQ(waited, "srv-7");
}

// ---- opening ------------------------------------------------------------------------------

TEST(Opening, RejectedUpgradesAreRetriedWithLinearPausesThenTheLastErrorIsRaised) {
    FakeAgentServer server;
    server.default_script(Script{}.reject(503, "busy"));
    server.script(2, Script{}.reject(401, "no"));
    auto config = config_for(server);
    config->reconnect_attempts = 3;
    config->reconnect_backoff_seconds = 1.5;
    PauseLog pauses;

    std::string error;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config, pauses.function());
        try {
            co_await client.connect();
        } catch (const std::exception& e) {
            error = e.what();
        }
    };
    run_loop(body());

    EXPECT_EQ(server.connection_count(), 3U);
    EXPECT_EQ(pauses.seconds, (std::vector<double>{1.5, 3.0}));
    EXPECT_EQ(error, "server rejected WebSocket connection: HTTP 401");
}

TEST(Opening, AnUpgradeThatNeverCompletesTimesOutEachAttempt) {
    FakeAgentServer server;
    server.default_script(Script{}.stall());
    auto config = config_for(server);
    config->connect_timeout_seconds = 0.2;
    config->reconnect_attempts = 2;
    PauseLog pauses;

    std::string error;
    const auto started = Clock::now();
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config, pauses.function());
        try {
            co_await client.connect();
        } catch (const std::exception& e) {
            error = e.what();
        }
    };
    run_loop(body());
    const auto elapsed = Clock::now() - started;

    EXPECT_EQ(error, "timed out during opening handshake");
    EXPECT_EQ(server.connection_count(), 2U);
    EXPECT_EQ(pauses.seconds.size(), 1U);
    EXPECT_GE(elapsed, 400ms);
    EXPECT_LT(elapsed, 3s);
}

TEST(Opening, CloseCancelsAConnectInProgress) {
    FakeAgentServer server;
    server.default_script(Script{}.stall());
    auto config = config_for(server);
    config->connect_timeout_seconds = 20.0;

    bool cancelled = false;
    const auto started = Clock::now();
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        const auto executor = co_await boost::asio::this_coro::executor;
        platform::Task<void> connecting = platform::spawn(executor, client.connect());
        std::function<bool()> accepted = [&] { return server.connection_count() == 1; };
        co_await eventually(accepted);
        co_await client.close();
        try {
            co_await connecting.join();
        } catch (const std::exception& e) {
            cancelled = platform::is_cancellation(e);
        }
    };
    run_loop(body());

    EXPECT_TRUE(cancelled);
    EXPECT_LT(Clock::now() - started, 5s);
}

// ---- scoped IPv6 addresses --------------------------------------------------------------------

// The zone of a scoped address reaches the resolver: an interface no machine has is refused by
// the resolver itself, which is named with the zone (a numeric address is never looked up).
TEST(ScopedAddress, TheZoneReachesTheResolver) {
    auto config = std::make_shared<TesslyConfig>(TesslyConfig{.base_url = "ws://[fe80::1%25zkbogus0]:9/v3",
                                                              .user_id = "u",
                                                              .user_token = kToken,
                                                              .connect_timeout_seconds = 5.0,
                                                              .reconnect_attempts = 1,
                                                              .reconnect_backoff_seconds = 0.0});
    const std::string error = connect_error(config);
    EXPECT_NE(error.find("cannot resolve fe80::1%zkbogus0:"), std::string::npos) << error;
}

// A server on the IPv6 loopback is reached through a scoped address, and never sees the zone.
TEST(ScopedAddress, AServerOnTheIpv6LoopbackIsReachedAndTheHostFieldHoldsNoZone) {
    std::optional<FakeAgentServer> server;
    try {
        server.emplace(FakeAgentServer::Options{.ipv6 = true});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    server->default_script(Script{}.on("query", Actions{}.send(parse(R"({"type": "complete"})"))));
    auto config = config_for(*server);
    // A numeric zone: the resolver takes one for any address, and the kernel ignores it for ::1.
    const std::string port = std::to_string(server->port());
    config->base_url = "ws://[::1%251]:" + port + "/v3";

    std::optional<Json> record;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        co_await client.send_query("hi");
        record = co_await next_record(client);
        co_await client.close();
    };
    run_loop(body());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)["type"], "complete");
    const testing::ConnectionRecord connection = server->connection(0);
    const auto host = std::find_if(connection.headers.begin(), connection.headers.end(),
                                   [](const auto& field) { return field.first == "Host" || field.first == "host"; });
    ASSERT_NE(host, connection.headers.end());
    EXPECT_EQ(host->second, "[::1]:" + port);
}

// ---- receiving ----------------------------------------------------------------------------

struct ReceiveCase {
    const char* name;
    std::function<Script()> script;
    std::vector<Json> expected;
};

void PrintTo(const ReceiveCase& c, std::ostream* out) { *out << c.name; }

Json connection_error(const std::string& message) {
    Json record = Json::object();
    record["type"] = "_connection_error";
    record["error_message"] = message;
    return record;
}

class Receiving : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(Receiving, TurnsFramesIntoRecords) {
    FakeAgentServer server;
    server.default_script(GetParam().script());
    auto config = config_for(server);

    std::vector<Json> records;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        records = co_await records_until_error(client, 2000ms);
        // Nothing follows the connection error.
        std::optional<Json> extra = co_await next_record(client, 100ms);
        EXPECT_FALSE(extra) << extra->dump();
        co_await client.close();
    };
    run_loop(body());
    EXPECT_EQ(records, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Receiving,
    ::testing::Values(
        ReceiveCase{"heartbeat_dropped_non_json_raw_untyped_kept_array_ends",
                    [] {
                        return Script{}
                            .send(parse(R"({"type": "heartbeat", "n": 1})"))
                            .send_text("plain words")
                            .send(parse(R"({"content": "no type"})"))
                            .send_binary(R"({"type": "agent_message", "text": "ü"})")
                            .send_text("[1, 2]")
                            .send(parse(R"({"type": "never_read"})"));
                    },
                    {parse(R"({"type": "_raw", "raw": "plain words"})"), parse(R"({"content": "no type"})"),
                     parse(R"({"type": "agent_message", "text": "ü"})"),
                     connection_error("received a JSON frame that is not an object")}},
        ReceiveCase{"a_frame_past_the_depth_cap_is_raw",
                    [] {
                        return Script{}.send_text(std::string(600, '[') + std::string(600, ']')).close();
                    },
                    {[] {
                         Json raw = Json::object();
                         raw["type"] = "_raw";
                         raw["raw"] = std::string(600, '[') + std::string(600, ']');
                         return raw;
                     }(),
                     connection_error("server closed the connection (code 1000)")}},
        ReceiveCase{"binary_that_is_not_utf8_ends",
                    [] { return Script{}.send_binary("\xff\xfe").send(parse(R"({"type": "never_read"})")); },
                    {connection_error("received a binary frame that is not valid UTF-8")}},
        ReceiveCase{"abnormal_drop_gives_one_connection_error",
                    [] { return Script{}.send(parse(R"({"type": "a"})")).drop(); },
                    {parse(R"({"type": "a"})"), connection_error("WebSocket connection lost: End of file")}},
        ReceiveCase{"normal_close_by_the_server",
                    [] { return Script{}.send(parse(R"({"type": "complete"})")).close(1000, "bye"); },
                    {parse(R"({"type": "complete"})"),
                     connection_error("server closed the connection (code 1000, reason: bye)")}},
        ReceiveCase{"abnormal_close_code",
                    [] { return Script{}.close(1011, "oops"); },
                    {connection_error("server closed the connection abnormally (code 1011, reason: oops)")}}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) { return std::string(info.param.name); });

// ---- messages too costly to read ------------------------------------------------------------

constexpr std::size_t kSmallMessageCost = 4096;

// A JSON text that costs far more than kSmallMessageCost once read.
std::string costly_array() { return testing::empty_arrays(1000); }

// A message that cannot be read whole keeps its real type and every member that can be read: a
// member too costly, too deep or holding too large a number is left out and named in the note of
// what was left out, a costly content is carried as its text (a payload too costly is read by its
// own members). One that is not valid JSON further on is still raw, a heartbeat is still dropped,
// and one that is not an object still ends the receiving.
TEST(ReceivingCostly, AMessageThatCannotBeReadWholeKeepsItsTypeAndWhatCanBeRead) {
    const std::string pad = costly_array();
    // Past the size up to which frames are parsed whole.
    const std::string large_pad = testing::empty_arrays(40'000);
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    const std::string long_number = "1" + std::string(400, '0');
    const std::string long_type(512, 't');
    using platform::carried_json;
    using platform::JsonParseFailure;
    using platform::UnreadMember;
    // A member left out, by its whole text in the frame: its key, its value and the separator after it.
    const auto unread = [](const std::string& name, JsonParseFailure why, const std::string& value, std::string_view after = "") {
        return UnreadMember{name, why, ("\"" + name + "\": " + value).size() + after.size()};
    };
    const auto object = [](std::initializer_list<std::pair<const char*, Json>> members, std::vector<UnreadMember> left_out = {}) {
        Json value = Json::object();
        for (const auto& [key, member] : members) value[key] = member;
        if (!left_out.empty()) platform::note_unread_members(value, {.named = std::move(left_out)});
        return value;
    };
    const Json question = parse(R"([{"question": "Go on?"}])");
    const struct {
        const char* name;
        std::string frame;
        std::optional<Json> record;  // nothing: dropped
    } cases[] = {
        {"complete with a costly summary", R"({"type": "complete", "summary": )" + pad + "}",
         object({{"type", "complete"}}, {unread("summary", JsonParseFailure::cost, pad)})},
        {"a question with a costly preview",
         R"({"type": "ask_message", "message_id": "m-1", "questions": [{"question": "Go on?"}], "preview": )" + pad + "}",
         object({{"type", "ask_message"}, {"message_id", "m-1"}, {"questions", question}},
                {unread("preview", JsonParseFailure::cost, pad)})},
        {"metadata with a costly member", R"({"type": "metadata", "extra": )" + pad + R"(, "thread_id": "t-2"})",
         object({{"type", "metadata"}, {"thread_id", "t-2"}}, {unread("extra", JsonParseFailure::cost, pad, ", ")})},
        {"a member nested 600 deep", R"({"type": "agent_message", "content": "shown", "deep": )" + deep + "}",
         object({{"type", "agent_message"}, {"content", "shown"}}, {unread("deep", JsonParseFailure::depth, deep)})},
        {"a 401-digit number", R"({"type": "agent_message", "n": )" + long_number + R"(, "content": "shown"})",
         object({{"type", "agent_message"}, {"content", "shown"}}, {unread("n", JsonParseFailure::number, long_number, ", ")})},
        {"a costly content is carried",
         R"({"type": "file_monitor", "file_type": "csv", "file_path": "t.csv", "content": )" + pad + "}",
         object({{"type", "file_monitor"}, {"file_type", "csv"}, {"file_path", "t.csv"}, {"content", carried_json(pad)}})},
        {"a costly payload is read by its members",
         R"({"type": "file_monitor", "payload": {"file_type": "csv", "content": )" + pad + R"(, "extra": )" + pad + "}}",
         object({{"type", "file_monitor"},
                 {"payload", object({{"file_type", "csv"}, {"content", carried_json(pad)}},
                                    {unread("extra", JsonParseFailure::cost, pad)})}})},
        {"a frame too large to parse whole", R"({"type": "complete", "summary": )" + large_pad + "}",
         object({{"type", "complete"}}, {unread("summary", JsonParseFailure::cost, large_pad)})},
        {"a long type is kept", R"({"type": ")" + long_type + R"(", "pad": )" + pad + "}",
         object({{"type", long_type}}, {unread("pad", JsonParseFailure::cost, pad)})},
        {"a type that is no text", R"({"type": 7, "pad": )" + pad + "}",
         object({{"type", 7}}, {unread("pad", JsonParseFailure::cost, pad)})},
        {"a costly heartbeat", R"({"type": "heartbeat", "pad": )" + pad + "}", std::nullopt},
        {"not JSON further on", R"({"type": "agent_message", "pad": )" + pad + ", }",
         object({{"type", "_raw"}, {"raw", R"({"type": "agent_message", "pad": )" + pad + ", }"}})},
        {"a small message", R"({"type": "agent_message", "content": "small"})",
         parse(R"({"type": "agent_message", "content": "small"})")},
        {"a costly value that is no object", pad, connection_error("received a JSON frame that is not an object")},
    };
    FakeAgentServer server;
    Script script;
    for (const auto& c : cases) script.send_text(c.frame);
    server.default_script(script);
    auto config = config_for(server);

    const std::vector<Json> records = records_of_one_connection(config, {.message_cost = kSmallMessageCost}, 2000ms);

    std::size_t next = 0;
    for (const auto& c : cases) {
        if (!c.record) continue;
        ASSERT_LT(next, records.size()) << c.name;
        EXPECT_EQ(records[next], *c.record) << c.name << ": " << platform::write_json(records[next]).substr(0, 300);
        ++next;
    }
    EXPECT_EQ(next, records.size());
}

// A message past the message limit is read in pieces and dropped: its type and size stand in for
// it, and the connection goes on. One exactly at the limit is read whole.
TEST(ReceivingOversize, AMessagePastTheLimitIsSkippedAndTheConnectionStays) {
    const auto agent_text_of_size = [](std::size_t size) {
        const std::string head = R"({"type": "agent_message", "content": ")";
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    const std::string at_limit = agent_text_of_size(kMessageLimit);
    const std::string past_limit = agent_text_of_size(kMessageLimit + 1);
    // The server sends a long message in fragments; this one comes as one frame, whose header
    // tells its size before its bytes arrive.
    const std::string one_frame = R"({"content": ")" + std::string(kMessageLimit, 'y') + "\"}";
    std::string single_frame = {'\x81', '\x7f'};
    for (int shift = 56; shift >= 0; shift -= 8) single_frame.push_back(static_cast<char>((one_frame.size() >> shift) & 0xff));
    single_frame += one_frame;
    FakeAgentServer server;
    server.default_script(Script{}
                              .send_text(past_limit)
                              .send_raw(single_frame)
                              .send_text(at_limit)
                              .send(parse(R"({"type": "complete"})")));
    auto config = config_for(server);

    const std::vector<Json> records = first_records(config, 4);

    ASSERT_EQ(records.size(), 4U);
    Json skipped = Json::object();
    skipped["type"] = "_skipped";
    skipped["message_type"] = "agent_message";
    skipped["bytes"] = past_limit.size();
    skipped["limit"] = kMessageLimit;
    EXPECT_EQ(records[0], skipped);
    EXPECT_EQ(records[1], (Json{{"type", "_skipped"}, {"bytes", one_frame.size()}, {"limit", kMessageLimit}}));
    EXPECT_EQ(records[2]["type"], "agent_message");
    EXPECT_EQ(records[2]["content"].get_ref<const std::string&>().size(), at_limit.size() - 40);
    EXPECT_EQ(records[3], parse(R"({"type": "complete"})"));
}

// A skipped message is walked whole as it passes: its type is found wherever it stands, after
// a member larger than the message limit (keys in sorted order) or after tens of kilobytes, also
// when one frame holds all of it.
TEST(ReceivingOversize, ASkippedMessageKeepsItsTypeWhereverItStands) {
    const std::string sorted = R"({"summary": ")" + std::string(std::size_t{17} << 20, 's') + R"(", "type": "complete"})";
    const std::string after_a_member = R"({"id": "m-7", "notes": ")" + std::string(70'000, 'n') + R"(", "type": "terminated", "rows": [)" +
                                       testing::small_numbers(6'000'000) + "]}";
    std::string one_frame = {'\x81', '\x7f'};
    for (int shift = 56; shift >= 0; shift -= 8) one_frame.push_back(static_cast<char>((sorted.size() >> shift) & 0xff));
    one_frame += sorted;
    FakeAgentServer server;
    server.default_script(Script{}.send_text(sorted).send_text(after_a_member).send_raw(one_frame).send(parse(R"({"type": "x"})")));
    auto config = config_for(server);

    const std::vector<Json> records = first_records(config, 4);

    ASSERT_EQ(records.size(), 4U);
    const auto skipped = [](std::string_view type, std::size_t bytes) {
        return Json{{"type", "_skipped"}, {"message_type", type}, {"bytes", bytes}, {"limit", kMessageLimit}};
    };
    EXPECT_EQ(records[0], skipped("complete", sorted.size()));
    EXPECT_EQ(records[1], skipped("terminated", after_a_member.size()));
    EXPECT_EQ(records[2], skipped("complete", sorted.size()));
    EXPECT_EQ(records[3], parse(R"({"type": "x"})"));
}

// A message that ends within the message limit is read whole however small its frames are: the
// service chooses its framing. Pings amid it at a normal rate, and any number of pings between two
// messages, are no message's cost. The limit is exact however the message's end is cut: one of
// exactly the limit is read whole also when its last frames hold none of its bytes, one byte more
// is skipped; over TLS alike.
TEST(ReceivingFramed, AMessageUpToTheLimitIsReadWholeHoweverItIsFramed) {
    const auto message_of = [](std::size_t content_bytes) {
        return Json{{"type", "agent_message"}, {"content", std::string(content_bytes, 'c')}}.dump();
    };
    // The content of a message of `size` bytes.
    const auto content_for = [&](std::size_t size) { return size - message_of(0).size(); };
    std::string pings;
    for (std::size_t i = 0; i <= kIdleFrameBound; ++i) pings += testing::server_frame(0x89, "p");
    const std::size_t at_limit = content_for(kMessageLimit);
    // A message whose first frame holds all but its last 700 bytes, those in frames of 7 bytes,
    // then three empty frames.
    const auto small_frames_at_its_end = [&](std::size_t content_bytes) {
        const std::string text = message_of(content_bytes);
        const std::size_t first = text.size() - 700;
        std::string end = testing::text_in_frames(std::string_view(text).substr(first), 7, 0, 3);
        end[0] = 0x00;  // a continuation: the message began in the first frame
        return testing::server_frame(0x01, text.substr(0, first)) + end;
    };
    const struct {
        const char* name;
        std::size_t content_bytes;
        std::string frames;
        bool read = true;       // else skipped
        bool at_limit = false;  // over wss too
    } cases[] = {
        {"2.4 MB in frames of 8 bytes", 2'400'000, testing::text_in_frames(message_of(2'400'000), 8)},
        {"16 MB in frames of 32 bytes", 16'000'000, testing::text_in_frames(message_of(16'000'000), 32)},
        {"1 MB in frames of one byte", 1'000'000, testing::text_in_frames(message_of(1'000'000), 1)},
        {"a ping amid it every 16 frames", 1'000'000, testing::text_in_frames(message_of(1'000'000), 64, 16)},
        {"more pings before it than a message may have amid it", 100, pings + testing::text_in_frames(message_of(100), 10)},
        {"the limit in frames of 64 KiB, its last byte in the last frame", at_limit,
         testing::text_in_frames(message_of(at_limit), 64 * 1024), true, true},
        {"the limit in frames of 64 KiB, then an empty last frame", at_limit,
         testing::text_in_frames(message_of(at_limit), 64 * 1024, 0, 1), true, true},
        {"the limit ending in frames of 7 bytes, then three empty frames", at_limit, small_frames_at_its_end(at_limit), true,
         true},
        {"one byte less than the limit, then an empty last frame", at_limit - 1,
         testing::text_in_frames(message_of(at_limit - 1), 64 * 1024, 0, 1), true, true},
        {"one byte more than the limit, then an empty last frame", at_limit + 1,
         testing::text_in_frames(message_of(at_limit + 1), 64 * 1024, 0, 1), false, true},
        {"one byte more than the limit ending in frames of 7 bytes, then three empty frames", at_limit + 1,
         small_frames_at_its_end(at_limit + 1), false, true},
        {"one byte more than the limit in its last frame", at_limit + 1,
         testing::text_in_frames(message_of(at_limit + 1), 64 * 1024), false, true},
    };
    for (const auto& c : cases) {
        for (const bool tls : {false, true}) {
            if (tls && !c.at_limit) continue;
            SCOPED_TRACE(std::string(c.name) + (tls ? ", wss" : ", ws"));
            FakeAgentServer server(FakeAgentServer::Options{.tls = tls});
            if (tls) {
                ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
                ::unsetenv("SSL_CERT_DIR");
            }
            server.default_script(Script{}.send_raw(c.frames).send(parse(R"({"type": "complete"})")));
            auto config = config_for(server);

            const std::vector<Json> records = first_records(config, 2);

            ASSERT_EQ(records.size(), 2U);
            if (c.read) {
                EXPECT_EQ(records[0]["type"], "agent_message");
                EXPECT_EQ(records[0]["content"].get_ref<const std::string&>(), std::string(c.content_bytes, 'c'));
            } else {
                EXPECT_EQ(records[0], (Json{{"type", "_skipped"},
                                            {"message_type", "agent_message"},
                                            {"bytes", message_of(c.content_bytes).size()},
                                            {"limit", kMessageLimit}}));
            }
            EXPECT_EQ(records[1], parse(R"({"type": "complete"})"));
        }
    }
}

// A message without end ends the connection once it passes a bound of what one message may bring,
// within a fraction of a second whatever its frames (empty ones, one byte each past the message
// limit, control frames amid it, large ones), over TLS as well: its record and the connection's
// error tell what came of it and which bound it passed. A message whose last frame passes a bound
// ends it alike, and is said to have passed it there, not to have gone on without an end.
TEST(ReceivingFramed, AMessageWithoutEndEndsTheConnectionAtTheBoundItPasses) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const std::string head = R"({"type": "agent_message", "content": ")" + std::string(62, 'x');  // 100 bytes
    // One-byte frames pass the frames' bound past the limit at the header of the frame that begins
    // once the bound's worth of frames began past it: the limit, one byte, and one per frame.
    const std::size_t past_limit_bytes = kMiB + 1 + kFramesPastLimitBound;
    // The first frame, `then`, `count` frames `unit`, then a last frame holding `last`.
    const auto message_ending = [&](const std::string& then, std::size_t count, const std::string& unit, const std::string& last) {
        std::string frames = testing::server_frame(0x01, head) + then;
        for (std::size_t i = 0; i < count; ++i) frames += unit;
        return frames + testing::server_frame(0x80, last);
    };
    const std::string kib64(64 * 1024, 'x');
    const struct {
        const char* name;
        std::string unit;  // frames of a message without end, after its first
        MessageBounds bounds;
        std::string account;
        std::string whole = {};  // else a message that ends
    } cases[] = {
        {"empty frames", testing::server_frame(0x00, ""), {},
         "100 bytes of it came in 262146 frames (262145 of them empty); one message may have 262144 empty or control "
         "frames at most"},
        {"pings amid it", testing::server_frame(0x89, "ping"), {},
         "100 bytes of it came in 1 frame, and 262145 control frames amid them; one message may have 262144 empty or "
         "control frames at most"},
        {"frames of one byte past the message limit", testing::server_frame(0x00, "x"), {.message_limit = kMiB},
         "1.3 MiB of it came in " + std::to_string(1 + (past_limit_bytes - head.size()) + 1) +
             " frames (262145 of them past the 1 MiB message limit); one message may have 262144 frames past the message "
             "limit at most"},
        {"frames of 64 KiB", testing::server_frame(0x00, std::string(64 * 1024, 'x')), {.bytes = 17 * kMiB},
         "17825793 bytes of it came in 273 frames (16 of them past the 16 MiB message limit); one message may bring 17 MiB "
         "at most"},
        {"frames of one byte past the message limit, the last one passing", {}, {.message_limit = kMiB},
         "1.3 MiB of it came in 262147 frames (262145 of them past the 1 MiB message limit), its last frame among them; "
         "one message may have 262144 frames past the message limit at most",
         message_ending(testing::server_frame(0x00, std::string(kMiB - head.size() + 1, 'x')), kFramesPastLimitBound,
                        testing::server_frame(0x00, "x"), "x")},
        {"frames of 64 KiB, the last one passing", {}, {.bytes = 17 * kMiB},
         "17825793 bytes of it came in 273 frames (16 of them past the 16 MiB message limit), its last frame among them; one "
         "message may bring 17 MiB at most",
         message_ending({}, 271, testing::server_frame(0x00, kib64), kib64)},
    };
    for (const auto& c : cases) {
        for (const bool tls : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tls ? ", wss" : ", ws"));
            FakeAgentServer server(FakeAgentServer::Options{.tls = tls});
            if (tls) {
                ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
                ::unsetenv("SSL_CERT_DIR");
            }
            server.default_script(c.whole.empty() ? Script{}.send_endless_frames(head, c.unit) : Script{}.send_raw(c.whole));
            auto config = config_for(server);

            const std::vector<Json> records = records_of_one_connection(config, {.message_bounds = c.bounds}, 30000ms);
            server.wait_for_end(0);

            ASSERT_EQ(records.size(), 2U);
            const Json& skipped = records[0];
            EXPECT_EQ(skipped["type"], "_skipped");
            EXPECT_EQ(skipped["message_type"], "agent_message");
            EXPECT_EQ(skipped["limit"], c.bounds.message_limit);
            EXPECT_EQ(skipped["passed_bound"], true);
            EXPECT_EQ(skipped.contains("unended"), c.whole.empty());
            if (c.whole.empty()) {
                EXPECT_EQ(skipped["unended"], true);
            }
            EXPECT_EQ(skipped["account"], c.account);
            const std::string went = c.whole.empty() ? "went on without an end" : "passed a bound in its last frame";
            EXPECT_EQ(records[1], connection_error("WebSocket connection ended: a message " + went + " (" + c.account + ")"));
        }
    }
}

// The queue counts what its records hold in memory, as their parse counted it, not their text.
TEST(ReceivingCostly, TheQueueCountsWhatItsRecordsCost) {
    const std::vector<std::string> frames = {
        R"({"type": "agent_message", "content": "a few words"})",
        R"({"type": "x", "rows": [[], [], [], [], [], [], [], [], [], [], [], []]})",
        "plain words",
    };
    FakeAgentServer server;
    Script script;
    for (const std::string& frame : frames) script.send_text(frame);
    server.default_script(script);
    auto config = config_for(server);

    std::size_t queued = 0;
    std::size_t bytes = 0;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        std::function<bool()> all_there = [&] { return client.incoming_queue().size() == frames.size(); };
        co_await eventually(all_there);
        queued = client.incoming_queue().size();
        bytes = client.incoming_queue().bytes();
        co_await client.close();
    };
    run_loop(body());

    ASSERT_EQ(queued, frames.size());
    // A raw record holds its text.
    const std::size_t expected = platform::try_parse_json(frames[0]).cost + platform::try_parse_json(frames[1]).cost +
                                 frames[2].size();
    EXPECT_EQ(bytes, expected);
    EXPECT_GT(platform::try_parse_json(frames[1]).cost, 8 * frames[1].size());
}

TEST(ReceivingDebug, EveryFrameIsPrintedHeartbeatsToo) {
    FakeAgentServer server;
    server.default_script(Script{}
                              .send(parse(R"({"type": "heartbeat"})"))
                              .send(parse(R"({"type": "x", "accessToken": "abcdefghijklmnop"})"))
                              .send_binary("\xff"));
    auto config = config_for(server);
    config->debug = true;
    test::CapturedOutput output;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        co_await records_until_error(client, 2000ms);
        co_await client.close();
    };
    run_loop(body());
    const std::string& printed = output.text();
    EXPECT_NE(printed.find("[DEBUG][RECV] {\"type\":\"heartbeat\"}\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[DEBUG][RECV] {\"type\":\"x\",\"accessToken\":\"abcdefgh…\"}\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[DEBUG][RECV] b'\\xff'\n"), std::string::npos) << printed;
}

TEST(ReceivingAfterTerminate, TheServerClosingNormallyIsNoLoss) {
    FakeAgentServer server;
    server.default_script(Script{}.on("terminate", Actions{}.close(1000)));
    auto config = config_for(server);
    std::optional<Json> record;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        co_await client.send_terminate();
        std::function<bool()> ended = [&] { return server.connection(0).ended; };
        co_await eventually(ended);
        record = co_await next_record(client, 100ms);
        co_await client.close();
    };
    run_loop(body());
    EXPECT_FALSE(record) << record->dump();
}

// ---- closing --------------------------------------------------------------------------------

TEST(Closing, SendsTerminateFirstThenClosesOnceAndQueuesNothing) {
    FakeAgentServer server;
    auto config = config_for(server);
    std::string send_after_close;
    std::optional<Json> record;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        co_await client.close();
        co_await client.close();  // nothing more: no second terminate
        std::function<bool()> ended = [&] { return server.connection(0).ended; };
        co_await eventually(ended);
        record = co_await next_record(client, 50ms);
        try {
            co_await client.send_interrupt();
        } catch (const std::exception& e) {
            send_after_close = e.what();
        }
    };
    run_loop(body());

    const testing::ConnectionRecord connection = server.connection(0);
    ASSERT_EQ(connection.frames.size(), 1U);
    EXPECT_EQ(connection.frames[0].data, R"({"type": "terminate"})");
    EXPECT_EQ(connection.client_close_code, 1000);
    EXPECT_FALSE(record) << record->dump();
    EXPECT_EQ(send_after_close, "WebSocket is not connected");
}

TEST(Closing, WithoutTerminateSendsOnlyTheCloseAndAfterADropStillSucceeds) {
    FakeAgentServer server;
    server.script(1, Script{}.drop());
    auto config = config_for(server);
    std::string dropped_close = "(not run)";
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        const CloseOptions no_terminate{.send_terminate = false};
        co_await client.close(no_terminate);
        co_await client.connect();
        std::function<bool()> dropped = [&] { return !client.incoming_queue().empty(); };
        co_await eventually(dropped);
        try {
            co_await client.close();
            dropped_close = "(no error)";
        } catch (const std::exception& e) {
            dropped_close = e.what();
        }
    };
    run_loop(body());
    server.wait_for_end(0);
    EXPECT_TRUE(server.connection(0).frames.empty());
    EXPECT_EQ(server.connection(0).client_close_code, 1000);
    EXPECT_EQ(dropped_close, "(no error)");
}

TEST(Closing, ASendAfterTheServerClosedFailsWithTheConnectionsError) {
    FakeAgentServer server;
    server.default_script(Script{}.close(1000));
    auto config = config_for(server);
    std::string error;
    bool connect_again_opened = false;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        co_await records_until_error(client, 2000ms);
        try {
            co_await client.send_interrupt();
        } catch (const std::exception& e) {
            error = e.what();
        }
        co_await client.connect();  // still holding the ended connection: nothing happens
        connect_again_opened = server.connection_count() > 1;
        co_await client.reconnect();
        co_await client.close();
    };
    run_loop(body());
    EXPECT_EQ(error, "WebSocket connection closed");
    EXPECT_FALSE(connect_again_opened);
    ASSERT_EQ(server.connection_count(), 2U);
    EXPECT_EQ(server.connection(1).target.param("thread_id"), "t-1");
}

// ---- a protocol error, then a silent server ------------------------------------------------

// The header of a final text frame of `size` bytes (a server's, unmasked), with 64 bits of size.
std::string text_frame_header(std::size_t size) {
    std::string header = {'\x81', '\x7f'};
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((size >> shift) & 0xff));
    return header;
}

struct SilentCase {
    std::string name;
    bool tls;
    std::function<Actions()> reply;
    std::string error = "WebSocket connection lost: ";  // the refusal's error
};

void PrintTo(const SilentCase& c, std::ostream* out) { *out << c.name; }

// A server (wss trusted through SSL_CERT_FILE, or ws) that stops reading at the query and answers
// it with the case's reply.
std::unique_ptr<FakeAgentServer> deaf_after_query(const SilentCase& c) {
    auto server = std::make_unique<FakeAgentServer>(FakeAgentServer::Options{.tls = c.tls});
    if (c.tls) {
        ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
    }
    server->default_script(Script{}.stop_reading_after("query").on("query", c.reply()));
    return server;
}

class SilentAfterProtocolError : public ::testing::TestWithParam<SilentCase> {};

// The server stops reading at the query, then sends something the client must refuse (a protocol
// error, or a frame that is no UTF-8 text or no JSON object): the read fails at once, its error
// names the fault, and the close (terminate included) ends without waiting for the server. A
// server that answers the close only after the client's TLS close_notify (data where none may
// come) does not change what the error names.
TEST_P(SilentAfterProtocolError, TheReadFailsAndTheCloseEndsWithoutTheServer) {
    const std::unique_ptr<FakeAgentServer> server = deaf_after_query(GetParam());
    auto config = config_for(*server);

    std::vector<Json> records;
    Clock::duration close_took{};
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        co_await client.send_query("hi");
        records = co_await records_until_error(client, 5000ms);
        const auto started = Clock::now();
        co_await client.close();
        close_took = Clock::now() - started;
    };
    run_loop(body());

    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0], connection_error(GetParam().error));
    EXPECT_LT(close_took, 5s);  // well inside the close guard: nothing waited for the server
}

std::vector<SilentCase> silent_cases() {
    const std::string not_utf8 = "WebSocket connection lost: The WebSocket frame payload was not valid utf8";
    std::vector<SilentCase> cases = {
        {"text_not_utf8", false, [] { return Actions{}.send_text("ok \xc3\x28"); }, not_utf8},
        {"binary_not_utf8", false, [] { return Actions{}.send_binary("\xff\xfe{}"); },
         "received a binary frame that is not valid UTF-8"},
        {"not_an_object", false, [] { return Actions{}.send_text("[1, 2]"); }, "received a JSON frame that is not an object"},
        {"binary_not_utf8_tls", true, [] { return Actions{}.send_binary("\xff\xfe{}"); },
         "received a binary frame that is not valid UTF-8"},
    };
    for (const testing::ProtocolFault& fault : testing::protocol_faults()) {
        for (const bool tls : {false, true}) {
            const std::string scheme = tls ? "_tls" : "";
            const std::string frame = fault.frame;
            const std::string error = std::string("WebSocket connection lost: ") + fault.error;
            cases.push_back({fault.name + scheme, tls, [frame] { return Actions{}.send_raw(frame); }, error});
            cases.push_back({fault.name + std::string("_close_answered_late") + scheme, tls,
                             [frame] { return Actions{}.send_raw(frame).answer_close_late(); }, error});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, SilentAfterProtocolError, ::testing::ValuesIn(silent_cases()),
                         [](const ::testing::TestParamInfo<SilentCase>& info) { return info.param.name; });

// The server is in the middle of a message that does not end (past the message limit, or a
// trickle) and reads nothing more: the close sends what it must and does not wait for that
// message's end, which the server may send before it answers the close.
class CloseMidMessage : public ::testing::TestWithParam<SilentCase> {};

TEST_P(CloseMidMessage, TheCloseDoesNotWaitForTheMessagesEnd) {
    const std::unique_ptr<FakeAgentServer> server = deaf_after_query(GetParam());
    auto config = config_for(*server);

    Clock::duration close_took{};
    std::optional<Json> record;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        co_await client.send_query("hi");
        std::function<bool()> asked = [&] { return !server->frames().empty(); };
        co_await eventually(asked);
        // Some of the message has arrived (at full pace, more than the message limit).
        co_await platform::sleep_for(500ms);
        const auto started = Clock::now();
        co_await client.close();
        close_took = Clock::now() - started;
        record = client.incoming_queue().try_get();
    };
    run_loop(body());

    EXPECT_FALSE(record) << record->dump();
    // The close's bound when the server is between messages is 10 s.
    EXPECT_LT(close_took, 5s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseMidMessage,
    ::testing::Values(SilentCase{"skipped", false,
                                 [] { return Actions{}.send_endless(R"({"type": "agent_message", "content": ")", 64 * 1024, 1ms); }},
                      SilentCase{"trickle", false,
                                 [] { return Actions{}.send_endless(R"({"type": "agent_message", "content": ")", 16, 5ms); }},
                      SilentCase{"skipped_tls", true,
                                 [] { return Actions{}.send_endless(R"({"type": "agent_message", "content": ")", 64 * 1024, 1ms); }},
                      // Only the header of a frame of 17 MiB: none of the message's bytes came.
                      SilentCase{"frame_header_only", false, [] { return Actions{}.send_raw(text_frame_header(17 << 20)); }},
                      SilentCase{"frame_header_only_tls", true, [] { return Actions{}.send_raw(text_frame_header(17 << 20)); }}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

// A close given a bound (a run whose time is up) ends by it, terminate and all, though the server
// between messages reads nothing and never answers.
TEST(CloseWithin, TheCloseEndsByItsBoundWhateverTheServerDoes) {
    const SilentCase silent{"silent", false, [] { return Actions{}; }};
    const std::unique_ptr<FakeAgentServer> server = deaf_after_query(silent);
    auto config = config_for(*server);

    Clock::duration close_took{};
    bool was_open = false;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        co_await client.send_query("hi");
        std::function<bool()> asked = [&] { return !server->frames().empty(); };
        was_open = co_await eventually(asked);
        const auto started = Clock::now();
        const CloseOptions close{.send_terminate = true, .within = 1500ms};
        co_await client.close(close);
        close_took = Clock::now() - started;
    };
    run_loop(body());

    ASSERT_TRUE(was_open);
    // Without its bound the close waits 10 s for the server's answer.
    EXPECT_LT(close_took, 5s);
}

// ---- reconnecting ---------------------------------------------------------------------------

TEST(Reconnecting, TheQueueKeepsItsOrderAcrossAReconnect) {
    FakeAgentServer server;
    server.script(0, Script{}.send(parse(R"({"type": "a"})")).send(parse(R"({"type": "b"})")).drop());
    server.script(1, Script{}.send(parse(R"({"type": "c"})")));
    auto config = config_for(server);
    std::vector<std::string> types;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        std::function<bool()> three_records = [&] { return client.incoming_queue().size() == 3; };
        co_await eventually(three_records);
        co_await client.reconnect();
        std::function<bool()> four_records = [&] { return client.incoming_queue().size() == 4; };
        co_await eventually(four_records);
        while (std::optional<Json> record = client.incoming_queue().try_get()) types.push_back((*record)["type"]);
        co_await client.close();
    };
    run_loop(body());
    EXPECT_EQ(types, (std::vector<std::string>{"a", "b", "_connection_error", "c"}));
}

// A record says which connection delivered it: those the replaced connection delivered, also
// those still queued when the reconnect was called, belong to an earlier generation than the
// connection in use from that call on.
TEST(Reconnecting, RecordsKeepTheGenerationOfTheirConnection) {
    FakeAgentServer server;
    server.script(0, Script{}.send(parse(R"({"type": "a"})")));
    server.script(1, Script{}.send(parse(R"({"type": "b"})")));
    auto config = config_for(server);
    std::vector<std::pair<std::string, bool>> taken;  // type, of the connection in use
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        std::function<bool()> one_record = [&] { return client.incoming_queue().size() == 1; };
        co_await eventually(one_record);
        const std::uint64_t first = client.connection_generation();
        auto take = [&] {
            std::optional<Json> record = client.incoming_queue().try_get();
            taken.emplace_back((*record)["type"], client.last_taken_generation() == client.connection_generation());
        };
        const ReconnectOptions fresh{.new_thread = true};
        platform::awaitable<void> reconnect = client.reconnect(fresh);
        // Called, not yet done: "a" is already of an earlier connection.
        const auto executor = co_await boost::asio::this_coro::executor;
        platform::Task<void> reconnecting = platform::spawn(executor, std::move(reconnect));
        co_await testing::yield_to_loop();
        EXPECT_NE(client.connection_generation(), first);
        take();
        co_await reconnecting.join();
        co_await eventually(one_record);
        take();
        co_await client.close();
    };
    run_loop(body());
    EXPECT_EQ(taken, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", true}}));
}

TEST(Reconnecting, OverlappingReconnectsOpenOneSocketAtATime) {
    FakeAgentServer server;
    auto config = config_for(server);

    std::string final_thread;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        const auto executor = co_await boost::asio::this_coro::executor;
        const ReconnectOptions to_a{.thread_id = "a"};
        const ReconnectOptions to_b{.thread_id = "b"};
        platform::Task<void> first = platform::spawn(executor, client.reconnect(to_a));
        platform::Task<void> second = platform::spawn(executor, client.reconnect(to_b));
        co_await first.join();
        co_await second.join();
        final_thread = client.thread_id();
        co_await client.close();
    };
    run_loop(body());

    ASSERT_EQ(server.connection_count(), 3U);
    EXPECT_EQ(server.connection(1).target.param("thread_id"), "a");
    EXPECT_EQ(server.connection(2).target.param("thread_id"), "b");
    // Each earlier socket was closed by the client, none left behind.
    for (std::size_t i = 0; i < 3; ++i) {
        server.wait_for_end(i);
        EXPECT_EQ(server.connection(i).client_close_code, 1000) << i;
    }
    EXPECT_EQ(final_thread, "b");
    // Counted by the server as each one opens and ends: a sampling watcher could miss them all.
    EXPECT_EQ(server.most_open_at_once(), 1U);
}

// ---- a consumer that does not take records ------------------------------------------------

constexpr std::size_t kSmallBound = 16 * 1024;
constexpr int kFloodFrames = 1000;

// kFloodFrames numbered messages of about 1 KB each: 60 times the bound, and few enough that
// TCP buffers hold what the client does not read.
Script flood_script() {
    Script script;
    for (int n = 0; n < kFloodFrames; ++n) {
        Json message = {{"type", "agent_message"}, {"n", n}, {"content", std::string(1000, 'x')}};
        script.send(message);
    }
    return script;
}

// While nobody takes records the client stops reading just past the bound; once they are taken
// every message arrives, none lost, in order.
TEST(BoundedQueue, AFloodWaitsAtTheBoundThenArrivesWhole) {
    FakeAgentServer server;
    server.default_script(flood_script());
    auto config = config_for(server);
    bool reached_bound = false;
    bool all_queued_unread = true;
    std::size_t most_bytes = 0;
    std::size_t record_cost = 0;
    std::vector<int> numbers;
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config, {}, {.incoming_queue_cost = kSmallBound});
        platform::Queue<Json>& queue = client.incoming_queue();
        co_await client.connect();
        std::function<bool()> above_bound = [&] { return queue.bytes() > kSmallBound; };
        reached_bound = co_await eventually(above_bound);
        // Given time to run on, a client that still read would queue the whole flood.
        std::function<bool()> all_queued = [&] {
            most_bytes = std::max(most_bytes, queue.bytes());
            return queue.size() == static_cast<std::size_t>(kFloodFrames);
        };
        all_queued_unread = co_await eventually(all_queued, 300ms);
        for (int n = 0; n < kFloodFrames; ++n) {
            std::optional<Json> record = co_await next_record(client);
            if (!record) break;
            numbers.push_back((*record)["n"].get<int>());
        }
        const std::string largest = Json{{"type", "agent_message"}, {"n", kFloodFrames}, {"content", std::string(1000, 'x')}}.dump();
        record_cost = platform::try_parse_json(largest).cost;
        co_await client.close();
    };
    run_loop(body());

    EXPECT_TRUE(reached_bound);
    EXPECT_FALSE(all_queued_unread);
    EXPECT_LE(most_bytes, kSmallBound + record_cost);
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kFloodFrames));
    for (int n = 0; n < kFloodFrames; ++n) EXPECT_EQ(numbers[static_cast<std::size_t>(n)], n);
}

enum class Ending { close, drop_the_client };

struct EndingCase {
    const char* name;
    Ending ending;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class BoundedQueueEnding : public ::testing::TestWithParam<EndingCase> {};

// The receive task waits for room with no read pending: ending the client must still end it,
// and nothing more is queued.
TEST_P(BoundedQueueEnding, EndsTheReceiveTaskWaitingForRoom) {
    FakeAgentServer server;
    server.default_script(flood_script());
    auto config = config_for(server);
    bool reached_bound = false;
    bool ended = false;
    std::size_t records_before = 0;
    std::size_t records_after = 0;
    auto body = [&]() -> awaitable<void> {
        auto client = std::make_unique<AgentWsV3Client>(config, PauseFunction{}, ClientLimits{.incoming_queue_cost = kSmallBound});
        platform::Queue<Json>& queue = client->incoming_queue();
        co_await client->connect();
        std::function<bool()> above_bound = [&] { return queue.bytes() > kSmallBound; };
        reached_bound = co_await eventually(above_bound);
        records_before = queue.size();
        if (GetParam().ending == Ending::drop_the_client) {
            client.reset();
        } else {
            const auto executor = co_await boost::asio::this_coro::executor;
            platform::Task<void> closing = platform::spawn(executor, client->close());
            std::function<bool()> closed = [&] { return closing.done(); };
            ended = co_await eventually(closed);
            records_after = queue.size();
            // A close stuck for good would keep the loop running: free the task to end the test.
            if (!ended) queue.clear();
            co_await closing.join();
        }
        std::function<bool()> server_saw_the_end = [&] { return server.connection(0).ended; };
        const bool server_ended = co_await eventually(server_saw_the_end);
        if (GetParam().ending == Ending::drop_the_client) {
            ended = server_ended;
            records_after = records_before;
        }
    };
    run_loop(body());  // returns at all: no receive task is left waiting
    EXPECT_TRUE(reached_bound);
    EXPECT_TRUE(ended);
    EXPECT_EQ(records_after, records_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundedQueueEnding,
                         ::testing::Values(EndingCase{"close", Ending::close},
                                           EndingCase{"drop_the_client", Ending::drop_the_client}),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

TEST(Sending, ConcurrentSendsLeaveOneFrameEachInTheOrderMade) {
    FakeAgentServer server;
    auto config = config_for(server);
    auto body = [&]() -> awaitable<void> {
        AgentWsV3Client client(config);
        co_await client.connect();
        const auto executor = co_await boost::asio::this_coro::executor;
        std::vector<platform::Task<void>> sends;
        for (int i = 0; i < 40; ++i) {
            const std::string text = std::string(static_cast<std::size_t>(1000 * (i % 7)), 'x') + std::to_string(i);
            sends.push_back(platform::spawn(executor, client.send_query(text)));
        }
        for (auto& send : sends) co_await send.join();
        const CloseOptions no_terminate{.send_terminate = false};
        co_await client.close(no_terminate);
    };
    run_loop(body());
    const std::vector<testing::ReceivedFrame> frames = server.frames();
    ASSERT_EQ(frames.size(), 40U);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::string query = frames[i].json()["query"];
        EXPECT_TRUE(query.ends_with("x" + std::to_string(i)) || query == std::to_string(i)) << i;
    }
}

// ---- lifetime -----------------------------------------------------------------------------

TEST(Lifetime, DroppingAConnectedClientTearsItsConnectionDown) {
    FakeAgentServer server;
    auto config = config_for(server);
    bool ended = false;
    auto body = [&]() -> awaitable<void> {
        {
            AgentWsV3Client client(config);
            co_await client.connect();
            co_await client.send_interrupt();
        }
        std::function<bool()> server_saw_the_end = [&] { return server.connection(0).ended; };
        ended = co_await eventually(server_saw_the_end);
    };
    run_loop(body());  // returns at all: nothing of the client keeps the loop busy
    EXPECT_TRUE(ended);
}

// ---- TLS ------------------------------------------------------------------------------------

TEST(Tls, ATrustedCertificateConnectsByAddressAndByName) {
    FakeAgentServer server(FakeAgentServer::Options{.tls = true});
    ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    server.default_script(Script{}.on("query", Actions{}.send(parse(R"({"type": "complete"})"))));
    auto by_address = config_for(server);
    auto by_name = config_for(server);
    by_name->base_url = "wss://localhost:" + std::to_string(server.port()) + "/v3";

    std::vector<std::string> types;
    auto body = [&]() -> awaitable<void> {
        for (const auto& config : {by_address, by_name}) {
            AgentWsV3Client client(config);
            co_await client.connect();
            co_await client.send_query("hi");
            std::optional<Json> record = co_await next_record(client);
            types.push_back(record ? std::string((*record)["type"]) : "(none)");
            co_await client.close();
        }
    };
    run_loop(body());
    EXPECT_EQ(types, (std::vector<std::string>{"complete", "complete"}));
    for (std::size_t i = 0; i < 2; ++i) {
        server.wait_for_end(i);
        EXPECT_EQ(server.connection(i).client_close_code, 1000) << i;
    }
}

TEST(Tls, AnUntrustedCertificateFails) {
    FakeAgentServer server(FakeAgentServer::Options{.tls = true});
    testing::TempDir empty;
    const std::string no_authorities = (empty.path() / "none.pem").string();
    std::FILE* file = std::fopen(no_authorities.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    ::setenv("SSL_CERT_FILE", no_authorities.c_str(), 1);
    ::setenv("SSL_CERT_DIR", empty.path().c_str(), 1);
    const std::string error = connect_error(config_for(server));
    EXPECT_NE(error.find("TLS handshake with 127.0.0.1:"), std::string::npos) << error;
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    EXPECT_EQ(error.find(kToken), std::string::npos) << error;
    EXPECT_FALSE(server.connection(0).upgraded);
}

}  // namespace
}  // namespace zelkor::tessly
