#include "tessly/ws_url.h"

#include "platform/text.h"

#include <stdexcept>

namespace zelkor::tessly::detail {

namespace {

[[noreturn]] void invalid_url(const std::string& why) {
    throw std::runtime_error("invalid WebSocket URL: " + why);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Bytes a URL never holds as they are: they would end or split the request line or the Host
// field, or make a host name that no resolver should see.
bool is_forbidden_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7f;
}

// The inside of "[...]": an IPv6 address (hex digits and colons, maybe a dotted IPv4 tail).
bool is_ipv6_literal(std::string_view host) {
    if (host.find(':') == std::string_view::npos) return false;
    for (const char c : host) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != ':' && c != '.') return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The zone after "%25": unreserved characters and percent-encoded bytes, decoded. Empty, a
// broken escape, or an escape that decodes to anything but an unreserved character is refused:
// an interface name or number needs no other, and the zone is shown in error texts, where a
// decoded "?" or "/" would read as part of an address.
std::string decode_zone(std::string_view encoded) {
    std::string zone;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c != '%') {
            if (!platform::is_url_unreserved(c)) invalid_url("the host is not valid");
            zone += c;
            continue;
        }
        const int high = i + 2 < encoded.size() ? hex_value(encoded[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(encoded[i + 2]) : -1;
        if (low < 0) invalid_url("the host is not valid");
        const char decoded = static_cast<char>(high * 16 + low);
        if (!platform::is_url_unreserved(decoded)) invalid_url("the host is not valid");
        zone += decoded;
        i += 2;
    }
    if (zone.empty()) invalid_url("the host is not valid");
    return zone;
}

}  // namespace

WsUrl parse_ws_url(std::string_view url) {
    WsUrl out;
    for (const char c : url) {
        if (is_forbidden_byte(c)) invalid_url("it holds a control character, a space or a non-ASCII byte");
    }
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) invalid_url("it does not start with ws:// or wss://");
    const std::string scheme = ascii_lower(url.substr(0, scheme_end));
    if (scheme == "ws") {
        out.tls = false;
    } else if (scheme == "wss") {
        out.tls = true;
    } else {
        invalid_url("the scheme must be ws or wss");
    }
    std::string_view rest = url.substr(scheme_end + 3);
    // The fragment is never sent.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const std::size_t authority_end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authority_end);
    if (authority_end == std::string_view::npos) {
        out.target = "/";
    } else {
        const std::string_view target = rest.substr(authority_end);
        if (target.front() == '?') out.target = "/";
        out.target.append(target);
    }
    if (authority.find('@') != std::string_view::npos) invalid_url("user information is not supported");

    std::string_view host;
    std::string_view port;
    bool bracketed = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) invalid_url("the host is not valid");
        host = authority.substr(1, close - 1);
        // A zone: "%25" (the encoded "%") and its name.
        if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
            const std::string_view zone = host.substr(percent + 1);
            if (!zone.starts_with("25")) invalid_url("the host is not valid");
            out.zone = decode_zone(zone.substr(2));
            host = host.substr(0, percent);
        }
        if (!is_ipv6_literal(host)) invalid_url("the host is not valid");
        bracketed = true;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') invalid_url("the host is not valid");
            port = after.substr(1);
        }
    } else {
        // "%" outside brackets: a zone on what is no IPv6 address, or an encoded name no resolver takes.
        if (authority.find_first_of("[]%") != std::string_view::npos) invalid_url("the host is not valid");
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) invalid_url("it has no host");

    const std::string default_port = out.tls ? "443" : "80";
    if (port.empty()) {
        out.port = default_port;
    } else {
        unsigned long value = 0;
        for (const char c : port) {
            if (c < '0' || c > '9' || value > 65535) invalid_url("the port is not valid");
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        if (value == 0 || value > 65535) invalid_url("the port is not valid");
        out.port = std::to_string(value);
    }
    out.host = std::string(host);
    const std::string shown_host = bracketed ? "[" + out.host + "]" : out.host;
    out.host_header = out.port == default_port ? shown_host : shown_host + ":" + out.port;
    out.display = (bracketed ? "[" + out.resolver_host() + "]" : out.host) + ":" + out.port;
    return out;
}

}  // namespace zelkor::tessly::detail
