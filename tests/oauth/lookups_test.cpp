/*
 * Checks the two account lookups against a fake HTTP service that answers from a queue of canned
 * replies: fetch_user_id_from_token posts to the validation endpoint, and fetch_tarnwell_account
 * makes a GET to the user-info endpoint. Each table case queues one reply and calls the lookup
 * once through outcome_of. outcome_of turns the three possible results (a value, nothing, or an
 * InvalidTokenError) into one comparable Outcome. After a table, the recorded requests are counted
 * against the cases, and the first request's body, target and headers are checked in sending
 * order.
 */
#include "oauth/lookups.h"

#include "support/env_guard.h"
#include "oauth/settings.h"
#include "oauth/tokens.h"
#include "support/fake_http_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace zelkor::oauth {
namespace {

using testing::FakeHttpService;
using testing::FakeResponse;
using testing::HttpFields;

// base() ends in "/zelkor/user/", so these paths pass only if the lookups append
// "api/user/validUserToken.do" and "web/user/getUser.do" to that base.
constexpr const char* kValidatePath = "/zelkor/user/api/user/validUserToken.do";
constexpr const char* kUserInfoPath = "/zelkor/user/web/user/getUser.do";

// What a lookup gave: a value, nothing, or InvalidTokenError with this message.
struct Rejected {
    std::string message;
    // True only when the error nests a std::runtime_error. The defaulted == compares this field
    // too, so an expected Rejected without a cause fails against a rejection that carries one.
    bool has_cause = false;
    bool operator==(const Rejected&) const = default;
};
using Outcome = std::variant<std::optional<std::string>, Rejected>;

// Catches only InvalidTokenError. Any other exception, and a nested cause that is not a
// runtime_error, escapes and fails the test instead of becoming an Outcome. When nothing is
// nested, rethrow_if_nested does nothing and has_cause stays false.
template <typename Call>
Outcome outcome_of(Call call) {
    try {
        return call();
    } catch (const InvalidTokenError& error) {
        bool has_cause = false;
        try {
            std::rethrow_if_nested(error);
        } catch (const std::runtime_error&) {
            has_cause = true;
        }
        return Rejected{error.what(), has_cause};
    }
}

// Text for failure output: a quoted value, "none", or the rejection with its cause flag.
std::string describe(const Outcome& outcome) {
    if (const auto* value = std::get_if<std::optional<std::string>>(&outcome)) {
        return *value ? "\"" + **value + "\"" : "none";
    }
    const auto& rejected = std::get<Rejected>(outcome);
    return "InvalidTokenError(" + rejected.message + (rejected.has_cause ? ", with cause)" : ")");
}

// Builds the optional alternative explicitly, so the variant never picks up Rejected by mistake.
Outcome none() {
    return std::optional<std::string>();
}
Outcome value(std::string text) {
    return std::optional<std::string>(std::move(text));
}

struct LookupCase {
    FakeResponse reply;
    Outcome expected;
};

// Drops Host and Content-Length, which vary with port and body size, and keeps the order of the
// rest so the order can be asserted.
HttpFields chosen_headers(const testing::RecordedRequest& request) {
    HttpFields out;
    for (const auto& [name, value] : request.headers) {
        if (name != "Host" && name != "Content-Length") out.emplace_back(name, value);
    }
    return out;
}

class OAuthLookups : public ::testing::Test {
protected:
    std::string base() const { return service_.base_url() + "/zelkor/user/"; }
    std::string validate_url() const { return service_.base_url() + kValidatePath; }
    std::string user_info_url() const { return service_.base_url() + kUserInfoPath; }

    testing::AccountEnvironment environment_;
    FakeHttpService service_;
};

FakeResponse ok(std::string body) {
    return {.status = 200, .body = std::move(body)};
}

// The rules these cases pin down: code may be 200 or "200", but 200.0 or a missing code is a
// rejection. userId that is empty or 0 falls through to user_id and then id, and the value is
// trimmed. The data "0", " 0 " and userId "0" map to zelkor_evaluation_user, while "00" stays as
// it is. Numeric data other than 0 is stringified. The rejection text prefers msg over message
// unless msg is empty, and keeps leading blanks while trailing ones go, as ".  spaced" shows. A
// non-object body gives nothing. Of the two HTTP 500 replies, "oops" gives nothing and the body
// mentioning Unauthorized is a rejection with a cause.
TEST_F(OAuthLookups, UserIdFromValidationReplies) {
    const std::vector<LookupCase> cases = {
        {ok(R"({"code": 200, "data": {"userId": 42}})"), value("42")},
        {ok(R"({"code": "200", "data": {"userId": "", "user_id": "  u7  "}})"), value("u7")},
        {ok(R"({"code": 200, "data": {"userId": 0, "id": "idv"}})"), value("idv")},
        {ok(R"({"code": 200, "data": {"x": 1}})"), none()},
        {ok(R"({"code": 200, "data": "0"})"), value("zelkor_evaluation_user")},
        {ok(R"({"code": 200, "data": " 0 "})"), value("zelkor_evaluation_user")},
        {ok(R"({"code": 200, "data": {"userId": "0"}})"), value("zelkor_evaluation_user")},
        {ok(R"({"code": 200, "data": {"userId": "00"}})"), value("00")},
        {ok(R"({"code": 200, "data": 0})"), none()},
        {ok(R"({"code": 200, "data": 17})"), value("17")},
        {ok(R"({"code": 200, "data": true})"), none()},
        {ok(R"({"code": 200, "data": false})"), none()},
        {ok(R"({"code": 200, "data": null})"), none()},
        {ok(R"({"code": 200})"), none()},
        {ok(R"({"data": {"userId": 1}})"), Rejected{"Token rejected by auth server (code=None)."}},
        {ok(R"({"code": 200.0, "data": {"userId": 1}})"), Rejected{"Token rejected by auth server (code=200.0)."}},
        {ok(R"({"code": 500, "msg": "", "message": "busy"})"), Rejected{"Token rejected by auth server (code=500). busy"}},
        {ok(R"({"code": "500", "msg": "", "message": ""})"), Rejected{"Token rejected by auth server (code=500)."}},
        {ok(R"({"code": 500, "msg": " spaced ", "message": "m"})"),
         Rejected{"Token rejected by auth server (code=500).  spaced"}},
        {ok(R"({"code": 403, "msg": "fine, really"})"), Rejected{"Token rejected by auth server (code=403). fine, really"}},
        {ok("not json"), none()},
        {ok("[1]"), none()},
        {{.status = 500, .body = "oops"}, none()},
        {{.status = 401, .body = R"({"message": "expired"})"},
         Rejected{"Token rejected by auth server. HTTP 401 calling " + validate_url() + R"(: {"message": "expired"})", true}},
        {{.status = 500, .body = "  Unauthorized access  "},
         Rejected{"Token rejected by auth server. HTTP 500 calling " + validate_url() + ":   Unauthorized access", true}},
    };
    // Exactly one reply is queued per call, so request i belongs to case i.
    for (const LookupCase& c : cases) {
        service_.enqueue("POST", kValidatePath, c.reply);
        const Outcome got = outcome_of([&] { return fetch_user_id_from_token(base(), "tok"); });
        EXPECT_EQ(got, c.expected) << c.reply.body << " -> " << describe(got);
    }
    const auto requests = service_.requests();
    // Asserted before indexing requests[0].
    ASSERT_EQ(requests.size(), cases.size());
    // The token travels both in the JSON body and raw in Zelkor-Authorization, with no scheme
    // prefix.
    EXPECT_EQ(requests[0].body, R"({"zelkorToken": "tok"})");
    EXPECT_EQ(chosen_headers(requests[0]),
              (HttpFields{{"Content-Type", "application/json"}, {"Accept", "application/json"},
                          {"User-Agent", DEFAULT_HTTP_USER_AGENT}, {"Zelkor-Authorization", "tok"}}));
}

// An empty token and a token with CR/LF both return nothing without a request, but a token of
// blanks is sent as it is.
TEST_F(OAuthLookups, UserIdWithoutAUsableToken) {
    EXPECT_EQ(fetch_user_id_from_token(base(), ""), std::nullopt);
    // A token that cannot travel in a header is refused before anything is sent.
    EXPECT_EQ(fetch_user_id_from_token(base(), "t401\r\nX-Injected: 1"), std::nullopt);
    EXPECT_TRUE(service_.requests().empty());
    // Blanks are a token and are sent.
    service_.enqueue("POST", kValidatePath, ok(R"({"code": 200, "data": "u"})"));
    EXPECT_EQ(fetch_user_id_from_token(base(), "  "), "u");
    EXPECT_EQ(service_.requests().size(), 1U);
}

// The fake service is destroyed at the end of the inner scope, so nothing answers at dead_base.
// Both lookups give nullopt rather than throwing.
TEST_F(OAuthLookups, UnreachableServiceGivesNothing) {
    std::string dead_base;
    {
        FakeHttpService gone;
        dead_base = gone.base_url() + "/zelkor/user/";
    }
    EXPECT_EQ(fetch_user_id_from_token(dead_base, "tok"), std::nullopt);
    EXPECT_EQ(fetch_tarnwell_account(dead_base, "u", "tok"), std::nullopt);
}

// The user-info rules: account is trimmed, and a number becomes text. An empty, blank or missing
// account, or data that is not an object, gives nothing. A code other than 200 rejects only when
// the message text marks a bad token, as "token expired" does and "server busy" does not. The
// matching ignores case (TOKEN, UnAuthorized), works without a code, and here trims both ends of
// the message. HTTP 403 is a rejection with a cause, while HTTP 500 "busy" and a truncated body
// give nothing.
TEST_F(OAuthLookups, AccountWithAToken) {
    const std::vector<LookupCase> cases = {
        {ok(R"({"code": 200, "data": {"account": "  acc  "}})"), value("acc")},
        {ok(R"({"code": "200", "data": {"account": 5}})"), value("5")},
        {ok(R"({"code": 200, "data": {"account": ""}})"), none()},
        {ok(R"({"code": 200, "data": {"account": "   "}})"), none()},
        {ok(R"({"code": 200, "data": {}})"), none()},
        {ok(R"({"code": 200, "data": ["acc"]})"), none()},
        {ok(R"({"code": 200, "data": "acc"})"), none()},
        {ok(R"({"code": 401, "msg": "token expired"})"),
         Rejected{"Token rejected by user-info endpoint (code=401). token expired"}},
        {ok(R"({"code": 401, "msg": "server busy"})"), none()},
        {ok(R"({"code": 500, "msg": "用户未登录"})"), Rejected{"Token rejected by user-info endpoint (code=500). 用户未登录"}},
        {ok(R"({"code": "500", "message": "凭证已失效 "})"),
         Rejected{"Token rejected by user-info endpoint (code=500). 凭证已失效"}},
        {ok(R"({"code": 1, "msg": "", "message": "  UnAuthorized  "})"),
         Rejected{"Token rejected by user-info endpoint (code=1). UnAuthorized"}},
        {ok(R"({"msg": "TOKEN"})"), Rejected{"Token rejected by user-info endpoint (code=None). TOKEN"}},
        {ok(R"({"code": 401})"), none()},
        {{.status = 403, .body = "no"},
         Rejected{"Token rejected by user-info endpoint. HTTP 403 calling " + user_info_url() + ": no", true}},
        {{.status = 500, .body = "busy"}, none()},
        {ok("{"), none()},
    };
    for (const LookupCase& c : cases) {
        service_.enqueue("GET", kUserInfoPath, c.reply);
        const Outcome got = outcome_of([&] { return fetch_tarnwell_account(base(), "u1", "tok"); });
        EXPECT_EQ(got, c.expected) << c.reply.body << " -> " << describe(got);
    }
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), cases.size());
    EXPECT_EQ(requests[0].target, kUserInfoPath);
    // The user id and the token are sent in custom headers, with the token sent twice.
    EXPECT_EQ(chosen_headers(requests[0]),
              (HttpFields{{"Accept", "*/*"}, {"User-Agent", DEFAULT_HTTP_USER_AGENT}, {"x-user-id", "u1"},
                          {"Zelkor-Authorization", "tok"}, {"x-user-token", "tok"}}));
}

// Without a token, even a 401 status or a token-related message yields nothing. No token headers
// are sent, as with the two-argument call.
TEST_F(OAuthLookups, AccountWithoutATokenIsNeverRejected) {
    const std::vector<FakeResponse> replies = {
        {.status = 401, .body = "Unauthorized"},
        ok(R"({"code": 401, "msg": "token expired"})"),
    };
    for (const std::optional<std::string_view> token : {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
        for (const FakeResponse& reply : replies) {
            service_.enqueue("GET", kUserInfoPath, reply);
            EXPECT_EQ(outcome_of([&] { return fetch_tarnwell_account(base(), "u1", token); }), none()) << reply.body;
        }
    }
    service_.enqueue("GET", kUserInfoPath, ok(R"({"code": 200, "data": {"account": "acc"}})"));
    EXPECT_EQ(fetch_tarnwell_account(base(), "u1"), "acc");
    for (const auto& request : service_.requests()) {
        EXPECT_EQ(chosen_headers(request),
                  (HttpFields{{"Accept", "*/*"}, {"User-Agent", DEFAULT_HTTP_USER_AGENT}, {"x-user-id", "u1"}}));
    }
    EXPECT_EQ(fetch_tarnwell_account(base(), "", "tok"), std::nullopt);
    // 2 tokens × 2 replies + 1 = 5 requests. An empty user id returns nullopt before sending, so
    // the count stays 5.
    EXPECT_EQ(service_.requests().size(), 5U) << "the empty user id sends nothing";
}

}  // namespace
}  // namespace zelkor::oauth
