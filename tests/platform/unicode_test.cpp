#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkor::platform {
namespace {

TEST(Unicode, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"", ""},
        {" \t\n\r\v\f", ""},
        {"  a b  ", "a b"},
        {"\u00A0nbsp\u00A0", "nbsp"},            // no-break space
        {"\u3000全角\u3000", "全角"},             // ideographic space
        {"\u2003\u2028x\u2029\u0085", "x"},       // em space, line/paragraph separators, NEL
        {"\u200Bzwsp\u200B", "\u200Bzwsp\u200B"}, // zero-width space is not white space
        {"\uFEFFbom", "\uFEFFbom"},               // neither is the byte order mark
        {" a\u00A0b ", "a\u00A0b"},               // inner white space stays
        {" \xFF ", "\xFF"},                       // ill-formed bytes are kept as they are
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected) << c.input;
}

// One pass finds the clusters that stepping one at a time finds: what a user sees as one character.
TEST(Unicode, GraphemeBoundariesInOnePassAreThoseOfEachStep) {
    const std::vector<std::u32string> texts{
        U"",
        U"ab",
        U"e\u0301x",                              // a letter with its accent
        U"\U0001F44D\U0001F3FD!",                 // thumbs up with a skin tone
        U"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", // two flags
        U"\U0001F469\u200D\U0001F4BB z",          // a ZWJ sequence
        U"\r\n\t\u0301",                           // CR LF is one; a lone mark after a control
    };
    for (const std::u32string& text : texts) {
        std::vector<std::size_t> stepped{0};
        while (stepped.back() < text.size()) stepped.push_back(next_grapheme_boundary(text, stepped.back()));
        EXPECT_EQ(grapheme_boundaries(text), stepped) << text.size();
    }
}

TEST(Unicode, LowerCaseUsesFullMapping) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"", ""},
        {"ABC xyz 123", "abc xyz 123"},
        {"ÄÖÜ", "äöü"},
        {"İ", "i\u0307"},          // one code point becomes two
        {"ΟΔΟΣ", "οδος"},          // final sigma
        {"ＡＢＣ", "ａｂｃ"},       // fullwidth letters
        {"TRUE", "true"},
        {"A\xFF", "a\uFFFD"},      // result is always valid UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
}

TEST(Unicode, CodePointLengthAndSlicing) {
    struct Case {
        std::string input;
        std::size_t length;
        std::size_t start;
        std::size_t count;
        std::string slice;
    };
    const std::vector<Case> cases{
        {"", 0, 0, 3, ""},
        {"hello", 5, 1, 3, "ell"},
        {"日本語テキスト", 7, 2, 2, "語テ"},
        {"a😀b", 3, 1, 1, "😀"},
        {"👍🏽x", 3, 0, 2, "👍🏽"},   // emoji + skin tone modifier are two code points
        {"e\u0301x", 3, 0, 1, "e"}, // a combining mark is its own code point
        {"abc", 3, 2, 100, "c"},
        {"abc", 3, 5, 1, ""},
        {"abc", 3, 1, 0, ""},
        {"a\xFF\xFE" "b", 4, 1, 2, "\xFF\xFE"},  // each ill-formed byte counts once, kept as is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code_point_length(c.input), c.length) << c.input;
        EXPECT_EQ(slice_code_points(c.input, c.start, c.count), c.slice) << c.input;
    }
    EXPECT_EQ(slice_code_points("日本語", 1), "本語");
}

TEST(Unicode, DisplayWidth) {
    struct Case {
        std::string input;
        std::size_t width;
    };
    const std::vector<Case> cases{
        {"", 0},
        {"abc", 3},
        {"日本", 4},
        {"ｶﾀｶﾅ", 4},             // halfwidth katakana
        {"ＡＢ", 4},             // fullwidth latin
        {"😀", 2},
        {"e\u0301", 1},          // combining acute accent
        {"\u0915\u094D", 1},     // devanagari virama is a non-spacing mark
        {"a\u200Bb", 2},         // zero-width space
        {"a\u200Db", 2},         // zero-width joiner
        {"\uFE0F", 0},           // variation selector
        {"\u1100\u1161\u11A8", 2},  // conjoining Hangul jamo: one wide syllable
        {"한국", 4},
        {"\x1b[31m", 4},         // ESC has no width, the rest is plain text
        {"a\u00ADb", 3},         // soft hyphen is shown
    };
    for (const auto& c : cases) EXPECT_EQ(display_width(c.input), c.width) << c.input;
}

TEST(Unicode, GeneralCategoryAndPrintable) {
    struct Case {
        char32_t cp;
        std::string category;
        bool printable;
    };
    const std::vector<Case> cases{
        {U'A', "Lu", true},
        {U'ß', "Ll", true},
        {U'中', "Lo", true},
        {U'\u0301', "Mn", true},
        {U'٣', "Nd", true},
        {U'½', "No", true},
        {U'!', "Po", true},
        {U'€', "Sc", true},
        {U' ', "Zs", true},         // the ASCII space is printable
        {U'\u00A0', "Zs", false},   // other separators are not
        {U'\u3000', "Zs", false},
        {U'\u2028', "Zl", false},
        {U'\n', "Cc", false},
        {U'\x1b', "Cc", false},
        {U'\u200B', "Cf", false},
        {U'\uE000', "Co", false},
        {U'\U0010FFFF', "Cn", false},
        {char32_t{0xD800}, "Cs", false},
        {char32_t{0x110000}, "Cn", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(general_category(c.cp), c.category) << static_cast<unsigned>(c.cp);
        EXPECT_EQ(is_printable(c.cp), c.printable) << static_cast<unsigned>(c.cp);
    }
}

TEST(Unicode, NumericPropertiesAndDigitValues) {
    struct Case {
        char32_t cp;
        NumericType type;
        std::optional<int> digit;
    };
    const std::vector<Case> cases{
        {U'0', NumericType::decimal, 0},
        {U'7', NumericType::decimal, 7},
        {U'٣', NumericType::decimal, 3},   // Arabic-Indic
        {U'۹', NumericType::decimal, 9},   // extended Arabic-Indic
        {U'３', NumericType::decimal, 3},  // fullwidth
        {U'५', NumericType::decimal, 5},   // Devanagari
        {U'\U0001D7D8', NumericType::decimal, 0},  // mathematical double-struck zero
        {U'²', NumericType::digit, std::nullopt},
        {U'①', NumericType::digit, std::nullopt},
        {U'½', NumericType::numeric, std::nullopt},
        {U'Ⅻ', NumericType::numeric, std::nullopt},
        {U'五', NumericType::numeric, std::nullopt},
        {U'a', NumericType::none, std::nullopt},
        {U'-', NumericType::none, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numeric_type(c.cp), c.type) << static_cast<unsigned>(c.cp);
        EXPECT_EQ(decimal_digit_value(c.cp), c.digit) << static_cast<unsigned>(c.cp);
    }
}

TEST(Unicode, StrictDecodingReplacesEachIllFormedSubsequence) {
    struct Case {
        std::string bytes;
        std::u32string decoded;
        bool valid;
    };
    const std::vector<Case> cases{
        {"", U"", true},
        {"a€😀", U"a€😀", true},
        {"\xEF\xBF\xBD", U"\uFFFD", true},            // a real U+FFFD is valid
        {"a\x80" "b", U"a\uFFFDb", false},            // lone continuation byte
        {"\xC3", U"\uFFFD", false},                   // truncated at the end
        {"\xC3(", U"\uFFFD(", false},                 // lead without its continuation
        {"\xF0\x9F\x98", U"\uFFFD", false},           // truncated 4-byte form: one replacement
        {"\xF0\x9F\x98" "a", U"\uFFFDa", false},
        {"\xC0\xAF", U"\uFFFD\uFFFD", false},         // overlong "/"
        {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD", false},  // overlong 3-byte form
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", false},  // UTF-16 surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // above U+10FFFF
        {"\xFE\xFF", U"\uFFFD\uFFFD", false},
        {std::string("a\0b", 3), std::u32string(U"a\0b", 3), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8(c.bytes), c.decoded) << c.bytes;
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        const std::string repaired = to_valid_utf8(c.bytes);
        EXPECT_TRUE(is_valid_utf8(repaired)) << c.bytes;
        EXPECT_EQ(repaired, encode_utf8(c.decoded)) << c.bytes;
    }
}

TEST(Unicode, EncodingWritesReplacementForNonScalarValues) {
    EXPECT_EQ(encode_utf8(U"a\u00E9\u4E2D\U0001F600"), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    const std::u32string bad{char32_t{0xD800}, char32_t{0x110000}};
    EXPECT_EQ(encode_utf8(bad), "\uFFFD\uFFFD");
}

}  // namespace
}  // namespace zelkor::platform
