#include "kavrel/runner/message_classification.h"

#include "kavrel/runner/message_types.h"

#include <stdexcept>

namespace zelkor::kavrel {

using platform::Json;

namespace {

std::string normalized_type_of(const Json& msg) {
    if (!msg.is_object()) throw std::invalid_argument("a server message must be a map");
    const Json* type = platform::find_member(msg, "type");
    return _normalize_message_type(type != nullptr ? *type : Json());
}

}  // namespace

std::string _normalize_message_type(const Json& raw_type) {
    std::string type = platform::text_or_empty(&raw_type);
    if (ASK_MESSAGE_TYPES.contains(type)) return "ask_message";
    if (COLLECTION_PLAN_MESSAGE_TYPES.contains(type)) return "collection_plan";
    return type;
}

bool _message_counts_as_completion_activity(const Json& msg, const MessageClassificationOptions& /*options*/) {
    const std::string type = normalized_type_of(msg);
    if (TERMINAL_MESSAGE_TYPES.contains(type)) return false;
    if (METADATA_ONLY_MESSAGE_TYPES.contains(type)) return false;
    if (PROGRESS_MESSAGE_TYPES.contains(type)) return false;
    return true;
}

bool _message_is_user_visible_output(const Json& msg, const MessageClassificationOptions& options) {
    const std::string type = normalized_type_of(msg);
    if (TERMINAL_MESSAGE_TYPES.contains(type)) return false;
    if (METADATA_ONLY_MESSAGE_TYPES.contains(type)) return false;
    if (options.plain_output) {
        if (type == "agent_message") return true;
        if (type == "file_monitor") return true;
        if (type == "commentary" || type == "child_step_commentary" || type == "inter_child_text") {
            return platform::text_or_empty(platform::find_member(msg, "phase")) == "complete";
        }
        return false;
    }
    return !PROGRESS_MESSAGE_TYPES.contains(type);
}

}  // namespace zelkor::kavrel
