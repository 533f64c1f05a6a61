#include "tessly/debug_output.h"

#include "platform/console.h"
#include "platform/json.h"
#include "platform/json_text.h"
#include "platform/token_mask.h"
#include "platform/unicode.h"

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

// Walks the text token by token, never building it: a frame of any size or depth is masked at
// the cost of one pass. `prefix`: the text is the start of a longer one; a token value it cuts
// short is left out with everything after it.
std::string mask(std::string_view text, bool prefix) {
    platform::JsonTokenizer tokens(text);
    if (tokens.next() != platform::JsonToken::begin_object) return std::string(text);
    std::string out;
    std::size_t copied = 0;
    bool secret_next = false;     // the last token was the key of a token value
    std::size_t after_key = 0;
    for (;;) {
        const platform::JsonToken token = tokens.next();
        if (token == platform::JsonToken::end) break;
        if (token == platform::JsonToken::error) {
            // Not JSON: shown as it came, since nothing in it is a member.
            if (!prefix || !tokens.truncated()) return std::string(text);
            if (secret_next) {
                out.append(text.substr(copied, after_key - copied));
                return out;
            }
            break;
        }
        if (token == platform::JsonToken::key) {
            const std::string_view literal = tokens.token();
            const std::optional<std::string> key =
                platform::decode_json_string_literal(literal.substr(0, literal.rfind('"') + 1));
            secret_next = key && is_token_key(*key);
            after_key = tokens.position();
            continue;
        }
        if (token == platform::JsonToken::string && secret_next) {
            const std::optional<std::string> secret = platform::decode_json_string_literal(tokens.token());
            if (secret && !secret->empty()) {
                out.append(text.substr(copied, tokens.token_begin() - copied));
                out += platform::write_json(platform::Json(platform::shorten_token(*secret)),
                                            {.non_ascii = platform::NonAscii::utf8});
                copied = tokens.position();
            }
        }
        secret_next = false;
    }
    out.append(text.substr(copied));
    return out;
}

std::string debug_line(std::string_view direction, std::string_view shown) {
    return "[DEBUG][" + std::string(direction) + "] " + std::string(shown) + "\n";
}

}  // namespace

std::string mask_token_values(std::string_view text) { return mask(text, false); }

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
    return debug_line(direction, shown);
}

std::string skipped_frame_line(std::string_view first_bytes, std::string_view why) {
    std::string shown = platform::console_safe(mask(first_bytes, true), {.one_line = true, .markup = false});
    shown += " ... (" + std::string(why) + ")";
    return debug_line("RECV", shown);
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
