/*
 * Checks that top_level_string_member finds a named string member of the top-level object by
 * scanning its text, stepping over nested values, decoding escapes in key and value, and giving
 * nothing for a non-string value, a non-object or a missing key. When the key repeats, the last
 * one decides, as the full parser keeps it: if that last one is not a string, no value comes back
 * even though an earlier one was.
 */
#include "tessly/frame_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelkor::tessly {
namespace {

// Nested objects with the same key, strings holding brackets or quoted keys, and keys that only
// start alike must never match.
TEST(FrameScan, FindsATopLevelStringMemberWithoutReadingTheRest) {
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
        {"an escaped key and value", R"({"typ\u0065": "a\"b\u00e9"})", "a\"b\xc3\xa9"},
        {"the last of two, as the parser keeps it", R"({"type": "first", "x": null, "type": "second"})", "second"},
        {"the last of two is not a string", R"({"type": "first", "type": 2})", std::nullopt},
        {"not a string", R"({"type": ["agent_message"]})", std::nullopt},
        {"numbers, literals and empty containers first", R"({"n": -1.5e3, "t": true, "z": null, "e": {}, "l": [], "type": "x"})", "x"},
        {"only nested", R"({"payload": {"type": "inner"}})", std::nullopt},
        {"an empty object", "{}", std::nullopt},
        {"not an object", R"(["type", "x"])", std::nullopt},
        {"a key that only starts alike", R"({"types": "x", "typ": "y"})", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(top_level_string_member(c.text, "type"), c.type) << c.name;
    }
}

}  // namespace
}  // namespace zelkor::tessly
