#include "support/fake_http_service.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zelkor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// ASCII-only case-insensitive comparison, used for header names.
bool iequals(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The account client reads "401" and "403" anywhere in an error text as a token rejection, and
// error texts carry the URL, so the port number must not hold them.
bool port_is_usable(unsigned short port) {
    // For example 34010 holds "401" and 40300 holds "403", so both are rejected.
    const std::string digits = std::to_string(port);
    return digits.find("401") == std::string::npos && digits.find("403") == std::string::npos;
}

std::string serialise_head(const FakeResponse& response) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
    // The status line takes Beast's standard reason phrase for the numeric status.
    out += std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(response.status))));
    out += "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : response.headers) {
        // A Content-Length the response sets itself suppresses the computed one below.
        has_length = has_length || iequals(name, "Content-Length");
        out += name + ": " + value + "\r\n";
    }
    if (response.endless) {
        out += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length) {
        // A stall after the headers announces one byte more than is sent, so a client keeps
        // waiting for the body: a body of "ok" announces Content-Length 3.
        const std::size_t announced = response.body.size() + (response.stall == Stall::after_headers ? 1 : 0);
        out += "Content-Length: " + std::to_string(announced) + "\r\n";
    }
    out += "\r\n";
    return out;
}

}  // namespace

// With no '?' in the target, find returns npos and the whole target is the path.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// With repeated headers, the first match in received order is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (iequals(field, name)) return value;
    }
    return std::nullopt;
}

struct FakeHttpService::Impl {
    struct Route {
        // Queued responses are consumed before the handler is consulted.
        std::deque<FakeResponse> queue;
        Handler handler;
    };

    asio::io_context io;  // only owns the sockets: every operation here is synchronous
    tcp::acceptor acceptor{io};
    unsigned short port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    // Keyed by method and path without the query, the same key answer_for builds from each
    // request.
    std::map<std::pair<std::string, std::string>, Route> routes;
    std::vector<RecordedRequest> recorded;
    std::size_t accepted = 0;
    std::vector<std::unique_ptr<tcp::socket>> sockets;  // closed only after every thread ended
    std::vector<std::thread> connection_threads;
    std::thread accept_thread;

    // Rebinds to fresh ephemeral ports until one passes port_is_usable; the rejected acceptors
    // close when this function returns.
    void listen() {
        tcp::acceptor candidate(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        // Keep a rejected port bound while binding the next one, so it is not handed out again.
        std::vector<tcp::acceptor> rejected;
        while (!port_is_usable(candidate.local_endpoint().port())) {
            rejected.push_back(std::move(candidate));
            candidate = tcp::acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        }
        acceptor = std::move(candidate);
        port = acceptor.local_endpoint().port();
    }

    void accept_loop() {
        for (;;) {
            auto socket = std::make_unique<tcp::socket>(io);
            boost::system::error_code ec;
            acceptor.accept(*socket, ec);
            // stopping is checked under the lock before the socket is stored, so a connection
            // accepted during stop is dropped and no thread is added once stop() has begun
            // joining.
            std::unique_lock lock(mutex);
            if (stopping) return;
            if (ec) {  // e.g. out of descriptors: back off instead of spinning
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            ++accepted;
            // A failure to set the option is ignored.
            socket->set_option(tcp::no_delay(true), ec);  // replies never wait for a delayed ACK
            tcp::socket* raw = socket.get();
            sockets.push_back(std::move(socket));
            // The raw pointer stays valid because `sockets` owns the socket until the Impl is
            // destroyed, which happens only after this thread is joined.
            connection_threads.emplace_back([this, raw] { serve(*raw); });
            changed.notify_all();
        }
    }

    // Waits until the service stops or `deadline` passes; true when stopping.
    template <typename TimePoint>
    bool wait_for_stop_until(TimePoint deadline) {
        std::unique_lock lock(mutex);
        // Returns the predicate's value, so a deadline that passes without a stop yields false.
        return changed.wait_until(lock, deadline, [&] { return stopping; });
    }

    bool stopped() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void wait_for_stop() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping; });
    }

    // The lock is released before the handler runs, so handlers may take time or call back into
    // the service; a handler's exception becomes a 500 reply.
    FakeResponse answer_for(const RecordedRequest& request) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            auto route = routes.find({request.method, request.path()});
            if (route != routes.end()) {
                if (!route->second.queue.empty()) {
                    FakeResponse next = std::move(route->second.queue.front());
                    route->second.queue.pop_front();
                    return next;
                }
                handler = route->second.handler;
            }
        }
        if (!handler) {
            return FakeResponse{.status = 404,
                                .body = "no scripted reply for " + request.method + " " + request.path()};
        }
        try {
            return handler(request);
        } catch (const std::exception& error) {
            return FakeResponse{.status = 500, .body = std::string("handler failed: ") + error.what()};
        }
    }

    // False when the client is gone or the service stops.
    bool send_reply(tcp::socket& socket, const FakeResponse& response, bool head_request) {
        boost::system::error_code ec;
        // A HEAD request gets the same head, including the Content-Length computed from the body,
        // but no body bytes.
        const std::string body = head_request ? std::string() : response.body;
        // An endless reply repeats the same chunk until a write fails or the service stops, and
        // then ends the connection; a body "hello" gives the chunk "5\r\nhello\r\n".
        if (response.endless && !body.empty()) {
            std::ostringstream size;
            size << std::hex << body.size();
            const std::string chunk = size.str() + "\r\n" + body + "\r\n";
            asio::write(socket, asio::buffer(serialise_head(response)), ec);
            while (!ec && !stopped()) asio::write(socket, asio::buffer(chunk), ec);
            return false;
        }
        // Without trickle, head and body go out in a single write.
        if (response.trickle.count() <= 0) {
            asio::write(socket, asio::buffer(serialise_head(response) + body), ec);
            return !ec;
        }
        asio::write(socket, asio::buffer(serialise_head(response)), ec);
        for (const char byte : body) {
            // Each byte waits one trickle interval, and a stop during any wait ends the reply.
            if (ec || wait_for_stop_until(std::chrono::steady_clock::now() + response.trickle)) return false;
            asio::write(socket, asio::buffer(&byte, 1), ec);
        }
        return !ec;
    }

    void serve(tcp::socket& socket) {
        // Kept across requests so that bytes of a pipelined next request already read stay
        // buffered.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // Headers up to 1 MiB are accepted, and the body has no limit.
            parser.header_limit(1024 * 1024);
            parser.body_limit(boost::none);
            boost::system::error_code ec;
            http::read(socket, buffer, parser, ec);
            // A read error, including the client closing or stop() shutting the socket, ends this
            // connection's thread.
            if (ec) return;

            const auto& message = parser.get();
            RecordedRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (const auto& field : message) {
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            request.body = message.body();
            {
                std::lock_guard lock(mutex);
                recorded.push_back(request);
            }
            changed.notify_all();

            const FakeResponse response = answer_for(request);
            // The delay is cut short by a stop, which ends the connection without replying.
            if (response.delay.count() > 0 &&
                wait_for_stop_until(std::chrono::steady_clock::now() + response.delay)) {
                return;
            }
            // The request stays recorded but gets no reply; the thread parks until stop.
            if (response.stall == Stall::before_reply) return wait_for_stop();
            if (!send_reply(socket, response, request.method == "HEAD")) return;
            if (response.stall == Stall::after_headers) return wait_for_stop();
            // A request without keep-alive gets its reply, then the sending side is shut down.
            if (!message.keep_alive()) {
                socket.shutdown(tcp::socket::shutdown_send, ec);
                return;
            }
        }
    }

    // Setting stopping and shutting sockets down happen under the lock, so no thread can register
    // a new socket after the shutdown pass.
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            // shutdown() wakes a thread blocked in accept() or read() on that socket; the sockets
            // themselves are closed only once no thread uses them.
            ::shutdown(acceptor.native_handle(), SHUT_RDWR);
            for (const auto& socket : sockets) ::shutdown(socket->native_handle(), SHUT_RDWR);
        }
        changed.notify_all();
        if (accept_thread.joinable()) accept_thread.join();
        // Joined after the accept thread, which can no longer append threads, so this vector is
        // stable while being iterated.
        for (auto& thread : connection_threads) thread.join();
    }
};

// The port is bound before the accept thread starts, so port() and base_url() are valid as soon as
// construction returns.
FakeHttpService::FakeHttpService() : impl_(std::make_unique<Impl>()) {
    impl_->listen();
    impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeHttpService::~FakeHttpService() { impl_->stop(); }

unsigned short FakeHttpService::port() const noexcept { return impl_->port; }

std::string FakeHttpService::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Creates the route if needed; a queued response is used ahead of any handler on the same route.
void FakeHttpService::enqueue(std::string method, std::string path, FakeResponse response) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{std::move(method), std::move(path)}].queue.push_back(std::move(response));
}

void FakeHttpService::set_handler(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{std::move(method), std::move(path)}].handler = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

// Counts every request recorded since start, so `count` is cumulative; returns false if the
// timeout passes first.
bool FakeHttpService::wait_for_request(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

std::size_t FakeHttpService::connections_accepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

}  // namespace zelkor::testing
