// The HTTP half of the request layer.
#include "oauth/requests.h"

#include "oauth/settings.h"
#include "platform/env.h"
#include "platform/http.h"
#include "platform/unicode.h"

#include <exception>
#include <stdexcept>

namespace zelkor::oauth {

using platform::Json;

namespace {

// Adds the caller's headers after the built-in ones; a same-named one replaces the built-in
// value where it stands.
void merge_headers(HeaderMap& headers, const std::optional<HeaderMap>& extra_headers) {
    // Without extra headers the built-in set is sent as it is.
    if (!extra_headers) return;
    for (const auto& [name, value] : *extra_headers) {
        bool replaced = false;
        // Names are compared exactly, so "accept" does not replace "Accept" and is appended
        // instead. Every same-named entry is overwritten.
        for (auto& [existing_name, existing_value] : headers) {
            if (existing_name == name) {
                existing_value = value;
                replaced = true;
            }
        }
        if (!replaced) headers.emplace_back(name, value);
    }
}

std::string user_agent() {
    // Read at each request; the built-in text is used only when the variable is absent.
    return platform::get_env("ZELKOR_HTTP_USER_AGENT").value_or(DEFAULT_HTTP_USER_AGENT);
}

Json send(platform::HttpRequest request) {
    platform::HttpResponse response;
    try {
        response = platform::send_http_request(request);
    } catch (const platform::HttpStatusError& error) {
        // The status and body go into the message text; the body is first made valid UTF-8.
        std::throw_with_nested(std::runtime_error("HTTP " + std::to_string(error.status()) + " calling " +
                                                  request.url + ": " + platform::to_valid_utf8(error.body())));
    } catch (const platform::HttpNetworkError& error) {
        std::throw_with_nested(
            std::runtime_error("Network error calling " + request.url + ": " + error.what()));
    }
    // Checked before parsing, and raised as std::invalid_argument with nothing nested, so it stays
    // outside the wrapped texts above.
    if (!platform::is_valid_utf8(response.body)) {
        throw std::invalid_argument("The reply from " + request.url + " is not valid UTF-8");
    }
    return _safe_parse_json(response.body);
}

}  // namespace

Json _get_json(const std::string& url, double timeout_seconds, const std::optional<HeaderMap>& extra_headers) {
    // Built-in headers come first, so the caller's same-named entries replace them in place.
    HeaderMap headers = {{"Accept", "*/*"}, {"User-Agent", user_agent()}};
    merge_headers(headers, extra_headers);
    return send(platform::HttpRequest{
        .method = "GET", .url = url, .headers = std::move(headers), .body = {}, .timeout_seconds = timeout_seconds});
}

Json _post_json(const std::string& url, const Json& body, double timeout_seconds,
                const std::optional<HeaderMap>& extra_headers) {
    // Compact, with non-ASCII escaped, so the body sent is pure ASCII.
    std::string encoded = platform::write_json(body, {.layout = platform::JsonLayout::compact,
                                                      .non_ascii = platform::NonAscii::escape});
    HeaderMap headers = {
        {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"User-Agent", user_agent()}};
    merge_headers(headers, extra_headers);
    return send(platform::HttpRequest{.method = "POST",
                                      .url = url,
                                      .headers = std::move(headers),
                                      .body = std::move(encoded),
                                      .timeout_seconds = timeout_seconds});
}

}  // namespace zelkor::oauth
