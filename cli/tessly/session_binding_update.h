#pragma once
// Describes how the server bound the current websocket session.

#include <optional>
#include <string>

namespace zelkor::tessly {

// Made by AgentWsV3Client::apply_metadata and handed to the session runner by value.
struct SessionBindingUpdate {
    std::optional<std::string> requested_thread_id{};  // the thread the client asked for
    std::string active_thread_id{};                  // the thread the server bound, never empty
    bool explicit_thread_id = false;                 // the requested thread was chosen by the user
    std::optional<bool> is_new{};                    // the server's word, when it gave a boolean
    bool server_overrode_requested_thread = false;   // the user chose a thread, the server bound another

    bool operator==(const SessionBindingUpdate&) const = default;
};

}  // namespace zelkor::tessly
