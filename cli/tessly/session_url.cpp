/*
 * Builds the session's WebSocket URL from the configuration and percent-encodes each piece. The
 * user id goes in the path, or in the query when the base ends in /v3 or /v4.
 */
#include "tessly/session_url.h"

#include "platform/text.h"

#include <utility>
#include <vector>

namespace zelkor::tessly {

namespace {

std::string percent_encode(std::string_view text, std::string_view space) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (platform::is_url_unreserved(ch)) {
            out += ch;
        } else if (c == ' ') {
            // A space becomes "+" in form encoding and "%20" in a path segment; every other
            // reserved byte becomes % and two uppercase hex digits.
            out += space;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string form_encode(std::string_view text) { return percent_encode(text, "+"); }

std::string encode_path_segment(std::string_view text) { return percent_encode(text, "%20"); }

std::string build_session_url(const TesslyConfig& config) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    // The token is always sent, even when empty; thread and language are sent only when set and
    // non-empty.
    pairs.emplace_back("userToken", config.user_token);
    if (config.thread_id && !config.thread_id->empty()) pairs.emplace_back("thread_id", *config.thread_id);
    if (config.user_language && !config.user_language->empty()) {
        pairs.emplace_back("User_language", *config.user_language);
    }

    std::string_view base = config.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);

    std::string url(base);
    if (ends_with(base, "/v3") || ends_with(base, "/v4")) {
        // Appended last: with base ".../v3/" and user id "u 1", the URL is
        // ".../v3?userToken=<token>&user_id=u+1"; base ".../ws" gives
        // ".../ws/u%201?userToken=<token>".
        pairs.emplace_back("user_id", config.user_id);
    } else {
        url += '/';
        url += encode_path_segment(config.user_id);
    }
    url += '?';
    bool first = true;
    for (const auto& [key, value] : pairs) {
        if (!first) url += '&';
        first = false;
        url += form_encode(key);
        url += '=';
        url += form_encode(value);
    }
    return url;
}

}  // namespace zelkor::tessly
