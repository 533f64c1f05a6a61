/*
 * Finds "defaultToken" in the configuration object and decides whether it is plain token text or a
 * token record. A record counts only when its user service and client match the target's; it is
 * then used while still valid, or refreshed through its refresh token, and saved through the OAuth
 * hooks. The public resolver binds the default hooks, while the detail variant takes hooks so that
 * the clock, refresh and save can be substituted. Unreadable record fields fall back to defaults
 * instead of failing.
 */
#include "kavrel/startup/configured_token.h"

#include "oauth/hooks.h"
#include "oauth/refresh.h"
#include "oauth/settings.h"
#include "oauth/token_values.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/unicode.h"

#include <stdexcept>

namespace zelkor::kavrel {

using platform::Json;

namespace {

// The lifetime in seconds used when "expiresIn" cannot be read.
constexpr std::int64_t kDefaultExpiresInSeconds = 3600;

// A token member: absent or null is nothing; any other value in its text form, trimmed.
std::optional<std::string> token_member(const Json& object, std::string_view key) {
    // find_member yields nullptr for an absent key; a present null goes on to _clean_optional_str,
    // which gives nothing for it.
    const Json* value = platform::find_member(object, key);
    if (value == nullptr) return std::nullopt;
    return platform::_clean_optional_str(*value);
}

// Unlike the token file, a configured lifetime that cannot be read falls back to the default.
std::int64_t configured_expires_in(const Json& object) {
    // The member pointer may be null; only std::invalid_argument is turned into the default, and
    // any other error propagates.
    try {
        return oauth::detail::expires_in_value(platform::find_member(object, "expiresIn"));
    } catch (const std::invalid_argument&) {
        return kDefaultExpiresInSeconds;
    }
}

// "saved_at", else "savedAt"; a value that cannot be read means no recorded issue time.
double configured_saved_at(const Json& object) {
    // A false-like "saved_at" defers to "savedAt"; an unreadable "saved_at" gives 0 at once,
    // without trying "savedAt".
    for (const char* key : {"saved_at", "savedAt"}) {
        const Json* value = platform::find_member(object, key);
        if (platform::is_false_like(value)) continue;
        try {
            return oauth::detail::saved_at_value(value);
        } catch (const std::invalid_argument&) {
            return 0.0;
        }
    }
    return 0.0;
}

}  // namespace

// Example: {"a":{"defaultToken":null},"defaultToken":"t"}. The search goes into "a", finds its
// null, treats that as nothing there, and then returns "t" from the outer entry.
const Json* _find_config_value(const Json& payload, std::string_view target_key) {
    if (payload.is_object()) {
        for (auto it = payload.begin(); it != payload.end(); ++it) {
            if (it.key() == target_key) return &it.value();
            const Json* found = _find_config_value(it.value(), target_key);
            if (found != nullptr && !found->is_null()) return found;
        }
    } else if (payload.is_array()) {
        for (const Json& item : payload) {
            const Json* found = _find_config_value(item, target_key);
            if (found != nullptr && !found->is_null()) return found;
        }
    }
    return nullptr;
}

Json _parse_configured_token_payload(const Json& raw_value) {
    // Non-text values such as objects or numbers pass through for the caller to judge.
    if (!raw_value.is_string()) return raw_value;
    const std::string trimmed = platform::trim_white_space(raw_value.get_ref<const std::string&>());
    // Only text shaped like an object is decoded; "{bad" fails to parse and stays text, which the
    // resolver then uses as a plain token.
    if (!trimmed.empty() && trimmed.front() == '{' && trimmed.back() == '}') {
        platform::JsonParseResult parsed = platform::try_parse_json(trimmed);
        if (parsed && parsed.value->is_object()) return std::move(*parsed.value);
    }
    return raw_value;
}

std::optional<oauth::OAuthTokens> _configured_tokens_from_payload(const Json& raw_value,
                                                                   const ConfiguredTokenTarget& target) {
    const Json decoded = _parse_configured_token_payload(raw_value);
    if (!decoded.is_object()) return std::nullopt;
    std::optional<std::string> access_token = token_member(decoded, "accessToken");
    std::optional<std::string> refresh_token = token_member(decoded, "refreshToken");
    // Returning nullopt here makes the resolver treat the value itself as the token.
    if (!access_token && !refresh_token) return std::nullopt;

    const std::int64_t expires_in = configured_expires_in(decoded);
    const double saved_at = configured_saved_at(decoded);

    const Json* base_value = platform::find_member(decoded, "oauth_base_url");
    const std::string base_text =
        platform::is_false_like(base_value) ? target.oauth_base_url : platform::text_form(*base_value);
    std::string oauth_base_url = oauth::resolve_oauth_base_url(base_text);

    const Json* client_value = platform::find_member(decoded, "client_id");
    // A client id that is blank after trimming falls back to the target's, the same as a missing
    // one.
    std::string client_id =
        platform::is_false_like(client_value) ? std::string() : platform::trim_white_space(platform::text_form(*client_value));
    if (client_id.empty()) client_id = target.client_id;

    // A missing token member is stored as "", which the resolver reads as "none".
    return oauth::OAuthTokens{
        .access_token = access_token.value_or(""),
        .refresh_token = refresh_token.value_or(""),
        .expires_in = expires_in,
        .saved_at = saved_at,
        .oauth_base_url = std::move(oauth_base_url),
        .client_id = std::move(client_id),
    };
}

std::optional<std::string> _resolve_configured_token(const std::optional<Json>& config_payload,
                                                     const ConfiguredTokenTarget& target) {
    return detail::resolve_configured_token(config_payload, target, oauth::detail::default_hooks());
}

namespace detail {

std::optional<std::string> resolve_configured_token(const std::optional<Json>& config_payload,
                                                    const ConfiguredTokenTarget& target,
                                                    const oauth::detail::Hooks& hooks) {
    // An absent payload, or a missing or null "defaultToken", means no configured token.
    if (!config_payload) return std::nullopt;
    const Json* found = _find_config_value(*config_payload, "defaultToken");
    if (found == nullptr || found->is_null()) return std::nullopt;

    const std::optional<oauth::OAuthTokens> record = _configured_tokens_from_payload(*found, target);
    // Not a token object: the value is the token itself.
    if (!record) return platform::_clean_optional_str(*found);

    // A token of another user service or client is not this run's.
    if (record->oauth_base_url != target.oauth_base_url || record->client_id != target.client_id) {
        return std::nullopt;
    }
    // Validity is judged against the hooks' clock, so tests can fix the time.
    if (oauth::detail::token_is_still_valid(*record, hooks.wall_clock())) {
        // Without a refresh token the saved login could not outlive the access token.
        if (!record->refresh_token.empty()) oauth::detail::save_tokens(*record, hooks);
        return record->access_token;
    }
    // An expired record with no refresh token gives nothing; it is not saved.
    if (record->refresh_token.empty()) return std::nullopt;

    std::optional<oauth::OAuthTokens> refreshed;
    try {
        // The target's base URL and client are used here; the check above has made them equal to
        // the record's.
        refreshed = oauth::detail::refresh_tokens(target.oauth_base_url, target.client_id,
                                                  record->refresh_token, hooks);
    } catch (const std::exception& error) {
        // A cancellation is raised again; any other refresh failure means no configured token.
        platform::rethrow_if_cancellation(error);
        return std::nullopt;
    }
    // A refresh that yields an empty access token is treated as no token, and nothing is saved.
    if (refreshed->access_token.empty()) return std::nullopt;
    oauth::detail::save_tokens(*refreshed, hooks);
    return refreshed->access_token;
}

}  // namespace detail

}  // namespace zelkor::kavrel
