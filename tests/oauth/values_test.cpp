// Pure rules of the account client: reply values, token values, URLs and PKCE.
#include "oauth/login.h"
#include "oauth/pkce.h"
#include "oauth/requests.h"
#include "oauth/token_values.h"
#include "oauth/tokens.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::oauth {
namespace {

using platform::Json;

Json parse(const std::string& text) {
    return platform::parse_json(text);
}

// The value of member "v" of the JSON object text, nullptr when it has none.
struct Member {
    // Keeps the parsed object alive so the pointer that get returns stays valid as long as the
    // Member exists.
    explicit Member(const std::string& object_text) : object(parse(object_text)) {}
    // Returns nullptr when there is no v member, which lets cases reach the absent-value path.
    const Json* get() const { return platform::find_member(object, "v"); }
    Json object;
};

struct ExpiresCase {
    std::string object;
    std::optional<std::int64_t> expected;  // nullopt: conversion fails
};

// Absent and falsy values (null, false, 0, 0.0, empty text, an empty array or object) fall back to
// 3600. Other numbers are cut toward zero, so 3599.9 gives 3599 and -1.9 gives -1. Text is trimmed
// and read as a whole integer with at most one sign. Fractional or other text, true, non-empty
// containers and values beyond the signed 64-bit range throw invalid_argument.
TEST(OAuthValues, ExpiresInIsStrict) {
    const std::vector<ExpiresCase> cases = {
        {"{}", 3600},
        {R"({"v": null})", 3600},
        {R"({"v": false})", 3600},
        {R"({"v": 0})", 3600},
        {R"({"v": 0.0})", 3600},
        {R"({"v": ""})", 3600},
        {R"({"v": []})", 3600},
        {R"({"v": {}})", 3600},
        {R"({"v": 7200})", 7200},
        {R"({"v": -5})", -5},
        {R"({"v": 3599.9})", 3599},
        {R"({"v": -1.9})", -1},
        {R"({"v": "120"})", 120},
        {R"({"v": " 7200 "})", 7200},
        {R"({"v": "+7"})", 7},
        {R"({"v": "-7"})", -7},
        {R"({"v": "7200.9"})", std::nullopt},
        {R"({"v": "2h"})", std::nullopt},
        {R"({"v": "abc"})", std::nullopt},
        {R"({"v": " "})", std::nullopt},
        {R"({"v": "+-7"})", std::nullopt},
        {R"({"v": true})", std::nullopt},
        {R"({"v": [1]})", std::nullopt},
        {R"({"v": {"a": 1}})", std::nullopt},
        {R"({"v": 1e300})", std::nullopt},
        {R"({"v": 18446744073709551615})", std::nullopt},
        {R"({"v": "99999999999999999999"})", std::nullopt},
    };
    for (const ExpiresCase& c : cases) {
        const Member member(c.object);
        if (c.expected) {
            EXPECT_EQ(detail::expires_in_value(member.get()), *c.expected) << c.object;
        } else {
            EXPECT_THROW(detail::expires_in_value(member.get()), std::invalid_argument) << c.object;
        }
    }
}

struct SavedAtCase {
    std::string object;
    std::optional<double> expected;
};

// Absent, null or empty text gives 0, and numbers pass through. Text is trimmed and read as a
// decimal float with an exponent allowed, so " 12e2 " gives 1200. Hexadecimal text, other text,
// booleans and arrays throw.
TEST(OAuthValues, SavedAtAcceptsNumbersAndNumberText) {
    const std::vector<SavedAtCase> cases = {
        {"{}", 0.0},
        {R"({"v": null})", 0.0},
        {R"({"v": ""})", 0.0},
        {R"({"v": 1700000000})", 1700000000.0},
        {R"({"v": 1700000000.25})", 1700000000.25},
        {R"({"v": "1700000000.5"})", 1700000000.5},
        {R"({"v": " 12e2 "})", 1200.0},
        {R"({"v": "soon"})", std::nullopt},
        {R"({"v": "0x10"})", std::nullopt},
        {R"({"v": true})", std::nullopt},
        {R"({"v": [1]})", std::nullopt},
    };
    for (const SavedAtCase& c : cases) {
        const Member member(c.object);
        if (c.expected) {
            EXPECT_DOUBLE_EQ(detail::saved_at_value(member.get()), *c.expected) << c.object;
        } else {
            EXPECT_THROW(detail::saved_at_value(member.get()), std::invalid_argument) << c.object;
        }
    }
}

// Falsy values give empty text, and anything else becomes its text form untrimmed: the number 12
// gives "12", and the string "0" is kept because non-empty text is not falsy.
TEST(OAuthValues, TokenTextIsTheTextFormOfPresentValues) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", ""},           {R"({"v": null})", ""},   {R"({"v": 0})", ""},
        {R"({"v": false})", ""}, {R"({"v": " t "})", " t "}, {R"({"v": 12})", "12"},
        {R"({"v": "0"})", "0"},
    };
    for (const auto& [object, expected] : cases) {
        EXPECT_EQ(detail::token_text(Member(object).get()), expected) << object;
    }
}

TEST(OAuthValues, TokensFromTokenData) {
    const Json data = parse(R"({"accessToken": "a", "expiresIn": "60"})");
    // With no refreshToken in the reply, the refresh token sent in the request is kept; the base,
    // client id and saved time come from the arguments, and the lifetime text "60" converts to 60.
    const OAuthTokens tokens = detail::tokens_from_token_data(data, "https://u.example/", "cid", "sent", 12.5);
    EXPECT_EQ(tokens, (OAuthTokens{.access_token = "a",
                                   .refresh_token = "sent",
                                   .expires_in = 60,
                                   .saved_at = 12.5,
                                   .oauth_base_url = "https://u.example/",
                                   .client_id = "cid"}));
    // A refreshToken in the reply replaces the one sent; a null access token becomes empty text,
    // and the missing lifetime defaults to 3600.
    const Json with_refresh = parse(R"({"accessToken": null, "refreshToken": "new"})");
    const OAuthTokens second = detail::tokens_from_token_data(with_refresh, "b", "c", "sent", 1);
    EXPECT_EQ(second.access_token, "");
    EXPECT_EQ(second.refresh_token, "new");
    EXPECT_EQ(second.expires_in, 3600);
}

// ---- reply helpers ----

TEST(OAuthReplies, JoinUrl) {
    // Trailing slashes of the base and leading slashes of the path are stripped and one slash
    // joins them, so an empty side still yields a slash.
    const std::vector<std::vector<std::string>> cases = {
        {"a/b/", "c", "a/b/c"},
        {"a/b///", "///c", "a/b/c"},
        {"a", "", "a/"},
        {"", "c", "/c"},
        {"https://u.example/zelkor/user/", "web/oauth/refresh.do", "https://u.example/zelkor/user/web/oauth/refresh.do"},
    };
    for (const auto& c : cases) EXPECT_EQ(_join_url(c[0], c[1]), c[2]) << c[0] << " + " << c[1];
}

TEST(OAuthReplies, SafeParseJson) {
    EXPECT_EQ(_safe_parse_json(R"( {"a": 1} )"), parse(R"({"a": 1})"));
    // Unparsable text raises a runtime_error whose message starts with the fixed prefix;
    // rethrow_if_nested rethrows any nested cause, which must then be a JsonSyntaxError or the
    // no-throw check fails.
    for (const std::string raw : {"", "{", "nope"}) {
        try {
            _safe_parse_json(raw);
            ADD_FAILURE() << raw;
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("Invalid JSON response: ")) << error.what();
            EXPECT_NO_THROW(
                try { std::rethrow_if_nested(error); } catch (const platform::JsonSyntaxError&) {});
        }
    }
    // Valid JSON that is not an object is rejected with a different fixed message.
    for (const std::string raw : {"[]", R"("text")", "1", "null", "true"}) {
        try {
            _safe_parse_json(raw);
            ADD_FAILURE() << raw;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Unexpected response JSON type") << raw;
        }
    }
}

TEST(OAuthReplies, ExtractErrorMessage) {
    // A message counts only when it is non-blank text, and it is then trimmed. Otherwise a
    // non-null code, including 0 and empty text, is appended in its text form, so 425.0 keeps its
    // decimal. With neither, a generic text is used.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"message": "  bad  ", "code": "500"})", "bad"},
        {R"({"message": "   ", "code": 425})", "OAuth API error code=425"},
        {R"({"message": 7, "code": "425"})", "OAuth API error code=425"},
        {R"({"code": 0})", "OAuth API error code=0"},
        {R"({"code": ""})", "OAuth API error code="},
        {R"({"code": 425.0})", "OAuth API error code=425.0"},
        {R"({"code": null})", "OAuth API request failed"},
        {"{}", "OAuth API request failed"},
    };
    for (const auto& [reply, expected] : cases) EXPECT_EQ(_extract_error_message(parse(reply)), expected) << reply;
}

TEST(OAuthReplies, ExtractTokenData) {
    // The nested data object wins when it holds an accessToken key, even an empty one.
    const Json nested = parse(R"({"data": {"accessToken": ""}, "accessToken": "outer"})");
    // Addresses are compared, so the result must be a reference into the argument, not a copy.
    EXPECT_EQ(&_extract_token_data(nested), &nested["data"]);
    // A data value that is not an object, or an object without accessToken, falls back to the top
    // level when the top level has the key, even with null.
    const Json top = parse(R"({"data": "x", "accessToken": null})");
    EXPECT_EQ(&_extract_token_data(top), &top);
    const Json inner_without = parse(R"({"data": {"refreshToken": "r"}, "accessToken": "a"})");
    EXPECT_EQ(&_extract_token_data(inner_without), &inner_without);
    // With the key in neither place, the reply's message is thrown.
    try {
        _extract_token_data(parse(R"({"data": {"x": 1}, "message": "denied"})"));
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "denied");
    }
}

// ---- PKCE and the authorize URL ----

bool url_safe(const std::string& text) {
    // Letters, digits, hyphen and underscore: the base64url alphabet without padding.
    return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string::npos;
}

TEST(OAuthPkce, ChallengeOfTheRfc7636Vector) {
    // A fixed verifier and its expected challenge check the SHA-256 and unpadded base64url steps
    // together.
    EXPECT_EQ(generate_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OAuthPkce, RandomValuesHaveTheirLengthsAndAlphabet) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string verifier = generate_code_verifier();
        const std::string challenge = generate_code_challenge(verifier);
        const std::string state = generate_state();
        EXPECT_EQ(verifier.size(), 86U);
        // A 32-byte SHA-256 digest encodes to 43 unpadded characters, since 32 × 4 / 3 rounds up
        // to 43.
        EXPECT_EQ(challenge.size(), 43U);
        EXPECT_EQ(state.size(), 32U);
        EXPECT_TRUE(url_safe(verifier) && url_safe(challenge) && url_safe(state)) << verifier << state;
        seen.insert(verifier);
        seen.insert(state);
    }
    // Twenty rounds add two values each, so a count of 40 means no verifier or state repeated or
    // equalled another.
    EXPECT_EQ(seen.size(), 40U);
}

TEST(OAuthPkce, Base64UrlOfEveryTailLength) {
    // Inputs of 0 to 3 bytes give 0, 2, 3 and 4 characters with no '=' padding; the last case
    // shows - and _ in place of + and /.
    EXPECT_EQ(detail::base64url_unpadded(""), "");
    EXPECT_EQ(detail::base64url_unpadded("f"), "Zg");
    EXPECT_EQ(detail::base64url_unpadded("fo"), "Zm8");
    EXPECT_EQ(detail::base64url_unpadded("foo"), "Zm9v");
    EXPECT_EQ(detail::base64url_unpadded("\xfb\xff\xbf"), "-_-_");
}

TEST(OAuthAuthorizeUrl, PageAddress) {
    // Trailing slashes are dropped and /authLogin is appended unless the path already ends with
    // it; the match is case-sensitive, so authlogin still gets the page appended.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://f.example", "https://f.example/authLogin?"},
        {"https://f.example///", "https://f.example/authLogin?"},
        {"https://f.example/authLogin", "https://f.example/authLogin?"},
        {"https://f.example/authLogin//", "https://f.example/authLogin?"},
        {"https://f.example/authlogin", "https://f.example/authlogin/authLogin?"},
    };
    for (const auto& [base, page] : cases) {
        const std::string url = build_authorize_url(base, "c", "r", "s", "h");
        EXPECT_TRUE(url.starts_with(page)) << base << " -> " << url;
    }
}

TEST(OAuthAuthorizeUrl, QueryInOrderAndFormEncoded) {
    // The parameters come in a fixed order: the redirect URI is form-encoded, the state characters
    // _ - . ~ pass unchanged, and the space in the scope becomes +.
    EXPECT_EQ(build_authorize_url("https://f.example/", "zelkor-cli", "https://u.example/zelkor/user/web/oauth/callback.do",
                                  "st_-.~", "ch", "read write"),
              "https://f.example/authLogin?client_id=zelkor-cli&response_type=code"
              "&redirect_uri=https%3A%2F%2Fu.example%2Fzelkor%2Fuser%2Fweb%2Foauth%2Fcallback.do"
              "&state=st_-.~&scope=read+write&code_challenge=ch&code_challenge_method=S256");
    // Without a scope argument the scope is all.
    EXPECT_NE(build_authorize_url("https://f.example", "c", "r", "s", "h").find("&scope=all&"), std::string::npos);
    // Reserved characters, / and + are percent-encoded, and the two UTF-8 bytes of é become two
    // uppercase escapes.
    EXPECT_EQ(detail::form_encode("a&b=c/é+"), "a%26b%3Dc%2F%C3%A9%2B");
}

TEST(OAuthErrors, InvalidTokenErrorMessage) {
    // The default message applies when none is given.
    EXPECT_STREQ(InvalidTokenError().what(), "Token is invalid or expired.");
    EXPECT_STREQ(InvalidTokenError("custom").what(), "custom");
    const std::runtime_error& as_runtime = InvalidTokenError();
    EXPECT_NE(dynamic_cast<const InvalidTokenError*>(&as_runtime), nullptr);
    // The not-ready signal of the login poll is not a runtime error.
    const std::exception& not_ready = detail::CodeVerifierNotReady("wait");
    // Because it is not a runtime_error, a handler for std::runtime_error does not catch it.
    EXPECT_EQ(dynamic_cast<const std::runtime_error*>(&not_ready), nullptr);
}

}  // namespace
}  // namespace zelkor::oauth
