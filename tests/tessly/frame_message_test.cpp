#include "tessly/frame_message.h"

#include <gtest/gtest.h>

#include <optional>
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

}  // namespace
}  // namespace zelkor::tessly
