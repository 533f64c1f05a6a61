/*
 * Finds one top-level string member of a JSON object's text in a single pass, without building a
 * parse tree. json_string_end and value_end find where each key and value closes, stepping over
 * nested containers by counting brackets. decode_json_string hands a single literal to the
 * platform parser only when its bytes cannot be compared directly.
 */
#include "tessly/frame_scan.h"

#include "platform/json.h"

namespace zelkor::tessly {

namespace {

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The position just after the value that starts at `pos` (a valid text assumed).
std::size_t value_end(std::string_view text, std::size_t pos) noexcept {
    if (pos >= text.size()) return text.size();
    if (text[pos] == '"') return json_string_end(text, pos);
    if (text[pos] != '{' && text[pos] != '[') {
        while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']' &&
               !is_json_space(text[pos])) {
            ++pos;
        }
        return pos;
    }
    std::size_t depth = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '"') {
            pos = json_string_end(text, pos);
            if (pos == std::string_view::npos) return text.size();
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
            if (--depth == 0) return pos + 1;
        }
        ++pos;
    }
    return text.size();
}

}  // namespace

std::size_t skip_json_space(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size() && is_json_space(text[pos])) ++pos;
    return pos;
}

// A backslash skips the byte after it, so an escaped quote never closes the literal: for "a\"b"
// opening at 0, the scan passes the quote at 3 and returns 6.
std::size_t json_string_end(std::string_view text, std::size_t pos) noexcept {
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

std::optional<std::string> decode_json_string(std::string_view literal) {
    // A depth of zero admits a bare string and nothing nested; any other parsed value gives
    // nothing.
    platform::JsonParseResult parsed = platform::try_parse_json(literal, {.max_depth = 0});
    if (!parsed || !parsed.value->is_string()) return std::nullopt;
    return parsed.value->get<std::string>();
}

std::optional<std::string> top_level_string_member(std::string_view object_text, std::string_view key) {
    std::size_t pos = skip_json_space(object_text, 0);
    if (pos >= object_text.size() || object_text[pos] != '{') return std::nullopt;
    std::optional<std::string> found;
    pos = skip_json_space(object_text, pos + 1);
    while (pos < object_text.size() && object_text[pos] == '"') {
        const std::size_t key_end = json_string_end(object_text, pos);
        if (key_end == std::string_view::npos) break;
        const std::string_view literal = object_text.substr(pos, key_end - pos);
        // Most keys hold no escape: their bytes are their text.
        const bool named = literal.find('\\') == std::string_view::npos
                               ? literal.substr(1, literal.size() - 2) == key
                               : decode_json_string(literal) == key;
        // Steps over the colon without checking it, as valid text is assumed, then over the space
        // before the value.
        const std::size_t value = skip_json_space(object_text, skip_json_space(object_text, key_end) + 1);
        const std::size_t end = value_end(object_text, value);
        if (named) {
            // A repeated key clears the result first, so a later non-string value of that name
            // leaves nothing.
            found = std::nullopt;
            if (value < object_text.size() && object_text[value] == '"') {
                found = decode_json_string(object_text.substr(value, end - value));
            }
        }
        pos = skip_json_space(object_text, end);
        if (pos >= object_text.size() || object_text[pos] != ',') break;
        pos = skip_json_space(object_text, pos + 1);
    }
    return found;
}

}  // namespace zelkor::tessly
