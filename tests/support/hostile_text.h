#pragma once
// Outside values that try to steer the terminal, and the check that none of their control bytes
// reached the output.

#include <string>
#include <string_view>
#include <vector>

namespace zelkor::testing {

struct HostileValue {
    const char* name;
    std::string text;
};

// OSC 0 (window title), OSC 52 (clipboard write), CSI 2J (clear screen), BEL, a C1 CSI (U+009B),
// DEL, and markup that would open a style.
inline const std::vector<HostileValue>& hostile_values() {
    static const std::vector<HostileValue> values = {
        {"osc0_title", "a\x1b]0;PWN\x07z"},
        {"osc52_clipboard", "a\x1b]52;c;aGk=\x07z"},
        {"csi_clear", "a\x1b[2Jz"},
        {"bel", "a\x07z"},
        {"c1_csi", "a\xc2\x9b"
                   "2Jz"},
        {"del", "a\x7fz"},
        {"markup", "a[red]z[/red]"},
    };
    return values;
}

// The offset of the first ESC, BEL or C1 control (as UTF-8, or a lone byte 0x80-0x9F after an
// ASCII byte) in `output`, or npos.
inline std::size_t find_terminal_control(std::string_view output) {
    for (std::size_t i = 0; i < output.size(); ++i) {
        const auto byte = static_cast<unsigned char>(output[i]);
        if (byte == 0x1b || byte == 0x07) return i;
        if (byte == 0xc2 && i + 1 < output.size()) {
            const auto next = static_cast<unsigned char>(output[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return i;
        }
        if (byte >= 0x80 && byte <= 0x9f && (i == 0 || static_cast<unsigned char>(output[i - 1]) < 0x80)) return i;
    }
    return std::string_view::npos;
}

// A value that reorders what a terminal shows around it: a right-to-left override (U+202E) and
// a left-to-right isolate (U+2066), so "tid<RLO>evil<LRI>-x" reads differently than it copies.
inline const std::string& bidi_spoof() {
    static const std::string value = "tid\u202eevil\u2066-x";
    return value;
}

// The offset of the first bidi embedding, override or isolate (U+202A..U+202E, U+2066..U+2069,
// as UTF-8) in `output`, or npos.
inline std::size_t find_bidi_control(std::string_view output) {
    for (std::size_t i = 0; i + 2 < output.size(); ++i) {
        if (static_cast<unsigned char>(output[i]) != 0xe2) continue;
        const auto second = static_cast<unsigned char>(output[i + 1]);
        const auto third = static_cast<unsigned char>(output[i + 2]);
        if (second == 0x80 && third >= 0xaa && third <= 0xae) return i;
        if (second == 0x81 && third >= 0xa6 && third <= 0xa9) return i;
    }
    return std::string_view::npos;
}

}  // namespace zelkor::testing
