// The WebSocket URL parser on any text: it refuses with its own message, never quoting the URL,
// or gives parts that go onto the request line and into the Host field as they are, so none may
// hold a space, a line break or another control character.

#include "fuzz_support.h"
#include "tessly/ws_url.h"

#include <algorithm>
#include <stdexcept>
#include <string>

using namespace zelkor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url = fuzz::as_text(data, size);
    tessly::detail::WsUrl parts;
    try {
        parts = tessly::detail::parse_ws_url(url);
    } catch (const std::runtime_error& error) {
        const std::string_view message = error.what();
        FUZZ_CHECK(message.starts_with("invalid WebSocket URL: "));
        // The query carries the token: a refusal never repeats it.
        const std::size_t query = url.find('?');
        if (query != std::string_view::npos && url.size() - query > 8) {
            FUZZ_CHECK(message.find(url.substr(query)) == std::string_view::npos);
        }
        return 0;
    }
    for (const std::string& part :
         {parts.host, parts.resolver_host(), parts.port, parts.host_header, parts.target, parts.display}) {
        FUZZ_CHECK(fuzz::free_of_controls(part));
        FUZZ_CHECK(part.find(' ') == std::string::npos);
    }
    FUZZ_CHECK(!parts.host.empty());
    FUZZ_CHECK(!parts.port.empty() &&
               std::all_of(parts.port.begin(), parts.port.end(), [](char c) { return c >= '0' && c <= '9'; }));
    FUZZ_CHECK(parts.target.starts_with("/"));
    FUZZ_CHECK(parts.display.find('?') == std::string::npos);
    // A zone is for the resolver alone: the server never sees it.
    FUZZ_CHECK(parts.host.find('%') == std::string::npos && parts.host_header.find('%') == std::string::npos);
    return 0;
}
