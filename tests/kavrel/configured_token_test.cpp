/*
 * Checks how a configured default token is found in the configuration and turned into a token to
 * use. _find_config_value searches for a key depth first, _parse_configured_token_payload decodes
 * strings that hold JSON objects, and _configured_tokens_from_payload reads a token record
 * leniently against a target service and client. detail::resolve_configured_token combines these
 * with the saved-token file and the refresh service simulated by StartupWorld. Each resolution
 * case checks the returned token, the token file afterwards and the refresh calls made.
 */
#include "kavrel/startup/configured_token.h"

#include "oauth/tokens.h"
#include "platform/json.h"
#include "startup_world.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using platform::Json;

// A null pointer means the key was not found, while a found JSON null prints as "null", so
// expected texts can tell the two apart.
std::string text_of(const Json* value) {
    return value == nullptr ? "none" : platform::write_json(*value);
}

TEST(ConfiguredToken, SearchIsDepthFirstInEntryOrder) {
    // Keys match exactly, including case. A string value equal to the key is no match, and a
    // payload that is neither object nor array yields nothing. In arrays the elements are searched
    // in order.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"defaultToken": "a"})", R"("a")"},
        // A nested value found in an earlier entry wins over a later entry of the outer map.
        {R"({"x": {"defaultToken": "nested"}, "defaultToken": "outer"})", R"("nested")"},
        // A null ends the search of the map holding it: the later nested value is not reached.
        {R"({"defaultToken": null, "x": {"defaultToken": "later"}})", "null"},
        // ... but inside a nested map the null counts as nothing found there.
        {R"({"a": {"defaultToken": null}, "b": {"defaultToken": "v"}})", R"("v")"},
        {R"([{"x": 1}, {"defaultToken": "first"}, {"defaultToken": "second"}])", R"("first")"},
        {R"({"l": [{"defaultToken": null}, {"defaultToken": {"accessToken": "t"}}]})", R"({"accessToken": "t"})"},
        {R"({"a": {"b": {"c": [{"defaultToken": 5}]}}})", "5"},
        {R"({"DefaultToken": "x", "defaultTokens": "y", "k": "defaultToken"})", "none"},
        {R"("defaultToken")", "none"},
        {"null", "none"},
    };
    for (const auto& [payload, expected] : cases) {
        SCOPED_TRACE(payload);
        const Json value = platform::parse_json(payload);
        EXPECT_EQ(text_of(_find_config_value(value, "defaultToken")), expected);
    }
}

// Only a string whose trimmed text parses as a JSON object is replaced by that object. Any other
// string, including braces that are not JSON or a JSON array, comes back exactly as given, and
// non-strings pass through.
TEST(ConfiguredToken, OnlyAnObjectTextIsDecoded) {
    const std::vector<std::pair<Json, Json>> cases = {
        {Json(" {\"accessToken\": \"a\"} \n"), Json{{"accessToken", "a"}}},
        {Json(" {not json} "), Json(" {not json} ")},  // given back untrimmed
        {Json(" [1] "), Json(" [1] ")},
        {Json("plain"), Json("plain")},
        {Json(7), Json(7)},
        {Json{{"k", "v"}}, Json{{"k", "v"}}},
    };
    for (const auto& [raw, expected] : cases) {
        SCOPED_TRACE(platform::write_json(raw));
        EXPECT_EQ(_parse_configured_token_payload(raw), expected);
    }
}

class ConfiguredTokenRecord : public ::testing::Test {
protected:
    // The text is parsed as JSON first, so a case written as a JSON string exercises the decoding
    // of object text inside a string.
    std::optional<oauth::OAuthTokens> record(const std::string& payload_text) {
        return _configured_tokens_from_payload(platform::parse_json(payload_text), target());
    }
    // The base URL and client that a record falls back to when its own values are missing, blank
    // or not strings.
    ConfiguredTokenTarget target() const { return {.oauth_base_url = "https://user.example/api/", .client_id = "cid"}; }

    zelkor::testing::AccountEnvironment environment_;
};

// Builds expected records; the default base URL and client equal target(), which is what a record
// gets when it names none of its own.
oauth::OAuthTokens tokens(std::string access, std::string refresh, std::int64_t expires_in, double saved_at,
                          std::string base = "https://user.example/api/", std::string client_id = "cid") {
    return oauth::OAuthTokens{.access_token = std::move(access),
                              .refresh_token = std::move(refresh),
                              .expires_in = expires_in,
                              .saved_at = saved_at,
                              .oauth_base_url = std::move(base),
                              .client_id = std::move(client_id)};
}

TEST_F(ConfiguredTokenRecord, ReadsEachValueLeniently) {
    // A record needs a non-blank access or refresh token; both are trimmed, and numbers become
    // their text. A zero saved_at lets savedAt be used (123), but unreadable text in saved_at
    // stops there and gives 0 even when savedAt holds 9. A trimmed base URL that ends up equal to
    // the target's, once its slash is added, compares equal to the default.
    const std::vector<std::pair<std::string, std::optional<oauth::OAuthTokens>>> cases = {
        {R"({"accessToken": " a ", "refreshToken": "r", "expiresIn": "120", "saved_at": "1700000000.5",
             "oauth_base_url": "https://user.example/api/", "client_id": "cid"})",
         tokens("a", "r", 120, 1700000000.5)},
        {R"({"accessToken": "a"})", tokens("a", "", 3600, 0)},
        {R"("{\"refreshToken\": \"r\"}")", tokens("", "r", 3600, 0)},
        {R"({"accessToken": 12})", tokens("12", "", 3600, 0)},
        // expiresIn: unreadable values mean an hour; numbers are cut toward zero; signs stay.
        {R"({"accessToken": "a", "expiresIn": 0})", tokens("a", "", 3600, 0)},
        {R"({"accessToken": "a", "expiresIn": ""})", tokens("a", "", 3600, 0)},
        {R"({"accessToken": "a", "expiresIn": "10s"})", tokens("a", "", 3600, 0)},
        {R"({"accessToken": "a", "expiresIn": "1.5"})", tokens("a", "", 3600, 0)},
        {R"({"accessToken": "a", "expiresIn": [5]})", tokens("a", "", 3600, 0)},
        {R"({"accessToken": "a", "expiresIn": 7.9})", tokens("a", "", 7, 0)},
        {R"({"accessToken": "a", "expiresIn": " -20 "})", tokens("a", "", -20, 0)},
        // saved_at, else savedAt; unreadable means no recorded issue time.
        {R"({"accessToken": "a", "saved_at": 0, "savedAt": 123})", tokens("a", "", 3600, 123)},
        {R"({"accessToken": "a", "savedAt": " 12.5 "})", tokens("a", "", 3600, 12.5)},
        {R"({"accessToken": "a", "saved_at": "soon", "savedAt": 9})", tokens("a", "", 3600, 0)},
        {R"({"accessToken": "a", "saved_at": true})", tokens("a", "", 3600, 0)},
        // The base URL is trimmed and given its final "/"; nothing else is normalised.
        {R"({"accessToken": "a", "oauth_base_url": "  https://user.example/api  "})", tokens("a", "", 3600, 0)},
        {R"({"accessToken": "a", "oauth_base_url": "HTTPS://user.example/api/"})",
         tokens("a", "", 3600, 0, "HTTPS://user.example/api/")},
        {R"({"accessToken": "a", "oauth_base_url": false})", tokens("a", "", 3600, 0)},
        {R"({"accessToken": "a", "client_id": "   "})", tokens("a", "", 3600, 0)},
        {R"({"accessToken": "a", "client_id": " other "})", tokens("a", "", 3600, 0, "https://user.example/api/", "other")},
        // Not token objects.
        {R"({"accessToken": "  ", "refreshToken": null})", std::nullopt},
        {R"({"token": "a"})", std::nullopt},
        {R"("{broken")", std::nullopt},
        {R"("plain")", std::nullopt},
        {R"(["a"])", std::nullopt},
    };
    for (const auto& [payload, expected] : cases) {
        SCOPED_TRACE(payload);
        EXPECT_EQ(record(payload), expected);
    }
}

// A base URL that is given but blank is not replaced by the target's, unlike a non-string one. It
// raises the empty-URL error from the OAuth layer.
TEST_F(ConfiguredTokenRecord, BaseUrlOfBlanksIsAnError) {
    try {
        record(R"({"accessToken": "a", "oauth_base_url": "   "})");
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "OAuth base URL is empty");
    }
}

// calls lists the refresh requests the simulated service received, each written as "refresh
// <token>".
struct ResolveCase {
    std::string name;
    std::string config;                          // "<BASE>" stands for the run's base URL
    std::optional<std::string> expected;
    std::optional<oauth::OAuthTokens> saved;     // the token file afterwards ("<BASE>" likewise)
    std::vector<std::string> calls;
};

// Replaces every "<BASE>" marker, searching again from the start after each replacement.
std::string with_base(std::string text, const std::string& base) {
    for (std::size_t at = text.find("<BASE>"); at != std::string::npos; at = text.find("<BASE>")) {
        text.replace(at, 6, base);
    }
    return text;
}

TEST(ConfiguredTokenResolution, UsesSavesOrRefreshesTheConfiguredToken) {
    const double now = 1'700'000'000.0;
    // Expected records carry the "<BASE>" marker as their base URL, and it is overwritten with the
    // run's real base before comparison. The client is zelkor-cli, the same client the resolver is
    // given.
    const auto at = [](std::string access, std::string refresh, std::int64_t expires_in, double saved_at) {
        return tokens(std::move(access), std::move(refresh), expires_in, saved_at, "<BASE>", "zelkor-cli");
    };
    // With a 3600 s lifetime, a record saved at now - 3600 + 59 ends 59 s after now, inside the 60
    // s margin, so it is refreshed. Saved at +61 it ends 61 s after now and is still used.
    const std::string expired = std::to_string(now - 3600 + 59);  // within the 60 s margin
    const std::string fresh = std::to_string(now - 3600 + 61);
    // Plain strings are trimmed and returned without touching the token file. Records are used
    // only for the same base URL and client, are saved only when they carry a refresh token, and
    // are refreshed when expired or lacking an access token. A refused or empty refresh gives no
    // token and saves nothing.
    const std::vector<ResolveCase> cases = {
        {"plain text, trimmed, not saved", R"({"defaultToken": "  tok  "})", "tok", std::nullopt, {}},
        {"blank text", R"({"defaultToken": "   "})", std::nullopt, std::nullopt, {}},
        {"null value", R"({"defaultToken": null, "x": {"defaultToken": "t"}})", std::nullopt, std::nullopt, {}},
        {"number", R"({"defaultToken": 12345})", "12345", std::nullopt, {}},
        {"braces that are not JSON", R"({"defaultToken": " {abc} "})", "{abc}", std::nullopt, {}},
        {"object text without tokens", R"({"defaultToken": "{\"other\": 1}"})", R"({"other": 1})", std::nullopt, {}},
        {"no issue time: valid whatever its lifetime; not saved without a refresh token",
         R"({"defaultToken": {"accessToken": "a", "expiresIn": 1}})", "a", std::nullopt, {}},
        {"valid with a refresh token: saved unchanged",
         R"({"defaultToken": {"accessToken": "a", "refreshToken": "r"}})", "a", at("a", "r", 3600, 0), {}},
        {"still valid just outside the margin",
         R"({"defaultToken": {"accessToken": "a", "refreshToken": "r", "expiresIn": 3600, "saved_at": )" + fresh + "}}",
         "a", at("a", "r", 3600, now - 3600 + 61), {}},
        {"expired: refreshed, saved and used",
         R"({"defaultToken": {"accessToken": "old", "refreshToken": "r", "expiresIn": 3600, "saved_at": )" + expired + "}}",
         "new", at("new", "r+", 3600, now), {"refresh r"}},
        {"only a refresh token: refreshed", R"({"defaultToken": "{\"refreshToken\": \"r\"}"})", "new",
         at("new", "r+", 3600, now), {"refresh r"}},
        {"refresh refused", R"({"defaultToken": {"refreshToken": "unknown"}})", std::nullopt, std::nullopt,
         {"refresh unknown"}},
        {"refresh gives an empty token", R"({"defaultToken": {"refreshToken": "empty"}})", std::nullopt,
         std::nullopt, {"refresh empty"}},
        {"expired without a refresh token",
         R"({"defaultToken": {"accessToken": "old", "expiresIn": 10, "saved_at": 5}})", std::nullopt, std::nullopt, {}},
        {"another user service", R"({"defaultToken": {"accessToken": "a", "refreshToken": "r",
                                      "oauth_base_url": "https://other.example/"}})",
         std::nullopt, std::nullopt, {}},
        {"another client", R"({"defaultToken": {"accessToken": "a", "refreshToken": "r", "client_id": "x"}})",
         std::nullopt, std::nullopt, {}},
        {"the same user service written without its final slash and with blanks",
         R"({"defaultToken": {"accessToken": "a", "refreshToken": "r", "oauth_base_url": " <BASE-> ",
             "client_id": " zelkor-cli "}})",
         "a", at("a", "r", 3600, 0), {}},
    };
    for (const ResolveCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        testing::StartupWorld world;
        // Refresh token "r" is answered with access token "new" and "empty" with an empty one; the
        // cases expect any other refresh token, such as "unknown", to be refused.
        world.service.refreshes = {{"r", "new"}, {"empty", ""}};
        const std::string base = world.service.base();
        std::string config = with_base(test_case.config, base);
        // "<BASE->" stands for the base without its final slash, so the case checks that such a
        // URL still counts as the same service.
        const std::string base_without_slash = base.substr(0, base.size() - 1);
        for (std::size_t pos = config.find("<BASE->"); pos != std::string::npos; pos = config.find("<BASE->")) {
            config.replace(pos, 7, base_without_slash);
        }

        const std::optional<std::string> token = detail::resolve_configured_token(
            platform::parse_json(config), {.oauth_base_url = base, .client_id = "zelkor-cli"}, world.account.hooks);

        EXPECT_EQ(token, test_case.expected);
        std::optional<oauth::OAuthTokens> expected_saved = test_case.saved;
        // The token file stores the real URL, so the expected record gets it in place of the
        // marker.
        if (expected_saved) expected_saved->oauth_base_url = base;
        EXPECT_EQ(oauth::detail::load_saved_tokens(world.account.hooks), expected_saved);
        EXPECT_EQ(world.service.calls(), test_case.calls);
    }
}

// Neither a missing configuration nor an object without a defaultToken key yields a token.
TEST(ConfiguredTokenResolution, NothingWithoutConfigurationObject) {
    testing::StartupWorld world;
    EXPECT_EQ(detail::resolve_configured_token(std::nullopt, {.oauth_base_url = world.service.base(), .client_id = "c"},
                                               world.account.hooks),
              std::nullopt);
    EXPECT_EQ(detail::resolve_configured_token(Json::object(), {.oauth_base_url = world.service.base(), .client_id = "c"},
                                               world.account.hooks),
              std::nullopt);
}

}  // namespace
}  // namespace zelkor::kavrel
