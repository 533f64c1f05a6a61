#include "tessly/frame_message.h"

#include "platform/json_text.h"

#include <algorithm>
#include <utility>

namespace zelkor::tessly {

namespace {

using platform::Json;
using platform::JsonMemberUse;
using platform::JsonParseFailure;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view key) {
    return std::find(names.begin(), names.end(), key) != names.end();
}

// The file writer streams a large content from its text; the payload is read by its own members,
// the lists the renderer draws by their elements.
JsonMemberUse message_member_use(std::string_view key, std::string_view) {
    if (key == "content") return JsonMemberUse::parse_or_carry;
    if (key == "payload") return JsonMemberUse::members;
    if (listed(kUsedLists, key)) return JsonMemberUse::elements;
    return listed(kUsedMessageMembers, key) ? JsonMemberUse::parse : JsonMemberUse::spare;
}

JsonMemberUse payload_member_use(std::string_view key, std::string_view) {
    if (key == "content") return JsonMemberUse::parse_or_carry;
    if (listed(kUsedLists, key)) return JsonMemberUse::elements;
    return listed(kUsedPayloadMembers, key) ? JsonMemberUse::parse : JsonMemberUse::spare;
}

JsonMemberUse question_member_use(std::string_view key, std::string_view) {
    if (key == "options") return JsonMemberUse::elements;
    return listed(kUsedQuestionMembers, key) ? JsonMemberUse::parse : JsonMemberUse::spare;
}

JsonMemberUse option_member_use(std::string_view key, std::string_view) {
    return listed(kUsedOptionMembers, key) ? JsonMemberUse::parse : JsonMemberUse::spare;
}

JsonMemberUse plan_step_member_use(std::string_view key, std::string_view) {
    return listed(kUsedPlanStepMembers, key) ? JsonMemberUse::parse : JsonMemberUse::spare;
}

// How each object in a list is read: by the members the client uses in it, the others counted.
const platform::JsonObjectReadOptions kOption{.limits = {}, .use = option_member_use, .keep_spare = false};
const platform::JsonObjectReadOptions kQuestion{.limits = {}, .use = question_member_use, .inner = &kOption, .keep_spare = false};
const platform::JsonObjectReadOptions kPlanStep{.limits = {}, .use = plan_step_member_use, .keep_spare = false};

const platform::JsonObjectReadOptions* list_element(std::string_view key) {
    return key == "questions" ? &kQuestion : &kPlanStep;
}

// Whether the text opens as an object (after white space, and a byte-order mark as the reader
// allows one).
bool opens_object(std::string_view text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    const std::size_t first = text.find_first_not_of(" \t\r\n", text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
    return first != std::string_view::npos && text[first] == '{';
}

FrameMessage read_by_members(std::string_view text, std::size_t max_cost) {
    static const platform::JsonObjectReadOptions kPayload{
        .limits = {}, .use = payload_member_use, .inner = nullptr, .inner_of = list_element};
    const platform::JsonObjectReadOptions options{
        .limits = {.max_depth = platform::kDefaultJsonMaxDepth, .max_cost = max_cost},
        .use = message_member_use,
        .inner = &kPayload,
        .inner_of = [](std::string_view key) { return key == "payload" ? &kPayload : list_element(key); }};
    platform::JsonParseResult read = platform::read_json_object(text, options);
    FrameMessage out;
    if (!read) return out;  // it opens as an object, so it is no valid JSON
    out.kind = FrameMessage::Kind::message;
    out.value = std::move(*read.value);
    out.cost = read.cost;
    return out;
}

}  // namespace

FrameMessage read_frame_message(std::string_view text, std::size_t max_cost) {
    const bool object = opens_object(text);
    if (object && text.size() > kWholeParseBytes) return read_by_members(text, max_cost);
    platform::JsonParseResult parsed =
        platform::try_parse_json(text, {.max_depth = platform::kDefaultJsonMaxDepth, .max_cost = max_cost});
    FrameMessage out;
    if (parsed) {
        if (!parsed.value->is_object()) {
            out.kind = FrameMessage::Kind::not_object;
            return out;
        }
        out.kind = FrameMessage::Kind::message;
        out.value = std::move(*parsed.value);
        out.cost = parsed.cost;
        return out;
    }
    switch (parsed.failure) {
    case JsonParseFailure::depth:
    case JsonParseFailure::cost:
    case JsonParseFailure::number:
        // An object that cannot be read whole is read by its members; any other value that
        // cannot is no message: too costly, it ends the receiving as any non-object does; too deep
        // or holding too large a number, it counts as not JSON, so a hostile frame cannot end the
        // session.
        if (object) return read_by_members(text, max_cost);
        if (parsed.failure == JsonParseFailure::cost) out.kind = FrameMessage::Kind::not_object;
        return out;
    case JsonParseFailure::none:
    case JsonParseFailure::syntax:
        break;
    }
    return out;
}

std::optional<std::string> leading_message_type(std::string_view first_bytes) {
    return leading_text_member(first_bytes, "type");
}

std::optional<std::string> leading_text_member(std::string_view members, std::string_view key) {
    std::optional<std::string> text;
    platform::for_each_json_member(members, [&text, key](std::string&& name, std::string_view value) {
        if (name != key) return true;
        text = platform::decode_json_string_literal(value);
        return false;
    });
    return text;
}

}  // namespace zelkor::tessly
