#pragma once
// An in-process HTTP/1.1 server on 127.0.0.1 for tests: answers scripted replies per (method,
// path) and records every request exactly as it arrived.
//
//   FakeHttpService service;
//   service.enqueue("POST", "/api/token", {.status = 200, .body = R"({"ok":1})"});
//   ... send to service.base_url() + "/api/token" ...
//   ASSERT_TRUE(service.wait_for_request(1, std::chrono::seconds(5)));
//   EXPECT_EQ(service.requests()[0].body, ...);
//
// A request is answered by the next queued reply of its route, else by the route's handler,
// else with 404 and a body naming the route. Each connection has its own thread; the destructor
// ends stalls and delays at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::testing {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method{};
    std::string target{};  // path and query, as sent
    HttpFields headers{};  // in arrival order, names spelled as sent
    std::string body{};    // exact bytes (a chunked body arrives decoded)

    std::string path() const;  // target without the query
    // Value of the first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

enum class Stall {
    none,
    before_reply,   // read the request, never answer
    after_headers,  // send status line, headers and `body`, announcing one byte more, then go silent
};

struct FakeResponse {
    int status = 200;
    HttpFields headers{};  // sent in order; Content-Length is added unless given here
    std::string body{};
    std::chrono::milliseconds delay{0};  // wait this long before answering
    Stall stall = Stall::none;
    // When set, the body goes out one byte at a time with this pause before each byte.
    std::chrono::milliseconds trickle{0};
    // When set, the reply has no end: chunked, with `body` (not empty) as every chunk, sent until
    // the client goes away or the service stops.
    bool endless = false;
};

class FakeHttpService {
public:
    using Handler = std::function<FakeResponse(const RecordedRequest&)>;

    // Listens on 127.0.0.1 at a free port whose number holds neither "401" nor "403".
    FakeHttpService();
    ~FakeHttpService();
    FakeHttpService(const FakeHttpService&) = delete;
    FakeHttpService& operator=(const FakeHttpService&) = delete;

    unsigned short port() const noexcept;
    std::string base_url() const;  // "http://127.0.0.1:<port>", no trailing slash

    // Queues one reply for the next request to (method, path); replies are used in order.
    void enqueue(std::string method, std::string path, FakeResponse response);
    // Answers (method, path) whenever its queue is empty. Runs on a connection thread.
    void set_handler(std::string method, std::string path, Handler handler);

    std::vector<RecordedRequest> requests() const;
    // True once at least `count` requests have been recorded, false after `timeout`.
    bool wait_for_request(std::size_t count, std::chrono::milliseconds timeout) const;
    // Connections accepted so far (also those that never sent a complete request).
    std::size_t connections_accepted() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelkor::testing
