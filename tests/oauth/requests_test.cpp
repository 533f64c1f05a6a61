// The request layer against a loopback service.
#include "oauth/requests.h"

#include "support/env_guard.h"
#include "oauth/settings.h"
#include "platform/env.h"
#include "platform/http.h"
#include "support/fake_http_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::oauth {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using testing::FakeHttpService;
using testing::FakeResponse;
using testing::HttpFields;

// The headers the client chose (curl's own Host and Content-Length left out).
HttpFields chosen_headers(const testing::RecordedRequest& request) {
    // Order is kept so assertions check the sending order.
    HttpFields out;
    for (const auto& [name, value] : request.headers) {
        if (name != "Host" && name != "Content-Length") out.emplace_back(name, value);
    }
    return out;
}

// The message of the error `call` throws, and its nested cause.
template <typename Call>
std::pair<std::string, std::exception_ptr> failure_of(Call call) {
    // Catches any std::exception. The cause stays null when nothing is nested, and an empty pair
    // is returned after recording a failure when the call does not throw.
    try {
        call();
    } catch (const std::exception& error) {
        std::exception_ptr cause;
        try {
            std::rethrow_if_nested(error);
        } catch (...) {
            cause = std::current_exception();
        }
        return {error.what(), cause};
    }
    ADD_FAILURE() << "no error";
    return {};
}

class OAuthRequests : public ::testing::Test {
protected:
    std::string url(const std::string& path) const { return service_.base_url() + path; }
    testing::AccountEnvironment environment_;
    FakeHttpService service_;
};

// A GET sends no body and only the two built-in headers.
TEST_F(OAuthRequests, GetSendsItsHeadersInOrder) {
    service_.enqueue("GET", "/u", {.status = 200, .body = R"({"a": 1})"});
    EXPECT_EQ(_get_json(url("/u")), platform::parse_json(R"({"a": 1})"));
    ASSERT_EQ(service_.requests().size(), 1U);
    EXPECT_EQ(service_.requests()[0].target, "/u");
    EXPECT_EQ(service_.requests()[0].body, "");
    EXPECT_EQ(chosen_headers(service_.requests()[0]),
              (HttpFields{{"Accept", "*/*"}, {"User-Agent", DEFAULT_HTTP_USER_AGENT}}));
}

// An empty ZELKOR_HTTP_USER_AGENT is sent as an empty header rather than replaced by the default.
// An extra header with a built-in name takes that header's slot, and new names are appended. The
// second call shows that extras do not carry over between calls.
TEST_F(OAuthRequests, ExtraHeadersReplaceBuiltInOnesInPlace) {
    service_.enqueue("GET", "/u", {.status = 200, .body = "{}"});
    service_.enqueue("GET", "/u", {.status = 200, .body = "{}"});
    platform::set_env("ZELKOR_HTTP_USER_AGENT", "");
    _get_json(url("/u"), 20.0, HeaderMap{{"x-user-id", "7"}, {"Accept", "text/plain"}});
    _get_json(url("/u"), 20.0, HeaderMap{});
    ASSERT_EQ(service_.requests().size(), 2U);
    EXPECT_EQ(chosen_headers(service_.requests()[0]),
              (HttpFields{{"Accept", "text/plain"}, {"User-Agent", ""}, {"x-user-id", "7"}}));
    EXPECT_EQ(chosen_headers(service_.requests()[1]), (HttpFields{{"Accept", "*/*"}, {"User-Agent", ""}}));
}

// Status 201 counts as success, and the user agent is passed through verbatim, spaces and
// parentheses included.
TEST_F(OAuthRequests, PostSendsAsciiJsonAndItsHeaders) {
    service_.enqueue("POST", "/p", {.status = 201, .body = R"({"ok": true})"});
    platform::set_env("ZELKOR_HTTP_USER_AGENT", "agent/1  (x y)");
    Json body = Json::object();
    body["name"] = "caf\xc3\xa9 \xf0\x9f\x98\x80";
    body["n"] = 1;
    _post_json(url("/p"), body);
    ASSERT_EQ(service_.requests().size(), 1U);
    EXPECT_EQ(service_.requests()[0].method, "POST");
    EXPECT_EQ(service_.requests()[0].body, R"({"name": "caf\u00e9 \ud83d\ude00", "n": 1})");
    EXPECT_EQ(chosen_headers(service_.requests()[0]),
              (HttpFields{{"Content-Type", "application/json"}, {"Accept", "application/json"},
                          {"User-Agent", "agent/1  (x y)"}}));
}

struct ErrorReplyCase {
    int status;
    std::string body;
    std::string expected_tail;  // after "HTTP <status> calling <url>: "
};

// Every non-2xx status, 302 included, raises with the full body, which is not trimmed. A byte that
// is not valid UTF-8 is replaced rather than failing, and the nested cause is HttpStatusError.
TEST_F(OAuthRequests, ErrorRepliesCarryStatusUrlAndWholeBody) {
    const std::vector<ErrorReplyCase> cases = {
        {401, R"({"message": "expired"})", R"({"message": "expired"})"},
        {500, "bad \xff byte ", "bad \xef\xbf\xbd byte "},
        {404, "", ""},
        {302, "moved", "moved"},
    };
    for (const ErrorReplyCase& c : cases) {
        FakeResponse reply{.status = c.status, .body = c.body};
        if (c.status == 302) reply.headers = {{"Location", url("/elsewhere")}};
        service_.enqueue("POST", "/e", reply);
        const auto [message, cause] = failure_of([&] { _post_json(url("/e"), Json::object()); });
        EXPECT_EQ(message, "HTTP " + std::to_string(c.status) + " calling " + url("/e") + ": " + c.expected_tail);
        EXPECT_THROW(std::rethrow_exception(cause), platform::HttpStatusError);
    }
    // The redirect was not followed.
    for (const auto& request : service_.requests()) EXPECT_EQ(request.path(), "/e");
}

// Queued replies are consumed one per call in order. An empty body is invalid JSON, while an array
// or a string is a wrong type.
TEST_F(OAuthRequests, SuccessBodiesThatAreNoObject) {
    service_.enqueue("GET", "/s", {.status = 200, .body = ""});
    service_.enqueue("GET", "/s", {.status = 200, .body = "[]"});
    service_.enqueue("GET", "/s", {.status = 200, .body = R"("text")"});
    service_.enqueue("GET", "/s", {.status = 200, .body = "{\"a\": \"\xff\"}"});
    EXPECT_TRUE(failure_of([&] { _get_json(url("/s")); }).first.starts_with("Invalid JSON response: "));
    EXPECT_EQ(failure_of([&] { _get_json(url("/s")); }).first, "Unexpected response JSON type");
    EXPECT_EQ(failure_of([&] { _get_json(url("/s")); }).first, "Unexpected response JSON type");
    // A body that is not UTF-8 fails with the decoder's error, not as invalid JSON.
    const std::string undecodable = failure_of([&] { _get_json(url("/s")); }).first;
    EXPECT_FALSE(undecodable.starts_with("Invalid JSON response: ")) << undecodable;
    // No reply is queued for this path, and the call still raises runtime_error.
    EXPECT_THROW(_get_json(url("/nothing-queued-but-404")), std::runtime_error);
}

TEST_F(OAuthRequests, UnreachableServiceIsANetworkError) {
    std::string dead_url;
    {
        FakeHttpService gone;
        dead_url = gone.base_url() + "/x";
    }
    // A refused connection is wrapped as "Network error calling <url>: <detail>" with a non-empty
    // detail, and nests HttpNetworkError.
    const auto [message, cause] = failure_of([&] { _get_json(dead_url); });
    EXPECT_TRUE(message.starts_with("Network error calling " + dead_url + ": ")) << message;
    EXPECT_GT(message.size(), ("Network error calling " + dead_url + ": ").size());
    EXPECT_THROW(std::rethrow_exception(cause), platform::HttpNetworkError);
}

TEST_F(OAuthRequests, StalledServiceTimesOutWithinTheBound) {
    // Stalls before the reply and after the headers both time out. The 0.3 s bound covers the wait
    // for the body too, with elapsed time between 250 ms and 3 s.
    for (const auto stall : {testing::Stall::before_reply, testing::Stall::after_headers}) {
        service_.enqueue("POST", "/slow", {.status = 200, .body = "{", .stall = stall});
        const auto start = std::chrono::steady_clock::now();
        const auto [message, cause] = failure_of([&] { _post_json(url("/slow"), Json::object(), 0.3); });
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(message.starts_with("Network error calling " + url("/slow") + ": ")) << message;
        EXPECT_GE(elapsed, 250ms);
        EXPECT_LT(elapsed, 3s);
    }
}

TEST_F(OAuthRequests, RequestsThatCannotBeBuiltPassUnchanged) {
    // Unsupported schemes, malformed URLs and CR/LF header values raise invalid_argument
    // unwrapped, and nothing reaches the service.
    for (const std::string bad : {"ftp://127.0.0.1/x", "not a url", "file:///etc/passwd"}) {
        EXPECT_THROW(_get_json(bad), std::invalid_argument) << bad;
    }
    EXPECT_THROW(_get_json(url("/h"), 20.0, HeaderMap{{"Zelkor-Authorization", "a\r\nX-Injected: 1"}}),
                 std::invalid_argument);
    EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace zelkor::oauth
