/*
 * Builds the constants and the endpoint table of the two deployments at static initialisation. At
 * call time it resolves the base URLs and client id from an argument, environment variables and
 * that table. Every table entry comes from make_entry, so its four URLs share one shape built from
 * host names. All three resolvers go through resolve, which takes the first non-empty candidate,
 * trims it and refuses an empty result.
 */
#include "oauth/settings.h"

#include "oauth/deployment_hosts.h"
#include "platform/unicode.h"
#include "platform/env.h"

#include <stdexcept>

namespace zelkor::oauth {

namespace {

std::string join(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (const std::string_view piece : pieces) out += piece;
    return out;
}

// The user-service base is the only URL given a trailing "/"; the front-end URL is stored as
// passed.
EnvDefaults make_entry(std::string name, std::string_view user_service_host,
                       std::string frontend_base_url, std::string_view agent_host,
                       std::string_view file_api_host) {
    return EnvDefaults{
        .name = std::move(name),
        .values = {
            {"oauth_base_url", join({"https://", user_service_host, "/zelkor/user/"})},
            {"frontend_base_url", std::move(frontend_base_url)},
            {"ws_url", join({"wss://", agent_host, "/api/v2/agent/ws/v3"})},
            {"file_api_url", join({"https://", file_api_host})},
        }};
}

// The first candidate that is a non-empty text; blanks count as a value.
std::optional<std::string> first_non_empty(std::optional<std::string_view> override,
                                           std::initializer_list<std::string_view> variables) {
    // The empty text is skipped, but a text of blanks is chosen, and resolve then trims it to
    // empty and throws instead of trying the next candidate.
    if (override && !override->empty()) return std::string(*override);
    for (const std::string_view name : variables) {
        if (auto value = platform::get_env(name); value && !value->empty()) return value;
    }
    return std::nullopt;
}

std::string resolve(std::optional<std::string_view> override,
                    std::initializer_list<std::string_view> variables,
                    const std::string& last_choice, const char* empty_error) {
    const std::string chosen = first_non_empty(override, variables).value_or(last_choice);
    std::string value = platform::trim_white_space(chosen);
    if (value.empty()) throw std::runtime_error(empty_error);
    return value;
}

}  // namespace

const std::set<std::int64_t> CODE_VERIFIER_NOT_READY_CODES = {425};

const std::string DEFAULT_HTTP_USER_AGENT =
    join({"zelkor-cli/0.1 (+", hosts::kMakerWebAddress, ") ", "libcurl"});

const std::vector<EnvDefaults> _ENV_DEFAULTS = {
    make_entry("prod", hosts::kProdUserServiceHost, std::string(hosts::kMakerWebAddress),
               hosts::kProdAgentServiceHost, hosts::kProdFileApiHost),
    make_entry("staging", hosts::kStagingUserServiceHost,
               join({"https://", hosts::kStagingFrontendHost}), hosts::kStagingAgentServiceHost,
               hosts::kStagingFileApiHost),
};

std::string _resolve_env() {
    // An absent variable gives "prod"; " Staging " gives "staging".
    return platform::to_lower(platform::trim_white_space(platform::get_env("ZELKOR_ENV").value_or("prod")));
}

std::string _env_default(std::string_view key) {
    const std::string name = _resolve_env();
    // Starts at the first entry, so an unknown name such as "dev" gets the "prod" values.
    const EnvDefaults* entry = &_ENV_DEFAULTS.front();
    for (const EnvDefaults& candidate : _ENV_DEFAULTS) {
        if (candidate.name == name) entry = &candidate;
    }
    for (const auto& [entry_key, value] : entry->values) {
        if (entry_key == key) return value;
    }
    // Only the four keys made by make_entry exist; any other key throws.
    throw std::out_of_range("no environment default named '" + std::string(key) + "'");
}

std::string resolve_oauth_base_url(std::optional<std::string_view> override) {
    std::string value = resolve(override, {"ZELKOR_OAUTH_BASE_URL", "USER_API_ROOT"},
                                _env_default("oauth_base_url"), "OAuth base URL is empty");
    // back() is always safe here, since resolve never returns the empty text.
    if (value.back() != '/') value += '/';
    return value;
}

std::string resolve_frontend_base_url(std::optional<std::string_view> override) {
    return resolve(override, {"ZELKOR_FRONTEND"}, _env_default("frontend_base_url"),
                   "Frontend base URL is empty");
}

std::string resolve_oauth_client_id(std::optional<std::string_view> override) {
    return resolve(override, {"ZELKOR_OAUTH_CLIENT_ID"}, std::string(DEFAULT_OAUTH_CLIENT_ID),
                   "OAuth client_id is empty");
}

}  // namespace zelkor::oauth
