/*
 * Decides whether a saved token can still be used, and trades refresh tokens for new ones. The
 * public functions call the detail versions with default_hooks. Those versions read the clock
 * through the hooks and pass the hooks on to token loading and saving, so other Hooks can be given
 * instead. get_valid_token and force_refresh_token both load the saved record and require its base
 * URL to equal the caller's exactly. Both then go through refresh_saved, which drops every failure
 * of refresh_tokens except cancellation and saves only a result that holds an access token.
 */
#include "oauth/refresh.h"

#include "oauth/hooks.h"
#include "oauth/requests.h"
#include "oauth/settings.h"
#include "oauth/token_values.h"
#include "platform/errors.h"

namespace zelkor::oauth {

using platform::Json;

bool _token_is_still_valid(const OAuthTokens& tokens) {
    return detail::token_is_still_valid(tokens, detail::default_hooks().wall_clock());
}

OAuthTokens refresh_tokens(std::string_view oauth_base_url, std::string_view client_id,
                           std::string_view refresh_token) {
    return detail::refresh_tokens(oauth_base_url, client_id, refresh_token, detail::default_hooks());
}

std::optional<std::string> get_valid_token(std::string_view oauth_base_url, std::string_view client_id) {
    return detail::get_valid_token(oauth_base_url, client_id, detail::default_hooks());
}

std::optional<std::string> force_refresh_token(std::string_view oauth_base_url,
                                               std::string_view client_id) {
    return detail::force_refresh_token(oauth_base_url, client_id, detail::default_hooks());
}

namespace detail {

namespace {

// Refreshes the saved login and saves the result; nullopt when the refresh fails in any way
// or gives no access token (the token file is then left as it was).
std::optional<std::string> refresh_saved(const OAuthTokens& saved, std::string_view oauth_base_url,
                                         std::string_view client_id, const Hooks& hooks) {
    // The client id stored with the login wins; the caller's id is used only when the record has
    // none.
    const std::string_view effective_client_id = saved.client_id.empty() ? client_id : saved.client_id;
    std::optional<OAuthTokens> refreshed;
    try {
        refreshed = refresh_tokens(oauth_base_url, effective_client_id, saved.refresh_token, hooks);
    } catch (const std::exception& error) {
        platform::rethrow_if_cancellation(error);
        return std::nullopt;
    }
    // A refresh that returns an empty access token leaves the saved file as it was.
    if (refreshed->access_token.empty()) return std::nullopt;
    // A failure to save is not caught and reaches the caller.
    save_tokens(*refreshed, hooks);
    return refreshed->access_token;
}

}  // namespace

bool token_is_still_valid(const OAuthTokens& tokens, double now) {
    if (tokens.access_token.empty()) return false;
    // A saved_at of 0 or a non-positive lifetime gives no expiry to check, so the token counts as
    // valid.
    if (tokens.saved_at == 0) return true;
    if (tokens.expires_in <= 0) return true;
    // The skew makes a token expire early. With saved_at 1000, expires_in 3600 and skew 60, it
    // stays valid while now is below 4540.
    return tokens.saved_at + static_cast<double>(tokens.expires_in) -
               static_cast<double>(TOKEN_EXPIRY_SKEW_SECONDS) > now;
}

OAuthTokens refresh_tokens(std::string_view oauth_base_url, std::string_view client_id,
                           std::string_view refresh_token, const Hooks& hooks) {
    const std::string url = _join_url(oauth_base_url, "web/oauth/refresh.do");
    Json body = Json::object();
    body["clientId"] = client_id;
    body["refreshToken"] = refresh_token;
    // Uses the default time-out; any HTTP or parse failure is raised.
    const Json reply = _post_json(url, body);
    // Raises with the server's error text when neither "data" nor the reply holds accessToken.
    const Json& data = _extract_token_data(reply);
    return tokens_from_token_data(data, oauth_base_url, client_id, refresh_token, hooks.wall_clock());
}

std::optional<std::string> get_valid_token(std::string_view oauth_base_url, std::string_view client_id,
                                           const Hooks& hooks) {
    const std::optional<OAuthTokens> saved = load_saved_tokens(hooks);
    if (!saved || saved->oauth_base_url != oauth_base_url) return std::nullopt;
    if (token_is_still_valid(*saved, hooks.wall_clock())) return saved->access_token;
    // An expired token without a refresh token gives nullopt without any request.
    if (saved->refresh_token.empty()) return std::nullopt;
    return refresh_saved(*saved, oauth_base_url, client_id, hooks);
}

std::optional<std::string> force_refresh_token(std::string_view oauth_base_url,
                                               std::string_view client_id, const Hooks& hooks) {
    const std::optional<OAuthTokens> saved = load_saved_tokens(hooks);
    // The saved lifetime is never checked here; only the refresh token and the base URL matter.
    if (!saved || saved->refresh_token.empty()) return std::nullopt;
    if (saved->oauth_base_url != oauth_base_url) return std::nullopt;
    return refresh_saved(*saved, oauth_base_url, client_id, hooks);
}

}  // namespace detail

}  // namespace zelkor::oauth
