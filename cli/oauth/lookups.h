#pragma once
// User-service lookups: who a token belongs to, and the tarnwell account of a user. Both raise
// InvalidTokenError when the service rejected the token in use; every other failure ends in
// nullopt.

#include <optional>
#include <string>
#include <string_view>

namespace zelkor::oauth {

// Validates the token (POST "api/user/validUserToken.do") and returns its owner's user id
// ("zelkor_evaluation_user" for the id "0"), or nullopt. The empty token sends nothing.
std::optional<std::string> fetch_user_id_from_token(std::string_view oauth_base_url,
                                                    std::string_view user_token);

// The user's tarnwell account name (GET "web/user/getUser.do"), or nullopt. The empty user id
// sends nothing; without a token (nullopt or empty) nothing is ever rejected.
std::optional<std::string> fetch_tarnwell_account(std::string_view oauth_base_url,
                                                  std::string_view user_id,
                                                  std::optional<std::string_view> user_token = std::nullopt);

}  // namespace zelkor::oauth
