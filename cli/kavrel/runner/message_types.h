#pragma once
// The sets of server message types the main program sorts messages by. Membership is exact text
// equality: no trimming, no case folding.

#include <array>
#include <cstddef>
#include <string_view>

namespace zelkor::kavrel {

template <std::size_t N>
struct MessageTypeSet {
    std::array<std::string_view, N> members;

    constexpr bool contains(std::string_view type) const noexcept {
        for (std::string_view member : members) {
            if (member == type) return true;
        }
        return false;
    }
};

// The message ends the running turn ("_connection_error" is queued by the client itself when its
// connection fails).
inline constexpr MessageTypeSet<3> TERMINAL_MESSAGE_TYPES{{"complete", "terminated", "_connection_error"}};

// The message carries session metadata only.
inline constexpr MessageTypeSet<3> METADATA_ONLY_MESSAGE_TYPES{{"metadata", "config", "topic_message"}};

// Alias names of an agent question.
inline constexpr MessageTypeSet<3> ASK_MESSAGE_TYPES{{"ask_message", "ask_user_input", "askuserinput"}};

// Alias names of a collection plan.
inline constexpr MessageTypeSet<3> COLLECTION_PLAN_MESSAGE_TYPES{{"collection_plan", "collect_plan", "collect-plan"}};

// Progress, thinking and commentary events. "heartbeat" stays although the client drops
// heartbeat frames before they reach the runner.
inline constexpr MessageTypeSet<9> PROGRESS_MESSAGE_TYPES{{
    "thinking_commentary",
    "commentary",
    "child_step_commentary",
    "inter_child_text",
    "agent_thinking",
    "step_discovered",
    "step_started",
    "step_progress",
    "heartbeat",
}};

}  // namespace zelkor::kavrel
