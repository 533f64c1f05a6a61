/*
 * Drives the PKCE browser login against a fake HTTP service and an AccountWorld whose hooks supply
 * the clock, sleeps, browser opener and token file. The fixture's login() calls
 * detail::run_login_flow with client id "cid" and a default frontend. The flow builds the
 * authorize URL, reports it, opens the browser, then polls the token-by-verifier endpoint with
 * pauses until tokens arrive or the deadline passes. Other tests cover a single poll, the code
 * exchange, Ctrl-C and the browser opener's refusals.
 */
#include "oauth/login.h"

#include "support/account_world.h"
#include "oauth/hooks.h"
#include "oauth/tokens.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sigint.h"
#include "support/fake_http_service.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::oauth {
namespace {

using platform::Json;
using testing::FakeHttpService;
using testing::FakeResponse;

constexpr const char* kPollPath = "/zelkor/user/web/oauth/getTokenByCodeVerifier.do";

// The value of `key` in the query of `url`, still encoded; "" when it has none.
std::string query_value(const std::string& url, const std::string& key) {
    const std::size_t query = url.find('?');
    if (query == std::string::npos) return {};
    std::string_view rest = std::string_view(url).substr(query + 1);
    while (!rest.empty()) {
        const std::string_view pair = rest.substr(0, rest.find('&'));
        // Comparing key plus "=" against the pair's start keeps "state" from matching "statex=".
        // Trace: "u?a=1&b=2" with key "b": "a=1" misses, four characters are dropped, then "b=2"
        // yields "2".
        if (pair.substr(0, key.size() + 1) == key + "=") return std::string(pair.substr(key.size() + 1));
        // min stops at the end when the last pair has no "&" after it.
        rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    }
    return {};
}

// S256 computed here independently of the client's own code.
std::string s256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    // Base64url without padding: 32 digest bytes are 256 bits, which give 42 six-bit characters
    // with 4 bits left over.
    for (const unsigned char byte : digest) {
        buffer = (buffer << 8U) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(buffer >> static_cast<unsigned>(bits)) & 63U];
        }
    }
    // Those 4 leftover bits are shifted left by 2 to make the 43rd character.
    if (bits > 0) out += alphabet[(buffer << static_cast<unsigned>(6 - bits)) & 63U];
    return out;
}

FakeResponse ok(std::string body) {
    return {.status = 200, .body = std::move(body)};
}

class OAuthLogin : public ::testing::Test {
protected:
    // Endpoints hang off this base, so the poll path is the base plus
    // "web/oauth/getTokenByCodeVerifier.do".
    std::string base() const { return service_.base_url() + "/zelkor/user/"; }

    LoginFlowResult login(LoginFlowOptions options) {
        // The default frontend is used only when the test gave none.
        if (!options.frontend_base_url) options.frontend_base_url = "https://front.example/";
        return detail::run_login_flow(base(), "cid", options, world_.hooks);
    }

    // Returns the exception's message, or "(no error)" so a login that should have failed shows up
    // as a mismatch.
    std::string failure_of_login(LoginFlowOptions options) {
        try {
            login(std::move(options));
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(no error)";
    }

    testing::AccountWorld world_;
    FakeHttpService service_;
};

TEST_F(OAuthLogin, WholePkceLogin) {
    std::mutex mutex;
    std::string challenge_sent;
    // Accepts only a body with one key whose codeVerifier hashes to the challenge sent in the
    // authorize URL. The mutex guards challenge_sent, which the callback writes and this handler
    // reads.
    service_.set_handler("POST", kPollPath, [&](const testing::RecordedRequest& request) {
        const Json body = platform::parse_json(request.body);
        std::lock_guard lock(mutex);
        if (body.size() != 1 || s256(body.at("codeVerifier").get<std::string>()) != challenge_sent) {
            return FakeResponse{.status = 400, .body = "bad verifier"};
        }
        return ok(R"({"code": 200, "data": {"accessToken": "acc", "refreshToken": "ref", "expiresIn": 7200}})");
    });
    // Not ready (with a token that must not count), then the tokens.
    service_.enqueue("POST", kPollPath, ok(R"({"code": "425", "message": "pending", "accessToken": "early"})"));

    std::vector<std::string> events;
    std::vector<Json> replies;
    world_.hooks.open_browser = [&](const std::string& url) {
        events.push_back("browser " + url);
        return true;
    };
    const LoginFlowResult result = login({
        .on_authorize_url =
            [&](const std::string& url) {
                events.push_back("callback " + url);
                std::lock_guard lock(mutex);
                challenge_sent = query_value(url, "code_challenge");
            },
        .on_poll_response = [&](const Json& reply) { replies.push_back(reply); },
    });

    const std::string url = result.authorize_url;
    // The callback runs before the browser opens, and both get the same URL.
    EXPECT_EQ(events, (std::vector<std::string>{"callback " + url, "browser " + url}));
    EXPECT_TRUE(url.starts_with("https://front.example/authLogin?client_id=cid&response_type=code&redirect_uri="));
    EXPECT_EQ(result.redirect_uri, base() + "web/oauth/callback.do");
    const std::string state = query_value(url, "state");
    EXPECT_EQ(state.size(), 32U);
    EXPECT_EQ(query_value(url, "scope"), "all");
    EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
    EXPECT_EQ(url.find("https://127"), std::string::npos) << "the redirect URI is encoded";

    const OAuthTokens expected{.access_token = "acc",
                               .refresh_token = "ref",
                               .expires_in = 7200,
                               .saved_at = world_.now,
                               .oauth_base_url = base(),
                               .client_id = "cid"};
    EXPECT_EQ(result.tokens, expected);
    EXPECT_EQ(detail::load_saved_tokens(world_.hooks), expected);
    // One 3-second pause between the two polls.
    EXPECT_EQ(world_.sleeps, std::vector<double>{3.0});
    ASSERT_EQ(replies.size(), 2U);
    EXPECT_EQ(replies[0].at("code"), "425");
    EXPECT_EQ(replies[1].at("data").at("accessToken"), "acc");

    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2U);
    // The poll body never carries the state value.
    EXPECT_EQ(requests[0].body, requests[1].body) << "one verifier for the whole login";
    EXPECT_EQ(requests[0].body.find(state), std::string::npos);
}

TEST_F(OAuthLogin, TimeOutOfZeroOrLessPollsNever) {
    // With 0 or -5 the deadline has passed before the first poll. The URL is still reported and
    // the browser opened once per run, but no request is sent and no token file is written.
    for (const int timeout : {0, -5}) {
        int callbacks = 0;
        const std::string message = failure_of_login(
            {.timeout_seconds = timeout, .on_authorize_url = [&](const std::string&) { ++callbacks; }});
        EXPECT_EQ(message, "Login timed out after " + std::to_string(timeout) +
                               "s waiting for browser authorization. Please try again.");
        EXPECT_EQ(callbacks, 1);
    }
    EXPECT_EQ(world_.opened.size(), 2U);
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(world_.auth_file()));
}

TEST_F(OAuthLogin, FailedPollsAreDroppedUntilTheDeadline) {
    // Five ways a poll can fail: an error code, HTTP 503, text that is not JSON, a bad expiresIn,
    // and pending. Each is dropped and polling goes on.
    const std::vector<FakeResponse> replies = {
        ok(R"({"code": 500, "message": "no token here"})"),
        {.status = 503, .body = "down"},
        ok("not json"),
        ok(R"({"data": {"accessToken": "a", "expiresIn": "abc"}})"),
        ok(R"({"code": 425})"),
    };
    for (const FakeResponse& reply : replies) service_.enqueue("POST", kPollPath, reply);
    world_.browser_opens = false;  // a browser that cannot be opened changes nothing
    int parsed = 0;
    const std::string message = failure_of_login({
        .timeout_seconds = 13,
        .on_poll_response =
            [&](const Json&) {
                ++parsed;
                // The callback's own exception is swallowed like a failed poll. Three replies
                // parse: the 500 reply, the bad expiresIn reply and the 425 reply.
                throw std::runtime_error("callback failure");
            },
    });
    EXPECT_EQ(message, "Login timed out after 13s waiting for browser authorization. Please try again.");
    EXPECT_EQ(service_.requests().size(), 5U);
    // Pauses are 3 s until the 13 s deadline: 4 × 3 = 12, so the fifth pause is cut to the 1 s
    // that remains.
    EXPECT_EQ(world_.sleeps, (std::vector<double>{3, 3, 3, 3, 1}));
    EXPECT_EQ(parsed, 3) << "only replies that were parsed reach the callback";
    // The open attempt is still recorded, even though the browser could not be opened.
    EXPECT_EQ(world_.opened.size(), 1U);
}

TEST_F(OAuthLogin, SuccessArrivingAfterTheDeadlineCounts) {
    service_.enqueue("POST", kPollPath, ok(R"({"accessToken": "late"})"));
    const LoginFlowResult result = login({
        .timeout_seconds = 5,
        .on_poll_response = [&](const Json&) { world_.now += 60; },  // the request took long
    });
    EXPECT_EQ(result.tokens.access_token, "late");
    EXPECT_EQ(detail::load_saved_tokens(world_.hooks)->access_token, "late");
}

TEST_F(OAuthLogin, EmptyAccessTokenSavesNothing) {
    // Tokens are saved first so the failed login can be shown to leave the file byte for byte.
    detail::save_tokens(OAuthTokens{.access_token = "kept",
                                    .refresh_token = "",
                                    .expires_in = 1,
                                    .saved_at = 2,
                                    .oauth_base_url = base(),
                                    .client_id = "c"},
                        world_.hooks);
    const std::string before = platform::read_file(world_.auth_file());
    service_.enqueue("POST", kPollPath, ok(R"({"code": 200, "data": {"accessToken": "", "refreshToken": "r"}})"));
    EXPECT_EQ(failure_of_login({}), "Token endpoint returned empty access token");
    EXPECT_EQ(platform::read_file(world_.auth_file()), before);
}

TEST_F(OAuthLogin, FailuresBeforeThePoll) {
    // A frontend of only spaces counts as empty. run_login_flow is called directly, so login()'s
    // default frontend is not applied, and the failure comes before the callback runs.
    platform::set_env("ZELKOR_FRONTEND", "   ");
    int callbacks = 0;
    LoginFlowOptions blank_front{.on_authorize_url = [&](const std::string&) { ++callbacks; }};
    try {
        detail::run_login_flow(base(), "cid", blank_front, world_.hooks);
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Frontend base URL is empty");
    }
    EXPECT_EQ(callbacks, 0);

    // An exception from the callback escapes, and the browser is never opened.
    EXPECT_EQ(failure_of_login({.on_authorize_url = [](const std::string&) { throw std::runtime_error("mine"); }}),
              "mine");
    EXPECT_TRUE(world_.opened.empty());

    service_.enqueue("POST", kPollPath, ok(R"({"accessToken": "a"})"));
    // open_browser false skips the opener but still polls once.
    login({.open_browser = false});
    EXPECT_TRUE(world_.opened.empty());
    EXPECT_EQ(service_.requests().size(), 1U);
}

struct PollCase {
    std::string reply;
    std::optional<OAuthTokens> expected;  // nullopt: not ready yet
};

TEST_F(OAuthLogin, OnePollTable) {
    const auto tokens = [&](std::string access, std::string refresh, std::int64_t expires) {
        return OAuthTokens{.access_token = std::move(access),
                           .refresh_token = std::move(refresh),
                           .expires_in = expires,
                           .saved_at = world_.now,
                           .oauth_base_url = base(),
                           .client_id = "cid"};
    };
    // A code of 425, as a number or a string, means not ready even when a token is present; a code
    // of 425.0 does not, and the token is taken. A missing or zero expiresIn gives 3600, "7200" is
    // parsed, 7200.9 becomes 7200, and an access token of 12 becomes "12". Tokens are read at the
    // top level or under "data".
    const std::vector<PollCase> cases = {
        {R"({"code": 425, "accessToken": "a"})", std::nullopt},
        {R"({"code": "425", "data": {"accessToken": "a"}})", std::nullopt},
        {R"({"accessToken": "a"})", tokens("a", "", 3600)},
        {R"({"code": 425.0, "accessToken": "a", "expiresIn": 0})", tokens("a", "", 3600)},
        {R"({"code": 200, "data": {"accessToken": "a", "expiresIn": "7200"}})", tokens("a", "", 7200)},
        {R"({"data": {"accessToken": 12, "refreshToken": "r", "expiresIn": 7200.9}})", tokens("12", "r", 7200)},
    };
    for (const PollCase& c : cases) {
        service_.enqueue("POST", kPollPath, ok(c.reply));
        if (c.expected) {
            // nullptr means no reply callback is passed.
            EXPECT_EQ(detail::get_token_by_code_verifier(base(), "cid", "v", nullptr, world_.hooks), *c.expected)
                << c.reply;
        } else {
            EXPECT_THROW(detail::get_token_by_code_verifier(base(), "cid", "v", nullptr, world_.hooks),
                         detail::CodeVerifierNotReady)
                << c.reply;
        }
    }
    // The pending message, trimmed, becomes the exception text; the call below uses the overload
    // without a callback or hooks.
    service_.enqueue("POST", kPollPath, ok(R"({"code": 425, "message": " wait "})"));
    try {
        get_token_by_code_verifier(base(), "cid", "v");
        ADD_FAILURE();
    } catch (const detail::CodeVerifierNotReady& error) {
        EXPECT_STREQ(error.what(), "wait");
    }
    EXPECT_EQ(service_.requests().back().body, R"({"codeVerifier": "v"})");
}

TEST_F(OAuthLogin, CodeExchange) {
    service_.enqueue("POST", "/zelkor/user/web/oauth/token.do", ok(R"({"data": {"accessToken": "x", "expiresIn": 60}})"));
    const OAuthTokens tokens = exchange_code_for_tokens(base(), "cid", "the-code", "https://r.example/cb", "ver");
    EXPECT_EQ(tokens.access_token, "x");
    EXPECT_EQ(tokens.expires_in, 60);
    // The body carries four fields in this order, and the exchange returns tokens without writing
    // the token file.
    EXPECT_EQ(service_.requests().at(0).body,
              R"({"clientId": "cid", "code": "the-code", "redirectUri": "https://r.example/cb", "codeVerifier": "ver"})");
    EXPECT_FALSE(std::filesystem::exists(world_.auth_file()));
}

class OAuthLoginInterrupt : public OAuthLogin {
protected:
    void SetUp() override {
        // Presses left over from earlier tests are drained so they cannot end this one; TearDown
        // drains again before uninstalling.
        platform::install_sigint_owner();
        platform::take_sigint_presses();
    }
    void TearDown() override {
        platform::take_sigint_presses();
        platform::uninstall_sigint_owner();
    }
};

TEST_F(OAuthLoginInterrupt, CtrlCEndsTheLoginPromptly) {
    // Pressed while a poll is under way: the pause that follows ends at once.
    service_.set_handler("POST", kPollPath, [](const testing::RecordedRequest&) { return ok(R"({"code": 425})"); });
    // The real sleep hook is used, so the test measures that an actual 3-second pause ends early.
    world_.hooks.sleep = detail::default_hooks().sleep;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(login({.on_poll_response = [](const Json&) { platform::simulate_sigint(); }}),
                 platform::KeyboardInterrupt);
    // Under 2 s, which is shorter than one 3-second pause.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(service_.requests().size(), 1U);

    // An interrupt raised inside the poll is not swallowed as a failed poll.
    EXPECT_THROW(login({.on_poll_response = [](const Json&) { throw platform::KeyboardInterrupt{}; }}),
                 platform::KeyboardInterrupt);
    EXPECT_EQ(service_.requests().size(), 2U);
}

TEST(OAuthBrowser, OnlyWebAddressesAreHandedToTheOpener) {
    const auto& open = detail::default_hooks().open_browser;
    // The default opener returns false for each of these.
    for (const std::string url : {"file:///etc/passwd", "-h", "javascript:alert(1)", "", "ftp://x.example"}) {
        EXPECT_FALSE(open(url)) << url;
    }
}

}  // namespace
}  // namespace zelkor::oauth
