#pragma once
// A login token carried in the configuration object under "defaultToken", at any depth: a plain
// token text, a token object, or the JSON text of a token object. A token object is used only for
// the run's own user service and client; one that is still valid or can be refreshed is saved to
// the token file, so later runs find it there first. Lack of a token is never an error.

#include "oauth/tokens.h"
#include "platform/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace zelkor::oauth::detail {
struct Hooks;
}

namespace zelkor::kavrel {

// The run's user service and OAuth client, as the resolvers give them without an argument.
struct ConfiguredTokenTarget {
    std::string oauth_base_url;
    std::string client_id;
};

// Depth first, in entry order: the value of the first map entry whose key is `target_key`
// (returned even when it is null, which ends the search of that map only), or nullptr. A null
// found inside a nested value counts as nothing there and the search goes on.
const platform::Json* _find_config_value(const platform::Json& payload, std::string_view target_key);

// The object decoded from a text that, trimmed, begins with "{" and ends with "}"; otherwise (or
// when it does not decode) `raw_value` unchanged.
platform::Json _parse_configured_token_payload(const platform::Json& raw_value);

// The token record built from a token object (or its JSON text); nullopt when the value is not
// an object or holds neither "accessToken" nor "refreshToken". A missing "oauth_base_url" or
// "client_id" means the target's. Throws std::runtime_error "OAuth base URL is empty" for a base
// URL of blanks.
std::optional<oauth::OAuthTokens> _configured_tokens_from_payload(const platform::Json& raw_value,
                                                                   const ConfiguredTokenTarget& target);

// The access token configured in `config_payload` (never ""), or nullopt. Saves a usable token
// object (see above); a failure to save is raised, a failed refresh gives nullopt.
std::optional<std::string> _resolve_configured_token(const std::optional<platform::Json>& config_payload,
                                                     const ConfiguredTokenTarget& target);

namespace detail {

std::optional<std::string> resolve_configured_token(const std::optional<platform::Json>& config_payload,
                                                    const ConfiguredTokenTarget& target,
                                                    const oauth::detail::Hooks& hooks);

}  // namespace detail

}  // namespace zelkor::kavrel
