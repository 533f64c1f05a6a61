/*
 * Checks two name sanitizers with table-driven cases: _sanitize_path_segment trims, replaces
 * characters and caps the length of one path segment, and _safe_filename reduces a path to its
 * last usable component, adds an extension and falls back to a default name. Each row goes through
 * the function and must match exactly, with the input streamed as the failure message.
 */
#include "mirrow/artifact_names.h"

#include <gtest/gtest.h>

#include <string>

namespace zelkor::mirrow {
namespace {

// Builds the long inputs for the length-cap rows, such as 300 copies of one letter.
std::string repeat(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

struct SegmentCase {
    std::string value;
    std::size_t max_len;
    std::string expected;
};

TEST(MirrowNames, SanitizePathSegment) {
    // Whitespace at both ends is trimmed before the cut, so " a b c " with max_len 3 becomes
    // "a_b_c" and then "a_b". The byte cap keeps whole letters: 85 three-byte letters make 255
    // bytes, and 63 four-byte letters make 252, because a 64th would reach 256.
    const SegmentCase cases[] = {
        {"", 128, ""},
        {"  abc \t", 128, "abc"},
        {" a/b c ", 128, "a_b_c"},
        {"..", 128, ".."},
        {".a", 128, ".a"},
        {"a..b_c-d", 128, "a..b_c-d"},
        {"a\\b", 128, "a_b"},
        {"a\tb\u00a0c\u200bd", 128, "a_b_c_d"},
        {"x!@#$%:;", 128, "x_______"},
        {"线程Поток\u01c5\u02b0", 128, "线程Поток\u01c5\u02b0"},  // Lo, Ll/Lu, Lt, Lm
        {"7½Ⅻ²٣", 128, "7½Ⅻ²٣"},                                 // every numeric type
        {"e\u0301", 128, "e_"},                                       // a combining mark
        {"😀\x01\x7f", 128, "___"},
        {"a\xff" "b", 128, "a_b"},  // an ill-formed byte is one character
        {repeat("a", 300), 128, repeat("a", 128)},
        {repeat("线", 300), 80, repeat("线", 80)},
        // 128 three-byte letters pass the 255-byte name limit: cut at a whole letter.
        {repeat("线", 300), 128, repeat("线", 85)},
        {repeat("\U00010000", 300), 128, repeat("\U00010000", 63)},
        {" a b c ", 3, "a_b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_sanitize_path_segment(c.value, {.max_len = c.max_len}), c.expected) << c.value;
    }
    // With no options max_len is 128, so 200 'x' come back as 128.
    EXPECT_EQ(_sanitize_path_segment(repeat("x", 200)), repeat("x", 128));
}

struct FilenameCase {
    std::string name;
    SafeFilenameOptions options;
    std::string expected;
};

TEST(MirrowNames, SafeFilename) {
    // The 120-character cap is counted after the extension is added: 130 'a' plus ".csv" are cut
    // back to 120 'a', and 119 'ж' plus ".csv" keep only the dot. An extension already present,
    // compared without regard to case, is not added again. Unlike the segment sanitizer, spaces at
    // the ends become "_" rather than being trimmed.
    const FilenameCase cases[] = {
        {"report", {.ext = ".csv"}, "report.csv"},
        {"REPORT.CSV", {.ext = ".csv"}, "REPORT.CSV"},
        {"data.Csv", {.ext = ".CSV"}, "data.Csv"},
        {repeat("a", 130), {.ext = ".csv"}, repeat("a", 120)},
        {repeat("ж", 119), {.ext = ".csv"}, repeat("ж", 119) + "."},
        {"", {}, "output"},
        {".", {}, "output"},
        {"///", {}, "output"},
        {"", {.default_name = "artifact"}, "artifact"},
        {"dir/", {}, "dir"},
        {"a/.", {}, "a"},
        {"a/./", {}, "a"},
        {"a//b", {}, "b"},
        {"..", {}, ".."},
        {"a/..", {}, ".."},
        {"/etc/passwd", {}, "passwd"},
        {"Q1 summary.csv", {}, "Q1_summary.csv"},
        {" x ", {}, "_x_"},
        {"..\\..\\x", {}, ".._.._x"},
        {"C:x", {}, "C_x"},
        {"~", {}, "_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_safe_filename(c.name, c.options), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace zelkor::mirrow
