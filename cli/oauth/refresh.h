#pragma once
// Token validity and refresh: whether a record can still be used without asking the server,
// the exchange of a refresh token for new tokens, and the two ways the program gets a working
// access token from the saved login.

#include "oauth/tokens.h"

#include <optional>
#include <string>
#include <string_view>

namespace zelkor::oauth {

namespace detail {
struct Hooks;
}

// False without an access token; true when saved_at is 0 or expires_in is 0 or less; otherwise
// true exactly when saved_at + expires_in - TOKEN_EXPIRY_SKEW_SECONDS lies after now.
bool _token_is_still_valid(const OAuthTokens& tokens);

// POSTs {"clientId", "refreshToken"} to "web/oauth/refresh.do" under the base URL and returns the
// new record (the sent refresh token when the reply has none, 3600 s when it gives no lifetime,
// saved now). Neither reads nor writes the token file. Every failure is raised.
OAuthTokens refresh_tokens(std::string_view oauth_base_url, std::string_view client_id,
                           std::string_view refresh_token);

// The saved access token for this base URL, refreshed and saved first when it has expired;
// nullopt when there is none or the refresh gives none. Only a failure to save is raised.
std::optional<std::string> get_valid_token(std::string_view oauth_base_url, std::string_view client_id);

// A refresh of the saved login whatever its local lifetime says; the new access token (saved),
// or nullopt. Only a failure to save is raised.
std::optional<std::string> force_refresh_token(std::string_view oauth_base_url,
                                               std::string_view client_id);

namespace detail {

bool token_is_still_valid(const OAuthTokens& tokens, double now);
OAuthTokens refresh_tokens(std::string_view oauth_base_url, std::string_view client_id,
                           std::string_view refresh_token, const Hooks& hooks);
std::optional<std::string> get_valid_token(std::string_view oauth_base_url,
                                           std::string_view client_id, const Hooks& hooks);
std::optional<std::string> force_refresh_token(std::string_view oauth_base_url,
                                               std::string_view client_id, const Hooks& hooks);

}  // namespace detail

}  // namespace zelkor::oauth
