/*
 * Tests how CLI failures are reported. _validate_runtime_contract checks a RuntimeConfig and
 * throws CliInvocationError carrying a category, summary, hint and optional detail.
 * _classify_cli_error maps any std::exception to a CliErrorInfo using text markers, also tested
 * directly through _looks_like_auth_error and _looks_like_network_error, together with a
 * during_connect flag. Whole records are compared, and PrintTo shows them readably when a check
 * fails.
 */
#include "kavrel/startup/cli_errors.h"

#include "kavrel/startup/config_payload.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::kavrel {

void PrintTo(const CliErrorInfo& info, std::ostream* os) {
    *os << "{" << info.category << " | " << info.summary << " | " << info.hint << " | "
        << info.detail.value_or("<absent>") << "}";
}

namespace {

// A time-out kind of a networking facility whose text is empty.
struct ReadTimeout : std::runtime_error {
    // The message is empty, so classification has to fall back on the type's name, and the
    // expected detail is "ReadTimeout".
    ReadTimeout() : std::runtime_error("") {}
};

const std::string URL_HINT = "Pass --url or set KAVREL_URL before running the CLI.";
const std::string LAUNCHER_HINT =
    "Set KAVREL_URL in the launcher environment. OpenClaw-style calls do not fall back to "
    "localhost.";
const std::string IDENTITY_HINT =
    "Pass --user-id or --token, or run the CLI interactively to trigger browser login.";
const std::string TOKEN_HINT =
    "Pass --token, set ZELKOR_AUTH_TOKEN, or run the CLI interactively to trigger browser login.";

// The checks run in order: endpoint first, then identity (token or user id), then token. A token
// without a user id passes, while a user id without a token is an auth error.
TEST(RuntimeContract, ChecksEndpointIdentityAndToken) {
    struct Case {
        std::string name;
        RuntimeConfig cfg;
        std::optional<CliErrorInfo> expected;  // absent: the contract holds
    };
    const std::vector<Case> cases = {
        {"all set", {.url = "ws://h", .token = "t", .user_id = "u"}, std::nullopt},
        {"token without user id passes", {.url = "ws://h", .token = "t"}, std::nullopt},
        {"no url", {.token = "t", .user_id = "u"},
         CliErrorInfo{"config", "Missing websocket endpoint.", URL_HINT, std::nullopt}},
        {"no url, agent host", {.token = "t", .user_id = "u", .openclaw_mode = true},
         CliErrorInfo{"config", "Missing websocket endpoint.", LAUNCHER_HINT, std::nullopt}},
        {"nothing at all: only the endpoint is reported", {},
         CliErrorInfo{"config", "Missing websocket endpoint.", URL_HINT, std::nullopt}},
        {"no identity", {.url = "ws://h", .token = "", .user_id = ""},
         CliErrorInfo{"config", "Missing user identity.", IDENTITY_HINT, std::nullopt}},
        {"user id without token", {.url = "ws://h", .user_id = "u"},
         CliErrorInfo{"auth", "Missing auth token.", TOKEN_HINT, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<CliErrorInfo> got;
        try {
            // Only CliInvocationError is caught, so any other exception escapes and fails the
            // test.
            _validate_runtime_contract(c.cfg);
        } catch (const CliInvocationError& error) {
            got = CliErrorInfo{error.category, error.summary, error.hint, error.detail};
        }
        EXPECT_EQ(got, c.expected);
    }
}

// what() returns the summary, and a detail that is not given stays absent.
TEST(CliErrors, InvocationErrorIsAGeneralRuntimeErrorWhoseTextIsTheSummary) {
    const CliInvocationError error({.category = "auth", .summary = "S.", .hint = "H."});
    const std::runtime_error& general = error;
    EXPECT_STREQ(general.what(), "S.");
    EXPECT_EQ(error.detail, std::nullopt);
}

struct ClassifyCase {
    std::string name;
    std::function<void()> raise;
    bool during_connect;
    CliErrorInfo expected;
};

// Build the expected records for the fallback categories; in each one the detail is the error's
// text.
CliErrorInfo auth(std::string detail) {
    return {"auth", "Authentication failed.", "Refresh the user token and retry.", std::move(detail)};
}
CliErrorInfo network(std::string detail) {
    return {"network", "Failed to reach the websocket endpoint.",
            "Check --url or KAVREL_URL and confirm the remote service is reachable.",
            std::move(detail)};
}
CliErrorInfo config(std::string detail) {
    return {"config", "CLI invocation failed.", "Check the CLI arguments and retry.",
            std::move(detail)};
}
// Captures its own copy of the text, so the function stays valid after the table entry is built.
std::function<void()> text_error(std::string text) {
    return [text] { throw std::runtime_error(text); };
}

// CliInvocationError passes through unchanged. Auth markers win over network markers even while
// connecting. Markers match regardless of case and inside words, so "4010" holds "401" and
// "OpenSSLError" holds ssl. With no marker the result is config, or network while connecting.
// Blank text is kept as the detail, while empty text is replaced by the type's name,
// "RuntimeError".
TEST(CliErrors, ClassifiesErrors) {
    const std::vector<ClassifyCase> cases = {
        {"invocation error passes through",
         [] {
             throw CliInvocationError(
                 {.category = "auth", .summary = "S.", .hint = "H.", .detail = "connection refused"});
         },
         true, {"auth", "S.", "H.", "connection refused"}},
        {"invocation error without detail",
         [] { throw CliInvocationError({.category = "config", .summary = "S.", .hint = "H."}); },
         true, {"config", "S.", "H.", std::nullopt}},
        {"401", text_error("server rejected: HTTP 401"), false, auth("server rejected: HTTP 401")},
        {"4010 contains 401", text_error("code 4010"), false, auth("code 4010")},
        {"token", text_error("Token endpoint returned empty access token"), false,
         auth("Token endpoint returned empty access token")},
        {"not logged in", text_error("错误：未登录"), false, auth("错误：未登录")},
        {"has become invalid", text_error("令牌已失效"), false, auth("令牌已失效")},
        {"invalid status", text_error("InvalidStatus: 403"), true, auth("InvalidStatus: 403")},
        {"auth before network", text_error("timed out while sending token"), true,
         auth("timed out while sending token")},
        {"connection refused, mixed case", text_error("Connect: CONNECTION Refused"), false,
         network("Connect: CONNECTION Refused")},
        {"ssl inside a word", text_error("OpenSSLError"), false, network("OpenSSLError")},
        {"proxy", text_error("bad Proxyfoo"), false, network("bad Proxyfoo")},
        {"windows socket error", text_error("[WinError 10061]"), false, network("[WinError 10061]")},
        {"no marker", text_error("boom"), false, config("boom")},
        {"no marker while connecting", text_error("boom"), true, network("boom")},
        {"blanks are a detail", text_error("   "), false, config("   ")},
        {"empty text gives the kind name", text_error(""), false, config("RuntimeError")},
        {"empty time-out kind is network", [] { throw ReadTimeout(); }, false, network("ReadTimeout")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            ADD_FAILURE() << "nothing raised";
        } catch (const std::exception& error) {
            // Every case is classified with its own during_connect flag; a case that throws
            // nothing is recorded as a failure above.
            EXPECT_EQ(_classify_cli_error(error, {.during_connect = c.during_connect}), c.expected);
        }
    }
}

// A refused --config payload keeps its own config category and summary even when during_connect is
// set, and it still gets a detail.
TEST(CliErrors, ConfigFailureWithNestedCauseKeepsItsOwnFields) {
    try {
        _parse_config_payload("hello");
        FAIL() << "not refused";
    } catch (const std::exception& error) {
        const CliErrorInfo info = _classify_cli_error(error, {.during_connect = true});
        EXPECT_EQ(info.category, "config");
        EXPECT_EQ(info.summary, "Invalid --config JSON.");
        EXPECT_TRUE(info.detail.has_value());
    }
}

// Markers are whole fragments: "tok en" is not auth, "refused" alone is not network, and empty
// text is not network.
TEST(CliErrors, MarkerTests) {
    EXPECT_TRUE(_looks_like_auth_error("UNAUTHORIZED"));
    EXPECT_TRUE(_looks_like_auth_error("bad userToken"));
    EXPECT_FALSE(_looks_like_auth_error("tok en"));
    EXPECT_TRUE(_looks_like_network_error("Temporary failure in name resolution"));
    EXPECT_TRUE(_looks_like_network_error("getaddrinfo failed"));
    EXPECT_TRUE(_looks_like_network_error("Server rejected WebSocket connection: HTTP 500"));
    EXPECT_FALSE(_looks_like_network_error("refused"));
    EXPECT_FALSE(_looks_like_network_error(""));
}

}  // namespace
}  // namespace zelkor::kavrel
