#pragma once
// What the fuzz targets share. FUZZ_CHECK stops the run when an invariant fails: under libFuzzer
// the input is kept as a crash, and the corpus replay of the ordinary test suite fails on it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::zelkor::fuzz::check_failed(#condition, __FILE__, __LINE__))

namespace zelkor::fuzz {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, condition);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input cut into `count` fields at the unit separator (0x1F); the last field takes the rest,
// separators included, and fields the input lacks are empty.
inline std::vector<std::string_view> fields(std::string_view input, std::size_t count) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < count) {
        const std::size_t at = input.find('\x1f');
        if (at == std::string_view::npos) break;
        out.push_back(input.substr(0, at));
        input.remove_prefix(at + 1);
    }
    out.push_back(input);
    out.resize(count);
    return out;
}

// No C0 control but the ones allowed, no DEL, no C1 control (as UTF-8, U+0080..U+009F).
inline bool free_of_controls(std::string_view text, std::string_view allowed = {}) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 || byte == 0x7f) && allowed.find(text[i]) == std::string_view::npos) return false;
        if (byte == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

}  // namespace zelkor::fuzz
