#pragma once
// Unicode text operations on UTF-8 strings, backed by ICU's character database.
//
// Every function accepts any byte string. Ill-formed UTF-8 is read the way ICU reads it: each
// maximal ill-formed subsequence counts as one U+FFFD. Functions that return a part of their input
// (trim, slice) keep the original bytes; functions that build new text return valid UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::platform {

inline constexpr char32_t replacement_character = U'\uFFFD';

// ---- UTF-8 ----------------------------------------------------------------------------------

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates, values above U+10FFFF
// or truncated sequences).
bool is_valid_utf8(std::string_view bytes);

// The code points of `bytes`; each ill-formed subsequence becomes one U+FFFD.
std::u32string decode_utf8(std::string_view bytes);

// UTF-8 of `code_points`; a surrogate or a value above U+10FFFF is written as U+FFFD.
std::string encode_utf8(std::u32string_view code_points);
void append_utf8(std::string& out, char32_t code_point);

// `bytes` with every ill-formed subsequence replaced by U+FFFD (unchanged when already valid).
std::string to_valid_utf8(std::string_view bytes);

// ---- Code points ----------------------------------------------------------------------------

// Number of code points (an ill-formed subsequence counts as one).
std::size_t code_point_length(std::string_view text);

// The bytes of code points [start, start + count) of `text`; clamped to the text.
std::string slice_code_points(std::string_view text, std::size_t start,
                              std::size_t count = std::string_view::npos);

// The longest start of `text` of at most `max_bytes` bytes that ends at a code point boundary
// (file names are limited in bytes, and a cut code point would not be valid UTF-8).
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);

// ---- Grapheme clusters -----------------------------------------------------------------------

// The extended grapheme cluster boundary after (before) code point `position` of `text`: what a
// user sees as one character ("👍🏽", "e" + U+0301, a flag, a ZWJ sequence) is stepped over whole.
// Clamped: the end (the start) when there is none further.
std::size_t next_grapheme_boundary(std::u32string_view text, std::size_t position);
std::size_t previous_grapheme_boundary(std::u32string_view text, std::size_t position);
// Every grapheme cluster boundary of `text` in one pass, in order: 0 first, `text.size()` last
// (for a walk over a whole line, which the calls above would make quadratic).
std::vector<std::size_t> grapheme_boundaries(std::u32string_view text);
// Whether a grapheme cluster boundary lies between `before` and `after` whatever came before them,
// by their properties alone (two characters of no rule of their own, or controls): a cheap answer
// for text that grows one code point at a time. False means only "cannot tell this way".
bool surely_grapheme_boundary(char32_t before, char32_t after);

// ---- White space and case -------------------------------------------------------------------

// The Unicode White_Space property (NBSP and U+3000 are white space; U+200B and U+FEFF are not).
bool is_white_space(char32_t code_point);

// `text` without leading and trailing Unicode white space.
std::string trim_white_space(std::string_view text);

// Full Unicode lower-case mapping, language-neutral ("İ" becomes "i" + U+0307, final sigma is
// handled). The result is valid UTF-8.
std::string to_lower(std::string_view text);

// ---- Character properties -------------------------------------------------------------------

// The two-letter general category: "Lu", "Mn", "Nd", "Zs", "Cc", "Cn", ...
std::string_view general_category(char32_t code_point);

// True for letters, marks, numbers, punctuation and symbols (categories L, M, N, P, S) and U+0020.
bool is_printable(char32_t code_point);

enum class NumericType {
    none,
    decimal,  // a decimal digit of some script (general category Nd)
    digit,    // a digit that is not part of a decimal system ("²", "①")
    numeric,  // any other number ("½", "Ⅻ", "五")
};
NumericType numeric_type(char32_t code_point);

// 0..9 for a decimal digit of any script ("٣" and "３" give 3); absent for anything else.
std::optional<int> decimal_digit_value(char32_t code_point);

// ---- Display width --------------------------------------------------------------------------

// Terminal cells: 2 for East Asian wide and fullwidth characters, 0 for combining marks,
// zero-width and other default-ignorable characters and controls, 1 otherwise.
int display_width(char32_t code_point);
std::size_t display_width(std::string_view text);

}  // namespace zelkor::platform
