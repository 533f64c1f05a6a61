/*
 * Drives send_http_request against a loopback FakeHttpService that records every request. It
 * checks exact header passing, byte-exact bodies both ways, and that only statuses 200 to 299
 * succeed while every other status raises HttpStatusError. It also covers the reply size limit,
 * unfollowed redirects, refused connections, time-outs per wait, and refusal of malformed requests
 * before any connection. The HttpCtrlC fixture installs the SIGINT owner and simulates a press
 * once the fake holds the request. A press then ends the request with KeyboardInterrupt, or in
 * loop mode leaves it running with the press still pending.
 */
#include "platform/http.h"

#include "platform/errors.h"
#include "platform/sigint.h"
#include "platform/unicode.h"
#include "support/fake_http_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>

namespace zelkor::platform {
namespace {

using testing::FakeHttpService;
using testing::FakeResponse;
using testing::HttpFields;
using testing::Stall;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Http : public ::testing::Test {
protected:
    void SetUp() override {
        // Requests go straight to the loopback fake, whatever the machine's proxy settings.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(name);
        }
    }

    // Builds a request to the fake's base URL with a 5 s time-out.
    HttpRequest request(std::string method, const std::string& path, HttpHeaders headers = {},
                        std::string body = {}) const {
        return HttpRequest{.method = std::move(method),
                           .url = service.base_url() + path,
                           .headers = std::move(headers),
                           .body = std::move(body),
                           .timeout_seconds = 5.0};
    }

    // The recorded headers without the Host line curl always adds.
    HttpFields headers_without_host(std::size_t index) const {
        // at() throws when fewer requests than index + 1 were recorded.
        HttpFields headers = service.requests().at(index).headers;
        std::erase_if(headers, [](const auto& header) { return header.first == "Host"; });
        return headers;
    }

    FakeHttpService service;
};

TEST_F(Http, SendsExactlyTheCallersHeadersInOrder) {
    struct Case {
        const char* name;
        std::string method;
        HttpHeaders headers;
        std::string body;
        HttpFields expected;  // after Host
    };
    // Names keep their order and case, a value of only blanks arrives empty, and a body adds only
    // Content-Length, after the caller's headers.
    const Case cases[] = {
        {"bare GET: no Accept of curl's own", "GET", {}, "", {}},
        {"GET with order, case and empty values",
         "GET",
         {{"X-First", "1"}, {"X-Empty", ""}, {"accept", "text/plain"}, {"X-Blank", "  "}, {"X-Last", "z"}},
         "",
         {{"X-First", "1"}, {"X-Empty", ""}, {"accept", "text/plain"}, {"X-Blank", ""}, {"X-Last", "z"}}},
        {"bare POST: no form Content-Type, no Accept", "POST", {}, "{}", {{"Content-Length", "2"}}},
        {"POST with its own headers",
         "POST",
         {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"User-Agent", ""}},
         "{}",
         {{"Content-Type", "application/json"},
          {"Accept", "application/json"},
          {"User-Agent", ""},
          {"Content-Length", "2"}}},
    };
    std::size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.enqueue(c.method, "/h", {});
        send_http_request(request(c.method, "/h", c.headers, c.body));
        ASSERT_EQ(service.requests().size(), index + 1);
        // Host comes first, ahead of the caller's headers.
        EXPECT_EQ(service.requests()[index].headers.front().first, "Host");
        EXPECT_EQ(headers_without_host(index), c.expected);
        ++index;
    }
}

TEST_F(Http, BodyBytesTravelExactlyBothWays) {
    // Large enough that curl would otherwise announce "Expect: 100-continue" and wait for it.
    std::string payload(2 * 1024 * 1024, '\0');
    // Byte i is (i × 7919) mod 256, so every byte value occurs; for example i = 1 gives 239. The
    // first four bytes are then set to CR, LF, NUL and 0xff.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919) % 256);
    payload.replace(0, 4, std::string("\r\n\0\xff", 4));

    for (const char* method : {"POST", "PUT", "PATCH"}) {
        SCOPED_TRACE(method);
        service.enqueue(method, "/upload", {.status = 201, .body = payload});
        const HttpResponse response = send_http_request(request(method, "/upload", {}, payload));
        EXPECT_EQ(response.status, 201);
        EXPECT_TRUE(response.body == payload);
        const auto recorded = service.requests().back();
        EXPECT_EQ(recorded.method, method);
        // No 100-continue wait: the body went without asking first.
        for (const auto& [name, value] : recorded.headers) {
            EXPECT_NE(platform::to_lower(name), "expect") << value;
        }
        EXPECT_TRUE(recorded.body == payload);
        EXPECT_EQ(recorded.header("Expect"), std::nullopt);
    }
}

TEST_F(Http, OnlyStatuses200To299AreSuccess) {
    // The explicit length keeps the bytes after the embedded NUL, so the body must pass through
    // byte for byte.
    const std::string error_body("{\"message\": \"nope\"}\n\xff\x00 tail", 24);
    for (int status : {200, 201, 204, 299, 300, 302, 304, 400, 401, 404, 500, 503}) {
        SCOPED_TRACE(status);
        // 204 and 304 replies carry no body.
        const bool empty = status == 204 || status == 304;
        const std::string body = empty ? "" : error_body;
        service.enqueue("GET", "/s", {.status = status, .headers = {{"X-One", "1"}, {"x-two", "2"}}, .body = body});
        if (status >= 200 && status <= 299) {
            const HttpResponse response = send_http_request(request("GET", "/s"));
            EXPECT_EQ(response.status, status);
            EXPECT_EQ(response.body, body);
            ASSERT_GE(response.headers.size(), 2u);
            // Reply headers keep their order and the case of their names.
            EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"X-One", "1"}));
            EXPECT_EQ(response.headers[1], (std::pair<std::string, std::string>{"x-two", "2"}));
            continue;
        }
        try {
            send_http_request(request("GET", "/s"));
            ADD_FAILURE() << "no error for " << status;
        } catch (const HttpStatusError& error) {
            EXPECT_EQ(error.status(), status);
            // what() holds only "HTTP " and the status; the body and headers are read through
            // their own accessors.
            EXPECT_EQ(std::string(error.what()), "HTTP " + std::to_string(status));
            EXPECT_TRUE(error.body() == body);
            EXPECT_EQ(error.headers().at(0).first, "X-One");
        }
    }
}

// A reply body is read up to its limit and no further, whatever the status, so that a service
// that never stops sending cannot fill the memory or hold the request for ever.
TEST_F(Http, AReplyBodyOverItsLimitFailsTheRequest) {
    const std::string block(64 * 1024, 'x');
    // One byte over the limit fails as surely as an endless reply, and an endless 500 reply fails
    // as too large rather than as a status error.
    const struct {
        const char* name;
        FakeResponse reply;
        bool fits;
    } cases[] = {
        {"exactly the limit", {.status = 200, .body = std::string(kMaxHttpResponseBytes, 'x')}, true},
        {"one byte over", {.status = 200, .body = std::string(kMaxHttpResponseBytes + 1, 'x')}, false},
        {"endless success reply", {.status = 200, .body = block, .endless = true}, false},
        {"endless error reply", {.status = 500, .body = block, .endless = true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.enqueue("POST", "/big", c.reply);
        try {
            const HttpResponse response = send_http_request(request("POST", "/big", {}, "q"));
            EXPECT_TRUE(c.fits);
            // Reached only when the reply fits, so its size is exactly the limit.
            EXPECT_EQ(response.body.size(), kMaxHttpResponseBytes);
        } catch (const HttpResponseTooLarge& error) {
            EXPECT_FALSE(c.fits);
            EXPECT_STREQ(error.what(), "the service's answer was too large (over 16 MiB)");
        }
    }
}

TEST_F(Http, RedirectIsAnErrorReplyNotFollowed) {
    service.enqueue("GET", "/old",
                    {.status = 302, .headers = {{"Location", service.base_url() + "/new"}}, .body = "moved"});
    service.enqueue("GET", "/new", {.status = 200, .body = "followed"});
    try {
        send_http_request(request("GET", "/old"));
        ADD_FAILURE() << "redirect followed or accepted";
    } catch (const HttpStatusError& error) {
        EXPECT_EQ(error.status(), 302);
        EXPECT_EQ(error.body(), "moved");
    }
    // The fake saw one request; the reply queued for /new was never asked for.
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(Http, RefusedConnectionIsANetworkFailure) {
    // A bound socket that does not listen: the port stays ours and every connection is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    // Reads back the port the system chose for port 0.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";

    try {
        send_http_request({.method = "GET", .url = url, .body = {}, .timeout_seconds = 5});
        ADD_FAILURE() << "no error";
    } catch (const HttpNetworkError& error) {
        // The error message names the refused port.
        EXPECT_NE(std::string(error.what()).find(std::to_string(ntohs(address.sin_port))), std::string::npos)
            << error.what();
    }
    ::close(fd);
}

TEST_F(Http, StalledReplyFailsWithinTheTimeOut) {
    // The stall comes either before any reply or after the headers; each must fail close to the 1
    // s time-out.
    for (Stall stall : {Stall::before_reply, Stall::after_headers}) {
        SCOPED_TRACE(static_cast<int>(stall));
        service.enqueue("GET", "/slow", {.status = 200, .body = "part", .stall = stall});
        HttpRequest slow = request("GET", "/slow");
        slow.timeout_seconds = 1.0;
        const auto started = Clock::now();
        EXPECT_THROW(send_http_request(slow), HttpNetworkError);
        const auto elapsed = Clock::now() - started;
        // The 900 ms lower bound leaves slack for clock granularity.
        EXPECT_GE(elapsed, 900ms);
        EXPECT_LT(elapsed, 3s);
    }
}

TEST_F(Http, TimeOutBoundsEachWaitNotTheWholeExchange) {
    // Every wait stays under the 1 s bound; the whole exchange takes about 2 s.
    service.enqueue("GET", "/trickle", {.status = 200, .body = "abcd", .delay = 600ms, .trickle = 350ms});
    HttpRequest trickle = request("GET", "/trickle");
    trickle.timeout_seconds = 1.0;
    const auto started = Clock::now();
    EXPECT_EQ(send_http_request(trickle).body, "abcd");
    // Over 1 s in total although no single wait reached 1 s, so the time-out is not a deadline for
    // the whole exchange.
    EXPECT_GT(Clock::now() - started, 1s);
}

TEST_F(Http, InvalidRequestIsRefusedBeforeAnythingIsSent) {
    const std::string base = service.base_url();
    const std::string url = base + "/x";
    struct Case {
        const char* name;
        HttpRequest request;
    };
    // Control characters in names, values or the URL, a bad method, a GET with a body, a scheme
    // other than http, a relative or empty URL, and a zero or NaN time-out.
    const Case cases[] = {
        {"CR LF in a value", {.method = "GET", .url = url, .headers = {{"X-Token", "a\r\nX-Injected: 1"}}}},
        {"LF in a value", {.method = "GET", .url = url, .headers = {{"X-Token", "a\nb"}}}},
        {"CR in a value", {.method = "GET", .url = url, .headers = {{"X-Token", "a\rb"}}}},
        {"NUL in a value", {.method = "GET", .url = url, .headers = {{"X-Token", std::string("a\0b", 3)}}}},
        {"escape sequence in a value", {.method = "GET", .url = url, .headers = {{"X-User-Id", "a\x1b]0;PWN\x07z"}}}},
        {"DEL in a value", {.method = "GET", .url = url, .headers = {{"X-User-Id", "a\x7fz"}}}},
        {"LF in a name", {.method = "GET", .url = url, .headers = {{"X-A\nX-B", "v"}}}},
        {"colon in a name", {.method = "GET", .url = url, .headers = {{"X-A: b", "v"}}}},
        {"empty name", {.method = "GET", .url = url, .headers = {{"", "v"}}}},
        {"method with a blank", {.method = "GE T", .url = url}},
        {"empty method", {.method = "", .url = url}},
        {"GET with a body", {.method = "GET", .url = url, .body = "x"}},
        {"other scheme", {.method = "GET", .url = "ftp://127.0.0.1:" + std::to_string(service.port()) + "/x"}},
        {"no scheme", {.method = "GET", .url = "127.0.0.1:" + std::to_string(service.port()) + "/x"}},
        {"relative URL", {.method = "GET", .url = "/api/v2/upload_attachment"}},
        {"empty URL", {.method = "GET", .url = ""}},
        {"LF in the URL", {.method = "GET", .url = url + "\nX-Injected: 1"}},
        {"zero time-out", {.method = "GET", .url = url, .timeout_seconds = 0}},
        {"NaN time-out", {.method = "GET", .url = url, .timeout_seconds = std::nan("")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(send_http_request(c.request), std::invalid_argument);
    }
    // No connection reached the fake, so each refusal happened before connecting.
    EXPECT_EQ(service.connections_accepted(), 0u);
}

class HttpCtrlC : public Http {
protected:
    void SetUp() override {
        Http::SetUp();
        install_sigint_owner();
        // Drops presses left by earlier code, so the tests start from zero pending presses.
        take_sigint_presses();
    }
    void TearDown() override {
        // Loop mode is turned off and leftover presses dropped before the owner is removed, so the
        // next test starts clean.
        set_sigint_loop_mode(false);
        take_sigint_presses();
        uninstall_sigint_owner();
    }

    // Presses Ctrl+C once the fake has the request.
    std::thread press_when_request_arrives() {
        return std::thread([this] {
            // Presses nothing if the request has not arrived within 5 s.
            if (!service.wait_for_request(1, 5s)) return;
            pressed_at = Clock::now();
            simulate_sigint();
        });
    }

    // Written by the presser thread and read by the test after join.
    std::atomic<Clock::time_point> pressed_at{};
};

TEST_F(HttpCtrlC, PressEndsAStalledRequestPromptly) {
    service.enqueue("GET", "/stall", {.status = 200, .body = {}, .stall = Stall::before_reply});
    HttpRequest stalled = request("GET", "/stall");
    stalled.timeout_seconds = 30;
    std::thread presser = press_when_request_arrives();
    EXPECT_THROW(send_http_request(stalled), KeyboardInterrupt);
    const auto ended_at = Clock::now();
    presser.join();
    // The press ends the request, long before its 30 s time-out.
    EXPECT_LT(ended_at - pressed_at.load(), 10s);
    EXPECT_EQ(sigint_pending_presses(), 0u);  // the press was consumed by this request
}

TEST_F(HttpCtrlC, PressInLoopModeLeavesTheRequestRunning) {
    set_sigint_loop_mode(true);
    // The 300 ms delay keeps the request running while the press lands.
    service.enqueue("GET", "/slow", {.status = 200, .body = "done", .delay = 300ms});
    std::thread presser = press_when_request_arrives();
    const HttpResponse response = send_http_request(request("GET", "/slow"));
    presser.join();
    EXPECT_EQ(response.body, "done");
    EXPECT_EQ(sigint_pending_presses(), 1u);  // still there for the loop's handler
}

}  // namespace
}  // namespace zelkor::platform
