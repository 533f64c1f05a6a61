#include "kavrel/runner/message_classification.h"

#include "kavrel/runner/message_types.h"
#include "platform/unicode.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelkor::kavrel {

using platform::Json;

namespace {

// The normalised type of `msg`, without a copy when it is the message's own text; `storage`
// keeps any other form.
std::string_view normalized_type_of(const Json& msg, std::string& storage) {
    if (!msg.is_object()) throw std::invalid_argument("a server message must be a map");
    const Json* type = platform::find_member(msg, "type");
    if (type == nullptr || !type->is_string()) {
        storage = _normalize_message_type(type != nullptr ? *type : Json());
        return storage;
    }
    const std::string_view text = type->get_ref<const std::string&>();
    if (ASK_MESSAGE_TYPES.contains(text)) return "ask_message";
    if (COLLECTION_PLAN_MESSAGE_TYPES.contains(text)) return "collection_plan";
    return text;
}

}  // namespace

std::string _normalize_message_type(const Json& raw_type) {
    std::string type = platform::text_or_empty(&raw_type);
    if (ASK_MESSAGE_TYPES.contains(type)) return "ask_message";
    if (COLLECTION_PLAN_MESSAGE_TYPES.contains(type)) return "collection_plan";
    return type;
}

bool _message_counts_as_completion_activity(const Json& msg, const MessageClassificationOptions& /*options*/) {
    std::string storage;
    const std::string_view type = normalized_type_of(msg, storage);
    if (TERMINAL_MESSAGE_TYPES.contains(type)) return false;
    if (METADATA_ONLY_MESSAGE_TYPES.contains(type)) return false;
    if (PROGRESS_MESSAGE_TYPES.contains(type)) return false;
    return true;
}

namespace {

// Types are matched as the text the server sent; any other kind of value names no type.
std::string_view text_member(const Json& msg, std::string_view key) {
    const Json* value = platform::find_member(msg, key);
    return value != nullptr && value->is_string() ? std::string_view(value->get_ref<const std::string&>())
                                                  : std::string_view();
}

// The type a message says it has: a skipped message's own, except for one that passed a bound of
// what one message may bring (it says nothing: its connection's loss follows).
std::optional<std::string_view> type_said(const Json& msg) {
    const std::string_view type = text_member(msg, "type");
    if (type != "_skipped") return type;
    for (const std::string_view flag : {"passed_bound", "unended"}) {
        const Json* value = platform::find_member(msg, flag);
        if (value != nullptr && value->is_boolean() && value->get<bool>()) return std::nullopt;
    }
    return text_member(msg, "message_type");
}

}  // namespace

bool _message_has_terminal_type(const Json& msg) {
    const std::optional<std::string_view> type = type_said(msg);
    return type && TERMINAL_MESSAGE_TYPES.contains(*type);
}

bool _message_is_idle_turn_state(const Json& msg) {
    const std::optional<std::string_view> type = type_said(msg);
    if (!type || *type != "turn_state") return false;
    return platform::to_lower(platform::text_or_empty(platform::find_member(msg, "state"))) == "idle";
}

bool _message_is_user_visible_output(const Json& msg, const MessageClassificationOptions& options) {
    std::string storage;
    const std::string_view type = normalized_type_of(msg, storage);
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
