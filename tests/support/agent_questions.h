#pragma once
// Questions the agent asks, as the service sends them.

#include "support/fake_agent_server.h"

#include <string_view>

namespace zelkor::testing {

// An ask_message with one question of two choices, "Markdown" and "Plain".
inline Json choice_question(std::string_view message_id, std::string_view text) {
    const Json options = Json::array({Json{{"label", "Markdown"}}, Json{{"label", "Plain"}}});
    return Json{{"type", "ask_message"},
                {"message_id", message_id},
                {"questions", Json::array({Json{{"question", text}, {"options", options}}})}};
}

}  // namespace zelkor::testing
