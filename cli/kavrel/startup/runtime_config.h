#pragma once
// The runtime configuration map every run is built from: where to connect, which token and user
// to act for, the conversation's settings, the configuration object every query carries, and
// where self-upgrade finds its packages. One per run, owned by the session runner, which writes a
// refreshed token into it.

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

}  // namespace zelkor::kavrel
