/*
 * Wraps ICU's UTF-8 macros and character database. for_each_code_point decodes bytes once and
 * hands each code point, with its byte range, to a callback that may end the walk. Decoding,
 * counting, cutting, slicing, trimming and width are all built on it, so they read ill-formed
 * input the same way. Most property functions screen out surrogates and values above U+10FFFF
 * before calling ICU. The grapheme functions take decoded UTF-32, build an ICU UTF-16 string, and
 * translate between code point indices and UTF-16 offsets.
 */
#include "platform/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace zelkor::platform {
namespace {

// Calls f(code_point, begin, end) for each code point of `bytes`, with its byte range; an
// ill-formed subsequence arrives as one U+FFFD (ICU's maximal-subpart rule).
template <class F>
void for_each_code_point(std::string_view bytes, F&& f) {
    // The U8 macros index unsigned bytes, so the chars are viewed as uint8_t.
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t length = bytes.size();
    std::size_t i = 0;
    while (i < length) {
        const std::size_t begin = i;
        UChar32 c = 0;
        // Advances i past one code point, or past one maximal ill-formed subpart (then c is
        // U+FFFD), so [begin, i) is always at least one byte and the loop ends.
        U8_NEXT_OR_FFFD(s, i, length, c);
        // A callback returning false ends the walk early; cut_to_bytes and slice_code_points rely
        // on this.
        if (!f(static_cast<char32_t>(c), begin, i)) return;
    }
}

// char32_t is unsigned, so only the upper limit and the surrogate range need checking.
bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

UChar32 as_icu(char32_t c) {
    // Anything else becomes U+FFFD, so U8_APPEND_UNSAFE never receives a value it cannot encode.
    return is_scalar_value(c) ? static_cast<UChar32>(c) : static_cast<UChar32>(replacement_character);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t length = bytes.size();
    std::size_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // U8_NEXT sets c negative for any ill-formed sequence.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    // Each code point consumes at least one byte, so the byte count is an upper bound on the
    // result's length.
    out.reserve(bytes.size());
    for_each_code_point(bytes, [&](char32_t c, std::size_t, std::size_t) {
        out.push_back(c);
        return true;
    });
    return out;
}

void append_utf8(std::string& out, char32_t code_point) {
    const UChar32 c = as_icu(code_point);
    std::uint8_t buffer[U8_MAX_LENGTH];
    std::size_t n = 0;
    // Writes 1 to 4 bytes with no bounds check; the U8_MAX_LENGTH buffer holds any of them.
    U8_APPEND_UNSAFE(buffer, n, c);
    out.append(reinterpret_cast<const char*>(buffer), n);
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) append_utf8(out, c);
    return out;
}

std::string to_valid_utf8(std::string_view bytes) {
    // Valid input is copied as it is; the rebuilding pass runs only for invalid input.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // Only a hint: a single bad byte becomes the three bytes of U+FFFD, so the output can grow
    // well beyond this.
    out.reserve(bytes.size() + 8);
    for_each_code_point(bytes, [&](char32_t c, std::size_t, std::size_t) {
        append_utf8(out, c);
        return true;
    });
    return out;
}

std::size_t code_point_length(std::string_view text) {
    std::size_t n = 0;
    for_each_code_point(text, [&](char32_t, std::size_t, std::size_t) {
        ++n;
        return true;
    });
    return n;
}

std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes) {
    std::size_t end = 0;
    // `to` is the end byte of each code point; the walk stops at the first code point that would
    // pass the limit. For "aé" (3 bytes) and max 2: "a" ends at 1, "é" ends at 3 > 2, so the
    // result is "a".
    for_each_code_point(text, [&](char32_t, std::size_t, std::size_t to) {
        if (to > max_bytes) return false;
        end = to;
        return true;
    });
    return text.substr(0, end);
}

std::string slice_code_points(std::string_view text, std::size_t start, std::size_t count) {
    std::size_t index = 0;
    std::size_t begin = text.size();
    std::size_t end = text.size();
    // count defaults to npos (SIZE_MAX), so start + count would overflow; the sum saturates at
    // SIZE_MAX instead.
    const std::size_t stop = count > SIZE_MAX - start ? SIZE_MAX : start + count;
    for_each_code_point(text, [&](char32_t, std::size_t from, std::size_t) {
        // begin and end start at text.size(), so a start past the text gives an empty result and a
        // stop past it leaves end at the last byte. For "héllo", start 1, count 2: begin is set at
        // byte 1, and index 3 begins at byte 4, giving bytes [1, 4), "él".
        if (index == start) begin = from;
        if (index == stop) {
            end = from;
            return false;
        }
        ++index;
        return true;
    });
    // Covers count 0 (begin and end are both set at the same code point) and a start at or past
    // the end.
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

bool is_white_space(char32_t code_point) {
    // Surrogates and values above U+10FFFF are answered false before ICU sees them.
    return is_scalar_value(code_point) && u_isUWhiteSpace(static_cast<UChar32>(code_point));
}

std::string trim_white_space(std::string_view text) {
    // begin holds text.size() until the first non-white code point is found; end moves to the end
    // of each later one. All-white or empty text leaves begin > end, which yields "". Ill-formed
    // bytes read as U+FFFD, which is not white space, so they are kept.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for_each_code_point(text, [&](char32_t c, std::size_t from, std::size_t to) {
        if (!is_white_space(c)) {
            if (begin == text.size()) begin = from;
            end = to;
        }
        return true;
    });
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

std::string to_lower(std::string_view text) {
    // fromUTF8 replaces ill-formed input with U+FFFD, which is why the result is valid UTF-8.
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale gives the language-neutral mapping, with no Turkish or Lithuanian rules.
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string_view general_category(char32_t code_point) {
    // Values above U+10FFFF are reported as Cn without asking ICU; surrogates reach ICU, which
    // reports them as Cs.
    if (code_point > 0x10FFFF) return "Cn";
    const auto category = u_charType(static_cast<UChar32>(code_point));
    const char* name = u_getPropertyValueName(UCHAR_GENERAL_CATEGORY, category, U_SHORT_PROPERTY_NAME);
    return name ? std::string_view(name) : std::string_view("Cn");
}

bool is_printable(char32_t code_point) {
    // U+0020 is Zs, which the masks below exclude, so it is allowed by name; every other separator
    // and every control or format character gives false.
    if (code_point == U' ') return true;
    if (!is_scalar_value(code_point)) return false;
    constexpr std::uint32_t visible = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
    return (U_GET_GC_MASK(static_cast<UChar32>(code_point)) & visible) != 0;
}

NumericType numeric_type(char32_t code_point) {
    if (!is_scalar_value(code_point)) return NumericType::none;
    // Maps ICU's Numeric_Type property onto the enum; U_NT_NONE and any other value give none.
    switch (u_getIntPropertyValue(static_cast<UChar32>(code_point), UCHAR_NUMERIC_TYPE)) {
        case U_NT_DECIMAL: return NumericType::decimal;
        case U_NT_DIGIT: return NumericType::digit;
        case U_NT_NUMERIC: return NumericType::numeric;
        default: return NumericType::none;
    }
}

std::optional<int> decimal_digit_value(char32_t code_point) {
    if (!is_scalar_value(code_point)) return std::nullopt;
    const auto c = static_cast<UChar32>(code_point);
    // Only general category Nd qualifies; the range check below then guards the value ICU returns.
    if (u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    const std::int32_t value = u_charDigitValue(c);
    if (value < 0 || value > 9) return std::nullopt;
    return static_cast<int>(value);
}

int display_width(char32_t code_point) {
    // Surrogates and values above U+10FFFF take one cell, the width of U+FFFD.
    if (!is_scalar_value(code_point)) return 1;  // shown as U+FFFD
    const auto c = static_cast<UChar32>(code_point);
    switch (u_charType(c)) {
        // Spacing combining marks (Mc) are not listed, so they take one cell.
        case U_CONTROL_CHAR:
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return 0;
        case U_FORMAT_CHAR:
            // The soft hyphen is drawn as a visible hyphen by terminals.
            return c == 0x00AD ? 1 : 0;
        default: break;
    }
    // Default-ignorable code points of any other category also take no cell.
    if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return 0;
    // Medial vowels and final consonants of conjoining Hangul combine with the preceding syllable.
    const auto hangul = u_getIntPropertyValue(c, UCHAR_HANGUL_SYLLABLE_TYPE);
    // Leading jamo are East Asian Wide and take 2 below, so a conjoining syllable (leading jamo +
    // vowel + trailing jamo) totals 2 + 0 + 0 = 2.
    if (hangul == U_HST_VOWEL_JAMO || hangul == U_HST_TRAILING_JAMO) return 0;
    const auto east_asian = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    // Ambiguous-width characters fall through to 1.
    if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
    return 1;
}

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
        // Widths are summed per code point, with no grapheme clustering: "e" + U+0301 gives 1 + 0
        // = 1.
        width += static_cast<std::size_t>(display_width(c));
        return true;
    });
    return width;
}

// ---- Grapheme clusters -----------------------------------------------------------------------

namespace {

// Runs ICU's character break iterator over `text` from `position` (code points) in one
// direction; absent when ICU cannot make the iterator (then code points are stepped).
std::optional<std::size_t> grapheme_boundary(std::u32string_view text, std::size_t position, bool forward) {
    // The text first: the iterator keeps a reference to it until it is gone.
    const icu::UnicodeString units = icu::UnicodeString::fromUTF32(
        reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!iterator || U_FAILURE(status)) return std::nullopt;
    iterator->setText(units);
    // Converts the code point index to a UTF-16 offset, since code points above U+FFFF take two
    // units: in "a👍b", position 2 becomes offset 3. fromUTF32 turns invalid values into a single
    // U+FFFD, so indices stay aligned.
    const int32_t offset = units.moveIndex32(0, static_cast<int32_t>(position));
    // following gives the first boundary after the offset, and preceding gives the last boundary
    // before it.
    const int32_t boundary = forward ? iterator->following(offset) : iterator->preceding(offset);
    // DONE means there is no boundary further on, so the result is clamped to the end or the
    // start.
    if (boundary == icu::BreakIterator::DONE) return forward ? text.size() : 0;
    // Converts the UTF-16 boundary back to a code point index.
    return static_cast<std::size_t>(units.countChar32(0, boundary));
}

}  // namespace

std::size_t next_grapheme_boundary(std::u32string_view text, std::size_t position) {
    // At or past the end, no iterator is built.
    if (position >= text.size()) return text.size();
    // Without an ICU iterator, the step is one code point.
    return grapheme_boundary(text, position, true).value_or(position + 1);
}

std::size_t previous_grapheme_boundary(std::u32string_view text, std::size_t position) {
    // A position past the end is treated as the end.
    position = std::min(position, text.size());
    if (position == 0) return 0;
    return grapheme_boundary(text, position, false).value_or(position - 1);
}

bool surely_grapheme_boundary(char32_t before, char32_t after) {
    auto plain = [](char32_t c) {
        // CR, LF, Extend, ZWJ, regional indicators and the other break classes have values of
        // their own, so none of them counts as plain; only Other and Control do.
        const auto kind = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
        return kind == U_GCB_OTHER || kind == U_GCB_CONTROL;
    };
    return plain(before) && plain(after);
}

std::vector<std::size_t> grapheme_boundaries(std::u32string_view text) {
    // ICU's next() yields only the boundaries after offset 0, so 0 is put in first.
    std::vector<std::size_t> boundaries{0};
    const icu::UnicodeString units = icu::UnicodeString::fromUTF32(
        reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!iterator || U_FAILURE(status)) {
        // Without an ICU iterator, every code point boundary is returned.
        for (std::size_t i = 1; i <= text.size(); ++i) boundaries.push_back(i);
        return boundaries;
    }
    iterator->setText(units);
    int32_t unit = 0;
    std::size_t code_points = 0;
    for (int32_t next = iterator->next(); next != icu::BreakIterator::DONE; next = iterator->next()) {
        // Counting only the code points between the previous boundary and this one keeps the pass
        // linear. For "👍b": the boundary at unit 2 adds 1, and the boundary at unit 3 adds 1 more,
        // giving {0, 1, 2}.
        code_points += static_cast<std::size_t>(units.countChar32(unit, next - unit));
        unit = next;
        boundaries.push_back(code_points);
    }
    // Makes the last entry text.size() in any case; for empty text the list stays {0}, which is
    // both first and last.
    if (boundaries.back() != text.size()) boundaries.push_back(text.size());
    return boundaries;
}

}  // namespace zelkor::platform
