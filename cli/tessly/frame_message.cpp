#include "tessly/frame_message.h"

#include "platform/json_text.h"

#include <utility>

namespace zelkor::tessly {

namespace {

using platform::Json;
using platform::JsonMemberUse;
using platform::JsonParseFailure;

// The file writer streams a large content from its text; a payload too large to read whole is
// read by its own members. Nothing reads any other member as text: left out when it cannot be read.
JsonMemberUse message_member_use(std::string_view key, std::string_view) {
    return key == "content" || key == "payload" ? JsonMemberUse::parse_or_carry : JsonMemberUse::parse;
}

JsonMemberUse payload_member_use(std::string_view key, std::string_view) {
    return key == "content" ? JsonMemberUse::parse_or_carry : JsonMemberUse::parse;
}

// Whether the text opens as an object (after white space, and a byte-order mark as the reader
// allows one).
bool opens_object(std::string_view text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    const std::size_t first = text.find_first_not_of(" \t\r\n", text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
    return first != std::string_view::npos && text[first] == '{';
}

FrameMessage read_by_members(std::string_view text, std::size_t max_cost) {
    const platform::JsonObjectReadOptions options{
        .limits = {.max_depth = platform::kDefaultJsonMaxDepth, .max_cost = max_cost}, .use = message_member_use};
    platform::JsonParseResult read = platform::read_json_object(text, options);
    FrameMessage out;
    if (!read) return out;  // it opens as an object, so it is no valid JSON
    out.kind = FrameMessage::Kind::message;
    out.value = std::move(*read.value);
    out.cost = read.cost;
    const auto payload = out.value.find("payload");
    if (payload == out.value.end()) return out;
    const std::optional<std::string_view> carried = platform::carried_json_text(*payload);
    if (!carried || !opens_object(*carried)) return out;
    // The rest of the message, without the payload's text, counted against the same budget.
    const std::size_t rest = out.cost > carried->size() ? out.cost - carried->size() : 0;
    const platform::JsonObjectReadOptions inner{
        .limits = {.max_depth = platform::kDefaultJsonMaxDepth - 1, .max_cost = max_cost > rest ? max_cost - rest : 0},
        .use = payload_member_use};
    platform::JsonParseResult members = platform::read_json_object(*carried, inner);
    if (!members) return out;
    const std::size_t cost = rest + members.cost;
    *payload = std::move(*members.value);
    out.cost = cost;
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
    std::optional<std::string> type;
    platform::for_each_json_member(first_bytes, [&type](std::string&& key, std::string_view value) {
        if (key != "type") return true;
        type = platform::decode_json_string_literal(value);
        return false;
    });
    return type;
}

}  // namespace zelkor::tessly
