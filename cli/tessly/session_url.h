#pragma once
// The session URL: the configured endpoint, the user and the thread, with the token as a query
// pair. The text carries the token: it never goes into an error or debug text.

#include "tessly/tessly_config.h"

#include <string>
#include <string_view>

namespace zelkor::tessly {

// HTML form encoding over UTF-8: A-Z a-z 0-9 - . _ ~ kept, space as "+", every other byte as
// upper-case %XX.
std::string form_encode(std::string_view text);

// One path segment: the same, except that a space becomes %20 (so "/", "?", "#" and "%" can
// neither add a level nor begin the query).
std::string encode_path_segment(std::string_view text);

// The URL from `config` as it is now. Query pairs: userToken (always), thread_id and
// User_language (when non-empty); a base ending in "/v3" or "/v4" (trailing slashes removed)
// takes user_id as the last pair, any other base takes the user id as one more path segment.
std::string build_session_url(const TesslyConfig& config);

}  // namespace zelkor::tessly
