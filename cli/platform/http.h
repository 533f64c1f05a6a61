#pragma once
// Blocking HTTP requests on libcurl: one request, one handle, no state kept between requests.
//
// What goes on the wire is what the caller asks for: the caller's headers in the caller's order,
// plus only the Host and Content-Length lines curl must add. curl's own defaults ("Accept: */*",
// a form Content-Type for bodies, "Expect: 100-continue" for large bodies) are suppressed unless
// the caller sets those headers itself. Callers must not set Host, Content-Length or
// Transfer-Encoding.
//
// Redirects are never followed (a 3xx reply is an error reply), only http and https are spoken,
// and TLS certificates are always verified. Proxies come from curl's usual environment variables.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::platform {

// Header lines in order, names as written; an empty value is sent as an empty value.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A body read piece by piece while it is sent, so that its size never counts against memory.
struct HttpBodyStream {
    std::uint64_t size = 0;  // sent as the Content-Length; exactly this many bytes are sent
    // Copies up to `capacity` of the next bytes into `buffer` and returns how many (0 only once
    // all `size` bytes are out); throws when it cannot, which ends the request with that error.
    std::function<std::size_t(char* buffer, std::size_t capacity)> read;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url{};  // absolute http:// or https:// URL
    HttpHeaders headers{};
    std::string body{};  // bytes, sent whole with their length; must be empty for GET and HEAD
    std::optional<HttpBodyStream> body_stream{};  // instead of `body`: the body streamed
    // Bounds connecting (name lookup and TLS handshake included) and each wait for data, in
    // either direction; not the whole exchange, which may last longer while data keeps moving.
    double timeout_seconds = 20.0;
};

// A success reply (final status 200 to 299).
struct HttpResponse {
    long status = 0;
    HttpHeaders headers{};  // of the final reply, in arrival order
    std::string body{};
};

// The server answered with a final status outside 200 to 299; what() is "HTTP <status>".
class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(long status, HttpHeaders headers, std::string body);

    long status() const noexcept;
    const HttpHeaders& headers() const noexcept;
    const std::string& body() const noexcept;

private:
    struct Reply;
    std::shared_ptr<const Reply> reply_;  // shared: copying the error must not throw
};

// No reply: refused, name not resolved, timed out, TLS failure, connection dropped before the
// reply was complete. what() is curl's description of the failure.
class HttpNetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The most a reply body may hold (success or error reply): a service that keeps sending must not
// fill the memory, or keep the request going for ever.
inline constexpr std::size_t kMaxHttpResponseBytes = 16 * 1024 * 1024;

// The reply body passed kMaxHttpResponseBytes; the request was ended there. Like a dropped
// connection, it leaves the request without a usable reply.
class HttpResponseTooLarge : public HttpNetworkError {
public:
    HttpResponseTooLarge() : HttpNetworkError("the service's answer was too large (over 16 MiB)") {}
};

// Initialises libcurl for the process. Call from main before any thread starts; requests call it
// too, so forgetting it is safe (just not before threads exist).
void http_global_init();

// Sends one request and waits for the whole reply.
// Throws std::invalid_argument before anything is sent for a method that is not an HTTP token,
// a URL that is not an absolute http/https URL, a header name that is empty or holds ':', a
// header name or value holding CR, LF or NUL, a body on GET/HEAD, both a body and a body stream,
// or a time-out that is not a positive number. Throws HttpStatusError, HttpNetworkError (also as
// HttpResponseTooLarge), or KeyboardInterrupt when Ctrl+C
// is pressed in checkpoint mode (platform/sigint.h) while the request runs.
HttpResponse send_http_request(const HttpRequest& request);

}  // namespace zelkor::platform
