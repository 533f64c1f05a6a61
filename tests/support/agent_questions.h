#pragma once
// Questions the agent asks, as the service sends them, and what their dialog shows.

#include "kavrel/dialogs/ask_navigator.h"
#include "support/fake_agent_server.h"

#include <string>
#include <string_view>
#include <vector>

namespace zelkor::testing {

// An ask_message with one question of two choices, "Markdown" and "Plain".
inline Json choice_question(std::string_view message_id, std::string_view text) {
    const Json options = Json::array({Json{{"label", "Markdown"}}, Json{{"label", "Plain"}}});
    return Json{{"type", "ask_message"},
                {"message_id", message_id},
                {"questions", Json::array({Json{{"question", text}, {"options", options}}})}};
}

// Whether the lowest question dialog on `screen` (its lines) says that it takes keys: it does not
// wait for a pause in the user's typing (any more), so a key typed from now on acts.
inline bool dialog_takes_keys(const std::vector<std::string>& screen) {
    for (auto line = screen.rbegin(); line != screen.rend(); ++line) {
        if (line->find(kavrel::kAskKeysHint) != std::string::npos) return true;
        if (line->find(kavrel::kAskWaitingHint) != std::string::npos) return false;
    }
    return false;
}

}  // namespace zelkor::testing
