#pragma once
// A question the agent asks the user, as the stream renderer hands it to the question dialog.

#include "platform/json.h"

#include <vector>

namespace zelkor::renderer {

struct AskPromptRequest {
    // Sent back unchanged with the answers; any JSON value (usually a text).
    platform::Json message_id{};
    // Question maps in the order asked: "question" (text) and "options" ([{"label": ...}]);
    // other keys are ignored by the dialogs. A question may be its text alone, and a choice its
    // label alone, as the agent sent them: the list is the message's own, not rewritten.
    std::vector<platform::Json> questions{};
};

}  // namespace zelkor::renderer
