/*
 * Tests parse_ws_url on accepted URLs, checking each part it derives, and on rejected ones,
 * checking the exact text of the std::runtime_error it throws. The accepted cases show several
 * rules: a fragment is dropped from the request target, an empty path becomes "/", and the port
 * defaults to 80 for ws and 443 for wss. They also show that the Host field leaves a default port
 * out while the display form always carries one. Rejections fall under two texts: bytes that could
 * end or split the request line, and hosts with bad brackets or zones.
 */
#include "tessly/ws_url.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::tessly::detail {
namespace {

// One accepted URL and the value each part of the parsed WsUrl must have.
struct UrlCase {
    std::string url;
    std::string host;
    // Compared with resolver_host(), which, unlike host, keeps the zone with its escapes decoded.
    std::string resolver_host;
    std::string port;
    std::string host_header;
    std::string target;
    // The form used in error texts; it always includes a port.
    std::string display;
};

// A zone ("%25" and its name, escapes decoded) reaches the resolver and the error texts only:
// the Host field and the certificate check see the address alone.
TEST(WsUrl, PartsOfAcceptedUrls) {
    // In the zone cases "%25" starts the zone, so host drops it while resolver_host keeps "%" and
    // the name; an escaped character inside the name is decoded, as the expected resolver_host
    // shows.
    const std::vector<UrlCase> cases = {
        {"ws://h/v3?a=1#frag", "h", "h", "80", "h", "/v3?a=1", "h:80"},
        {"wss://h:8443", "h", "h", "8443", "h:8443", "/", "h:8443"},
        {"ws://h?q=%20x", "h", "h", "80", "h", "/?q=%20x", "h:80"},
        {"ws://[::1]:9000/x", "::1", "::1", "9000", "[::1]:9000", "/x", "[::1]:9000"},
        {"wss://[2001:db8::ffff:192.0.2.1]/x", "2001:db8::ffff:192.0.2.1", "2001:db8::ffff:192.0.2.1", "443",
         "[2001:db8::ffff:192.0.2.1]", "/x", "[2001:db8::ffff:192.0.2.1]:443"},
        {"ws://[fe80::1%25eth0]:8080/v3", "fe80::1", "fe80::1%eth0", "8080", "[fe80::1]:8080", "/v3",
         "[fe80::1%eth0]:8080"},
        {"wss://[FE80::a:b%25en0]/x", "FE80::a:b", "FE80::a:b%en0", "443", "[FE80::a:b]", "/x", "[FE80::a:b%en0]:443"},
        {"ws://[fe80::1%25%65th0.100]/", "fe80::1", "fe80::1%eth0.100", "80", "[fe80::1]", "/",
         "[fe80::1%eth0.100]:80"},
        {"ws://[::1%251]:9/", "::1", "::1%1", "9", "[::1]:9", "/", "[::1%1]:9"},
        {"ws://[fe80::1%25a-b_c~d]/", "fe80::1", "fe80::1%a-b_c~d", "80", "[fe80::1]", "/", "[fe80::1%a-b_c~d]:80"},
    };
    for (const UrlCase& c : cases) {
        // Labels any failure below with the URL being checked.
        SCOPED_TRACE(c.url);
        const WsUrl parsed = parse_ws_url(c.url);
        EXPECT_EQ(parsed.host, c.host);
        EXPECT_EQ(parsed.resolver_host(), c.resolver_host);
        EXPECT_EQ(parsed.port, c.port);
        EXPECT_EQ(parsed.host_header, c.host_header);
        EXPECT_EQ(parsed.target, c.target);
        EXPECT_EQ(parsed.display, c.display);
    }
}

// Whatever reaches the request line or the Host field must not end or split it.
TEST(WsUrl, RefusesBytesThatCouldSplitTheRequestAndStrayBrackets) {
    // Compared in full, so any change to either message text fails these cases.
    const std::string controls = "invalid WebSocket URL: it holds a control character, a space or a non-ASCII byte";
    const std::string bad_host = "invalid WebSocket URL: the host is not valid";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ws://h/a\r\nX-Injected: 1", controls},
        {"ws://h/a\nb", controls},
        {"ws://h/a b", controls},
        {"ws://h/a\tb", controls},
        {"ws://h/a\x7f", controls},
        {"ws://h/caf\xc3\xa9", controls},
        {std::string("ws://h\0x/v3", 11), controls},
        {"ws://h\xff/v3", controls},
        {"ws://h /v3", controls},
        {"ws://h/v3#\r\n", controls},
        {"ws://[[::1]/x", bad_host},
        {"ws://[::1]]/x", bad_host},
        {"ws://h]/x", bad_host},
        {"ws://h[1]/x", bad_host},
        {"ws://[h]/x", bad_host},
        {"ws://[]/x", bad_host},
        {"ws://[::1/x", bad_host},
        // Zones: only "%25" starts one, it is not empty, holds unreserved characters, escaped or
        // not, and belongs to an IPv6 address.
        {"ws://[fe80::1%25]:8080/", bad_host},
        {"ws://[fe80::1%eth0]:8080/", bad_host},
        {"ws://[fe80::1%2eth0]/", bad_host},
        {"ws://[fe80::1%]/", bad_host},
        {"ws://[fe80::1%25eth%0A0]/", bad_host},
        {"ws://[fe80::1%25eth%200]/", bad_host},
        {"ws://[fe80::1%25eth%7F]/", bad_host},
        {"ws://[fe80::1%25%C3%A9]/", bad_host},
        {"ws://[fe80::1%25eth%zz]/", bad_host},
        {"ws://[fe80::1%25eth0%2]/", bad_host},
        {"ws://[fe80::1%25eth%3F0]/", bad_host},
        {"ws://[fe80::1%25eth%2F0]/", bad_host},
        {"ws://[fe80::1%25eth:0]/", bad_host},
        {"ws://[v1.x%25eth0]/", bad_host},
        {"ws://127.0.0.1%25eth0:8080/", bad_host},
        {"ws://host%25eth0/", bad_host},
        {"ws://[fe80::1%25eth\t0]/", controls},
    };
    // Every case must throw; only std::runtime_error is caught, so any other exception type
    // escapes and fails the test.
    for (const auto& [url, expected] : cases) {
        try {
            parse_ws_url(url);
            // Reached only when parsing returned instead of throwing.
            ADD_FAILURE() << "accepted: " << url;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), expected) << url;
        }
    }
}

}  // namespace
}  // namespace zelkor::tessly::detail
