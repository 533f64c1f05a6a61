#pragma once
// JSON texts whose parsed form costs far more memory than their bytes, and a finder of a value in
// a text too large to parse.

#include "platform/json_text.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::testing {

// "[e,e,...]": `count` copies of the JSON text `element`.
inline std::string json_array_of(std::size_t count, std::string_view element) {
    std::string text;
    text.reserve(count * (element.size() + 1) + 2);
    text += '[';
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) text += ',';
        text += element;
    }
    text += ']';
    return text;
}

// "[[],[],...]" with `count` empty arrays: about 16 bytes of memory for each byte once read, the
// costliest of flat texts.
inline std::string empty_arrays(std::size_t count) { return json_array_of(count, "[]"); }

// "[10,10,...]" with `count` numbers: three bytes of text a value, several times that once read.
inline std::string small_numbers(std::size_t count) { return json_array_of(count, "10"); }

// The text of the JSON value that follows the first `marker` in `text`; empty when there is none.
inline std::string_view json_value_after(std::string_view text, std::string_view marker) {
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return {};
    const std::size_t begin = at + marker.size();
    const std::optional<std::size_t> end = platform::json_value_end(text, begin);
    return end ? text.substr(begin, *end - begin) : std::string_view();
}

}  // namespace zelkor::testing
