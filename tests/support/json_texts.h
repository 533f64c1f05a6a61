#pragma once
// JSON texts whose parsed form costs far more memory than their bytes.

#include <cstddef>
#include <string>

namespace zelkor::testing {

// "[[],[],...]" with `count` empty arrays: about 16 bytes of memory for each byte once read, the
// costliest of flat texts.
inline std::string empty_arrays(std::size_t count) {
    std::string text;
    text.reserve(count * 3 + 2);
    text += '[';
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "[]" : ",[]";
    text += ']';
    return text;
}

}  // namespace zelkor::testing
