/*
 * Turns the --config text into a configuration object. Strict JSON is tried first, and the loose
 * form only when the JSON reader reports a syntax error. The loose reader trims the text, drops
 * one pair of outer braces, splits it at commas outside quotes, splits each pair at its separator,
 * strips wrapping quotes, and maps true, false, null and none to JSON literals; every other value
 * stays text. Failures surface as a "config" CliInvocationError.
 */
#include "kavrel/startup/config_payload.h"

#include "kavrel/startup/cli_errors.h"
#include "platform/text.h"
#include "platform/unicode.h"

#include <exception>

namespace zelkor::kavrel {
namespace {

using platform::Json;

constexpr std::string_view INVALID_SUMMARY = "Invalid --config JSON.";

}  // namespace

std::optional<Json> _parse_config_payload(const std::optional<std::string>& raw_config) {
    // A blank or absent option gives nullopt here, before any parsing.
    const std::optional<std::string> text = platform::_clean_optional_str(raw_config);
    if (!text) return std::nullopt;

    Json value;
    try {
        value = platform::parse_json(*text);
    } catch (const platform::JsonSyntaxError& error) {
        // A loose success discards the JSON error. Example: {tarnwell_account:123} gives
        // {"tarnwell_account":"123"}; the number stays text.
        if (std::optional<Json> loose = _parse_loose_config_payload(*text)) return loose;
        // Called inside the handler, so the JsonSyntaxError being handled is nested as the cause.
        std::throw_with_nested(CliInvocationError(
            {.category = "config",
             .summary = std::string(INVALID_SUMMARY),
             .hint = R"(Pass a valid JSON object, for example --config '{"tarnwell_account":"123"}' )"
                     R"(or use a PowerShell-friendly object like --config "{tarnwell_account:123}".)",
             .detail = error.what()}));
    }
    // Well-formed JSON that is not an object, such as [1,2] or "x", is refused without trying the
    // loose form.
    if (!value.is_object()) {
        throw CliInvocationError(
            {.category = "config",
             .summary = std::string(INVALID_SUMMARY),
             .hint = "Pass a JSON object instead of an array, string, or number."});
    }
    return value;
}

std::optional<Json> _parse_loose_config_payload(std::string_view raw_text) {
    std::string text = platform::trim_white_space(raw_text);
    if (text.empty()) return std::nullopt;
    // Braces are dropped only when both are present; "{}" gives an empty object, and "a=1" without
    // braces is also read.
    if (text.front() == '{' && text.back() == '}') {
        text = platform::trim_white_space(std::string_view(text).substr(1, text.size() - 2));
        if (text.empty()) return Json::object();
    }
    // A text with neither ':' nor '=' cannot be a loose object; "hello" gives nullopt, and the
    // caller raises.
    if (text.find_first_of(":=") == std::string::npos) return std::nullopt;

    Json parsed = Json::object();
    for (const std::string& pair : _split_top_level_pairs(text)) {
        // A colon wins over an equals sign wherever they stand.
        const char separator = pair.find(':') != std::string::npos ? ':' : '=';
        const std::size_t at = pair.find(separator);
        // One pair without a separator voids the whole payload. Example: "a:1, b" fails on "b".
        if (at == std::string::npos) return std::nullopt;

        const std::string key_text =
            _strip_wrapping_quotes(platform::trim_white_space(std::string_view(pair).substr(0, at)));
        const std::string value_text =
            _strip_wrapping_quotes(platform::trim_white_space(std::string_view(pair).substr(at + 1)));
        // ":1" has an empty key and voids the payload.
        if (key_text.empty()) return std::nullopt;

        // Quotes are already stripped and case is ignored, so "TRUE", 'None' and "\"true\"" all
        // become literals.
        const std::string lowered = platform::to_lower(value_text);
        Json value;
        if (lowered == "true") {
            value = true;
        } else if (lowered == "false") {
            value = false;
        } else if (lowered == "null" || lowered == "none") {
            value = nullptr;
        } else {
            value = value_text;
        }
        // A repeated key takes the later value in the place of its first appearance.
        parsed[key_text] = std::move(value);
    }
    return parsed;
}

// Only the quote character that opened a quoted stretch closes it; the other kind inside it is
// kept as a plain character. The quotes stay in the segments for _strip_wrapping_quotes, and empty
// segments, as in "a:1,,b:2", are dropped.
std::vector<std::string> _split_top_level_pairs(std::string_view text) {
    std::vector<std::string> parts;
    std::string current;
    char quote_char = 0;
    auto finish_segment = [&] {
        std::string segment = platform::trim_white_space(current);
        if (!segment.empty()) parts.push_back(std::move(segment));
        current.clear();
    };
    for (const char ch : text) {
        if (ch == '"' || ch == '\'') {
            if (quote_char == 0) {
                quote_char = ch;
            } else if (quote_char == ch) {
                quote_char = 0;
            }
            current.push_back(ch);
        } else if (ch == ',' && quote_char == 0) {
            finish_segment();
        } else {
            current.push_back(ch);
        }
    }
    finish_segment();
    return parts;
}

// Both ends must hold the same quote character, so "'x\"" and a lone "\"" come back unchanged.
std::string _strip_wrapping_quotes(std::string_view value) {
    if (value.size() >= 2 && value.front() == value.back() &&
        (value.front() == '"' || value.front() == '\'')) {
        return std::string(value.substr(1, value.size() - 2));
    }
    return std::string(value);
}

}  // namespace zelkor::kavrel
