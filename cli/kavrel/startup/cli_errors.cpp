/*
 * Classifies failures into the category, summary, hint and detail record, and checks the run's
 * settings before it connects. Classification lower-cases the error text and tests it for marker
 * substrings: authentication markers first, then network markers, else "config"; a
 * CliInvocationError skips the test and keeps its own fields. The validators throw
 * CliInvocationError at the first broken setting, so the classifier later passes their record
 * through unchanged.
 */
#include "kavrel/startup/cli_errors.h"

#include "platform/errors.h"
#include "platform/unicode.h"

#include <array>
#include <utility>

namespace zelkor::kavrel {
namespace {

// Markers are compared with lower-cased text, so a marker holding an upper-case letter could never
// match; "token" on its own also catches any text that mentions a token, such as "Token expired".
constexpr std::array<std::string_view, 8> AUTH_MARKERS{
    "401", "invalidstatus", "invalid status", "usertoken", "token", "unauthorized",
    "未登录",  // not logged in
    "已失效",  // has become invalid
};

// The last three are the Windows socket errors for a time-out, a refused connection and a host
// name that cannot be resolved.
constexpr std::array<std::string_view, 16> NETWORK_MARKERS{
    "timed out",
    "timeout",
    "connection refused",
    "connection reset",
    "connection closed",
    "network is unreachable",
    "temporary failure in name resolution",
    "name or service not known",
    "getaddrinfo",
    "server rejected websocket connection",
    "ssl",
    "handshake",
    "proxy",
    "10060",
    "10061",
    "11001",
};

// The text is lowered once and each marker is then searched for in turn; the first hit answers
// true. Example: "Connection Refused (10061)" lowers to a text holding "connection refused".
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& markers) {
    const std::string lowered = platform::to_lower(text);
    for (std::string_view marker : markers) {
        if (lowered.find(marker) != std::string::npos) return true;
    }
    return false;
}

// Absent and "" count alike, so an empty --token is treated as not given.
bool is_empty(const std::optional<std::string>& value) { return !value || value->empty(); }

}  // namespace

// The base class is built from fields.summary before the member moves it away: bases are
// initialised before members, whatever order the list is written in.
CliInvocationError::CliInvocationError(Fields fields)
    : std::runtime_error(fields.summary),
      category(std::move(fields.category)),
      summary(std::move(fields.summary)),
      hint(std::move(fields.hint)),
      detail(std::move(fields.detail)) {}

bool _looks_like_auth_error(std::string_view detail) { return contains_any(detail, AUTH_MARKERS); }

bool _looks_like_network_error(std::string_view detail) {
    return contains_any(detail, NETWORK_MARKERS);
}

// Authentication is tested before network, so "401 ... timed out" is "auth"; during_connect turns
// only the remaining texts into "network", never an authentication error.
CliErrorInfo _classify_cli_error(const std::exception& exc, ClassifyOptions options) {
    if (const auto* invocation = dynamic_cast<const CliInvocationError*>(&exc)) {
        return {invocation->category, invocation->summary, invocation->hint, invocation->detail};
    }
    std::string detail = platform::error_detail(exc);
    if (_looks_like_auth_error(detail)) {
        return {"auth", "Authentication failed.", "Refresh the user token and retry.",
                std::move(detail)};
    }
    if (options.during_connect || _looks_like_network_error(detail)) {
        return {"network", "Failed to reach the websocket endpoint.",
                "Check --url or KAVREL_URL and confirm the remote service is reachable.",
                std::move(detail)};
    }
    return {"config", "CLI invocation failed.", "Check the CLI arguments and retry.",
            std::move(detail)};
}

void _validate_endpoint_url(std::string_view url, const EndpointSetting& setting) {
    for (const char32_t c : platform::decode_utf8(url)) {
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (!control && !platform::is_white_space(c)) continue;
        throw CliInvocationError(
            {.category = "config",
             .summary = "Invalid " + std::string(setting.what) + ": the URL holds a control character or a blank.",
             .hint = "Check " + std::string(setting.sources) + "; write the URL without line breaks, tabs or spaces."});
    }
}

// Checks run in this order: endpoint, identity, token. With only --user-id given, the identity
// test passes and the token test fails as "auth"; with neither given, the result is "Missing user
// identity" under "config".
void _validate_runtime_contract(const RuntimeConfig& cfg) {
    if (cfg.url.empty()) {
        throw CliInvocationError(
            {.category = "config",
             .summary = "Missing websocket endpoint.",
             .hint = cfg.openclaw_mode
                         ? "Set KAVREL_URL in the launcher environment. OpenClaw-style calls do "
                           "not fall back to localhost."
                         : "Pass --url or set KAVREL_URL before running the CLI."});
    }
    if (is_empty(cfg.user_id) && is_empty(cfg.token)) {
        throw CliInvocationError(
            {.category = "config",
             .summary = "Missing user identity.",
             .hint = "Pass --user-id or --token, or run the CLI interactively to trigger browser "
                     "login."});
    }
    if (is_empty(cfg.token)) {
        throw CliInvocationError(
            {.category = "auth",
             .summary = "Missing auth token.",
             .hint = "Pass --token, set ZELKOR_AUTH_TOKEN, or run the CLI interactively to "
                     "trigger browser login."});
    }
}

}  // namespace zelkor::kavrel
