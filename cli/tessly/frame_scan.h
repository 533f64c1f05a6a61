#pragma once
// Reading a little of a frame's JSON text without parsing all of it: for the debug output, which
// shows frames as they came, and for a message too costly to read whole, whose type is still
// worth naming.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::tessly {

// The position of the first byte at or after `pos` that is not JSON white space.
std::size_t skip_json_space(std::string_view text, std::size_t pos) noexcept;

// The position just after the string literal that opens at `pos`, or npos when it never closes.
std::size_t json_string_end(std::string_view text, std::size_t pos) noexcept;

// The text of one JSON string literal (quotes included), or nothing when it is not one.
std::optional<std::string> decode_json_string(std::string_view literal);

// In a valid JSON object text: the string value of its top-level member `key` (the last one
// when the key is given twice, as the parser keeps it); nothing when there is no such member or
// its value is not a string. Nested values are stepped over, never read: one pass over the text,
// no memory but the value found.
std::optional<std::string> top_level_string_member(std::string_view object_text, std::string_view key);

}  // namespace zelkor::tessly
