#pragma once
// Settings of the account client: its constants, the table of service endpoints of the two
// known deployments, and the resolvers that pick the user-service base URL, the web front-end
// base URL and the OAuth client id from argument, environment and table.
//
// Nothing here keeps state: the environment is read anew at every call.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::oauth {

inline constexpr std::string_view DEFAULT_OAUTH_CLIENT_ID = "zelkor-cli";
inline constexpr std::string_view DEFAULT_SCOPE = "all";
inline constexpr std::int64_t TOKEN_EXPIRY_SKEW_SECONDS = 60;
inline constexpr std::int64_t HTTP_TIMEOUT_SECONDS = 20;
inline constexpr std::int64_t LOGIN_POLL_INTERVAL_SECONDS = 3;

// Login-poll reply codes meaning "the user has not finished the browser authorisation yet".
// Compared by text form, so 425 and "425" both match.
extern const std::set<std::int64_t> CODE_VERIFIER_NOT_READY_CODES;

// "zelkor-cli/0.1 (+<maker's web address>) <HTTP client>".
extern const std::string DEFAULT_HTTP_USER_AGENT;

// One deployment of the table: the four keys "oauth_base_url", "frontend_base_url", "ws_url",
// "file_api_url", in this order.
struct EnvDefaults {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
};

// "prod", then "staging". Only the two user-service bases end with "/".
extern const std::vector<EnvDefaults> _ENV_DEFAULTS;

// ZELKOR_ENV trimmed and lower-cased; "prod" when the variable does not exist.
std::string _resolve_env();

// The value under `key` in the table entry of the current environment (the "prod" entry when
// the name has none). Throws std::out_of_range for a key that is not one of the four.
std::string _env_default(std::string_view key);

// The first non-empty candidate (the empty text is passed over, a text of blanks is not), then
// trimmed; a trimmed-empty value fails with std::runtime_error and the resolver's text.
//   base URL:  override, ZELKOR_OAUTH_BASE_URL, USER_API_ROOT, table  -> "/" appended if missing
//   front end: override, ZELKOR_FRONTEND, table
//   client id: override, ZELKOR_OAUTH_CLIENT_ID, DEFAULT_OAUTH_CLIENT_ID
std::string resolve_oauth_base_url(std::optional<std::string_view> override = std::nullopt);
std::string resolve_frontend_base_url(std::optional<std::string_view> override = std::nullopt);
std::string resolve_oauth_client_id(std::optional<std::string_view> override = std::nullopt);

}  // namespace zelkor::oauth
