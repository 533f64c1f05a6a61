#include "tessly/frame_message.h"

#include "renderer/message_fields.h"
#include "support/json_shapes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>

namespace zelkor::tessly {
namespace {

// The type of a message skipped for its size comes from its first bytes: the first top-level
// "type" they hold whole, when it is a string; nested values and strings that look alike are
// stepped over.
TEST(FrameMessage, TheTypeOfAMessageFromItsFirstBytes) {
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> type;
    } cases[] = {
        {"first member", R"({"type": "agent_message", "content": "x"})", "agent_message"},
        {"after nested values",
         R"({"a": {"type": "inner", "b": [1, {"type": "deeper"}]}, "s": "\"type\": \"no\"", "type": "outer"})", "outer"},
        {"brackets inside strings", R"({"a": "}]", "b": ["{", "[\"]"], "type": "t"})", "t"},
        {"white space everywhere", " \n{ \"type\"\t:\r\n\"t\" , \"n\" : 1 } ", "t"},
        {"after a byte-order mark", "\xEF\xBB\xBF{\"type\": \"t\"}", "t"},
        {"an escaped key and value", R"({"typ\u0065": "a\"b\u00e9"})", "a\"b\xc3\xa9"},
        {"the first of two", R"({"type": "first", "x": null, "type": "second"})", "first"},
        {"not a string", R"({"type": ["agent_message"]})", std::nullopt},
        {"numbers, literals and empty containers first", R"({"n": -1.5e3, "t": true, "z": null, "e": {}, "l": [], "type": "x"})", "x"},
        {"only nested", R"({"payload": {"type": "inner"}})", std::nullopt},
        {"an empty object", "{}", std::nullopt},
        {"not an object", R"(["type", "x"])", std::nullopt},
        {"a key that only starts alike", R"({"types": "x", "typ": "y"})", std::nullopt},
        {"the bytes end after the type", R"({"type": "agent_message", "content": "xxx)", "agent_message"},
        {"the bytes end inside the type", R"({"type": "agent_mess)", std::nullopt},
        {"the bytes end before the type", R"({"content": "xxx)", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(leading_message_type(c.text), c.type) << c.name;
    }
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The renderer looks up only members that the reader of frames reads by name, at the level where
// it reads them.
TEST(FrameMessage, TheRendererReadsOnlyMembersTheReaderFindsByName) {
    ASSERT_FALSE(renderer::message_fields().empty());
    for (const renderer::MessageField& field : renderer::message_fields()) {
        EXPECT_TRUE(!field.top_level || listed(kUsedMessageMembers, field.name)) << field.name;
        EXPECT_TRUE(!field.under_payload || listed(kUsedPayloadMembers, field.name)) << field.name;
    }
}

// What the renderer reads in the objects of the lists it draws, the reader reads by name in them,
// and every list it draws is one the reader reads by its elements.
TEST(FrameMessage, TheRendererReadsOnlyMembersTheReaderFindsByNameInTheObjectsOfItsLists) {
    const auto within = [](std::span<const std::string_view> renderer_reads, const auto& reader_reads) {
        EXPECT_FALSE(renderer_reads.empty());
        for (const std::string_view name : renderer_reads) EXPECT_TRUE(listed(reader_reads, name)) << name;
    };
    within(renderer::question_members(), kUsedQuestionMembers);
    within(renderer::option_members(), kUsedOptionMembers);
    within(renderer::plan_step_members(), kUsedPlanStepMembers);
    for (const std::string_view list : kUsedLists) {
        EXPECT_TRUE(listed(kUsedMessageMembers, list) && listed(kUsedPayloadMembers, list)) << list;
        EXPECT_TRUE(renderer::is_drawn_member(list)) << list;
    }
}

// Every member the client uses is read, at the top level and under the payload, though the members
// before it would take the whole budget: they are found by name first.
TEST(FrameMessage, EveryMemberTheClientUsesIsReadWhateverTheOthersTake) {
    std::string inner;
    for (const std::string_view name : kUsedPayloadMembers) {
        inner += (inner.empty() ? "\"" : ", \"") + std::string(name) + "\": \"p-" + std::string(name) + "\"";
    }
    std::string outer;
    for (const std::string_view name : kUsedMessageMembers) {
        if (name == "payload") continue;
        outer += (outer.empty() ? "\"" : ", \"") + std::string(name) + "\": \"v-" + std::string(name) + "\"";
    }
    using testing::JsonShape;
    const std::string payload = testing::json_object_of_shape(JsonShape::costly_members, 512 << 10, inner, testing::MembersPlace::last);
    const std::string text = testing::json_object_holding(
        testing::json_shape_members(JsonShape::costly_members, 512 << 10) + ", " + outer, "payload", payload);
    const FrameMessage read = read_frame_message(text, 256 << 10);
    ASSERT_EQ(read.kind, FrameMessage::Kind::message);
    for (const std::string_view name : kUsedMessageMembers) {
        if (name == "payload") continue;
        EXPECT_EQ(platform::text_or_empty(platform::find_member(read.value, name)), "v-" + std::string(name));
    }
    const platform::Json* inner_read = platform::find_member(read.value, "payload");
    ASSERT_NE(inner_read, nullptr);
    for (const std::string_view name : kUsedPayloadMembers) {
        EXPECT_EQ(platform::text_or_empty(platform::find_member(*inner_read, name)), "p-" + std::string(name));
    }
    // The others were left out, counted, at both levels.
    const renderer::UnreadParts unread = renderer::unread_parts(read.value);
    EXPECT_GT(unread.past_budget, 10'000U);
    const std::optional<platform::UnreadMembers> under_payload = platform::unread_members_of(*inner_read);
    ASSERT_TRUE(under_payload);
    EXPECT_GT(under_payload->past_budget, 0U);
    EXPECT_LE(read.cost, 256U << 10);
}

}  // namespace
}  // namespace zelkor::tessly
