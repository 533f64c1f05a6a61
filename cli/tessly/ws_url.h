#pragma once
// The parts of a ws:// or wss:// URL that opening a connection needs.

#include <string>
#include <string_view>

namespace zelkor::tessly::detail {

struct WsUrl {
    bool tls = false;
    std::string host;         // without brackets or zone: what the certificate must name
    std::string zone;         // the zone of a scoped IPv6 address ("eth0"), decoded; "" for none
    std::string port;         // always set (the scheme's default when the URL has none)
    std::string host_header;  // host[:port] as the Host field wants it (a zone means nothing to the server)
    std::string target;       // path and query
    std::string display;      // host:port for error texts (never the target: it holds the token)

    // The host as the resolver takes it: "fe80::1%eth0" for a scoped address.
    std::string resolver_host() const { return zone.empty() ? host : host + "%" + zone; }
};

// Throws std::runtime_error "invalid WebSocket URL: <why>"; the text never quotes the URL. A URL
// holding a control character, a space or a non-ASCII byte anywhere is refused, and so is a
// bracket in the host other than around one IPv6 address. An IPv6 address may carry a zone as
// "%25" and the zone ("[fe80::1%25eth0]"); a "%" anywhere else in the host is refused.
WsUrl parse_ws_url(std::string_view url);

}  // namespace zelkor::tessly::detail
