// The pure half of the request layer: URLs and reply objects.
#include "oauth/requests.h"
#include "platform/unicode.h"

#include <exception>
#include <stdexcept>

namespace zelkor::oauth {

using platform::Json;

std::string _join_url(std::string_view base_url, std::string_view path) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string url(base_url);
    url += '/';
    url += path;
    return url;
}

Json _safe_parse_json(std::string_view raw) {
    Json value;
    try {
        value = platform::parse_json(raw);
    } catch (const platform::JsonSyntaxError& error) {
        // Only a JSON syntax error is wrapped; the parser's own error stays nested inside.
        std::throw_with_nested(std::runtime_error(std::string("Invalid JSON response: ") + error.what()));
    }
    // Arrays, strings and numbers are refused because callers look members up by name.
    if (!value.is_object()) throw std::runtime_error("Unexpected response JSON type");
    return value;
}

std::string _extract_error_message(const Json& payload) {
    // A non-string or blank "message" falls through to "code".
    if (const Json* message = platform::find_member(payload, "message"); message && message->is_string()) {
        std::string trimmed = platform::trim_white_space(message->get_ref<const std::string&>());
        if (!trimmed.empty()) return trimmed;
    }
    if (const Json* code = platform::find_member(payload, "code"); code && !code->is_null()) {
        return "OAuth API error code=" + platform::text_form(*code);
    }
    return "OAuth API request failed";
}

const Json& _extract_token_data(const Json& payload) {
    // A "data" object wins over a top-level accessToken when both are present.
    if (const Json* data = platform::find_member(payload, "data");
        data && data->is_object() && data->contains("accessToken")) {
        return *data;
    }
    if (platform::find_member(payload, "accessToken") != nullptr) return payload;
    throw std::runtime_error(_extract_error_message(payload));
}

}  // namespace zelkor::oauth
