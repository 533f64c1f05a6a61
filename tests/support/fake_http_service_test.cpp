/*
 * Checks the fake HTTP service over a plain TCP socket, comparing whole byte strings instead of
 * going through another HTTP client. Each test builds its own service and connects one or more
 * RawClients to it. A test then sends raw request bytes and checks either the recorded requests,
 * after wait_for_request, or the exact reply bytes. The timing tests depend on the client's 300 ms
 * receive wait: a reply that comes later than that shows up only on a second receive().
 */
#include "support/fake_http_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace zelkor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw client, so the fake is checked against exact bytes rather than another HTTP stack.
class RawClient {
public:
    explicit RawClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket failed");
        // tv_sec stays 0, so the whole receive timeout is the 300 ms in tv_usec; after that, recv
        // returns -1 and receive() takes it as the end of the reply.
        timeval wait{};
        wait.tv_usec = 300'000;  // a read that gets nothing for this long counts as silence
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect failed");
        }
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const std::string& bytes) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE
        // in the test process; a failed ASSERT_EQ returns only from this method, not from the
        // test.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // Everything that arrives until the server closes or stays silent.
    std::string receive() {
        std::string out;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // Zero means the server closed and a negative value means the receive wait ran out, so
            // on a keep-alive connection each receive() lasts at least 300 ms after the last byte.
            if (n <= 0) return out;
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
};

std::string get(const std::string& target, const std::string& extra_headers = "") {
    // A minimal request with a Host header; each item in `extra_headers` must end in CRLF, because
    // the blank line that ends the head follows it directly.
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra_headers + "\r\n";
}

TEST(FakeHttpService, RecordsRequestsExactly) {
    FakeHttpService service;
    RawClient client(service.port());
    // The length is given explicitly because of the embedded NUL; the NUL, CRLF and 0xff bytes
    // show that the body is kept as raw bytes rather than parsed as lines.
    const std::string body("a\0b\r\n\xff", 6);
    client.send("POST /api/x?q=1&r=2 HTTP/1.1\r\nHost: h\r\nx-lower: v1\r\nX-Empty:\r\nUPPER-Case:  spaced  \r\n"
                "Content-Length: 6\r\n\r\n" +
                body);
    ASSERT_TRUE(service.wait_for_request(1, 5s));
    const RecordedRequest request = service.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/x?q=1&r=2");
    EXPECT_EQ(request.path(), "/api/x");
    const HttpFields expected{
        {"Host", "h"}, {"x-lower", "v1"}, {"X-Empty", ""}, {"UPPER-Case", "spaced"}, {"Content-Length", "6"}};
    EXPECT_EQ(request.headers, expected);
    EXPECT_EQ(request.header("upper-case"), "spaced");
    EXPECT_EQ(request.header("missing"), std::nullopt);
    EXPECT_TRUE(request.body == body);
}

TEST(FakeHttpService, DecodesAChunkedBody) {
    FakeHttpService service;
    RawClient client(service.port());
    // Chunks of 3 ("abc") and 2 ("de") bytes, ended by a zero-size chunk; the recorded body is
    // their 5 bytes joined.
    client.send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    ASSERT_TRUE(service.wait_for_request(1, 5s));
    EXPECT_EQ(service.requests().at(0).body, "abcde");
}

TEST(FakeHttpService, AnswersQueueThenHandlerThen404) {
    FakeHttpService service;
    // Scripted headers go out in the given order and spelling, with Content-Length appended after
    // them (5 for "first").
    service.enqueue("GET", "/r", {.status = 201, .headers = {{"X-A", "1"}, {"x-b", "2"}}, .body = "first"});
    service.enqueue("GET", "/r", {.status = 202, .body = "second"});
    int handled = 0;
    service.set_handler("GET", "/r", [&](const RecordedRequest& request) {
        ++handled;
        return FakeResponse{.status = 200, .body = "handler " + request.target};
    });

    RawClient client(service.port());  // one keep-alive connection for all of them
    client.send(get("/r"));
    EXPECT_EQ(client.receive(), "HTTP/1.1 201 Created\r\nX-A: 1\r\nx-b: 2\r\nContent-Length: 5\r\n\r\nfirst");
    client.send(get("/r"));
    EXPECT_EQ(client.receive(), "HTTP/1.1 202 Accepted\r\nContent-Length: 6\r\n\r\nsecond");
    // Routes match on the path alone, so "/r?z" reaches the GET /r handler once its queue is
    // empty; the handler sees the full target, giving the 12-byte body "handler /r?z".
    client.send(get("/r?z"));
    EXPECT_EQ(client.receive(), "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhandler /r?z");
    client.send("POST /r HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    // POST /r has neither a queue nor a handler, so it gets a 404 whose 29-byte body names the
    // method and path.
    EXPECT_EQ(client.receive(), "HTTP/1.1 404 Not Found\r\nContent-Length: 29\r\n\r\nno scripted reply for POST /r");
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(service.requests().size(), 4u);
    EXPECT_EQ(service.connections_accepted(), 1u);
}

TEST(FakeHttpService, StallsAsScripted) {
    FakeHttpService service;
    service.enqueue("GET", "/never", {.status = 200, .body = "x", .stall = Stall::before_reply});
    service.enqueue("GET", "/half", {.status = 200, .body = "ab", .stall = Stall::after_headers});
    RawClient never(service.port());
    never.send(get("/never"));
    // before_reply sends nothing at all, so receive() gives up after its 300 ms wait with an empty
    // string.
    EXPECT_EQ(never.receive(), "");
    RawClient half(service.port());
    half.send(get("/half"));
    // The reply announces 3 bytes but sends only the 2 of "ab" and then goes quiet, so receive()
    // returns what came before the silence.
    EXPECT_EQ(half.receive(), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab");
}

TEST(FakeHttpService, DelaysTheReply) {
    FakeHttpService service;
    service.enqueue("GET", "/d", {.status = 200, .body = "late", .delay = 400ms});
    RawClient client(service.port());
    client.send(get("/d"));
    const auto started = Clock::now();
    // The first receive gets nothing, because the 400 ms delay outlasts the 300 ms wait; the
    // second gets the reply about 100 ms later.
    EXPECT_EQ(client.receive(), "");  // silent past the client's 300 ms read wait
    EXPECT_EQ(client.receive(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
    EXPECT_GE(Clock::now() - started, 400ms);
}

TEST(FakeHttpService, TricklesTheBody) {
    FakeHttpService service;
    service.enqueue("GET", "/t", {.status = 200, .body = "xyz", .trickle = 120ms});
    RawClient client(service.port());
    const auto started = Clock::now();
    client.send(get("/t"));
    EXPECT_EQ(client.receive(), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyz");
    // Each of the 3 body bytes is preceded by a 120 ms pause, so the reply takes at least 3 × 120
    // = 360 ms.
    EXPECT_GE(Clock::now() - started, 360ms);
}

TEST(FakeHttpService, DestructionEndsStallsAndDelaysAtOnce) {
    const auto started = Clock::now();
    {
        FakeHttpService service;
        service.enqueue("GET", "/never", {.status = 200, .body = {}, .stall = Stall::before_reply});
        service.enqueue("GET", "/late", {.status = 200, .body = {}, .delay = 60s});
        RawClient never(service.port());
        RawClient late(service.port());
        // The service's destructor must also end the thread of a connection that never sent
        // anything.
        RawClient idle(service.port());  // connected, sends nothing
        never.send(get("/never"));
        late.send(get("/late"));
        // Waiting for both requests puts the stall and the 60 s delay in effect before the service
        // leaves scope.
        ASSERT_TRUE(service.wait_for_request(2, 5s));
    }
    // If destruction waited for the stall or the delay, this block would take 60 s rather than
    // less than 2 s.
    EXPECT_LT(Clock::now() - started, 2s);
}

TEST(FakeHttpService, WaitForRequestGivesUpAfterItsTimeOut) {
    FakeHttpService service;
    const auto started = Clock::now();
    EXPECT_FALSE(service.wait_for_request(1, 50ms));
    // A false result must come only after the whole timeout has passed, not sooner.
    EXPECT_GE(Clock::now() - started, 50ms);
}

TEST(FakeHttpService, PortAvoidsTheRejectionStatusCodes) {
    FakeHttpService service;
    const std::string port = std::to_string(service.port());
    EXPECT_NE(service.port(), 0);
    EXPECT_EQ(port.find("401"), std::string::npos);
    EXPECT_EQ(port.find("403"), std::string::npos);
    EXPECT_EQ(service.base_url(), "http://127.0.0.1:" + port);
}

}  // namespace
}  // namespace zelkor::testing
