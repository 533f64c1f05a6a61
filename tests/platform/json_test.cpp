#include "platform/json.h"
#include "platform/json_text.h"

#include "support/instrumented_build.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zelkor::platform {

void PrintTo(const UnreadMember& member, std::ostream* out) {
    *out << member.name << " (" << static_cast<int>(member.why) << ", " << member.bytes << " bytes"
         << (member.used ? ", used" : "") << (member.past_budget ? ", past the budget" : "") << ")";
}

void PrintTo(const UnreadMembers& unread, std::ostream* out) {
    *out << "{";
    for (const UnreadMember& member : unread.named) {
        PrintTo(member, out);
        *out << "; ";
    }
    *out << unread.more << " more (" << unread.more_bytes << " bytes), " << unread.past_budget << " past the budget ("
         << unread.past_budget_bytes << " bytes)}";
}

namespace {

const JsonWriteOptions kCompactUtf8{.layout = JsonLayout::compact, .non_ascii = NonAscii::utf8};
const JsonWriteOptions kIndentedAscii{.layout = JsonLayout::indented,
                                      .non_ascii = NonAscii::escape};

// ---- writing ----

TEST(JsonWrite, InterruptMessageIsExactly21Bytes) {
    const Json message = {{"type", "interrupt"}};
    const std::string text = write_json(message);
    EXPECT_EQ(text, R"({"type": "interrupt"})");
    EXPECT_EQ(text.size(), 21u);
}

TEST(JsonWrite, CompactKeepsInsertionOrderAndSeparators) {
    Json value = Json::object();
    value["type"] = "query";
    value["b"] = Json::array({1, 2.5, "x", nullptr, true, Json::object(), Json::array()});
    value["a"] = {{"z", -3}, {"y", false}};
    EXPECT_EQ(write_json(value),
              R"({"type": "query", "b": [1, 2.5, "x", null, true, {}, []], "a": {"z": -3, "y": false}})");
}

TEST(JsonWrite, IndentedLayoutIsByteExact) {
    const Json value = parse_json(
        R"({"thread_id":"t1","n":[1,{"k":"v"}],"empty_obj":{},"empty_arr":[],"saved_at":1700000000.25})");
    const std::string expected =
        "{\n"
        "  \"thread_id\": \"t1\",\n"
        "  \"n\": [\n"
        "    1,\n"
        "    {\n"
        "      \"k\": \"v\"\n"
        "    }\n"
        "  ],\n"
        "  \"empty_obj\": {},\n"
        "  \"empty_arr\": [],\n"
        "  \"saved_at\": 1700000000.25\n"
        "}";
    EXPECT_EQ(write_json(value, kIndentedAscii), expected);
    EXPECT_EQ(write_json(Json::array(), kIndentedAscii), "[]");
    EXPECT_EQ(write_json(Json::array({Json::array()}), kIndentedAscii), "[\n  []\n]");
}

struct StringCase {
    std::string input;
    std::string escaped;  // NonAscii::escape
    std::string utf8;     // NonAscii::utf8
};

TEST(JsonWrite, StringEscapingTable) {
    const std::vector<StringCase> cases = {
        {"plain", R"("plain")", R"("plain")"},
        {"\xc3\xa9", R"("\u00e9")", "\"\xc3\xa9\""},                           // é
        {"\xe4\xb8\xad", R"("\u4e2d")", "\"\xe4\xb8\xad\""},                   // 中
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},     // astral: pair
        {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
        {"\x7f", R"("\u007f")", "\"\x7f\""},
        {"a/b", R"("a/b")", R"("a/b")"},
        {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
        // Invalid UTF-8 becomes U+FFFD, one per maximal bad subsequence.
        {"a\xff" "b", R"("a\ufffdb")", "\"a\xef\xbf\xbd" "b\""},
        {"\xe2\x82" "x", R"("\ufffdx")", "\"\xef\xbf\xbdx\""},
        {"end\xf0\x9f", R"("end\ufffd")", "\"end\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_json(Json(c.input)), c.escaped) << "input: " << c.input;
        EXPECT_EQ(write_json(Json(c.input), kCompactUtf8), c.utf8) << "input: " << c.input;
    }
}

TEST(JsonWrite, KeysAreEscapedLikeValues) {
    Json value = Json::object();
    value["\xc3\xa9\n\xff"] = 1;
    EXPECT_EQ(write_json(value), R"({"\u00e9\n\ufffd": 1})");
}

struct FloatCase {
    double value;
    std::string text;
};

TEST(JsonWrite, FloatsMatchShortestReprTable) {
    const std::vector<FloatCase> cases = {
        {1.0, "1.0"},
        {200.0, "200.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {-2.5e-07, "-2.5e-07"},
        {123456789.123, "123456789.123"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {1e22, "1e+22"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {1700000000.123456, "1700000000.123456"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_repr(c.value), c.text);
        EXPECT_EQ(write_json(Json(c.value)), c.text);
    }
}

TEST(JsonWrite, NonFiniteFloats) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(write_json(Json::array({nan, inf, -inf})), "[NaN, Infinity, -Infinity]");
    EXPECT_EQ(float_repr(nan), "nan");
    EXPECT_EQ(float_repr(inf), "inf");
    EXPECT_EQ(float_repr(-inf), "-inf");
}

TEST(JsonWrite, FloatTextReadsBackTheSameDouble) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = rng();
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        const std::string text = float_repr(d);
        ASSERT_TRUE(text.find_first_of(".e") != std::string::npos) << text;
        const Json back = parse_json(text);
        ASSERT_TRUE(back.is_number_float()) << text;
        ASSERT_EQ(back.get<double>(), d) << text;
    }
}

TEST(JsonWrite, IntegersStayIntegers) {
    const Json value = parse_json(R"([1, -5, 1.0, 18446744073709551615, -9223372036854775808, 0])");
    EXPECT_TRUE(value[0].is_number_integer());
    EXPECT_FALSE(value[0].is_number_float());
    EXPECT_TRUE(value[2].is_number_float());
    EXPECT_TRUE(value[3].is_number_unsigned());
    EXPECT_EQ(write_json(value), "[1, -5, 1.0, 18446744073709551615, -9223372036854775808, 0]");
}

// ---- writing in pieces ----

std::string written_from_text(std::string_view text, const JsonWriteOptions& options, std::size_t* pieces = nullptr) {
    std::string out;
    write_json_text_to(text, options, [&](std::string_view piece) {
        EXPECT_FALSE(piece.empty());
        out += piece;
        if (pieces != nullptr) ++*pieces;
    });
    return out;
}

// `depth` arrays nested one in another around `inner`.
std::string nested_in_arrays(int depth, std::string_view inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ']');
}

// A text written from its tokens gives the very bytes of its parsed value, in every layout.
TEST(JsonWriteText, GivesTheBytesOfTheParsedValue) {
    const std::vector<std::string> texts = {
        R"({"a": 1})",
        " \n\t{ \"b\" :[ 1 ,{ } ,[ ] ,\"x\" ] , \"a\":{\"c\" :null} } \r\n",
        "{}",
        "[]",
        "[[], {}, [[]], {\"e\": {}}]",
        R"("just a string")",
        "\"\\u00e9\\u4e2d\\ud83d\\ude00 \\/ \\\" \\\\ \\b\\f\\n\\r\\t \\u0001 \\u001F \\u007f \xc3\xa9\xe4\xb8\xad\"",
        "{\"\\u540d\\n\": \"key escaped\", \"\xe5\x90\x8d\": \"key as UTF-8\"}",
        // Half a surrogate pair alone: U+FFFD.
        R"(["lone \ud800 x", "\udc00", {"\ud800k": "\ud83d\ude00\udc00"}])",
        "[1, -1, 0, -0, 100000.0, 1e16, 1E2, 0.00001, 0.0001, -0.0, 1.5e300, 5e-324, 2.5e-400]",
        "[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]",
        "[0.1, 0.30000000000000004, 123456789012345678901234567890, 1.7976931348623157e308]",
        "[true, false, null]",
        "true",
        "-12.5e-3",
        nested_in_arrays(400, R"({"deep": [1, "two", {}]})"),
        "[" + nested_in_arrays(30, "") + ", " + nested_in_arrays(30, "[1]") + "]",
    };
    for (const JsonWriteOptions& options : {kCompactUtf8, kIndentedAscii,
                                             JsonWriteOptions{.layout = JsonLayout::indented, .non_ascii = NonAscii::utf8},
                                             JsonWriteOptions{}}) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(text.substr(0, 80));
            const Json value = parse_json(text);
            EXPECT_EQ(written_from_text(text, options), write_json(value, options));
            std::string pieces;
            write_json_to(value, options, [&pieces](std::string_view piece) { pieces += piece; });
            EXPECT_EQ(pieces, write_json(value, options));
        }
    }
}

TEST(JsonWriteText, HandsOnALargeTextInPiecesAndStopsAtItsLimit) {
    const std::string text = "[" + std::string(200, ' ') + nested_in_arrays(400, "") + "]";
    const JsonWriteOptions indented{.layout = JsonLayout::indented, .non_ascii = NonAscii::utf8};
    const std::string whole = write_json(parse_json(text), indented);
    ASSERT_GT(whole.size(), 300'000U);
    std::size_t pieces = 0;
    EXPECT_EQ(written_from_text(text, indented, &pieces), whole);
    EXPECT_GT(pieces, 3U);

    JsonWriteOptions limited = indented;
    limited.max_bytes = 100'000;
    std::size_t handed_on = 0;
    EXPECT_THROW(write_json_text_to(text, limited, [&](std::string_view piece) { handed_on += piece.size(); }),
                 JsonTooLarge);
    EXPECT_LE(handed_on, limited.max_bytes);
}

TEST(JsonWriteText, ATextThatIsNotJsonIsRefused) {
    for (const std::string_view text : {"[1, 2", "{\"a\" 1}", "nul", "[1] 2", ""}) {
        EXPECT_THROW(written_from_text(text, kCompactUtf8), JsonSyntaxError) << text;
    }
}

TEST(JsonWriteText, NumbersTakeTheFormOfTheNumberTheReaderMakes) {
    const struct {
        std::string number;
        std::string written;
    } cases[] = {
        {"0", "0"},
        {"-0", "0"},
        {"-0.0", "-0.0"},
        {"1E2", "100.0"},
        {"1e-400", "0.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"0.1e1", "1.0"},
        // Too large for a double: the reader refuses it; its text is kept.
        {"1e400", "1e400"},
        {"-" + std::string(401, '9'), "-" + std::string(401, '9')},
    };
    for (const auto& c : cases) EXPECT_EQ(json_number_form(c.number), c.written) << c.number;
}

// A string longer than a piece is written a piece at a time, as the serialiser writes it whole:
// in both forms of non-ASCII, from a value (also one that is no valid UTF-8) or from its literal.
TEST(JsonWriteText, ALongStringIsWrittenInPiecesAsItIsWrittenWhole) {
    // Characters of one to four bytes, escapes that stand for them, and half a pair alone.
    const std::string_view parts[] = {"a", ",", "\\\"", "\\n", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
                                      "\\u00e9", "\\ud83d\\ude00", "\\ud800", "\\udc00", "\\/", "\\u0001"};
    std::mt19937 random(46);
    std::string literal = "\"";
    while (literal.size() < 300'000) literal += parts[random() % std::size(parts)];
    literal += '"';
    const std::string decoded = decode_valid_json_string_literal(literal);
    // The same bytes with some that are no UTF-8: a character cut short, a stray continuation byte.
    std::string invalid = decoded;
    for (std::size_t at = 1000; at + 4 < invalid.size(); at += 7919) invalid.replace(at, 3, at % 2 == 0 ? "\xe4\xb8x" : "\x80\xbf\xff");

    for (const bool ascii : {false, true}) {
        SCOPED_TRACE(ascii ? "non-ASCII escaped" : "non-ASCII as UTF-8");
        const JsonWriteOptions options{.non_ascii = ascii ? NonAscii::escape : NonAscii::utf8};
        const std::string whole = Json(decoded).dump(-1, ' ', ascii, Json::error_handler_t::replace);
        EXPECT_EQ(written_from_text(literal, options), whole);
        EXPECT_EQ(write_json(Json(decoded), options), whole);
        std::string pieces;
        write_json_to(Json(invalid), options, [&pieces](std::string_view piece) { pieces += piece; });
        EXPECT_EQ(pieces, Json(invalid).dump(-1, ' ', ascii, Json::error_handler_t::replace));
    }
}

// A literal is decoded in pieces of whole characters (each one valid UTF-8), which together are
// the text the whole decodes to.
TEST(JsonText, ALongStringLiteralIsDecodedInPiecesOfWholeCharacters) {
    const std::string_view parts[] = {"a", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\\u00e9",
                                      "\\ud83d\\ude00", "\\ud800", "\\udc00", "\\\"", "\\\\", "\\n"};
    std::mt19937 random(6);
    std::string literal = "\"";
    while (literal.size() < 20'000) literal += parts[random() % std::size(parts)];
    literal += '"';
    const std::string whole = decode_valid_json_string_literal(literal);
    for (const std::size_t piece_bytes : {1U, 2U, 3U, 5U, 7U, 64U, 1000U, 100'000U}) {
        SCOPED_TRACE(piece_bytes);
        std::string joined;
        decode_valid_json_string_literal_in_pieces(literal, piece_bytes, [&](std::string_view piece) {
            EXPECT_FALSE(piece.empty());
            EXPECT_LE(piece.size(), piece_bytes + 12);
            EXPECT_NO_THROW(static_cast<void>(Json(std::string(piece)).dump())) << "a character cut";
            joined += piece;
        });
        EXPECT_EQ(joined, whole);
    }
    std::size_t none = 0;
    decode_valid_json_string_literal_in_pieces(R"("")", 64, [&none](std::string_view) { ++none; });
    EXPECT_EQ(none, 0U);
}

// ---- reading ----

TEST(JsonParse, KeepsMemberOrderAndLastDuplicateWinsInFirstPlace) {
    const Json value = parse_json(R"({"z": 1, "a": {"y": 2, "b": 3}, "z": 4, "m": null})");
    EXPECT_EQ(write_json(value), R"({"z": 4, "a": {"y": 2, "b": 3}, "m": null})");
}

// `"k<first>": <first + shift>, ...` for `count` keys, without the braces.
std::string numbered_members(int first, int count, int shift = 0) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
        if (!text.empty()) text += ", ";
        text += "\"k" + std::to_string(i) + "\": " + std::to_string(i + shift);
    }
    return text;
}

// Small objects and objects of many members are placed by different means; both keep a duplicate
// key in its first place with its last value, and keep keys of different objects apart.
TEST(JsonParse, DuplicateKeysKeepFirstPlaceAndTakeLastValue) {
    const std::string forty = numbered_members(0, 40);
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"small object", R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
        {"empty key", R"({"": 1, "x": 2, "": 3})", R"({"": 3, "x": 2})"},
        {"container replaces scalar", R"({"a": 1, "b": 2, "a": {"c": [1, {"a": 5}]}, "d": 3})",
         R"({"a": {"c": [1, {"a": 5}]}, "b": 2, "d": 3})"},
        {"same key in nested and sibling objects", R"([{"k": {"k": 1, "k": 2}, "k": 3}, {"k": 4}])",
         R"([{"k": 3}, {"k": 4}])"},
        {"large object, first and last key again",
         "{" + forty + R"(, "k0": "first", "k39": "last"})",
         R"({"k0": "first", )" + numbered_members(1, 38) + R"(, "k39": "last"})"},
        {"large object, a key after the index is built, then again",
         "{" + forty + R"(, "new": 1, "k20": true, "new": 2})",
         "{" + numbered_members(0, 20) + R"(, "k20": true, )" + numbered_members(21, 19) + R"(, "new": 2})"},
        {"large nested object inside a large one",
         "{" + forty + R"(, "in": {)" + forty + R"(, "k5": 0}, "k5": -1})",
         "{" + numbered_members(0, 5) + R"(, "k5": -1, )" + numbered_members(6, 34) + R"(, "in": {)" +
             numbered_members(0, 5) + R"(, "k5": 0, )" + numbered_members(6, 34) + "}}"},
        {"every key twice", "{" + numbered_members(0, 1000) + ", " + numbered_members(0, 1000, 7) + "}",
         "{" + numbered_members(0, 1000, 7) + "}"},
    };
    for (const auto& c : cases) {
        const JsonParseResult result = try_parse_json(c.text);
        ASSERT_TRUE(result.value) << c.name << ": " << result.message;
        EXPECT_EQ(write_json(*result.value), c.expected) << c.name;
    }
}

// A frame may hold one object of hundreds of thousands of distinct keys; reading it must take time
// in proportion to its size, not to the square of its members (that held the event loop for
// minutes).
TEST(JsonParse, ObjectOfManyDistinctKeysReadsInOrder) {
    constexpr int kKeys = 400'000;
    const std::string text = "{" + numbered_members(0, kKeys) + "}";
    const JsonParseResult result = try_parse_json(text);
    ASSERT_TRUE(result.value) << result.message;
    ASSERT_EQ(result.value->size(), static_cast<std::size_t>(kKeys));
    int i = 0;
    for (const auto& [key, value] : result.value->get_ref<const Json::object_t&>()) {
        ASSERT_EQ(key, "k" + std::to_string(i));
        ASSERT_EQ(value.get<int>(), i);
        ++i;
    }
}

TEST(JsonParse, RoundTripsUnicodeEscapes) {
    const Json value = parse_json(R"(["\u00e9\ud83d\ude00", "\u4e2d"])");
    EXPECT_EQ(value[0].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(write_json(value), R"(["\u00e9\ud83d\ude00", "\u4e2d"])");
}

// Half a surrogate pair without its other half is valid JSON: the reader takes it for U+FFFD
// wherever it stands, and pairs and escaped backslashes keep their meaning beside it.
TEST(JsonParse, HalfASurrogatePairAloneReadsAsTheReplacementCharacter) {
    const struct {
        const char* text;
        const char* read;
    } cases[] = {
        {R"(["lone \ud800 x"])", "lone \xef\xbf\xbd x"},
        {R"(["text \udc00 end"])", "text \xef\xbf\xbd end"},
        {R"(["\ud800"])", "\xef\xbf\xbd"},
        {R"(["\ud83d\ude00"])", "\xf0\x9f\x98\x80"},
        {R"(["\ud83d\ude00\udc00"])", "\xf0\x9f\x98\x80\xef\xbf\xbd"},
        {R"(["\ud800\ud800\udc00"])", "\xef\xbf\xbd\xf0\x90\x80\x80"},
        {R"(["\ud800\u0041"])", "\xef\xbf\xbd" "A"},
        {R"(["\\ud800"])", "\\ud800"},
        {R"(["\\\ud800"])", "\\\xef\xbf\xbd"},
        {R"(["\ud83d\\ude00"])", "\xef\xbf\xbd\\ude00"},
    };
    for (const auto& c : cases) {
        const JsonParseResult read = try_parse_json(c.text);
        ASSERT_TRUE(read) << c.text << ": " << read.message;
        EXPECT_EQ((*read.value)[0], c.read) << c.text;
        EXPECT_TRUE(is_json_text(c.text)) << c.text;
        EXPECT_EQ(decode_json_string_literal(std::string_view(c.text).substr(1, std::strlen(c.text) - 2)), c.read) << c.text;
    }
    const Json keyed = parse_json(R"({"\udc00": 1, "type": "agent_message"})");
    EXPECT_EQ(find_member(keyed, "\xef\xbf\xbd")->get<int>(), 1);
    // What is wrong beside it is found where it stands.
    EXPECT_EQ(try_parse_json(R"(["\ud800", x])").message.rfind("parse error at line 1, column 12", 0), 0U)
        << try_parse_json(R"(["\ud800", x])").message;
    EXPECT_EQ(try_parse_json(R"(["\ud800\x"])").failure, JsonParseFailure::syntax);
}

struct ParseCase {
    std::string text;
    std::size_t max_depth;
    JsonParseFailure expected;
};

std::string nested(std::size_t depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(JsonParse, DepthAndSyntaxFailuresAreToldApart) {
    using F = JsonParseFailure;
    const std::vector<ParseCase> cases = {
        {"1", 0, F::none},
        {"[]", 0, F::depth},
        {"[[1]]", 2, F::none},
        {"[[1]]", 1, F::depth},
        {R"({"a": [{"b": 1}]})", 3, F::none},
        {R"({"a": [{"b": 1}]})", 2, F::depth},
        {nested(512, "[", "", "]"), kDefaultJsonMaxDepth, F::none},
        {nested(513, "[", "", "]"), kDefaultJsonMaxDepth, F::depth},
        // Hostile input: no closing brackets at all, far past the cap.
        {std::string(100000, '['), kDefaultJsonMaxDepth, F::depth},
        {nested(100000, "{\"a\":", "1", "}"), kDefaultJsonMaxDepth, F::depth},
        // Whichever comes first in the text decides.
        {"[[[", 2, F::depth},
        {"[1, }[[[[", 2, F::syntax},
        {"[[1]", 5, F::syntax},
        {"", kDefaultJsonMaxDepth, F::syntax},
        {"   ", kDefaultJsonMaxDepth, F::syntax},
        {"[1,]", kDefaultJsonMaxDepth, F::syntax},
        {"1 2", kDefaultJsonMaxDepth, F::syntax},
        {"{\"a\" 1}", kDefaultJsonMaxDepth, F::syntax},
        {"[NaN]", kDefaultJsonMaxDepth, F::syntax},
        {"\"\xff\"", kDefaultJsonMaxDepth, F::syntax},
        {" {\"a\": 1}\n", kDefaultJsonMaxDepth, F::none},
        // A NUL byte ends nothing: the bytes after it are read, and it is itself out of place.
        {std::string("3\0x", 3), kDefaultJsonMaxDepth, F::syntax},
        {std::string("{\"type\":\"x\"}\0{{{", 16), kDefaultJsonMaxDepth, F::syntax},
        {std::string("[1]\0", 4), kDefaultJsonMaxDepth, F::syntax},
        {std::string("[1,\0 2]", 7), kDefaultJsonMaxDepth, F::syntax},
        {std::string("\"a\0b\"", 5), kDefaultJsonMaxDepth, F::syntax},
        {std::string("\0", 1), kDefaultJsonMaxDepth, F::syntax},
        {std::string("[[[\0]]]", 7), 2, F::depth},
    };
    for (const auto& c : cases) {
        const std::string shown = c.text.substr(0, 40);
        const JsonReadLimits limits{.max_depth = c.max_depth};
        const JsonParseResult result = try_parse_json(c.text, limits);
        EXPECT_EQ(result.failure, c.expected) << shown << " cap " << c.max_depth;
        EXPECT_EQ(result.value.has_value(), c.expected == F::none) << shown;
        EXPECT_EQ(static_cast<bool>(result), c.expected == F::none) << shown;
        EXPECT_EQ(result.message.empty(), c.expected == F::none) << shown;

        switch (c.expected) {
        case F::none:
            EXPECT_NO_THROW(parse_json(c.text, limits)) << shown;
            break;
        case F::depth:
            EXPECT_THROW(parse_json(c.text, limits), JsonDepthError) << shown;
            break;
        case F::syntax:
            EXPECT_THROW(parse_json(c.text, limits), JsonSyntaxError) << shown;
            break;
        case F::cost:
            EXPECT_THROW(parse_json(c.text, limits), JsonCostError) << shown;
            break;
        case F::number:
            EXPECT_THROW(parse_json(c.text, limits), JsonNumberRangeError) << shown;
            break;
        }
    }
}

// A number too large for a double is JSON all the same: its failure is its own, so that a reader
// can keep its text.
TEST(JsonParse, ANumberOutOfRangeIsToldApartFromASyntaxError) {
    const std::string huge = "1" + std::string(400, '0');
    for (const std::string& text : std::vector<std::string>{huge, "[1, -" + huge + "]", "{\"n\": 1e999}", "{\"n\": " + huge + ".5}"}) {
        const JsonParseResult result = try_parse_json(text);
        EXPECT_EQ(result.failure, JsonParseFailure::number) << text.substr(0, 20);
        EXPECT_THROW(parse_json(text), JsonNumberRangeError);
        EXPECT_THROW(parse_json(text), JsonSyntaxError);
    }
    // Long numbers that fit a double are read.
    EXPECT_TRUE(try_parse_json("0." + std::string(400, '0') + "1"));
    EXPECT_TRUE(try_parse_json("123456789012345678901234567890"));
}

TEST(JsonParse, ErrorMessagesAreReadable) {
    const JsonParseResult syntax = try_parse_json("{]");
    EXPECT_EQ(syntax.message.rfind("parse error at line 1, column 2", 0), 0u) << syntax.message;
    const JsonParseResult depth = try_parse_json("[[[", {.max_depth = 2});
    EXPECT_EQ(depth.message, "JSON nesting deeper than 2 levels");
    const JsonParseResult nul = try_parse_json(std::string("[1] \0x", 6));
    EXPECT_EQ(nul.message, "parse error at byte 5: unexpected NUL byte");
}

// `count` values in all: an array (itself a value) of `count - 1` elements, each `element`.
std::string array_of(std::size_t count, const std::string& element) {
    std::string text = "[";
    for (std::size_t i = 1; i < count; ++i) {
        if (i > 1) text += ',';
        text += element;
    }
    return text + "]";
}

// Texts whose parsed form costs the most memory for each byte read, and ordinary ones.
struct CostShape {
    const char* name;
    std::string text;
};

std::vector<CostShape> cost_shapes() {
    std::string keys_and_strings = "[";
    for (int i = 0; i < 2000; ++i) {
        // A long key leaves its buffer to the reader, which hands it to the next string.
        keys_and_strings += (i == 0 ? "{\"" : ",{\"") + std::string(300 + i, 'k') + "\":\"x\"}";
    }
    keys_and_strings += "]";
    std::string many_keys = "{";
    for (int i = 0; i < 20000; ++i) many_keys += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
    many_keys += "}";
    std::string table = "[";
    for (int i = 0; i < 2000; ++i) {
        table += (i == 0 ? "" : ",") + std::string(R"({"id": "r)") + std::to_string(i) +
                 R"(", "name": "a longer name than fits in place", "n": )" + std::to_string(i) + "}";
    }
    table += "]";
    return {
        {"arrays nested one in another", nested(512, "[", "", "]")},
        {"many arrays nested one in another", array_of(201, nested(500, "[", "", "]"))},
        {"an empty string in nested arrays", nested(500, "[", "\"\"", "]")},
        {"empty arrays", array_of(100'000, "[]")},
        {"empty objects", array_of(100'000, "{}")},
        {"empty strings", array_of(100'000, "\"\"")},
        {"empty strings in arrays", array_of(100'000, "[\"\"]")},
        {"one-member objects", array_of(100'000, R"({"":0})")},
        {"numbers", array_of(100'000, "0")},
        {"long keys and short strings", keys_and_strings},
        {"an object of many keys", many_keys},
        {"a table", table},
        {"a lone empty string", "\"\""},
        {"a lone number", "0"},
    };
}

// What a parse counted is what the value holds on the heap (glibc's own count of the bytes it
// has handed out), so a budget in bytes means bytes of memory. A sanitizer's allocator keeps its
// own count, which glibc's does not see.
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(JsonCost, CountsTheMemoryTheValueHolds) {
    if (zelkor::testing::kInstrumentation != zelkor::testing::Instrumentation::none) GTEST_SKIP() << "the allocator is the sanitizer's";
    for (const CostShape& c : cost_shapes()) {
        // Small blocks the reader gave back may still count as in use (glibc keeps a few of each
        // size at hand), and a block reused for a smaller request may be handed out whole: only a
        // large value shows its cost clearly.
        if (c.text.size() < 100'000) continue;
        const std::size_t before = heap_in_use();
        const JsonParseResult result = try_parse_json(c.text, {.max_cost = json_cost_ceiling(c.text.size())});
        const std::size_t held = heap_in_use() - before;
        ASSERT_TRUE(result) << c.name << ": " << result.message;
        // The result's own slot lives on the stack here.
        const double counted = static_cast<double>(result.cost - sizeof(Json));
        EXPECT_NEAR(counted, static_cast<double>(held), 0.02 * static_cast<double>(held) + 16384) << c.name;
    }
}

// The ceiling holds for every text: a reader that must take any valid text of a size can.
TEST(JsonCost, NoTextCostsMoreThanItsCeiling) {
    for (const CostShape& c : cost_shapes()) {
        const JsonParseResult unlimited = try_parse_json(c.text, {.max_cost = static_cast<std::size_t>(-1)});
        ASSERT_TRUE(unlimited) << c.name << ": " << unlimited.message;
        EXPECT_LE(unlimited.peak_cost, json_cost_ceiling(c.text.size())) << c.name;
        EXPECT_TRUE(try_parse_json(c.text, {.max_cost = json_cost_ceiling(c.text.size())})) << c.name;
    }
    // Arrays nested one in another come close to it.
    const std::string deepest = nested(512, "[", "", "]");
    EXPECT_GT(try_parse_json(deepest).peak_cost, 31 * deepest.size());
}

// A budget admits a text that costs exactly that much and refuses one byte less.
TEST(JsonCost, TheBudgetIsTheLastByteAdmitted) {
    for (const CostShape& c : cost_shapes()) {
        const JsonParseResult unlimited = try_parse_json(c.text, {.max_cost = static_cast<std::size_t>(-1)});
        const std::size_t cost = unlimited.peak_cost;
        EXPECT_GE(cost, unlimited.cost) << c.name;
        const JsonParseResult exact = try_parse_json(c.text, {.max_cost = cost});
        ASSERT_TRUE(exact) << c.name << ": " << exact.message;
        EXPECT_EQ(exact.peak_cost, cost) << c.name;
        EXPECT_EQ(exact.cost, unlimited.cost) << c.name;

        const JsonReadLimits short_by_one{.max_cost = cost - 1};
        const JsonParseResult refused = try_parse_json(c.text, short_by_one);
        EXPECT_EQ(refused.failure, JsonParseFailure::cost) << c.name;
        EXPECT_FALSE(refused.value) << c.name;
        EXPECT_GT(refused.peak_cost, cost - 1) << c.name;
        EXPECT_EQ(refused.cost, 0U) << c.name;
        EXPECT_EQ(refused.message, "the JSON text would take more than " + std::to_string(cost - 1) +
                                       " bytes of memory once read")
            << c.name;
        EXPECT_THROW(parse_json(c.text, short_by_one), JsonCostError) << c.name;
    }
    const JsonParseResult mib = try_parse_json("[1]", {.max_cost = 0});
    EXPECT_EQ(mib.message, "the JSON text would take more than 0 bytes of memory once read");
    EXPECT_EQ(try_parse_json(array_of(5'000'000, "[]")).message,
              "the JSON text would take more than 96 MiB of memory once read");
}

// Past its budget the reader still reads the rest: a cost failure is only ever given to a text
// that is otherwise valid JSON within the depth cap.
TEST(JsonCost, AnyOtherFailureInTheTextWinsOverTheCost) {
    const std::string costly = array_of(10'000, "[]");
    const JsonReadLimits small{.max_depth = 8, .max_cost = 4096};
    // The lexer's buffer for it and the key itself together pass the budget: at the key.
    const std::string long_key(2000, 'k');
    const struct {
        const char* name;
        std::string text;
        JsonParseFailure expected;
    } cases[] = {
        {"valid", "{\"type\": \"x\", \"pad\": " + costly + "}", JsonParseFailure::cost},
        {"valid, nested within the cap after the budget", "[" + costly + ", [[[[[[1]]]]]]]", JsonParseFailure::cost},
        {"a syntax error after the budget", "[" + costly + ", }", JsonParseFailure::syntax},
        {"valid, the budget spent on a key", "{\"" + long_key + "\": 1}", JsonParseFailure::cost},
        {"a syntax error after a key that spent the budget", "{\"" + long_key + "\": 1, }", JsonParseFailure::syntax},
        {"cut short after the budget", "[" + costly, JsonParseFailure::syntax},
        {"garbage after the value", costly + " x", JsonParseFailure::syntax},
        {"a NUL after the value", costly + std::string(1, '\0') + "]", JsonParseFailure::syntax},
        {"nested past the cap after the budget", "[" + costly + ", [[[[[[[[1]]]]]]]]]", JsonParseFailure::depth},
    };
    for (const auto& c : cases) {
        const JsonParseResult result = try_parse_json(c.text, small);
        EXPECT_EQ(result.failure, c.expected) << c.name << ": " << result.message;
    }
}

// The parsed form of these costs some 16 to 21 times their text, so the cost, not the byte limit
// of a frame, is what bounds it.
TEST(JsonCost, TheDefaultBudgetRefusesTextsWhoseParsedFormWouldBeHuge) {
    // A frame just under the 16 MiB frame limit, as a hostile server sends it.
    const JsonParseResult arrays = try_parse_json(array_of(5'000'000, "[]"));
    EXPECT_EQ(arrays.failure, JsonParseFailure::cost);
    const JsonParseResult strings = try_parse_json(array_of(5'000'000, "\"\""));
    EXPECT_EQ(strings.failure, JsonParseFailure::cost);
    // Half a million values, which a cap on values refused, cost far less.
    const JsonParseResult numbers = try_parse_json(array_of(600'000, "0"));
    ASSERT_TRUE(numbers) << numbers.message;
    EXPECT_EQ(numbers.value->size(), 599'999U);
}

// The lexer holds a string's characters as read in a buffer of its own, besides the decoded
// ones that become the value, and keeps that buffer's room for the rest of the parse; a pending
// key holds its room until the next key takes its place.
TEST(JsonCost, TheLexersBuffersAndThePendingKeyCount) {
    const std::string three_mib(3 << 20, 'x');
    const JsonParseResult string = try_parse_json("\"" + three_mib + "\"", {.max_cost = static_cast<std::size_t>(-1)});
    ASSERT_TRUE(string);
    // Two buffers of some 4 MiB each (they grow by doubling) while the string is read.
    EXPECT_GE(string.peak_cost, 2 * three_mib.size());
    EXPECT_LE(string.peak_cost, json_cost_ceiling(three_mib.size() + 2));
    // What stays with the value is the one buffer it took.
    EXPECT_LT(string.cost, 5U << 20);

    const JsonParseResult key = try_parse_json("{\"" + three_mib + "\": 1}", {.max_cost = static_cast<std::size_t>(-1)});
    ASSERT_TRUE(key);
    EXPECT_GE(key.peak_cost, 2 * three_mib.size());
    // A budget that ignored the buffers would admit both.
    EXPECT_EQ(try_parse_json("\"" + three_mib + "\"", {.max_cost = 6U << 20}).failure, JsonParseFailure::cost);
    EXPECT_EQ(try_parse_json("{\"" + three_mib + "\": 1}", {.max_cost = 6U << 20}).failure, JsonParseFailure::cost);
}

// ---- JSON text read without parsing it ----

TEST(JsonText, ValidityAgreesWithTheReaderButForNumbersOutOfRange) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"{\"a\": [1, 2.5e-3, -0, true, false, null, \"x\"], \"b\": {}}", true},
        {" [ ] ", true},
        {"\"\\u00e9\\ud83d\\ude00\\n\\/\"", true},
        {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", true},
        {"\xEF\xBB\xBF{\"a\": 1}", true},
        {nested(2000, "[", "", "]"), true},
        {"", false},
        {"{", false},
        {"[1,]", false},
        {"{\"a\" 1}", false},
        {"{\"a\": 1,}", false},
        {"01", false},
        {"1.", false},
        {"-", false},
        {"1e", false},
        {".5", false},
        {"+1", false},
        {"tru", false},
        {"nul", false},
        {"[1] x", false},
        {"\"\\x\"", false},
        // Half a surrogate pair alone is valid JSON (it reads as U+FFFD).
        {"\"\\ud800\"", true},
        {"\"\\udc00\"", true},
        {"\"\\ud800\\u0041\"", true},
        {"\"\\udc00\\ud800 x\"", true},
        {"\"\\ud800", false},
        {"\"\\ud8", false},
        {"\"\x01\"", false},
        {"\"\xff\"", false},
        {"\"\xc0\xaf\"", false},
        {"\"\xed\xa0\x80\"", false},
        {"\"\xf4\x90\x80\x80\"", false},
        {std::string("[1,\0 2]", 7), false},
        {"// c\n1", false},
        {"NaN", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_json_text(c.text), c.valid) << c.text.substr(0, 40);
        const JsonParseResult read = try_parse_json(c.text, {.max_depth = 100000, .max_cost = static_cast<std::size_t>(-1)});
        EXPECT_EQ(static_cast<bool>(read), c.valid) << c.text.substr(0, 40) << ": " << read.message;
    }
    const std::string huge = "[" + std::string(401, '9') + "]";
    EXPECT_TRUE(is_json_text(huge));
    EXPECT_EQ(try_parse_json(huge).failure, JsonParseFailure::number);
}

TEST(JsonText, MembersAreFoundAsSpansOfTheText) {
    const std::string text = R"( {"type" : "complete", "k\u00e9y": [1, {"x": "]"}], "n": -1.5e3 ,"s":"a\"b"} )";
    std::vector<std::pair<std::string, std::string>> seen;
    const JsonWalk walk = for_each_json_member(text, [&](std::string&& key, std::string_view value) {
        seen.emplace_back(std::move(key), std::string(value));
        return true;
    });
    EXPECT_EQ(walk, JsonWalk::done);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"type", "\"complete\""}, {"k\xc3\xa9y", R"([1, {"x": "]"}])"}, {"n", "-1.5e3"}, {"s", R"("a\"b")"}};
    EXPECT_EQ(seen, expected);
    // The same walk with each key's literal as it stands (escapes kept, white space and colon left off).
    std::vector<std::string> literals;
    EXPECT_EQ(for_each_json_member_literal(text, [&](std::string_view key, std::string_view) {
                  literals.emplace_back(key);
                  return true;
              }),
              JsonWalk::done);
    EXPECT_EQ(literals, (std::vector<std::string>{R"("type")", R"("k\u00e9y")", R"("n")", R"("s")"}));
    EXPECT_EQ(find_json_member_text(text, "n"), "-1.5e3");
    EXPECT_EQ(find_json_member_text(R"({"a": 1, "a": 2})", "a"), "2");
    EXPECT_EQ(find_json_member_text(text, "missing"), std::nullopt);

    std::vector<std::string> elements;
    EXPECT_EQ(for_each_json_element(R"([{"a": 1}, "x", [], 2])", [&](std::string_view e) {
                  elements.emplace_back(e);
                  return true;
              }),
              JsonWalk::done);
    EXPECT_EQ(elements, (std::vector<std::string>{R"({"a": 1})", "\"x\"", "[]", "2"}));

    const auto walk_of = [](std::string_view object) {
        return for_each_json_member(object, [](std::string&&, std::string_view) { return true; });
    };
    EXPECT_EQ(walk_of("[1]"), JsonWalk::invalid);
    EXPECT_EQ(walk_of(R"({"a": 1} x)"), JsonWalk::invalid);
    EXPECT_EQ(walk_of(R"({"a": 1, "b": [)"), JsonWalk::truncated);
    EXPECT_EQ(walk_of(R"({"a": 1, "b": 12)"), JsonWalk::truncated);
    EXPECT_EQ(walk_of(R"({"a": 1, "b": 12x)"), JsonWalk::invalid);
    EXPECT_EQ(for_each_json_member(R"({"a": 1, "b": 2})", [](std::string&& key, std::string_view) { return key != "a"; }),
              JsonWalk::stopped);
}

TEST(JsonText, AStringLiteralIsDecoded) {
    EXPECT_EQ(decode_json_string_literal(R"("a\n\t\"\\\/\u00e9\ud83d\ude00")"), "a\n\t\"\\/\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(decode_json_string_literal(R"("plain")"), "plain");
    EXPECT_EQ(decode_json_string_literal(R"("\u00e9\ud800 \udc00\ud83d\\ud83d\ude00")"),
              "\xc3\xa9\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\\ud83d\xef\xbf\xbd");
    EXPECT_EQ(decode_json_string_literal("1"), std::nullopt);
}

// ---- an object read by its members ----

TEST(JsonObjectRead, EachMemberIsParsedCarriedOrNamedAsNotRead) {
    const std::string deep = nested(600, "[", "1", "]");
    const std::string huge_number = std::string(401, '7');
    const std::string table = "[" + std::string(R"({"a": "x", "b": 1})") + "]";
    const std::string text = R"({"type": "agent_message", "content": "hello", "deep": )" + deep + R"(, "n": )" + huge_number +
                             R"(, "rows": )" + table + R"(, "kept": )" + deep + "}";
    const JsonObjectReadOptions options{
        .limits = {},
        .use = [](std::string_view key, std::string_view) {
            if (key == "rows") return JsonMemberUse::carry;
            if (key == "kept") return JsonMemberUse::parse_or_carry;
            return JsonMemberUse::parse;
        },
    };
    const JsonParseResult read = read_json_object(text, options);
    ASSERT_TRUE(read) << read.message;
    const Json& msg = *read.value;
    std::vector<std::string> keys;
    for (const auto& [key, value] : msg.get_ref<const Json::object_t&>()) keys.push_back(key);
    ASSERT_EQ(keys.size(), 5U);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end() - 1), (std::vector<std::string>{"type", "content", "rows", "kept"}));
    EXPECT_EQ(msg["type"], "agent_message");
    EXPECT_EQ(msg["content"], "hello");
    EXPECT_EQ(carried_json_text(msg["rows"]), table);
    EXPECT_EQ(carried_json_text(msg["kept"]), deep);

    // What was left out is named in the order of the text, in a note of the object's own.
    const std::optional<UnreadMembers> unread = unread_members_of(msg);
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->named, (std::vector<UnreadMember>{{"deep", JsonParseFailure::depth, (R"("deep": )" + deep + ", ").size(), true},
                                                        {"n", JsonParseFailure::number, (R"("n": )" + huge_number + ", ").size(), true}}));
    EXPECT_EQ(unread->more, 0U);
    EXPECT_EQ(unread_reason(JsonParseFailure::depth), "is nested deeper than 512 levels");

    // A carried member does not pass for data, and is written back as it came; the note is no
    // member and is not written.
    for (const char* key : {"rows", "kept"}) {
        EXPECT_FALSE(msg[key].is_string() || msg[key].is_array() || msg[key].is_object() || msg[key].is_number()) << key;
    }
    EXPECT_EQ(carried_json_text(msg["content"]), std::nullopt);
    EXPECT_EQ(find_member(msg, "deep"), nullptr);
    EXPECT_EQ(write_json(msg), R"({"type": "agent_message", "content": "hello", "rows": )" + table + R"(, "kept": )" + deep + "}");
    EXPECT_EQ(write_json(msg, {.layout = JsonLayout::indented}).find("unread"), std::string::npos);
    // The carried texts are counted with the object.
    EXPECT_GE(read.cost, deep.size() + table.size());
    EXPECT_LE(read.cost, read.peak_cost);
}

TEST(JsonObjectRead, SmallMembersFitWhateverALargeOneTakes) {
    std::string rows = "[";
    for (int i = 0; i < 20000; ++i) rows += (i == 0 ? "" : ",") + std::string(R"({"flag": "y"})");
    rows += "]";
    // The large member comes first and would take the whole budget.
    const std::string text = R"({"table": )" + rows + R"(, "type": "complete", "message_id": "m1"})";
    const JsonParseResult read = read_json_object(text, {.limits = {.max_cost = 64 * 1024}, .use = {}});
    ASSERT_TRUE(read);
    EXPECT_EQ((*read.value)["type"], "complete");
    EXPECT_EQ((*read.value)["message_id"], "m1");
    EXPECT_EQ(find_member(*read.value, "table"), nullptr);
    const std::optional<UnreadMembers> unread = unread_members_of(*read.value);
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->named, (std::vector<UnreadMember>{{"table", JsonParseFailure::cost, (R"("table": )" + rows + ", ").size()}}));
    EXPECT_LE(read.peak_cost, 64U * 1024);
    // The order of the text stays.
    EXPECT_EQ(read.value->begin().key(), "type");
}

TEST(JsonObjectRead, AKeyGivenTwiceKeepsItsFirstPlaceAndItsLastValue) {
    const JsonParseResult read = read_json_object(R"({"a": 1, "b": 2, "a": 3})");
    ASSERT_TRUE(read);
    EXPECT_EQ(write_json(*read.value), R"({"a": 3, "b": 2})");
    EXPECT_FALSE(unread_members_of(*read.value));
    // Used or not, and when its last value cannot be read, the one before it is no value of the
    // object either.
    const std::string costly = "[" + std::string(4000, '[') + std::string(4000, ']') + "]";
    const JsonObjectReadOptions used_a{.limits = {}, .use = [](std::string_view key, std::string_view) {
                                           return key == "a" ? JsonMemberUse::parse : JsonMemberUse::spare;
                                       }};
    for (const JsonObjectReadOptions* options : {&used_a, static_cast<const JsonObjectReadOptions*>(nullptr)}) {
        const std::string text = R"({"a": 1, "b": 2, "a": 3, "b": )" + costly + "}";
        const JsonParseResult twice = options != nullptr ? read_json_object(text, *options) : read_json_object(text);
        ASSERT_TRUE(twice);
        EXPECT_EQ(write_json(*twice.value), R"({"a": 3})");
        EXPECT_EQ(unread_members_of(*twice.value)->named,
                  (std::vector<UnreadMember>{{"b", JsonParseFailure::depth, (R"("b": )" + costly).size()}}));
    }
}

// The members used are read first whatever the others hold; the others are parsed in the order of
// the text while the budget lasts, then only counted as past the budget: nothing is kept for one
// left out but its bytes, and none of them is named as if it were too large. The read never holds
// more than its budget.
TEST(JsonObjectRead, TheMembersUsedAreReadFirstAndTheOthersWhileTheBudgetLasts) {
    std::string text = "{";
    std::vector<std::size_t> starts;  // where each member "kI" starts, then "type"
    for (int i = 0; i < 200'000; ++i) {
        starts.push_back(text.size());
        text += "\"k" + std::to_string(i) + "\": [[]], ";
    }
    starts.push_back(text.size());
    text += R"("type": "complete", "message_id": "m-1", "n": 1})";
    const std::size_t budget = 1 << 20;
    const JsonObjectReadOptions options{.limits = {.max_cost = budget}, .use = [](std::string_view key, std::string_view) {
                                            return key == "type" || key == "message_id" ? JsonMemberUse::parse : JsonMemberUse::spare;
                                        }};
    const JsonParseResult read = read_json_object(text, options);
    ASSERT_TRUE(read);
    const Json& msg = *read.value;
    EXPECT_EQ(msg["type"], "complete");
    EXPECT_EQ(msg["message_id"], "m-1");
    EXPECT_LE(read.peak_cost, budget);
    EXPECT_LE(read.cost, read.peak_cost);

    // The first members, in order, as many as fitted; then the members used in their places.
    const Json::object_t::Container& members = msg.get_ref<const Json::object_t&>();
    std::size_t kept = 0;
    while (kept < members.size() && members[kept].first == "k" + std::to_string(kept)) ++kept;
    EXPECT_GT(kept, 1000U);
    EXPECT_LT(kept, 200'000U);
    EXPECT_EQ(members[kept].first, "type");
    EXPECT_EQ(members[kept + 1].first, "message_id");
    const std::optional<UnreadMembers> unread = unread_members_of(msg);
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->named, std::vector<UnreadMember>{});
    EXPECT_EQ(unread->more, 0U);
    // Every member is kept or counted; "n" too, once the budget is spent.
    const bool n_kept = find_member(msg, "n") != nullptr;
    EXPECT_EQ(kept + unread->past_budget + (n_kept ? 1 : 0), 200'001U);
    // Each one by its whole text: key, value and the separator after it.
    EXPECT_EQ(unread->past_budget_bytes, starts[200'000] - starts[kept] + (n_kept ? 0 : std::string_view(R"("n": 1)").size()));
}

// A member used as `members` is an object read by its own members, with what is left: its members
// used are found first too, and what it left out is noted in it.
TEST(JsonObjectRead, AnObjectUsedByItsMembersIsReadTheSameWay) {
    std::string inner = "{";
    for (int i = 0; i < 100'000; ++i) inner += "\"" + std::to_string(i) + "\": [[]], ";
    inner += R"("content": "Shown."})";
    const std::string text = R"({"type": "agent_message", "payload": )" + inner + R"(, "extra": [[]]})";
    const JsonObjectReadOptions payload{.limits = {}, .use = [](std::string_view key, std::string_view) {
                                            return key == "content" ? JsonMemberUse::parse : JsonMemberUse::spare;
                                        }};
    const JsonObjectReadOptions message{.limits = {.max_cost = 1 << 20},
                                        .use = [](std::string_view key, std::string_view) {
                                            if (key == "payload") return JsonMemberUse::members;
                                            return key == "type" ? JsonMemberUse::parse : JsonMemberUse::spare;
                                        },
                                        .inner = &payload};
    const JsonParseResult read = read_json_object(text, message);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read.value)["type"], "agent_message");
    const Json& inner_read = (*read.value)["payload"];
    EXPECT_EQ(inner_read["content"], "Shown.");
    ASSERT_TRUE(unread_members_of(inner_read));
    EXPECT_GT(unread_members_of(inner_read)->past_budget, 0U);
    EXPECT_LE(read.peak_cost, std::size_t{1} << 20);
    // Any other value is parsed when it fits.
    const JsonParseResult listed = read_json_object(R"({"payload": [1, 2]})", message);
    EXPECT_EQ((*listed.value)["payload"], Json::array({1, 2}));
}

TEST(JsonObjectRead, OnlyAnObjectIsRead) {
    for (const std::string text : {"[1]", "\"x\"", R"({"a": 1)", R"({"a": 1} x)", ""}) {
        const JsonParseResult read = read_json_object(text);
        EXPECT_EQ(read.failure, JsonParseFailure::syntax) << text;
        EXPECT_FALSE(read.value) << text;
    }
}

TEST(JsonObjectRead, TheStartOfAnObjectGivesItsWholeMembers) {
    const std::string text = R"({"type": "complete", "message_id": "m1", "summary": [1, 2, 3)";
    const JsonParseResult read = read_json_object(text, {.limits = {}, .use = {}, .prefix = true});
    ASSERT_TRUE(read) << read.message;
    EXPECT_EQ(write_json(*read.value), R"({"type": "complete", "message_id": "m1"})");
    // A value cut at the end of the text is not taken for a whole one.
    const JsonParseResult cut = read_json_object(R"({"type": "complete", "n": 12)", {.limits = {}, .use = {}, .prefix = true});
    ASSERT_TRUE(cut);
    EXPECT_EQ(write_json(*cut.value), R"({"type": "complete"})");
    EXPECT_FALSE(read_json_object(R"({"type": "complete", x)", {.limits = {}, .use = {}, .prefix = true}));
}

// The options of a message that uses a list of questions by their elements, each question by its
// text and its options, each option by its label; the other members of those objects only counted.
struct QuestionListOptions {
    JsonObjectReadOptions option{.limits = {},
                                 .use = [](std::string_view key, std::string_view) {
                                     return key == "label" ? JsonMemberUse::parse : JsonMemberUse::spare;
                                 },
                                 .keep_spare = false};
    JsonObjectReadOptions question{.limits = {},
                                   .use = [](std::string_view key, std::string_view) {
                                       if (key == "options") return JsonMemberUse::elements;
                                       return key == "question" ? JsonMemberUse::parse : JsonMemberUse::spare;
                                   },
                                   .inner = &option,
                                   .keep_spare = false};
    JsonObjectReadOptions message(std::size_t budget) const {
        return {.limits = {.max_cost = budget},
                .use = [](std::string_view key, std::string_view) {
                    if (key == "questions") return JsonMemberUse::elements;
                    return key == "type" ? JsonMemberUse::parse : JsonMemberUse::spare;
                },
                .inner = &question};
    }
};

// `count` members "k0": 0, "k1": 0, ... after a comma each.
std::string small_members(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += ", \"k" + std::to_string(i) + "\": 0";
    return text;
}

// A list used by its elements that is too costly to parse whole is read one element at a time:
// each object by the members used in it (found first, whatever else it holds: the others only
// counted), each text parsed; any other element left out and counted. Within the budget.
TEST(JsonObjectRead, AListTooCostlyToParseIsReadOneObjectAtATime) {
    const QuestionListOptions options;
    const std::size_t budget = 1 << 20;
    const std::string filler = small_members(100'000);
    const std::string text = R"({"type": "ask_message", "questions": [{"k": [[]])" + filler +
                             R"(, "question": "Q?", "options": [{"label": "Yes", "hint": 1}, "No", 7]}, "Bare?", 7, [1], )" +
                             R"({"question": "R?"}], "after": 1})";
    const JsonParseResult read = read_json_object(text, options.message(budget));
    ASSERT_TRUE(read) << read.message;
    // A list within that fits is parsed whole, as it would be in a small message.
    EXPECT_EQ(write_json(*read.value),
              R"({"type": "ask_message", "questions": [{"question": "Q?", "options": [{"label": "Yes", "hint": 1}, "No", 7]}, )"
              R"("Bare?", {"question": "R?"}], "after": 1})");
    EXPECT_LE(read.peak_cost, budget);
    EXPECT_LE(read.cost, read.peak_cost);
    // Nothing the client uses was lost: the others are counted, the filler's members and the
    // elements that are neither objects nor texts.
    const std::optional<UnreadMembers> unread = unread_members_of(*read.value);
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->named, std::vector<UnreadMember>{});
    EXPECT_EQ(unread->more, 100'000U + 1 + 1 + 1);  // the filler, "k", 7 and [1]
    // Each by its whole text: the filler's members (as many bytes as the filler) and "k" with the
    // separators after them, the elements with theirs.
    EXPECT_EQ(unread->more_bytes, filler.size() + std::string_view(R"("k": [[]], )").size() + std::string_view("7, ").size() +
                                      std::string_view("[1], ").size());
    EXPECT_EQ(unread->past_budget, 0U);
}

// What the objects of a list left out is named by its path, each place once (the same member of
// another element only counted), as used: a lost text or label is told apart from a lost member of
// no use. An element past the budget says so.
TEST(JsonObjectRead, WhatTheObjectsOfAListLeftOutIsNamedByItsPathOnce) {
    const QuestionListOptions options;
    const std::string deep = nested(600, "[", "1", "]");
    const std::string text = R"({"type": "ask_message", "questions": [{"question": "Q?", "options": [{"label": )" + deep +
                             R"(}]}, {"question": )" + deep + R"(}, {"question": "S?", "options": [{"label": )" + deep +
                             R"(}, {"label": "ok"}]}, {"question": "T?", "extra": )" + deep + R"(, "options": [{"label": "B", "x": )" +
                             deep + "}]}]}";
    const JsonParseResult read = read_json_object(text, options.message(1 << 20));
    ASSERT_TRUE(read) << read.message;
    EXPECT_EQ(write_json(*read.value),
              R"({"type": "ask_message", "questions": [{"question": "Q?", "options": [{}]}, {}, )"
              R"({"question": "S?", "options": [{}, {"label": "ok"}]}, {"question": "T?", "options": [{"label": "B"}]}]})");
    const std::optional<UnreadMembers> unread = unread_members_of(*read.value);
    ASSERT_TRUE(unread);
    const std::string label = R"("label": )" + deep;
    EXPECT_EQ(unread->named, (std::vector<UnreadMember>{{"questions[0].options[0].label", JsonParseFailure::depth, label.size(), true},
                                                        {"questions[1].question", JsonParseFailure::depth,
                                                         (R"("question": )" + deep).size(), true}}));
    // The label of questions[2], a place named before, and the members of no use.
    EXPECT_EQ(unread->more, 3U);
    EXPECT_EQ(unread->more_bytes, label.size() + (R"("extra": )" + deep + ", ").size() + (R"("x": )" + deep).size());

    // Elements that came once the budget was spent: the first named as such, the others counted.
    const auto question = [](std::size_t i) { return R"("question": "Q)" + std::to_string(i) + "?\""; };
    std::string many = R"({"type": "ask_message", "questions": [)";
    std::vector<std::size_t> starts;  // where each element starts, then the closing bracket
    for (std::size_t i = 0; i < 20'000; ++i) {
        many += i == 0 ? "" : ", ";
        starts.push_back(many.size());
        many += "{" + question(i) + "}";
    }
    starts.push_back(many.size());
    many += "]}";
    const std::size_t budget = 256 << 10;
    const JsonParseResult past = read_json_object(many, options.message(budget));
    ASSERT_TRUE(past);
    EXPECT_LE(past.peak_cost, budget);
    const std::size_t kept = (*past.value)["questions"].size();
    EXPECT_GT(kept, 100U);
    EXPECT_LT(kept, 20'000U);
    const std::optional<UnreadMembers> left_out = unread_members_of(*past.value);
    ASSERT_TRUE(left_out);
    // The last elements kept may have lost their text to the budget too: the first of them is
    // named, the others counted.
    std::vector<std::size_t> without_text;
    for (std::size_t i = 0; i < kept; ++i) {
        if (find_member((*past.value)["questions"][i], "question") == nullptr) without_text.push_back(i);
    }
    ASSERT_EQ(left_out->named.size(), without_text.empty() ? 1U : 2U);
    EXPECT_EQ(left_out->named.back().name, "questions[" + std::to_string(kept) + "]");
    if (!without_text.empty()) {
        EXPECT_EQ(left_out->named.front().name, "questions[" + std::to_string(without_text.front()) + "].question");
    }
    for (const UnreadMember& part : left_out->named) {
        EXPECT_TRUE(part.used) << part.name;
        EXPECT_TRUE(part.past_budget) << part.name;
        EXPECT_EQ(unread_reason(part), "came past its memory budget");
    }
    EXPECT_EQ(left_out->more, 0U);
    EXPECT_EQ(left_out->past_budget, 20'000 - kept - 1 + (without_text.empty() ? 0 : without_text.size() - 1));
    // Each by its whole text: an element with the separator after it, a text by its member.
    EXPECT_EQ(left_out->named.back().bytes, starts[kept + 1] - starts[kept]);
    std::size_t texts_counted = 0;
    for (std::size_t i = 0; i < without_text.size(); ++i) {
        if (i == 0) {
            EXPECT_EQ(left_out->named.front().bytes, question(without_text[i]).size());
        } else {
            texts_counted += question(without_text[i]).size();
        }
    }
    EXPECT_EQ(left_out->past_budget_bytes, starts.back() - starts[kept + 1] + texts_counted);
}

// A key given many times and left out every time is named once, the others counted; members left
// out once the budget was spent are counted as such, never named as if each were too large.
TEST(JsonObjectRead, AKeyGivenManyTimesIsNamedOnce) {
    const std::string deep = nested(600, "[", "1", "]");
    std::string text = R"({"type": "x")";
    for (int i = 0; i < 5; ++i) text += R"(, "d": )" + deep;
    text += R"(, "e": )" + deep + "}";
    const JsonParseResult read = read_json_object(text);
    ASSERT_TRUE(read);
    const std::optional<UnreadMembers> unread = unread_members_of(*read.value);
    ASSERT_TRUE(unread);
    const std::string d = R"("d": )" + deep + ", ";
    EXPECT_EQ(unread->named, (std::vector<UnreadMember>{{"d", JsonParseFailure::depth, d.size()},
                                                        {"e", JsonParseFailure::depth, (R"("e": )" + deep).size()}}));
    EXPECT_EQ(unread->more, 4U);
    EXPECT_EQ(unread->more_bytes, 4 * d.size());
}

// What a read leaves out is counted by the bytes it takes in the text: a member by its key, the
// colon, its value and the separator after it (up to the next member or the closing brace), an
// element by itself and its separator. The figures so add up to what the text held, whatever its
// layout; the white space before a container's first member or element is none of theirs.
TEST(JsonObjectRead, WhatIsLeftOutCountsItsWholeTextInTheMessage) {
    using F = JsonParseFailure;
    const std::string deep = nested(600, "[", "1", "]");
    const auto member = [&deep](std::string_view key) { return "\"" + std::string(key) + "\": " + deep; };
    const auto using_keys = [](std::vector<std::string> keys, bool keep_spare = true) {
        return JsonObjectReadOptions{.limits = {},
                                     .use = [keys](std::string_view key, std::string_view) {
                                         return std::find(keys.begin(), keys.end(), key) != keys.end() ? JsonMemberUse::parse
                                                                                                       : JsonMemberUse::spare;
                                     },
                                     .keep_spare = keep_spare};
    };
    const QuestionListOptions questions;
    const struct {
        const char* name;
        std::string text;
        JsonObjectReadOptions options;
        UnreadMembers unread;
    } cases[] = {
        {"a member amid others", R"({"type": "x", )" + member("d") + R"(, "n": 1})", {},
         {.named = {{"d", F::depth, (member("d") + ", ").size()}}}},
        {"the last member, no comma after it", R"({"type": "x", )" + member("d") + "}", {},
         {.named = {{"d", F::depth, member("d").size()}}}},
        {"spaced, on lines, its key escaped", "{\n  \"type\": \"x\",\n  \"\\u0064\" :  " + deep + " ,\n  \"n\": 1\n}", {},
         {.named = {{"d", F::depth, ("\"\\u0064\" :  " + deep + " ,\n  ").size()}}}},
        {"the last member on its own line", "{\n  \"type\": \"x\",\n  " + member("d") + "\n}", {},
         {.named = {{"d", F::depth, (member("d") + "\n").size()}}}},
        {"a member used", R"({"type": "x", )" + member("d") + R"(, "n": 1})", using_keys({"type", "d"}),
         {.named = {{"d", F::depth, (member("d") + ", ").size(), /*used=*/true}}}},
        {"a member used, given twice", R"({"d": 1, "type": "x", )" + member("d") + "}", using_keys({"type", "d"}),
         {.named = {{"d", F::depth, member("d").size(), /*used=*/true}}}},
        {"spare members past the few named",
         "{" + member("a") + ", " + member("b") + ", " + member("c") + ", " + member("e") + ",\n" + member("f") + "}", {},
         {.named = {{"a", F::depth, (member("a") + ", ").size()},
                    {"b", F::depth, (member("b") + ", ").size()},
                    {"c", F::depth, (member("c") + ", ").size()}},
          .more = 2,
          .more_bytes = (member("e") + ",\n").size() + member("f").size()}},
        {"spare members only counted", R"({"type": "x", "a": 1,  "b": [2]})", using_keys({"type"}, false),
         {.named = {}, .more = 2, .more_bytes = std::string_view(R"("a": 1,  "b": [2])").size()}},
        {"elements of a list", R"({"type": "ask_message", "questions": [7, "Q?", [1] ,  {"question": )" + deep + "}, " + deep + "]}",
         questions.message(kDefaultJsonMaxCost),
         {.named = {{"questions[3].question", F::depth, (R"("question": )" + deep).size(), /*used=*/true}},
          .more = 3,
          .more_bytes = std::string_view("7, ").size() + std::string_view("[1] ,  ").size() + deep.size()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonParseResult read = read_json_object(c.text, c.options);
        ASSERT_TRUE(read) << read.message;
        EXPECT_EQ(unread_members_of(*read.value), c.unread);
    }
}

// ---- value judgements ----

struct JudgementCase {
    std::optional<std::string> json;  // nullopt: the member is missing
    bool false_like;
    std::string text_form;
    std::string text_or_empty;
};

TEST(JsonJudgements, FalseLikeTextFormAndTextOrEmpty) {
    const std::vector<JudgementCase> cases = {
        {std::nullopt, true, "None", ""},
        {"null", true, "None", ""},
        {"false", true, "False", ""},
        {"true", false, "True", "True"},
        {"0", true, "0", ""},
        {"0.0", true, "0.0", ""},
        {"-0.0", true, "-0.0", ""},
        {R"("")", true, "", ""},
        {"[]", true, "[]", ""},
        {"{}", true, "{}", ""},
        {"200", false, "200", "200"},
        {R"("200")", false, "200", "200"},
        {"200.0", false, "200.0", "200.0"},
        {"-7", false, "-7", "-7"},
        {"18446744073709551615", false, "18446744073709551615", "18446744073709551615"},
        {"1e-05", false, "1e-05", "1e-05"},
        {R"("0")", false, "0", "0"},
        {R"("False")", false, "False", "False"},
        {R"(" x ")", false, " x ", " x "},
        {"[1]", false, "[1]", "[1]"},
        {"[0]", false, "[0]", "[0]"},
        {R"({"a": "\u00e9"})", false, "{\"a\": \"\xc3\xa9\"}", "{\"a\": \"\xc3\xa9\"}"},
    };
    for (const auto& c : cases) {
        const std::string shown = c.json.value_or("<missing>");
        std::optional<Json> holder;
        if (c.json) holder = parse_json(*c.json);
        const Json* value = holder ? &*holder : nullptr;
        EXPECT_EQ(is_false_like(value), c.false_like) << shown;
        EXPECT_EQ(is_empty_like(value), c.false_like) << shown;
        EXPECT_EQ(text_form(value), c.text_form) << shown;
        if (holder) {
            EXPECT_EQ(text_form(*holder), c.text_form) << shown;
        }
        EXPECT_EQ(text_or_empty(value), c.text_or_empty) << shown;
    }
}

TEST(JsonJudgements, FindMemberTellsMissingFromNull) {
    const Json reply = parse_json(R"({"code": null, "data": {"account": "x"}})");
    const Json* code = find_member(reply, "code");
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(code->is_null());
    EXPECT_EQ(find_member(reply, "msg"), nullptr);
    EXPECT_EQ(find_member(Json::array({1}), "code"), nullptr);
    EXPECT_EQ(find_member(Json("code"), "code"), nullptr);
    const Json* data = find_member(reply, "data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(text_form(find_member(*data, "account")), "x");
}

}  // namespace
}  // namespace zelkor::platform
