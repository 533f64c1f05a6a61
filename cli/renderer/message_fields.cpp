#include "renderer/message_fields.h"

#include "platform/json_text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace zelkor::renderer {

using platform::find_member;
using platform::Json;

namespace {

// The members looked up below, each by its entry in kFields.
enum class Field : std::uint8_t {
    type, content, text, message, delta, phase, message_id, id, questions, file_type, file_path,
    title, steps, items, plan, tasks, state, raw, message_type, bytes, limit, passed_bound, unended, account, payload,
};

constexpr std::array<MessageField, 25> kFields{{
    {"type", true, false, true},
    {"content", true, true, true},
    {"text", true, true, true},
    {"message", true, true, true},
    {"delta", true, true, true},
    {"phase", true, false, true},
    {"message_id", true, true, true},
    {"id", true, true, false},
    {"questions", true, true, true},
    {"file_type", true, true, true},
    {"file_path", true, true, true},
    {"title", true, true, true},
    {"steps", true, true, true},
    {"items", true, true, true},
    {"plan", true, true, true},
    {"tasks", true, true, true},
    {"state", true, false, true},
    {"raw", true, false, false},
    {"message_type", true, false, false},
    {"bytes", true, false, false},
    {"limit", true, false, false},
    {"passed_bound", true, false, false},
    {"unended", true, false, false},
    {"account", true, false, false},
    {"payload", true, false, false},
}};

constexpr const MessageField& field(Field f) { return kFields[static_cast<std::size_t>(f)]; }

// What is read in the objects of the lists: a question, an option, a step of a plan (its text the
// first of all but the last, then its status).
constexpr std::array<std::string_view, 2> kQuestionMembers{"question", "options"};
constexpr std::array<std::string_view, 1> kOptionMembers{"label"};
constexpr std::array<std::string_view, 7> kPlanStepMembers{"title", "name", "label", "description", "content", "text", "status"};
constexpr std::string_view kQuestionText = kQuestionMembers[0];
constexpr std::string_view kQuestionOptions = kQuestionMembers[1];
constexpr std::string_view kOptionLabel = kOptionMembers[0];
constexpr std::span<const std::string_view> kPlanStepTexts{kPlanStepMembers.data(), kPlanStepMembers.size() - 1};
constexpr std::string_view kPlanStepStatus = kPlanStepMembers.back();

// The member at the top level.
const Json* top(const Json& msg, Field f) {
    return field(f).top_level ? find_member(msg, field(f).name) : nullptr;
}

// The layers where `f` is read: the top level first, then the map under "payload".
std::array<const Json*, 2> layers(const Json& msg, Field f) {
    const Json* payload = field(f).under_payload ? top(msg, Field::payload) : nullptr;
    if (payload != nullptr && !payload->is_object()) payload = nullptr;
    return {msg.is_object() && field(f).top_level ? &msg : nullptr, payload};
}

// A string member as its text: a string as it is, and one the reader carried as its JSON text
// (it was too costly to parse beside the rest) decoded from it.
std::optional<std::string> string_of(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (const std::optional<std::string_view> carried = platform::carried_json_text(*value)) {
        if (!carried->empty() && carried->front() == '"') return platform::decode_json_string_literal(*carried);
    }
    return std::nullopt;
}

// The first non-empty string under one of `keys` in `object` (an item of a list, not a message).
std::optional<std::string> first_string(const Json* object, std::span<const std::string_view> keys) {
    if (object == nullptr) return std::nullopt;
    for (std::string_view key : keys) {
        std::optional<std::string> text = string_of(find_member(*object, key));
        if (text && !text->empty()) return text;
    }
    return std::nullopt;
}

// The first non-empty string among `fields`, in the first layer that holds one.
std::optional<std::string> first_string_in_layers(const Json& msg, std::initializer_list<Field> fields) {
    for (std::size_t layer = 0; layer < 2; ++layer) {
        for (const Field f : fields) {
            const Json* object = layers(msg, f)[layer];
            if (object == nullptr) continue;
            std::optional<std::string> text = string_of(find_member(*object, field(f).name));
            if (text && !text->empty()) return text;
        }
    }
    return std::nullopt;
}

// The member `f`, at the top level when present and not null, else under "payload".
const Json* member_in_layers(const Json& msg, Field f) {
    for (const Json* layer : layers(msg, f)) {
        if (layer == nullptr) continue;
        const Json* value = find_member(*layer, field(f).name);
        if (value != nullptr && !value->is_null()) return value;
    }
    return nullptr;
}

// A value read as text: strings as they are, numbers in decimal, "" for nothing.
std::string text_of(const Json* value) { return platform::text_or_empty(value); }

// The member `f` as member_in_layers finds it, to be changed or taken out.
Json* member_in_layers(Json& msg, Field f) { return const_cast<Json*>(member_in_layers(std::as_const(msg), f)); }

// The member `key` of `object`, to be changed.
Json* member_to_change(Json& object, std::string_view key) {
    return const_cast<Json*>(find_member(std::as_const(object), key));
}

// The entries of `list` that `keep` keeps, in place: nothing is copied.
template <class Keep>
void keep_entries(Json::array_t& list, Keep keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!keep(list[i])) continue;
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
}

// A question, or a choice, given as a map or as its text alone.
bool map_or_text(const Json& entry) { return entry.is_object() || entry.is_string(); }

// Whether an entry of the questions is a question; of its choices, those that are none are
// dropped.
bool keep_question(Json& question) {
    if (!map_or_text(question)) return false;
    Json* options = member_to_change(question, kQuestionOptions);
    if (options != nullptr && options->is_array()) keep_entries(options->get_ref<Json::array_t&>(), map_or_text);
    return true;
}

// A name of a member left out without "payload." before it, and whether it had it.
std::pair<std::string_view, bool> without_payload(std::string_view name) noexcept {
    constexpr std::string_view kPayload = "payload.";
    if (!name.starts_with(kPayload)) return {name, false};
    return {name.substr(kPayload.size()), true};
}

// Whether the renderer draws or saves the member `name` of the message (`under_payload`: of its
// payload).
bool is_drawn_field(std::string_view name, bool under_payload) noexcept {
    return std::any_of(kFields.begin(), kFields.end(), [&](const MessageField& f) {
        return f.name == name && f.drawn && (under_payload ? f.under_payload : f.top_level);
    });
}

}  // namespace

std::string message_type_text(const Json& msg) { return text_of(top(msg, Field::type)); }

MessageKind message_kind(const Json& msg) {
    // The type's own text when it is one (no copy), its text form otherwise.
    const Json* raw_type = top(msg, Field::type);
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
    return first_string_in_layers(msg, {Field::content, Field::text, Field::message, Field::delta}).value_or("");
}

std::string commentary_phase(const Json& msg) { return text_of(top(msg, Field::phase)); }

std::optional<AskPromptRequest> take_question_request(Json& msg) {
    if (!msg.is_object()) return std::nullopt;
    AskPromptRequest request;
    if (Json* id = member_in_layers(msg, Field::message_id)) request.message_id = std::move(*id);
    if (Json* questions = member_in_layers(msg, Field::questions); questions != nullptr && questions->is_array()) {
        request.questions = std::move(questions->get_ref<Json::array_t&>());
        keep_entries(request.questions, keep_question);
    }
    return request;
}

FileMonitorPayload file_monitor_payload(const Json& msg) {
    FileMonitorPayload payload;
    payload.file_type = text_of(member_in_layers(msg, Field::file_type));
    payload.file_path = text_of(member_in_layers(msg, Field::file_path));
    payload.content = member_in_layers(msg, Field::content);
    return payload;
}

std::optional<std::string> thinking_id(const Json& msg) {
    for (const Field key : {Field::message_id, Field::id}) {
        const std::string id = text_of(member_in_layers(msg, key));
        if (!id.empty()) return id;
    }
    return std::nullopt;
}

std::string plan_title(const Json& msg) { return first_string_in_layers(msg, {Field::title}).value_or(message_text(msg)); }

void for_each_plan_step(const Json& msg, const std::function<void(const PlanStep& step)>& take) {
    for (const Field key : {Field::steps, Field::items, Field::plan, Field::tasks}) {
        const Json* list = member_in_layers(msg, key);
        if (list == nullptr || !list->is_array()) continue;
        for (const Json& item : *list) {
            PlanStep step;
            if (item.is_string()) {
                step.text = item.get<std::string>();
            } else if (item.is_object()) {
                step.text = first_string(&item, kPlanStepTexts).value_or("");
                step.status = text_of(find_member(item, kPlanStepStatus));
            }
            if (!step.text.empty()) take(step);
        }
        break;
    }
}

std::string turn_state(const Json& msg) { return text_of(top(msg, Field::state)); }

std::string raw_frame_text(const Json& msg) { return text_of(top(msg, Field::raw)); }

SkippedMessage skipped_message(const Json& msg) {
    SkippedMessage skipped;
    skipped.message_type = text_of(top(msg, Field::message_type));
    for (auto [key, size] : {std::pair{Field::bytes, &SkippedMessage::bytes}, std::pair{Field::limit, &SkippedMessage::limit}}) {
        if (const Json* value = top(msg, key); value != nullptr && value->is_number_unsigned()) {
            skipped.*size = value->get<std::size_t>();
        }
    }
    const auto flag = [&](Field f) {
        const Json* value = top(msg, f);
        return value != nullptr && value->is_boolean() && value->get<bool>();
    };
    skipped.unended = flag(Field::unended);
    skipped.passed_bound = skipped.unended || flag(Field::passed_bound);
    skipped.account = text_of(top(msg, Field::account));
    return skipped;
}

UnreadParts unread_parts(const Json& msg) {
    UnreadParts parts;
    const auto collect = [&parts](const Json& object, std::string_view prefix) {
        const std::optional<platform::UnreadMembers> unread = platform::unread_members_of(object);
        if (!unread) return;
        for (const platform::UnreadMember& member : unread->named) {
            platform::UnreadMember part = member;
            part.name.insert(0, prefix);
            parts.named.push_back(std::move(part));
        }
        parts.more += unread->more;
        parts.more_bytes += unread->more_bytes;
        parts.past_budget += unread->past_budget;
        parts.past_budget_bytes += unread->past_budget_bytes;
    };
    collect(msg, "");
    if (const Json* payload = top(msg, Field::payload)) collect(*payload, "payload.");
    return parts;
}

bool question_lost(const UnreadParts& parts) noexcept {
    return std::any_of(parts.named.begin(), parts.named.end(), [](const platform::UnreadMember& part) {
        const std::string_view name = without_payload(part.name).first;
        if (name == field(Field::message_id).name || name == field(Field::questions).name) return true;
        // An element of the questions, or what is read in one.
        const std::string_view list = field(Field::questions).name;
        return part.used && name.size() > list.size() && name.starts_with(list) && name[list.size()] == '[';
    });
}

std::string question_text(const Json& question) {
    return text_of(question.is_string() ? &question : find_member(question, kQuestionText));
}

std::vector<std::string> option_labels(const Json& question) {
    std::vector<std::string> labels;
    const Json* options = find_member(question, kQuestionOptions);
    if (options == nullptr || !options->is_array()) return labels;
    for (const Json& option : *options) {
        std::string label = text_of(option.is_string() ? &option : find_member(option, kOptionLabel));
        if (!label.empty()) labels.push_back(std::move(label));
    }
    return labels;
}

std::span<const MessageField> message_fields() noexcept { return kFields; }

std::span<const std::string_view> question_members() noexcept { return kQuestionMembers; }
std::span<const std::string_view> option_members() noexcept { return kOptionMembers; }
std::span<const std::string_view> plan_step_members() noexcept { return kPlanStepMembers; }

bool is_drawn_member(std::string_view name) noexcept {
    const auto [own, under_payload] = without_payload(name);
    return is_drawn_field(own, under_payload);
}

bool is_drawn_member(const platform::UnreadMember& member) noexcept {
    if (is_drawn_member(member.name)) return true;
    // A path ("questions[0].options"): the reader uses every member along it, so it was drawn
    // when its list is.
    if (!member.used) return false;
    const auto [own, under_payload] = without_payload(member.name);
    const std::size_t position = own.find('[');
    return position != std::string_view::npos && is_drawn_field(own.substr(0, position), under_payload);
}

}  // namespace zelkor::renderer
