/*
 * Tests the local expiry rule for saved OAuth tokens and the refresh flow built on it.
 * token_is_still_valid treats a record as expired 60 seconds before saved_at + expires_in, and
 * treats a zero moment or a lifetime of zero or less as never expiring. The fixture's AccountWorld
 * supplies the hooks, a settable clock (world_.now) and the auth file. get_valid_token returns the
 * saved token while it is valid, and otherwise posts the saved refresh token and saves the result.
 * force_refresh_token skips the validity check. Both act only when the saved record's base URL
 * matches the one given.
 */
#include "oauth/refresh.h"

#include "support/account_world.h"
#include "oauth/tokens.h"
#include "platform/files.h"
#include "support/fake_http_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelkor::oauth {
namespace {

using platform::Json;
using testing::FakeHttpService;

constexpr const char* kRefreshPath = "/zelkor/user/web/oauth/refresh.do";

struct ValidityCase {
    const char* label;
    OAuthTokens tokens;
    double now;
    bool valid;
};

// Only the access token, lifetime and saved moment vary; the other fields are fixed.
OAuthTokens record(std::string access, std::int64_t expires_in, double saved_at) {
    return OAuthTokens{.access_token = std::move(access),
                       .refresh_token = "r",
                       .expires_in = expires_in,
                       .saved_at = saved_at,
                       .oauth_base_url = "https://u.example/",
                       .client_id = "c"};
}

TEST(OAuthValidity, Table) {
    const double s = 1'700'000'000.0;
    // The skew is 60 s: with a 3600 s lifetime, s+3539 is valid and s+3540 is not. For the
    // fraction case the limit is s+0.5+3540 = s+3540.5, so s+3540.25 is still valid; times are
    // compared as doubles, not whole seconds.
    const std::vector<ValidityCase> cases = {
        {"no access token", record("", 3600, s), s, false},
        {"no access token, no moment", record("", 3600, 0), s, false},
        {"no moment recorded", record("a", 3600, 0), s + 1e9, true},
        {"open-ended lifetime", record("a", 0, s), s + 1e9, true},
        {"negative lifetime", record("a", -5, s), s + 1e9, true},
        {"one second before the skew", record("a", 3600, s), s + 3539, true},
        {"exactly at the skew", record("a", 3600, s), s + 3540, false},
        {"after the skew", record("a", 3600, s), s + 3541, false},
        {"fraction before", record("a", 3600, s + 0.5), s + 3540.25, true},
    };
    for (const ValidityCase& c : cases) {
        EXPECT_EQ(detail::token_is_still_valid(c.tokens, c.now), c.valid) << c.label;
    }
    // The public form reads the real clock.
    EXPECT_TRUE(_token_is_still_valid(record("a", 3600, 1e12)));
    EXPECT_FALSE(_token_is_still_valid(record("a", 3600, 1.0)));
}

class OAuthRefresh : public ::testing::Test {
protected:
    std::string base() const { return service_.base_url() + "/zelkor/user/"; }

    // Saves with base() as the OAuth URL, so the record matches what the tests look up. The client
    // id defaults to "saved-client" so its later use can be told apart.
    void save(std::string access, std::string refresh, std::int64_t expires_in, double saved_at,
              std::string client_id = "saved-client") {
        detail::save_tokens(OAuthTokens{.access_token = std::move(access),
                                        .refresh_token = std::move(refresh),
                                        .expires_in = expires_in,
                                        .saved_at = saved_at,
                                        .oauth_base_url = base(),
                                        .client_id = std::move(client_id)},
                            world_.hooks);
    }
    std::string file_bytes() const { return platform::read_file(world_.auth_file()); }
    // 4000 s back exceeds the 3600 s lifetime used everywhere.
    double expired_moment() const { return world_.now - 4000; }

    testing::AccountWorld world_;
    FakeHttpService service_;
};

TEST_F(OAuthRefresh, NothingToDoWithoutAMatchingSavedLogin) {
    EXPECT_EQ(detail::get_valid_token(base(), "c", world_.hooks), std::nullopt);
    EXPECT_EQ(detail::force_refresh_token(base(), "c", world_.hooks), std::nullopt);

    save("a", "r", 3600, expired_moment());
    const std::string before = file_bytes();
    // Even the same URL without its trailing slash counts as no match. Neither call sends a
    // request or rewrites the file.
    const std::string no_slash = base().substr(0, base().size() - 1);
    for (const std::string& other : {no_slash, service_.base_url() + "/other/"}) {
        EXPECT_EQ(detail::get_valid_token(other, "c", world_.hooks), std::nullopt) << other;
        EXPECT_EQ(detail::force_refresh_token(other, "c", world_.hooks), std::nullopt) << other;
    }
    EXPECT_EQ(file_bytes(), before);
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(OAuthRefresh, ValidSavedTokenNeedsNoRequest) {
    save("valid", "r", 3600, world_.now - 100);
    EXPECT_EQ(detail::get_valid_token(base(), "c", world_.hooks), "valid");
    // An expired record with an empty refresh token gives nullopt from both calls without any
    // request, including the forced one.
    save("expired", "", 3600, expired_moment());
    EXPECT_EQ(detail::get_valid_token(base(), "c", world_.hooks), std::nullopt);
    EXPECT_EQ(detail::force_refresh_token(base(), "c", world_.hooks), std::nullopt);
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(OAuthRefresh, ExpiredTokenIsRefreshedAndSaved) {
    // The reply may wrap its fields in code/data or give them at top level. A missing or null
    // expiresIn keeps the old lifetime, and a missing refresh token keeps the old one.
    for (const std::string reply : {R"({"code": 200, "data": {"accessToken": "new"}})",
                                    R"({"accessToken": "new", "expiresIn": null})"}) {
        save("old", "refresh-1", 3600, expired_moment());
        service_.enqueue("POST", kRefreshPath, {.status = 200, .body = reply});
        // Advancing the clock shows that saved_at is restamped with the refresh moment.
        world_.now += 1.5;
        EXPECT_EQ(detail::get_valid_token(base(), "argument-client", world_.hooks), "new") << reply;
        EXPECT_EQ(detail::load_saved_tokens(world_.hooks),
                  (OAuthTokens{.access_token = "new",
                               .refresh_token = "refresh-1",
                               .expires_in = 3600,
                               .saved_at = world_.now,
                               .oauth_base_url = base(),
                               .client_id = "saved-client"}));
    }
    // The request: the saved client id and refresh token, in this order, to the joined URL.
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].target, kRefreshPath);
    // The saved client id is sent, not the argument, with clientId before refreshToken. No
    // authorization header is added.
    EXPECT_EQ(requests[0].body, R"({"clientId": "saved-client", "refreshToken": "refresh-1"})");
    EXPECT_FALSE(requests[0].header("Zelkor-Authorization").has_value());
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
}

TEST_F(OAuthRefresh, FailedRefreshLeavesTheFileAlone) {
    // Each reply is a failure: a bad status, a body that is not JSON, a non-200 code, an empty or
    // null access token, or an expiresIn that is not numeric. A numeric string such as "60" is
    // accepted in the next test. get_valid_token returns nullopt and the file stays
    // byte-identical.
    const std::vector<testing::FakeResponse> replies = {
        {.status = 401, .body = R"({"message": "expired"})"},
        {.status = 200, .body = "not json"},
        {.status = 200, .body = R"({"code": 500, "message": "no"})"},
        {.status = 200, .body = R"({"data": {"accessToken": ""}})"},
        {.status = 200, .body = R"({"data": {"accessToken": null, "refreshToken": "x"}})"},
        {.status = 200, .body = R"({"data": {"accessToken": "a", "expiresIn": "soon"}})"},
    };
    save("old", "r", 3600, expired_moment());
    const std::string before = file_bytes();
    for (const auto& reply : replies) {
        service_.enqueue("POST", kRefreshPath, reply);
        EXPECT_EQ(detail::get_valid_token(base(), "c", world_.hooks), std::nullopt) << reply.body;
        EXPECT_EQ(file_bytes(), before) << reply.body;
    }
    EXPECT_EQ(service_.requests().size(), replies.size());
}

TEST_F(OAuthRefresh, ForceRefreshIgnoresTheLocalLifetime) {
    // Saved just now, so the token is valid, yet the forced call still refreshes.
    save("still-valid", "r", 3600, world_.now);
    service_.enqueue("POST", kRefreshPath,
                     {.status = 200, .body = R"({"data": {"accessToken": "forced", "refreshToken": "r2", "expiresIn": "60"}})"});
    EXPECT_EQ(detail::force_refresh_token(base(), "c", world_.hooks), "forced");
    const auto saved = detail::load_saved_tokens(world_.hooks);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->refresh_token, "r2");
    // The string "60" is stored as the integer 60.
    EXPECT_EQ(saved->expires_in, 60);
    EXPECT_EQ(service_.requests().size(), 1U);
}

TEST_F(OAuthRefresh, RefreshTokensRaisesWithTheRequestText) {
    service_.enqueue("POST", kRefreshPath, {.status = 200, .body = R"({"code": 401, "message": " denied "})"});
    try {
        // A non-200 code raises runtime_error with the server message trimmed to "denied".
        detail::refresh_tokens(base(), "c", "r", world_.hooks);
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "denied");
    }
    service_.enqueue("POST", kRefreshPath, {.status = 200, .body = R"({"accessToken": "", "refreshToken": null})"});
    // refresh_tokens does not reject an empty access token itself. A null refresh token falls back
    // to the one sent, and the client id is the argument.
    const OAuthTokens empty = detail::refresh_tokens(base(), "c", "sent", world_.hooks);
    EXPECT_EQ(empty.access_token, "");
    EXPECT_EQ(empty.refresh_token, "sent");
    EXPECT_EQ(empty.client_id, "c");
    EXPECT_FALSE(std::filesystem::exists(world_.auth_file())) << "refresh_tokens never saves";
}

}  // namespace
}  // namespace zelkor::oauth
