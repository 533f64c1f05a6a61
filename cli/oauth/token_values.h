#pragma once
// Reading the values of a token object (internal): the stored file, a refresh reply and a
// login-poll reply share these rules.

#include "oauth/tokens.h"
#include "platform/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zelkor::oauth::detail {

// The member as text: "" when false-like, else its text form (not trimmed).
std::string token_text(const platform::Json* value);

// A lifetime in whole seconds: 3600 when false-like; an integer unchanged; a fractional number
// cut toward zero; a text holding a whole decimal number (sign and blanks around allowed).
// Anything else throws std::invalid_argument.
std::int64_t expires_in_value(const platform::Json* value);

// A moment in Unix seconds: 0 when false-like; a number; a text holding a decimal number
// (blanks around allowed). Anything else throws std::invalid_argument.
double saved_at_value(const platform::Json* value);

// The record built from a token object of a reply: "accessToken", "refreshToken" (else
// `refresh_fallback`), "expiresIn"; `saved_at` = `now`; base URL and client id as given.
OAuthTokens tokens_from_token_data(const platform::Json& data, std::string_view oauth_base_url,
                                   std::string_view client_id, std::string_view refresh_fallback,
                                   double now);

}  // namespace zelkor::oauth::detail
