// Every tolerant look-up of a server message, and the runner's classification of it, on any
// decoded frame: a missing key or a value of another kind finds nothing, it never fails. The
// client's reading of a frame takes every JSON object as a message, holding what a whole parse
// holds, and the type it finds in the first bytes of a message is the one the parse finds. The
// walk of a skipped message keeps the same members whatever the pieces it comes in, and they are
// the parse's: every small one the client uses, none that the parse has not.

#include "fuzz_support.h"
#include "kavrel/runner/message_classification.h"
#include "platform/json.h"
#include "renderer/message_fields.h"
#include "platform/json_text.h"
#include "platform/unicode.h"
#include "tessly/frame_message.h"
#include "tessly/skipped_message.h"

#include <algorithm>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

using namespace zelkor;

namespace {

// Throws std::invalid_argument exactly when the message is not a map.
template <typename F>
void check_map_only(const platform::Json& msg, F classify) {
    bool refused = false;
    try {
        static_cast<void>(classify());
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    FUZZ_CHECK(refused == !msg.is_object());
}

// Walks `text` as a skipped message: whole, and in pieces of a size the text picks.
void check_skip_walk(std::string_view text, const platform::JsonParseResult& parsed) {
    tessly::SkippedMessageWalker whole;
    tessly::SkippedMessageWalker split;
    whole.feed(text);
    const std::size_t piece = text.empty() ? 1 : 1 + static_cast<unsigned char>(text.back()) % 13;
    for (std::size_t at = 0; at < text.size(); at += piece) split.feed(text.substr(at, piece));
    const std::string kept = whole.kept_members(true);
    FUZZ_CHECK(kept == split.kept_members(true));
    FUZZ_CHECK(whole.kept_members(false) == split.kept_members(false));
    // What the walk does not check: UTF-8, and the syntax past its tracked depth.
    const bool checked_alike = platform::is_valid_utf8(text) &&
                               static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
                                   return c == '[' || c == '{';
                               })) <= tessly::kSkipWalkTrackedDepth;
    if (!checked_alike) return;
    // JSON as the tokenizer reads it (a number of any size), as the text is.
    FUZZ_CHECK(kept.front() == '{' && platform::is_json_text(kept));
    if (kept != "{}") FUZZ_CHECK(platform::is_json_text(text));
    if (!parsed || !parsed.value->is_object()) return;
    // Its values are the message's, which the reader read.
    const platform::JsonParseResult members = platform::try_parse_json(kept);
    FUZZ_CHECK(members && members.value->is_object());
    for (const std::string_view name : tessly::kUsedMessageMembers) {
        const platform::Json* in_message = platform::find_member(*parsed.value, name);
        const platform::Json* in_kept = platform::find_member(*members.value, name);
        if (in_kept != nullptr) FUZZ_CHECK(in_message != nullptr && *in_message == *in_kept);
        // Small enough whatever escapes its text used.
        const bool small = in_message != nullptr && in_message->is_primitive() &&
                           in_message->dump(-1, ' ', false, platform::Json::error_handler_t::replace).size() <= 80;
        if (small) FUZZ_CHECK(in_kept != nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const platform::JsonParseResult parsed = platform::try_parse_json(text);
    check_skip_walk(text, parsed);
    const tessly::FrameMessage frame = tessly::read_frame_message(text, platform::kDefaultJsonMaxCost);
    if (frame.kind == tessly::FrameMessage::Kind::message) {
        FUZZ_CHECK(platform::is_json_text(text));
        FUZZ_CHECK(frame.value.is_object());
        static_cast<void>(renderer::unread_parts(frame.value));
        static_cast<void>(renderer::message_text(frame.value));
        static_cast<void>(renderer::file_monitor_payload(frame.value));
    }
    // Read with a budget too small for most messages: by its members, and its lists by their
    // elements. It still holds a message, within its budget (and the texts it carries), and names
    // each member it left out once.
    constexpr std::size_t kTight = 4096;
    tessly::FrameMessage tight = tessly::read_frame_message(text, kTight);
    FUZZ_CHECK(tight.kind == frame.kind);
    if (tight.kind == tessly::FrameMessage::Kind::message) {
        FUZZ_CHECK(tight.cost <= kTight + 4096 + text.size());
        const renderer::UnreadParts parts = renderer::unread_parts(tight.value);
        for (std::size_t i = 0; i < parts.named.size(); ++i) {
            for (std::size_t j = i + 1; j < parts.named.size(); ++j) FUZZ_CHECK(parts.named[i].name != parts.named[j].name);
            static_cast<void>(renderer::is_drawn_member(parts.named[i]));
        }
        static_cast<void>(renderer::question_lost(parts));
        FUZZ_CHECK(renderer::take_question_request(tight.value).has_value());
        static_cast<void>(renderer::plan_title(tight.value));
        renderer::for_each_plan_step(tight.value, [](const renderer::PlanStep&) {});
        static_cast<void>(renderer::message_text(tight.value));
    }
    if (!parsed) return 0;
    const platform::Json& msg = *parsed.value;
    FUZZ_CHECK((frame.kind == tessly::FrameMessage::Kind::message) == msg.is_object());

    if (msg.is_object()) {
        FUZZ_CHECK(frame.value == msg);
        const platform::Json* type = platform::find_member(msg, "type");
        const std::optional<std::string> expected =
            type != nullptr && type->is_string() ? std::optional<std::string>(type->get<std::string>()) : std::nullopt;
        std::size_t types = 0;
        platform::for_each_json_member(text, [&types](std::string&& key, std::string_view) {
            if (key == "type") ++types;
            return true;
        });
        if (types == 1) FUZZ_CHECK(tessly::leading_message_type(text) == expected);
    }

    static_cast<void>(renderer::message_type_text(msg));
    const renderer::MessageKind kind = renderer::message_kind(msg);
    static_cast<void>(renderer::is_progress_kind(kind));
    static_cast<void>(renderer::message_text(msg));
    static_cast<void>(renderer::commentary_phase(msg));
    platform::Json asked = msg;
    const auto request = renderer::take_question_request(asked);
    FUZZ_CHECK(request.has_value() == msg.is_object());
    static_cast<void>(renderer::file_monitor_payload(msg));
    static_cast<void>(renderer::thinking_id(msg));
    static_cast<void>(renderer::plan_title(msg));
    renderer::for_each_plan_step(msg, [](const renderer::PlanStep&) {});
    static_cast<void>(renderer::turn_state(msg));
    static_cast<void>(renderer::raw_frame_text(msg));
    static_cast<void>(renderer::skipped_message(msg));

    if (const platform::Json* type = platform::find_member(msg, "type")) {
        static_cast<void>(kavrel::_normalize_message_type(*type));
    }
    for (const bool plain : {false, true}) {
        const kavrel::MessageClassificationOptions options{.plain_output = plain};
        check_map_only(msg, [&] { return kavrel::_message_counts_as_completion_activity(msg, options); });
        check_map_only(msg, [&] { return kavrel::_message_is_user_visible_output(msg, options); });
    }
    return 0;
}
