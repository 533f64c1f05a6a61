#pragma once
// The parts of a ws:// or wss:// URL that opening a connection needs.

#include <string>
#include <string_view>

namespace zelkor::tessly::detail {

struct WsUrl {
    bool tls = false;
    std::string host;         // without brackets
    std::string port;         // always set (the scheme's default when the URL has none)
    std::string host_header;  // host[:port] as the Host field wants it
    std::string target;       // path and query
    std::string display;      // host:port for error texts (never the target: it holds the token)
};

// Throws std::runtime_error "invalid WebSocket URL: <why>"; the text never quotes the URL. A URL
// holding a control character, a space or a non-ASCII byte anywhere is refused, and so is a
// bracket in the host other than around one IPv6 address.
WsUrl parse_ws_url(std::string_view url);

}  // namespace zelkor::tessly::detail
