#include "renderer/message_fields.h"

#include <algorithm>
#include <array>
#include <utility>
#include <initializer_list>

namespace zelkor::renderer {

using platform::find_member;
using platform::Json;

namespace {

// The top level first, then the map under "payload".
std::array<const Json*, 2> layers(const Json& msg) {
    const Json* payload = find_member(msg, "payload");
    if (payload != nullptr && !payload->is_object()) payload = nullptr;
    return {msg.is_object() ? &msg : nullptr, payload};
}

// The first non-empty string under one of `keys` in `object`.
std::optional<std::string> first_string(const Json* object, std::initializer_list<std::string_view> keys) {
    if (object == nullptr) return std::nullopt;
    for (std::string_view key : keys) {
        const Json* value = find_member(*object, key);
        if (value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()) {
            return value->get<std::string>();
        }
    }
    return std::nullopt;
}

std::optional<std::string> first_string_in_layers(const Json& msg, std::initializer_list<std::string_view> keys) {
    for (const Json* layer : layers(msg)) {
        if (auto found = first_string(layer, keys)) return found;
    }
    return std::nullopt;
}

// The member `key`, at the top level when present and not null, else under "payload".
const Json* member_in_layers(const Json& msg, std::string_view key) {
    for (const Json* layer : layers(msg)) {
        if (layer == nullptr) continue;
        const Json* value = find_member(*layer, key);
        if (value != nullptr && !value->is_null()) return value;
    }
    return nullptr;
}

// A value read as text: strings as they are, numbers in decimal, "" for nothing.
std::string text_of(const Json* value) { return platform::text_or_empty(value); }

Json normalized_question(const Json& question) {
    if (question.is_string()) return Json{{"question", question}};
    if (!question.is_object()) return nullptr;
    Json out = question;
    const Json* options = find_member(question, "options");
    if (options != nullptr && options->is_array()) {
        Json kept = Json::array();
        for (const Json& option : *options) {
            if (option.is_object()) {
                kept.push_back(option);
            } else if (option.is_string()) {
                kept.push_back(Json{{"label", option}});
            }
        }
        out["options"] = std::move(kept);
    }
    return out;
}

}  // namespace

std::string message_type_text(const Json& msg) { return text_of(find_member(msg, "type")); }

MessageKind message_kind(const Json& msg) {
    // The type's own text when it is one (no copy), its text form otherwise.
    const Json* raw_type = find_member(msg, "type");
    std::string storage;
    std::string_view type;
    if (raw_type != nullptr && raw_type->is_string()) {
        type = raw_type->get_ref<const std::string&>();
    } else {
        storage = text_of(raw_type);
        type = storage;
    }
    struct Entry {
        std::string_view type;
        MessageKind kind;
    };
    static constexpr std::array<Entry, 27> table{{
        {"agent_message", MessageKind::agent_message},
        {"file_monitor", MessageKind::file_monitor},
        {"ask_message", MessageKind::question},
        {"ask_user_input", MessageKind::question},
        {"askuserinput", MessageKind::question},
        {"collection_plan", MessageKind::collection_plan},
        {"collect_plan", MessageKind::collection_plan},
        {"collect-plan", MessageKind::collection_plan},
        {"commentary", MessageKind::commentary},
        {"child_step_commentary", MessageKind::commentary},
        {"inter_child_text", MessageKind::commentary},
        {"thinking_commentary", MessageKind::thinking},
        {"agent_thinking", MessageKind::thinking},
        {"step_discovered", MessageKind::step},
        {"step_started", MessageKind::step},
        {"step_progress", MessageKind::step},
        {"heartbeat", MessageKind::step},
        {"complete", MessageKind::turn_end},
        {"terminated", MessageKind::turn_end},
        {"_connection_error", MessageKind::connection_error},
        {"metadata", MessageKind::metadata},
        {"config", MessageKind::metadata},
        {"topic_message", MessageKind::metadata},
        {"turn_state", MessageKind::turn_state},
        {"resume_complete", MessageKind::resume_complete},
        {"_raw", MessageKind::raw},
        {"_skipped", MessageKind::skipped},
    }};
    for (const Entry& entry : table) {
        if (entry.type == type) return entry.kind;
    }
    return MessageKind::other;
}

bool is_progress_kind(MessageKind kind) noexcept {
    return kind == MessageKind::commentary || kind == MessageKind::thinking || kind == MessageKind::step;
}

std::string message_text(const Json& msg) {
    return first_string_in_layers(msg, {"content", "text", "message", "delta"}).value_or("");
}

std::string commentary_phase(const Json& msg) { return text_of(find_member(msg, "phase")); }

std::optional<AskPromptRequest> question_request(const Json& msg) {
    if (!msg.is_object()) return std::nullopt;
    AskPromptRequest request;
    if (const Json* id = member_in_layers(msg, "message_id")) request.message_id = *id;
    if (const Json* questions = member_in_layers(msg, "questions"); questions != nullptr && questions->is_array()) {
        for (const Json& question : *questions) {
            Json normalized = normalized_question(question);
            if (!normalized.is_null()) request.questions.push_back(std::move(normalized));
        }
    }
    return request;
}

FileMonitorPayload file_monitor_payload(const Json& msg) {
    FileMonitorPayload payload;
    payload.file_type = text_of(member_in_layers(msg, "file_type"));
    payload.file_path = text_of(member_in_layers(msg, "file_path"));
    payload.content = member_in_layers(msg, "content");
    return payload;
}

std::optional<std::string> thinking_id(const Json& msg) {
    for (std::string_view key : {"message_id", "id"}) {
        const std::string id = text_of(member_in_layers(msg, key));
        if (!id.empty()) return id;
    }
    return std::nullopt;
}

CollectionPlan collection_plan(const Json& msg) {
    CollectionPlan plan;
    plan.title = first_string_in_layers(msg, {"title"}).value_or(message_text(msg));
    for (std::string_view key : {"steps", "items", "plan", "tasks"}) {
        const Json* list = member_in_layers(msg, key);
        if (list == nullptr || !list->is_array()) continue;
        for (const Json& item : *list) {
            PlanStep step;
            if (item.is_string()) {
                step.text = item.get<std::string>();
            } else if (item.is_object()) {
                step.text = first_string(&item, {"title", "name", "label", "description", "content", "text"}).value_or("");
                step.status = text_of(find_member(item, "status"));
            }
            if (!step.text.empty()) plan.steps.push_back(std::move(step));
        }
        break;
    }
    return plan;
}

std::string turn_state(const Json& msg) { return text_of(find_member(msg, "state")); }

std::string raw_frame_text(const Json& msg) { return text_of(find_member(msg, "raw")); }

SkippedMessage skipped_message(const Json& msg) {
    SkippedMessage skipped{.message_type = text_of(find_member(msg, "message_type")), .bytes = 0};
    for (auto [key, field] : {std::pair{"bytes", &SkippedMessage::bytes}, std::pair{"limit", &SkippedMessage::limit}}) {
        if (const Json* value = find_member(msg, key); value != nullptr && value->is_number_unsigned()) {
            skipped.*field = value->get<std::size_t>();
        }
    }
    const Json* unended = find_member(msg, "unended");
    skipped.unended = unended != nullptr && unended->is_boolean() && unended->get<bool>();
    return skipped;
}

std::vector<UnreadPart> unread_parts(const Json& msg) {
    std::vector<UnreadPart> parts;
    const auto* members = msg.get_ptr<const Json::object_t*>();
    if (members == nullptr) return parts;
    const auto collect = [&parts](const Json::object_t& object, std::string_view prefix) {
        for (const auto& [key, value] : object) {
            // Markers are binary values, which no message text holds: most messages end here.
            if (!value.is_binary()) continue;
            if (const std::optional<platform::UnreadMember> unread = platform::unread_member_of(value)) {
                parts.push_back({std::string(prefix) + key, *unread});
            }
        }
    };
    collect(*members, "");
    if (const Json* payload = find_member(msg, "payload")) {
        if (const auto* inner = payload->get_ptr<const Json::object_t*>()) collect(*inner, "payload.");
    }
    return parts;
}

bool is_drawn_member(std::string_view name) noexcept {
    if (name.starts_with("payload.")) name.remove_prefix(std::string_view("payload.").size());
    static constexpr std::array<std::string_view, 16> kDrawn{
        "type", "content", "text", "message", "delta", "questions", "message_id", "file_type",
        "file_path", "title", "steps", "items", "plan", "tasks", "state", "phase"};
    return std::find(kDrawn.begin(), kDrawn.end(), name) != kDrawn.end();
}

}  // namespace zelkor::renderer
