// FakeAgentServer against a plain synchronous Beast client.
#include "support/fake_agent_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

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
using namespace std::chrono_literals;

// Shuts a socket down when a test's blocking step overruns, so a missing frame fails the test
// instead of hanging it.
class Deadline {
public:
    // The watcher thread waits up to `limit` for the destructor's signal; if the limit passes
    // first it marks the deadline expired and shuts the socket down both ways, which makes a read
    // or handshake blocked on that descriptor return with an error instead of waiting forever.
    Deadline(int fd, std::chrono::milliseconds limit)
        : watcher_([this, fd, limit] {
              std::unique_lock lock(mutex_);
              // wait_for with a predicate returns false only when the limit passed while done_ was
              // still false, so a destructor that runs in time never triggers the shutdown.
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  expired_ = true;
                  ::shutdown(fd, SHUT_RDWR);
              }
          }) {}
    // Setting done_ under the lock and then notifying wakes the watcher early; join keeps the
    // destructor from returning while the thread still reads members, so a Deadline must be scoped
    // to end right after the blocking step it guards.
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        watcher_.join();
    }
    // Read under the lock because the watcher thread writes expired_.
    bool expired() {
        std::lock_guard lock(mutex_);
        return expired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    bool expired_ = false;
    // Declared after the mutex, condition variable and flags, so those are initialised before the
    // thread that uses them starts, and destroyed only after the destructor has joined it.
    std::thread watcher_;
};

// One message as the client saw it: whether it arrived as a binary frame, and its raw payload
// bytes.
struct Received {
    bool binary = false;
    std::string data;
};

// A synchronous WebSocket client over ws or wss.
class Client {
    using Plain = websocket::stream<tcp::socket>;
    using Secure = websocket::stream<ssl::stream<tcp::socket>>;

    // Calls `fn` on whichever stream the constructor made; both lambdas' results must share a
    // type, which is why callers return a value from every branch.
    template <class Fn>
    auto with(Fn&& fn) {
        if (auto* plain = std::get_if<Plain>(&stream_)) return fn(*plain);
        return fn(std::get<Secure>(stream_));
    }

public:
    // Trust for wss: the authority named by SSL_CERT_FILE, read through the default paths; the
    // certificate must name `host`.
    explicit Client(bool tls, std::string host = "localhost")
        : host_(std::move(host)), tls_context_(ssl::context::tls_client) {
        // The client context is built before either stream, because a Secure stream takes it as a
        // constructor argument.
        if (tls) {
            // OpenSSL's default paths honour SSL_CERT_FILE, so trust() must run before a TLS
            // client is constructed.
            tls_context_.set_default_verify_paths();
            tls_context_.set_verify_mode(ssl::verify_peer);
            stream_.emplace<Secure>(io_, tls_context_);
        } else {
            stream_.emplace<Plain>(io_);
        }
    }

    // Opens the connection; the error of the first step that failed, and the upgrade response.
    error_code open(std::uint16_t port, const std::string& target) {
        // Returns at the first failing step: TCP connect, then the TLS handshake (wss only), then
        // the WebSocket upgrade.
        return with([&](auto& ws) {
            error_code ec;
            auto& socket = beast::get_lowest_layer(ws);
            socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
            if (ec) return ec;
            // Started after connect, so the 5 s bound covers the TLS and WebSocket handshakes but
            // not the connect itself.
            Deadline deadline(socket.native_handle(), 5s);
            // Resolved at compile time, since only the Secure stream has a TLS layer to configure
            // and handshake.
            if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, Secure>) {
                ws.next_layer().set_verify_callback(ssl::host_name_verification(host_));
                error_code not_an_address;
                asio::ip::make_address(host_, not_an_address);
                if (not_an_address) SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host_.c_str());
                ws.next_layer().handshake(ssl::stream_base::client, ec);
                if (ec) return ec;
            }
            // response_ is filled even when the server declines the upgrade, which lets a test
            // read the rejection's status and body.
            ws.handshake(response_, host_, target, ec);
            return ec;
        });
    }

    // The next message, or the error that ended the stream.
    std::variant<Received, error_code> read() {
        return with([&](auto& ws) -> std::variant<Received, error_code> {
            Deadline deadline(beast::get_lowest_layer(ws).native_handle(), 5s);
            beast::flat_buffer buffer;
            error_code ec;
            ws.read(buffer, ec);
            if (ec) return ec;
            // got_text() reports whether the last message was text, so its negation marks binary
            // frames.
            return Received{!ws.got_text(), beast::buffers_to_string(buffer.data())};
        });
    }

    // On a read error this records a non-fatal test failure and returns an empty Received, so the
    // test continues with an empty payload.
    Received read_message() {
        auto next = read();
        if (auto* ec = std::get_if<error_code>(&next)) {
            ADD_FAILURE() << "read failed: " << ec->message();
            return {};
        }
        return std::get<Received>(next);
    }

    void send(const std::string& text, bool binary = false) {
        with([&](auto& ws) {
            ws.binary(binary);
            ws.write(asio::buffer(text));
            return 0;
        });
    }

    // JSON messages always go out as text frames.
    void send(const Json& message) { send(message.dump()); }

    // Meaningful once read() has returned websocket::error::closed, i.e. after the peer's close
    // frame was received.
    websocket::close_reason close_reason() {
        return with([](auto& ws) { return ws.reason(); });
    }

    const websocket::response_type& response() const { return response_; }

private:
    std::string host_;
    asio::io_context io_;
    ssl::context tls_context_;
    // monostate is the default alternative because both streams need constructor arguments;
    // stream_ is declared after io_ and tls_context_, so it is destroyed before them.
    std::variant<std::monostate, Plain, Secure> stream_;
    websocket::response_type response_;
};

// Points SSL_CERT_FILE at `file` so that the client trusts what it holds (each test runs in a
// process of its own).
void trust(const std::filesystem::path& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }

// Trust is set before the Client exists because its constructor loads the verify paths; a failed
// open is only an EXPECT failure, so the client is returned either way.
std::unique_ptr<Client> connected(FakeAgentServer& server, const std::string& target = "/v3",
                                  const std::string& host = "localhost") {
    if (server.tls()) trust(server.ca_file());
    auto client = std::make_unique<Client>(server.tls(), host);
    error_code ec = client->open(server.port(), target);
    EXPECT_FALSE(ec) << ec.message();
    return client;
}

// The parameter is the tls flag: false runs over ws, true over wss.
class Schemes : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(FakeAgentServer, Schemes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_P(Schemes, ClientReceivesTheScriptedFramesAndTheServerRecordsTheSession) {
    FakeAgentServer server({.tls = GetParam()});
    Json hello = {{"type", "hello"}, {"text", "grüß dich"}};
    // The binary payload holds a NUL byte, so it is built with an explicit length of 2;
    // constructing it from the literal alone would stop at the first byte.
    server.default_script(Script{}.send(hello).send_text("not json").send_binary(std::string("\x00\xff", 2)));
    EXPECT_EQ(server.url("/v3"), std::string(GetParam() ? "wss" : "ws") + "://127.0.0.1:" +
                                     std::to_string(server.port()) + "/v3");

    // By address, as url() names the server: the certificate names 127.0.0.1 too.
    auto client = connected(server, "/v3?userToken=tok%2B1&thread_id=t+1&User_language=zh-CN&user_id=u%2Fx",
                            "127.0.0.1");
    // The three scripted frames arrive in script order: JSON as text, the raw text as text, and
    // the bytes as binary.
    Received first = client->read_message();
    EXPECT_FALSE(first.binary);
    EXPECT_EQ(Json::parse(first.data), hello);
    Received second = client->read_message();
    EXPECT_EQ(second.data, "not json");
    EXPECT_FALSE(second.binary);
    Received third = client->read_message();
    EXPECT_TRUE(third.binary);
    EXPECT_EQ(third.data, std::string("\x00\xff", 2));

    // wait_for_frame blocks until the server has received a frame of that type.
    client->send(Json{{"type", "query"}, {"query", "hi"}});
    ReceivedFrame query = server.wait_for_frame("query");
    EXPECT_EQ(query.json()["query"], "hi");

    // Index 0 is the first connection the server accepted.
    ConnectionRecord record = server.connection(0);
    EXPECT_TRUE(record.request_received);
    EXPECT_TRUE(record.upgraded);
    EXPECT_EQ(record.target.path, "/v3");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The query is percent-decoded with '+' read as a space, and keeps its order and key case:
    // "tok%2B1" becomes "tok+1", "t+1" becomes "t 1", "u%2Fx" becomes "u/x".
    EXPECT_EQ(record.target.query,
              (Pairs{{"userToken", "tok+1"}, {"thread_id", "t 1"}, {"User_language", "zh-CN"}, {"user_id", "u/x"}}));
    EXPECT_EQ(record.target.param("thread_id"), "t 1");
    EXPECT_EQ(record.target.param("absent"), std::nullopt);
    EXPECT_EQ(server.connection_count(), 1u);
}

// A wss client trusting a different authority must fail during the TLS handshake, before any HTTP
// request reaches the server.
TEST(FakeAgentServer, WssClientThatDoesNotTrustTheAuthorityFailsTheHandshake) {
    FakeAgentServer server({.tls = true});
    TempDir dir;
    std::filesystem::path other = dir.path() / "other-ca.pem";
    // A freshly generated authority that did not sign the server's certificate is the only one the
    // client trusts.
    std::ofstream(other) << TestCertificate::generate().ca_pem;
    trust(other);

    Client client(true);
    error_code ec = client.open(server.port(), "/v3");
    // ASSERT because the checks below read ec's category and message.
    ASSERT_TRUE(ec);
    EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
    EXPECT_NE(ec.message().find("certificate verify failed"), std::string::npos) << ec.message();
    // The TCP connection is still recorded as index 0, but no HTTP request ever reaches the
    // server.
    server.wait_for_end(0);
    EXPECT_FALSE(server.connection(0).request_received);
}

// How the server ends a connection, and how the client must see it.
struct Ending {
    const char* name;
    bool tls;
    bool drop;
};

// gtest uses this to print an Ending parameter in failure messages.
void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class Endings : public ::testing::TestWithParam<Ending> {};
// Every combination of scheme and ending: a close frame or a dropped connection, over ws and over
// wss.
INSTANTIATE_TEST_SUITE_P(FakeAgentServer, Endings,
                         ::testing::Values(Ending{"ws_close", false, false}, Ending{"ws_drop", false, true},
                                           Ending{"wss_close", true, false}, Ending{"wss_drop", true, true}),
                         [](const auto& info) { return info.param.name; });

TEST_P(Endings, CloseFrameAndDroppedConnectionLookDifferentToTheClient) {
    const Ending& ending = GetParam();
    FakeAgentServer server({.tls = ending.tls});
    Script script = Script{}.send(Json{{"type", "last"}});
    if (ending.drop)
        script.drop();
    else
        script.close(4001, "bye now");
    server.default_script(script);

    auto client = connected(server);
    EXPECT_EQ(Json::parse(client->read_message().data)["type"], "last");  // frames before the end arrive
    auto end = client->read();
    ASSERT_TRUE(std::holds_alternative<error_code>(end));
    error_code ec = std::get<error_code>(end);
    if (ending.drop) {
        // A dropped connection surfaces as some error other than websocket::error::closed.
        EXPECT_NE(ec, websocket::error::closed) << ec.message();
    } else {
        // A close frame ends reading with websocket::error::closed and leaves the server's code
        // and reason readable on the client.
        EXPECT_EQ(ec, websocket::error::closed) << ec.message();
        EXPECT_EQ(client->close_reason().code, 4001);
        // The reason is a fixed-capacity string, so it is converted before comparing.
        EXPECT_EQ(std::string(client->close_reason().reason.c_str()), "bye now");
    }
    // Destroying the client releases its socket before the test waits for the server's side of
    // connection 0 to end.
    client.reset();
    server.wait_for_end(0);
}

TEST_P(Schemes, ScriptsFollowTheConnectionIndexAndRejectionIsAnHttpReply) {
    FakeAgentServer server({.tls = GetParam()});
    // The script for index 0 applies only to the first connection; the default script applies to
    // every later one.
    server.script(0, Script{}.reject(401, "token expired"));
    server.default_script(Script{}.send(Json{{"type", "welcome"}}));

    // This client is built directly rather than through connected(), so trust is set here.
    if (GetParam()) trust(server.ca_file());
    Client rejected(GetParam());
    error_code ec = rejected.open(server.port(), "/v3?userToken=old");
    // A non-101 HTTP reply makes the WebSocket handshake fail with upgrade_declined, and the
    // response carries the server's status and body.
    EXPECT_EQ(ec, websocket::error::upgrade_declined) << ec.message();
    EXPECT_EQ(rejected.response().result_int(), 401u);
    EXPECT_EQ(rejected.response().body(), "token expired");

    // Each client is destroyed at the end of its iteration, giving connections 1 and 2 after the
    // rejected 0.
    for (int i = 0; i < 2; ++i) {
        auto accepted = connected(server, "/v3?userToken=new");
        EXPECT_EQ(Json::parse(accepted->read_message().data)["type"], "welcome");
    }
    server.wait_for_connections(3);
    std::vector<ConnectionRecord> records = server.connections();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_FALSE(records[0].upgraded);
    EXPECT_EQ(records[0].target.param("userToken"), "old");
    EXPECT_TRUE(records[1].upgraded);
    EXPECT_TRUE(records[2].upgraded);
    EXPECT_EQ(records[2].target.param("userToken"), "new");
}

TEST(FakeAgentServer, RecordsFramesInArrivalOrderPerConnectionAndOverall) {
    FakeAgentServer server;
    auto a = connected(server);
    auto b = connected(server);
    // Both connections must be registered before any frames are sent, so that a maps to index 0
    // and b to index 1.
    server.wait_for_connections(2);

    // Interleaved; each send is awaited on the server so the overall order is fixed.
    struct Step {
        Client* client;
        std::size_t connection;
        std::string text;
        bool binary;
    };
    const std::vector<Step> steps = {
        {a.get(), 0, R"({"type":"query","n":1})", false}, {b.get(), 1, R"({"type":"query","n":2})", false},
        {a.get(), 0, "plain text", false},                {b.get(), 1, std::string("\x01\x02", 2), true},
        {a.get(), 0, R"({"type":"interrupt"})", false},   {b.get(), 1, R"({"type":"query","n":3})", false},
    };
    for (const Step& step : steps) {
        std::size_t before = server.frames().size();
        step.client->send(step.text, step.binary);
        // Polls until the server has recorded this frame or 5 s pass, so the next send, possibly
        // on the other connection, cannot overtake it.
        for (auto limit = std::chrono::steady_clock::now() + 5s;
             server.frames().size() == before && std::chrono::steady_clock::now() < limit;)
            std::this_thread::sleep_for(1ms);
    }

    std::vector<ReceivedFrame> all = server.frames();
    ASSERT_EQ(all.size(), steps.size());
    std::vector<std::vector<std::string>> per_connection(2);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // sequence numbers frames across all connections, 0 to 5 here, while connection(c).frames
        // keeps only that connection's frames.
        EXPECT_EQ(all[i].sequence, i);
        EXPECT_EQ(all[i].connection, steps[i].connection);
        EXPECT_EQ(all[i].data, steps[i].text);
        EXPECT_EQ(all[i].binary, steps[i].binary);
        per_connection[steps[i].connection].push_back(steps[i].text);
    }
    for (std::size_t c = 0; c < 2; ++c) {
        std::vector<std::string> recorded;
        for (const ReceivedFrame& frame : server.connection(c).frames) recorded.push_back(frame.data);
        EXPECT_EQ(recorded, per_connection[c]);
    }

    // Each wait returns the earliest frame of the type not returned before.
    EXPECT_EQ(server.wait_for_frame("query").json()["n"], 1);
    EXPECT_EQ(server.wait_for_frame(1, "query").json()["n"], 2);
    EXPECT_EQ(server.wait_for_frame("query").json()["n"], 3);
    EXPECT_THROW(server.wait_for_frame("query", 20ms), std::runtime_error);
    EXPECT_EQ(server.wait_for_frame(0, "interrupt").data, R"({"type":"interrupt"})");
}

TEST(FakeAgentServer, RepliesToFramesOfAGivenTypeAndFollowsItsOpeningSequence) {
    FakeAgentServer server;
    // The metadata names the thread the client asked for in its URL.
    Reply answer = [](const ReceivedFrame& frame, const ConnectionRecord& connection) {
        Json metadata = {{"type", "metadata"}, {"thread_id", connection.target.param("thread_id").value_or("")},
                         {"is_new", false}};
        return Actions{}
            .send(metadata)
            .send({{"type", "agent_message"}, {"content", "re: " + frame.json()["query"].get<std::string>()}})
            .send({{"type", "complete"}});
    };
    // wait_for("hello") holds back only the opening sequence: the query sent before hello is still
    // answered by the on("query") handler.
    server.default_script(Script{}
                              .send({{"type", "ready"}})
                              .wait_for("hello")
                              .send({{"type", "greeted"}})
                              .on("query", answer)
                              .on("interrupt", Actions{}.pause(100ms).send({{"type", "interrupted"}})));

    auto client = connected(server, "/v3?thread_id=th-9");
    EXPECT_EQ(Json::parse(client->read_message().data)["type"], "ready");
    client->send(Json{{"type", "query"}, {"query", "one"}});
    std::vector<Json> expected = {
        {{"type", "metadata"}, {"thread_id", "th-9"}, {"is_new", false}},
        {{"type", "agent_message"}, {"content", "re: one"}},
        {{"type", "complete"}},
    };
    for (const Json& want : expected) EXPECT_EQ(Json::parse(client->read_message().data), want);

    client->send(Json{{"type", "hello"}});  // releases the opening sequence
    EXPECT_EQ(Json::parse(client->read_message().data)["type"], "greeted");

    auto asked = std::chrono::steady_clock::now();
    client->send(Json{{"type", "interrupt"}});
    EXPECT_EQ(Json::parse(client->read_message().data)["type"], "interrupted");
    // The pause(100ms) before "interrupted" means at least 100 ms pass between the send and the
    // reply.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 100ms);

    // Frames pushed by the test arrive on the live connection.
    EXPECT_TRUE(server.push(0, {{"type", "pushed"}}));
    EXPECT_EQ(Json::parse(client->read_message().data)["type"], "pushed");
    EXPECT_FALSE(server.push(1, {{"type", "nobody"}}));

    // Stopping ends the live connection, so the client's read fails and a later push to index 0
    // reports false.
    server.stop();
    EXPECT_TRUE(std::holds_alternative<error_code>(client->read()));
    EXPECT_FALSE(server.push(0, {{"type", "late"}}));
}

TEST(FakeAgentServer, StalledConnectionNeverAnswersTheUpgrade) {
    FakeAgentServer server;
    // The stall applies to the first connection, which is the raw socket opened below.
    server.script(0, Script{}.stall());
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    // The upgrade request is written by hand so the test can see that no bytes at all come back.
    std::string request = "GET /v3 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    // read_some blocks until the 200 ms deadline shuts the socket down and then returns 0 bytes.
    Deadline deadline(socket.native_handle(), 200ms);
    char byte = 0;
    error_code ec;
    std::size_t got = socket.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(got, 0u);
    // Expiry proves the read ended because of the deadline, not because the server replied or
    // closed.
    EXPECT_TRUE(deadline.expired());
    EXPECT_EQ(server.connection_count(), 1u);
    // The bytes were sent, yet a stalled connection never records the request as received.
    EXPECT_FALSE(server.connection(0).request_received);
}

}  // namespace
}  // namespace zelkor::testing
