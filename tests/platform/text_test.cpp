/*
 * Table-driven tests of the text helpers. They check how a text or a JSON value becomes an
 * optional trimmed string, which environment words count as true, cutting by code points, and how
 * byte counts are told. Trimming everywhere uses Unicode white space, not just ASCII, and each
 * text case is run through every input form the helpers accept.
 */
#include "platform/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::platform {
namespace {

using nlohmann::ordered_json;

TEST(CleanOptionalStr, TextValues) {
    struct Case {
        std::optional<std::string> input;
        std::optional<std::string> expected;
    };
    // U+00A0 and U+3000 are white space and are trimmed, while U+200B is not, so it alone makes
    // the value non-blank.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\r\n ", std::nullopt},
        {"\u00A0\u3000", std::nullopt},          // only Unicode white space
        {"  a b  ", "a b"},                      // the middle blank stays
        {"\u3000token\u00A0", "token"},
        {"\u200B", "\u200B"},                    // a zero-width space is not blank
        {"0", "0"},
        {"None", "None"},
    };
    for (const auto& c : cases) {
        // The optional, std::string and C-string forms must agree for each case; a null C string
        // reads as absent.
        EXPECT_EQ(_clean_optional_str(c.input), c.expected) << c.input.value_or("<absent>");
        if (c.input) {
            EXPECT_EQ(_clean_optional_str(*c.input), c.expected);
            EXPECT_EQ(_clean_optional_str(c.input->c_str()), c.expected);
        }
    }
    EXPECT_EQ(_clean_optional_str(static_cast<const char*>(nullptr)), std::nullopt);
}

TEST(CleanOptionalStr, JsonValuesInTextForm) {
    struct Case {
        ordered_json input;
        std::optional<std::string> expected;
    };
    // Only JSON null and blank strings are absent. Numbers, including 0 and the largest uint64,
    // and false are kept as text. Booleans read False/True, and arrays and objects are dumped
    // compact, with ordered_json keeping the member order b then a.
    const std::vector<Case> cases{
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"  x  ", "x"},
        {0, "0"},                                // zero is a value, not absent
        {-42, "-42"},
        {18446744073709551615ULL, "18446744073709551615"},
        {false, "False"},
        {true, "True"},
        {1.5, "1.5"},
        {ordered_json::array({1, 2}), "[1,2]"},
        {ordered_json::object({{"b", 1}, {"a", "x"}}), R"({"b":1,"a":"x"})"},
        {ordered_json::array(), "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(_clean_optional_str(c.input), c.expected) << c.input.dump();
}

TEST(CleanOptionalStr, JsonTextWithInvalidUtf8DoesNotThrow) {
    const ordered_json value = ordered_json::array({std::string("a\xFF")});
    // Byte 0xFF is not UTF-8, so the dump writes U+FFFD in its place instead of throwing.
    EXPECT_EQ(_clean_optional_str(value), "[\"a\uFFFD\"]");
}

TEST(IsTruthyEnv, OnlyTheFourWordsCount) {
    struct Case {
        std::optional<std::string> value;
        bool expected;
    };
    // Trimming comes before the match, so " YES " and "on" padded with Unicode spaces pass. Inner
    // space ("o n"), prefixes ("y"), extra letters and a fullwidth "１" fail.
    const std::vector<Case> cases{
        {std::nullopt, false},
        {"", false},
        {"   ", false},
        {"1", true},
        {"true", true},
        {"TRUE", true},
        {"yes", true},
        {" YES ", true},
        {"yes\n", true},
        {" On ", true},
        {"\u00A0on\u3000", true},  // Unicode white space is trimmed too
        {"0", false},
        {"2", false},
        {"no", false},
        {"off", false},
        {"y", false},
        {"enable", false},
        {"truee", false},
        {"o n", false},
        {"１", false},              // a fullwidth one is not "1"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_is_truthy_env(c.value), c.expected) << c.value.value_or("<absent>");
        if (c.value) {
            EXPECT_EQ(_is_truthy_env(c.value->c_str()), c.expected);
        }
    }
    EXPECT_FALSE(_is_truthy_env(static_cast<const char*>(nullptr)));
}

TEST(CutToCodePoints, CountsCodePointsNotBytes) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"", 3, ""},
        {"abcdef", 3, "abc"},
        {"ab", 3, "ab"},
        {"日本語テキスト", 3, "日本語"},
        {"😀😀😀", 2, "😀😀"},
        {"abc", 0, ""},
    };
    // Limits count code points: three CJK characters take 9 bytes and two emoji 8, and a limit of
    // 0 gives an empty string.
    for (const auto& c : cases) EXPECT_EQ(cut_to_code_points(c.text, c.limit), c.expected) << c.text;
}

// A size beside the bound it passed (or fell short of) never reads as the bound: where both round to
// one figure, the size is told in bytes; the bound itself, and any size the rounding tells apart,
// read as byte_size() has them.
TEST(ByteSizeAgainst, ASizeThatRoundsToItsBoundIsToldInBytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    const struct {
        std::uint64_t bytes;
        std::uint64_t bound;
        const char* expected;
    } cases[] = {
        {16 * kMiB + 1, 16 * kMiB, "16777217 bytes"},
        {16 * kMiB - 1, 16 * kMiB, "16777215 bytes"},
        {16 * kMiB + 52'000, 16 * kMiB, "16829216 bytes"},  // still "16 MiB" rounded
        {16 * kMiB + 53'000, 16 * kMiB, "16.1 MiB"},
        {16 * kMiB, 16 * kMiB, "16 MiB"},
        {40 * kMiB, 16 * kMiB, "40 MiB"},
        {256 * kMiB + 1, 256 * kMiB, "268435457 bytes"},
        {2049, 2048, "2049 bytes"},
        {2048, 0, "2048 bytes"},  // no bound given
        {1, 2, "1 byte"},
    };
    // 16 MiB + 52,000 bytes is 16.0496 MiB, which rounds to "16 MiB" like its bound, so it is told
    // in bytes. 16 MiB + 53,000 is 16.0505 MiB and rounds to 16.1, so it reads in MiB. Bound 0
    // falls back to plain byte_size.
    for (const auto& c : cases) {
        EXPECT_EQ(byte_size_against(c.bytes, c.bound), c.expected) << c.bytes << " against " << c.bound;
    }
}

TEST(ByteSize, RoundsToATenthOfAMebibyteFromOneMebibyteOn) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    const struct {
        std::uint64_t bytes;
        const char* expected;
    } cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {2048, "2048 bytes"},
        {kMiB - 1, "1048575 bytes"},
        {kMiB, "1 MiB"},
        {14 * kMiB + 3 * kMiB / 10, "14.3 MiB"},
        {16 * kMiB + 1, "16 MiB"},
        {16 * kMiB + kMiB - 1, "17 MiB"},
    };
    // Below 1 MiB sizes read in bytes, with "byte" for 1. From 1 MiB on they round to a tenth and
    // drop a trailing .0, so 17 MiB − 1 reads "17 MiB".
    for (const auto& c : cases) EXPECT_EQ(byte_size(c.bytes), c.expected) << c.bytes;
}

}  // namespace
}  // namespace zelkor::platform
