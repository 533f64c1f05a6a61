#pragma once
// Configuration for agent websocket client connections.

#include <optional>
#include <string>

namespace zelkor::tessly {

// The session runner owns one record per run and shares it with the client (through
// shared_ptr): the client reads the fields afresh at each use and writes `thread_id` and
// `explicit_thread_id`; the runner rewrites `user_token` after a token refresh. Values are used
// as given, never trimmed or converted.
struct TesslyConfig {
    std::string base_url{};    // the configured WebSocket endpoint (ws or wss)
    std::string user_id{};
    std::string user_token{};  // travels only in the session URL, as userToken
    std::optional<std::string> thread_id{};
    bool explicit_thread_id = false;  // the thread was chosen by the user
    std::optional<std::string> user_language{};  // sent as User_language
    bool debug = false;  // print every frame and the session block
    double connect_timeout_seconds = 30.0;    // bound of one opening attempt
    int reconnect_attempts = 3;               // attempts per connect (at least one)
    double reconnect_backoff_seconds = 1.5;   // pause unit: n x this after the n-th failure

    bool operator==(const TesslyConfig&) const = default;
};

}  // namespace zelkor::tessly
