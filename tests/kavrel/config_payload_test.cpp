/*
 * Checks how a --config value becomes a JSON object. Strict JSON is tried first. Text that fails
 * as JSON is read in a loose key/value form whose values stay strings, except a few literal words
 * that become true, false or null. Results are compared as compact JSON through text_of. Refusals
 * are checked for their CliInvocationError fields and nested reader error, over-deep input must
 * keep the reader's depth error, and the pair-splitting and quote-stripping helpers are checked on
 * their own.
 */
#include "kavrel/startup/config_payload.h"

#include "kavrel/startup/cli_errors.h"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using platform::Json;

// Objects are compared through their compact text, so member order counts.
std::string text_of(const std::optional<Json>& value) {
    // An absent result prints as "<absent>", the marker the expected texts use. The utf8 option
    // writes non-ASCII keys and values as they are, so the expected texts can hold them literally.
    return value ? platform::write_json(*value, {.non_ascii = platform::NonAscii::utf8})
                 : std::string("<absent>");
}

// One input and its expected result; a null raw stands for --config not being given at all.
struct ParsedCase {
    std::optional<std::string> raw;
    std::string expected;  // compact JSON of the object, or "<absent>"
};

TEST(ConfigPayload, ParsesJsonAndLooseObjects) {
    // In the loose form outer braces are dropped only when both are present, so "{a:1" keeps "{a"
    // as its key. Each piece splits at its first colon, or at its first equals sign when it has no
    // colon: "{k=a:b}" gives key "k=a". Quotes are stripped only as a matching pair.
    const std::vector<ParsedCase> cases = {
        {std::nullopt, "<absent>"},
        {"", "<absent>"},
        {"   ", "<absent>"},
        {"\u3000\t", "<absent>"},  // Unicode white space is blank too
        {"{}", "{}"},
        {"{ }", "{}"},
        {R"({"n": 1, "o": {"p": [1, 2.5]}, "arr": [true, null], "s": "x"})",
         R"({"n": 1, "o": {"p": [1, 2.5]}, "arr": [true, null], "s": "x"})"},
        {"\u00a0{\"a\": 1}\u00a0", R"({"a": 1})"},
        // JSON duplicates: the later value, in the place of the first appearance.
        {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
        // Loose form.
        {"{tarnwell_account:123}", R"({"tarnwell_account": "123"})"},
        {"a=1, b = two", R"({"a": "1", "b": "two"})"},
        {"{'a': 'b'}", R"({"a": "b"})"},
        {R"({"a": 1, "b": "x",})", R"({"a": "1", "b": "x"})"},
        {"{a: {b: 1, c: 2}}", R"({"a": "{b: 1", "c": "2}"})"},
        {"{msg: 'x, y', n: 2}", R"({"msg": "x, y", "n": "2"})"},
        {"{k=a:b}", R"({"k=a": "b"})"},
        {"{time: 12:30}", R"({"time": "12:30"})"},
        {R"({"a:b":c})", R"({"\"a": "b\":c"})"},
        {"{x: TRUE, y: 'false', z: None, w: Null}",
         R"({"x": true, "y": false, "z": null, "w": null})"},
        {"{a:}", R"({"a": ""})"},
        {"{a:1,, b:2,}", R"({"a": "1", "b": "2"})"},
        {"{a:1, a:2}", R"({"a": "2"})"},
        {"{a:1, b:2, a:3}", R"({"a": "3", "b": "2"})"},
        {R"({' a ': " b "})", R"({" a ": " b "})"},
        {R"({a: "x, b: y})", R"({"a": "\"x, b: y"})"},
        {"{a:1", R"({"{a": "1"})"},
        {"{ключ: Значение, n=\u00a0x\u00a0}", R"({"ключ": "Значение", "n": "x"})"},
        {"{a: \"\"\"\"}", R"({"a": "\"\""})"},  // one pair of quotes removed only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.value_or("<absent>"));
        EXPECT_EQ(text_of(_parse_config_payload(c.raw)), c.expected);
    }
}

// Both hints are compared as exact text, so any change to the parser's wording must also be made
// here.
constexpr const char* MALFORMED_HINT =
    R"(Pass a valid JSON object, for example --config '{"tarnwell_account":"123"}' or use a )"
    R"(PowerShell-friendly object like --config "{tarnwell_account:123}".)";
constexpr const char* NOT_AN_OBJECT_HINT = "Pass a JSON object instead of an array, string, or number.";

TEST(ConfigPayload, RefusesWithTheMatchingHint) {
    struct Case {
        std::string raw;
        const char* hint;
        bool has_detail;  // the reader's message, with the reader's error as the cause
    };
    // Non-object JSON carries neither detail nor cause. Loose-form failures, such as an empty key,
    // a piece without a separator, or text with no separator at all, carry the JSON reader's
    // message as detail and its exception nested as the cause.
    const std::vector<Case> cases = {
        {"[1, 2]", NOT_AN_OBJECT_HINT, false},
        {R"("text")", NOT_AN_OBJECT_HINT, false},
        {"42", NOT_AN_OBJECT_HINT, false},
        {"true", NOT_AN_OBJECT_HINT, false},
        {"null", NOT_AN_OBJECT_HINT, false},
        // Well-formed JSON is never read in the loose form, even when its content is loose text.
        {R"("{a:1}")", NOT_AN_OBJECT_HINT, false},
        {"{:1}", MALFORMED_HINT, true},
        {"{'':1}", MALFORMED_HINT, true},
        {"{a:1, b}", MALFORMED_HINT, true},
        {"hello", MALFORMED_HINT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        try {
            _parse_config_payload(c.raw);
            ADD_FAILURE() << "not refused";
        } catch (const CliInvocationError& error) {
            EXPECT_EQ(error.category, "config");
            EXPECT_EQ(error.summary, "Invalid --config JSON.");
            EXPECT_STREQ(error.what(), "Invalid --config JSON.");
            EXPECT_EQ(error.hint, c.hint);
            EXPECT_EQ(error.detail.has_value(), c.has_detail);
            if (c.has_detail) {
                EXPECT_FALSE(error.detail->empty());
            }
            // rethrow_if_nested throws the nested cause if one is held. If nothing is caught here,
            // no reader error was attached, and that must match the absence of detail.
            bool cause_is_reader_error = false;
            try {
                std::rethrow_if_nested(error);
            } catch (const platform::JsonSyntaxError& cause) {
                cause_is_reader_error = true;
                EXPECT_EQ(error.detail, std::string(cause.what()));
            }
            EXPECT_EQ(cause_is_reader_error, c.has_detail);
        }
    }
}

TEST(ConfigPayload, TextBeyondTheDepthCapFailsAsItIs) {
    // Read loosely, each of these would give a map (a key "[[[...a" or "{a" ...): the depth error
    // must win instead.
    const std::string deep_array(600, '[');
    std::string deep_object;
    for (int i = 0; i < 600; ++i) deep_object += "{\"a\":";
    for (const std::string& raw : {deep_array + "a:1", deep_object + "1"}) {
        SCOPED_TRACE(raw.substr(0, 12));
        EXPECT_THROW(_parse_config_payload(raw), platform::JsonDepthError);
    }
    // Within the cap deep JSON is an ordinary object.
    std::string nested = "{\"a\":";
    for (int i = 0; i < 100; ++i) nested += "[";
    nested += "1";
    for (int i = 0; i < 100; ++i) nested += "]";
    nested += "}";
    EXPECT_TRUE(_parse_config_payload(nested).has_value());
}

// Commas split only outside single or double quotes, and inside one kind of quote the other kind
// is ordinary text. Blank pieces are dropped, the other pieces are trimmed, and quoted pieces keep
// their quotes.
TEST(ConfigPayload, SplitsPairsOutsideQuotesOnly) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a,b", {"a", "b"}},
        {" a , ,b ,", {"a", "b"}},
        {"'a,b',c", {"'a,b'", "c"}},
        {R"("a'b,c",d)", {R"("a'b,c")", "d"}},
        {R"("a,b)", {R"("a,b)"}},  // an unclosed quote runs to the end
        {R"(a\,b)", {R"(a\)", "b"}},  // no escape character
        {"{a,b}", {"{a", "b}"}},      // braces do not nest
        {"", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(_split_top_level_pairs(text), expected);
    }
}

// Quotes are removed only when the first and last characters are the same quote kind and there are
// at least two characters, and only one pair is removed: ""a"" keeps its inner pair.
TEST(ConfigPayload, StripsOnePairOfWrappingQuotes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("a")", "a"}, {"'a'", "a"},       {R"("")", ""},          {"''", ""},
        {R"(")", R"(")"}, {R"('a")", R"('a")"}, {R"(""a"")", R"("a")"}, {"a", "a"},
        {"", ""},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(_strip_wrapping_quotes(value), expected);
    }
}

// On its own the loose reader returns nothing for blank text and for text with no separator, where
// the full parser refuses "hello" with the malformed hint; braces around nothing give an empty
// object.
TEST(ConfigPayload, LooseFormAloneTellsNotAnObject) {
    EXPECT_FALSE(_parse_loose_config_payload("   ").has_value());
    EXPECT_FALSE(_parse_loose_config_payload("no separators").has_value());
    EXPECT_EQ(text_of(_parse_loose_config_payload(" { } ")), "{}");
}

}  // namespace
}  // namespace zelkor::kavrel
