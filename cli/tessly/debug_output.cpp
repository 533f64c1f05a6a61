#include "tessly/debug_output.h"

#include "platform/console.h"
#include "platform/json.h"
#include "platform/token_mask.h"
#include "platform/unicode.h"
#include "tessly/frame_scan.h"

#include <array>
#include <cstddef>
#include <optional>

namespace zelkor::tessly {

namespace {

constexpr std::array<std::string_view, 4> kTokenKeys{"user_token", "defaultToken", "accessToken", "refreshToken"};

bool is_token_key(std::string_view key) {
    for (std::string_view candidate : kTokenKeys) {
        if (key == candidate) return true;
    }
    return false;
}

// A frame over the depth cap or the cost budget is still masked when it opens as an object: what
// it carries matters more than whether it could be read.
bool looks_like_object(std::string_view text) {
    const platform::JsonParseResult parsed = platform::try_parse_json(text);
    if (parsed) return parsed.value->is_object();
    if (parsed.failure != platform::JsonParseFailure::depth && parsed.failure != platform::JsonParseFailure::cost) {
        return false;
    }
    const std::size_t first = skip_json_space(text, 0);
    return first < text.size() && text[first] == '{';
}

}  // namespace

std::string mask_token_values(std::string_view text) {
    if (!looks_like_object(text)) return std::string(text);
    std::string out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] != '"') {
            ++pos;
            continue;
        }
        const std::size_t key_end = json_string_end(text, pos);
        if (key_end == std::string_view::npos) break;
        const std::size_t colon = skip_json_space(text, key_end);
        if (colon >= text.size() || text[colon] != ':') {
            pos = key_end;  // a string value, not a key
            continue;
        }
        const std::optional<std::string> key = decode_json_string(text.substr(pos, key_end - pos));
        const std::size_t value = skip_json_space(text, colon + 1);
        pos = colon + 1;
        if (value >= text.size() || text[value] != '"') continue;
        const std::size_t value_end = json_string_end(text, value);
        if (value_end == std::string_view::npos) break;
        pos = value_end;
        if (!key || !is_token_key(*key)) continue;
        const std::optional<std::string> secret = decode_json_string(text.substr(value, value_end - value));
        if (!secret || secret->empty()) continue;
        out.append(text.substr(copied, value - copied));
        out += platform::write_json(platform::Json(platform::shorten_token(*secret)), {.non_ascii = platform::NonAscii::utf8});
        copied = value_end;
    }
    out.append(text.substr(copied));
    return out;
}

std::string byte_string_notation(std::string_view bytes) {
    const bool has_single = bytes.find('\'') != std::string_view::npos;
    const bool has_double = bytes.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "b";
    out += quote;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\\' || ch == quote) {
            out += '\\';
            out += ch;
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    out += quote;
    return out;
}

std::string frame_line(std::string_view direction, std::string_view frame, FrameKind kind) {
    std::string shown;
    if (kind == FrameKind::binary && !platform::is_valid_utf8(frame)) {
        shown = byte_string_notation(frame);
    } else {
        // One frame, one line: a line break from the server cannot start a line that looks like ours.
        shown = platform::console_safe(mask_token_values(frame), {.one_line = true, .markup = false});
    }
    std::string line = "[DEBUG][";
    line += direction;
    line += "] ";
    line += shown;
    line += '\n';
    return line;
}

std::string session_block(const TesslyConfig& config) {
    // Every value may come from outside (the user service, metadata, the environment).
    const auto shown = [](std::string_view value) {
        return platform::console_safe(value, {.one_line = true, .markup = false});
    };
    const auto optional_text = [&shown](const std::optional<std::string>& value) {
        return value ? shown(*value) : std::string("None");
    };
    std::string block = "[DEBUG][SESSION]\n";
    block += "  endpoint: " + shown(config.base_url) + "\n";
    block += "  user_id: " + shown(config.user_id) + "\n";
    block += "  session_id: " + optional_text(config.thread_id) + "\n";
    block += "  language: " + optional_text(config.user_language) + "\n";
    block += std::string("  explicit_thread_id: ") + (config.explicit_thread_id ? "True" : "False") + "\n";
    return block;
}

}  // namespace zelkor::tessly
