#pragma once
// The runtime configuration map every run is built from: where to connect, which token and user
// to act for, the conversation's settings, the configuration object every query carries, and
// where self-upgrade finds its packages. One per run, owned by the session runner, which writes a
// refreshed token into it.

#include "kavrel/startup/args.h"
#include "platform/json.h"

#include <optional>
#include <string>

namespace zelkor::kavrel {

struct RuntimeConfig {
    std::string url{};                       // the agent service's WebSocket endpoint
    std::optional<std::string> token{};      // the access token
    std::string file_api_url{};              // base URL of the file API
    std::optional<std::string> user_id{};
    std::optional<std::string> language{};
    std::optional<std::string> thread_id{};
    bool explicit_thread_id = false;         // the thread was named by --thread-id
    std::string scenario{};
    platform::Json config_payload = platform::Json::object();  // the configuration object
    bool openclaw_mode = false;              // an agent host launched the run
    std::string wheel_server_url{};          // package server for self-upgrade
    std::string oauth_base_url{};            // user-service base URL, ending in "/"
    std::string oauth_client_id{};
};

// Builds the map for one run, in this order: merges a `.env` file into the environment (set
// variables keep their values), resolves the user service and client, parses --config, then
// takes each setting from its option, its environment variable or its default. The token comes
// from --token, ZELKOR_AUTH_TOKEN, the saved login, the configured "defaultToken", and last the
// browser login, which starts only when no user id is known either. A token is checked with the
// user service (the user id it names fills an absent one and must equal a given one) and, with a
// user id, the tarnwell account is looked up; a rejected token gets one forced refresh of the
// saved login and one retry in each of the two lookups. The endpoint URLs (agent service, file
// API, user service, wheel server) are checked before any request: one holding a control
// character or a blank is refused (_validate_endpoint_url).
// Raises CliInvocationError ("config" for --config and for such a URL; "auth" for a token that stays rejected and
// for a user id that is not the token's), the resolvers' errors and the browser login's errors.
RuntimeConfig load_runtime_defaults(const ParsedArgs& args);

namespace detail {
struct AccountSeams;
RuntimeConfig load_runtime_defaults(const ParsedArgs& args, const AccountSeams& seams);
}  // namespace detail

}  // namespace zelkor::kavrel
