// The JSON reader on any bytes: it either gives a value or tells why not, never anything else,
// and every value it gives writes out and reads back as the same value. No text costs more than
// the ceiling for its size, and a budget too small for a text refuses it for its cost exactly
// when the text is otherwise read. The text reader (json_text.h) calls valid exactly what the
// reader reads, and an object read member by member holds what a whole parse holds, or keeps to
// its budget when that is small.

#include "fuzz_support.h"
#include "platform/json.h"
#include "platform/json_text.h"

#include <string>

using namespace zelkor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const platform::JsonParseResult result = platform::try_parse_json(text);
    FUZZ_CHECK(result.value.has_value() == (result.failure == platform::JsonParseFailure::none));
    {
        const platform::JsonParseResult unlimited =
            platform::try_parse_json(text, {.max_depth = static_cast<std::size_t>(-1), .max_cost = static_cast<std::size_t>(-1)});
        // The reader stops at a number too large for it, so only the text reader knows whether
        // the rest is JSON.
        const bool json = platform::is_json_text(text);
        FUZZ_CHECK(json ? (unlimited || unlimited.failure == platform::JsonParseFailure::number) : !unlimited);
        const platform::JsonParseResult members = platform::read_json_object(text);
        const std::size_t first = text.find_first_not_of(" \t\r\n", text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0);
        const bool object = json && first != std::string_view::npos && text[first] == '{';
        FUZZ_CHECK(members.value.has_value() == object);
        if (members && result) FUZZ_CHECK(*members.value == *result.value);
        if (members) {
            // Whatever stands in for a member, the object writes out as JSON.
            FUZZ_CHECK(platform::is_json_text(platform::write_json(*members.value)));
        }
        // Read by its members with a budget too small for it, an object holds no more than the
        // budget (and a few bytes of its own and of its note, and for a while a key decoded from
        // its escapes), and names no more of what it left out than a few: it uses none of its
        // members by name. What it left out, each member by its whole text, is no more than the
        // text held.
        constexpr std::size_t kTight = 4096;
        const platform::JsonParseResult tight = platform::read_json_object(text, {.limits = {.max_cost = kTight}});
        FUZZ_CHECK(tight.value.has_value() == object);
        if (tight) {
            FUZZ_CHECK(tight.cost <= tight.peak_cost);
            FUZZ_CHECK(tight.peak_cost <= kTight + 2048 + text.size());
            FUZZ_CHECK(platform::is_json_text(platform::write_json(*tight.value)));
            if (const auto unread = platform::unread_members_of(*tight.value)) {
                FUZZ_CHECK(unread->named.size() <= platform::kNamedUnreadMembers);
                FUZZ_CHECK(!unread->named.empty() || unread->more > 0 || unread->past_budget > 0);
                std::size_t bytes = unread->more_bytes + unread->past_budget_bytes;
                for (const platform::UnreadMember& member : unread->named) {
                    FUZZ_CHECK(!member.used);
                    bytes += member.bytes;
                }
                FUZZ_CHECK(bytes <= text.size());
            }
        }
    }
    if (!result) {
        FUZZ_CHECK(!result.message.empty());
        bool threw_the_same_failure = false;
        try {
            platform::parse_json(text);
        } catch (const platform::JsonDepthError&) {
            threw_the_same_failure = result.failure == platform::JsonParseFailure::depth;
        } catch (const platform::JsonNumberRangeError&) {
            threw_the_same_failure = result.failure == platform::JsonParseFailure::number;
        } catch (const platform::JsonSyntaxError&) {
            threw_the_same_failure = result.failure == platform::JsonParseFailure::syntax;
        } catch (const platform::JsonCostError&) {
            threw_the_same_failure = result.failure == platform::JsonParseFailure::cost;
        }
        FUZZ_CHECK(threw_the_same_failure);
        // Too small a budget changes nothing about a text that is not read anyway.
        const platform::JsonParseResult small = platform::try_parse_json(text, {.max_cost = 16});
        FUZZ_CHECK(small.failure == result.failure);
        return 0;
    }
    FUZZ_CHECK(result.message.empty());
    FUZZ_CHECK(result.cost <= result.peak_cost);
    FUZZ_CHECK(result.peak_cost <= platform::json_cost_ceiling(text.size()));
    const platform::JsonParseResult short_by_one = platform::try_parse_json(text, {.max_cost = result.peak_cost - 1});
    FUZZ_CHECK(short_by_one.failure == platform::JsonParseFailure::cost);
    FUZZ_CHECK(short_by_one.peak_cost > result.peak_cost - 1);
    const platform::Json& value = *result.value;

    const std::string compact = platform::write_json(value);
    const platform::JsonParseResult again = platform::try_parse_json(compact);
    FUZZ_CHECK(again.value.has_value());
    FUZZ_CHECK(*again.value == value);

    platform::JsonWriteOptions indented{.layout = platform::JsonLayout::indented,
                                        .non_ascii = platform::NonAscii::utf8,
                                        .max_bytes = 1U << 20};
    try {
        const std::string text_out = platform::write_json(value, indented);
        FUZZ_CHECK(text_out.size() <= indented.max_bytes);
    } catch (const platform::JsonTooLarge&) {
    }

    // The value judgements take any kind of value.
    FUZZ_CHECK(platform::has_false_truth(value) == platform::is_false_like(&value));
    static_cast<void>(platform::is_empty_like(&value));
    static_cast<void>(platform::text_form(value));
    static_cast<void>(platform::text_or_empty(&value));
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            const platform::Json* found = platform::find_member(value, key);
            FUZZ_CHECK(found != nullptr);
        }
    } else {
        FUZZ_CHECK(platform::find_member(value, "type") == nullptr);
    }
    return 0;
}
