#pragma once
// JSON-over-HTTP requests to the user service (internal).
//
// _get_json / _post_json send one blocking request with a fixed header set and return the reply
// object. Failures become std::runtime_error with fixed texts, the failure that caused them
// nested inside (std::throw_with_nested):
//   error reply (any final status outside 200..299)  "HTTP <status> calling <url>: <body>"
//   service unreachable / request not sent           "Network error calling <url>: <reason>"
//   success body that is not JSON                    "Invalid JSON response: <reason>"
//   success body that is not a JSON object           "Unexpected response JSON type"
// Anything else (a request that cannot be built, a success body that is not UTF-8) passes
// unchanged. Nothing is retried, nothing is remembered, and no credential is added: a token
// travels only where the caller puts it.

#include "platform/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::oauth {

// Header name -> value, in sending order.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

inline constexpr double kDefaultRequestTimeoutSeconds = 20.0;  // HTTP_TIMEOUT_SECONDS

// `base_url` without its trailing "/"s, one "/", `path` without its leading "/"s.
std::string _join_url(std::string_view base_url, std::string_view path);

// The reply object; "Invalid JSON response: ..." or "Unexpected response JSON type" otherwise.
platform::Json _safe_parse_json(std::string_view raw);

// The reply's "message" trimmed when it is non-blank text; else "OAuth API error code=" and the
// text form of a non-null "code"; else "OAuth API request failed".
std::string _extract_error_message(const platform::Json& payload);

// "data" when it is an object holding "accessToken", else the reply itself when it holds
// "accessToken"; otherwise a std::runtime_error with _extract_error_message's text.
const platform::Json& _extract_token_data(const platform::Json& payload);

// GET with "Accept: */*" and the User-Agent, then `extra_headers` (a same-named entry replaces
// the built-in value in place). The time-out bounds connecting and each wait for data.
platform::Json _get_json(const std::string& url, double timeout_seconds = kDefaultRequestTimeoutSeconds,
                         const std::optional<HeaderMap>& extra_headers = std::nullopt);

// POST of `body` as compact ASCII JSON, with "Content-Type: application/json",
// "Accept: application/json" and the User-Agent, then `extra_headers` as for GET.
platform::Json _post_json(const std::string& url, const platform::Json& body,
                          double timeout_seconds = kDefaultRequestTimeoutSeconds,
                          const std::optional<HeaderMap>& extra_headers = std::nullopt);

}  // namespace zelkor::oauth
