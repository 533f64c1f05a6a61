// Opening a connection: name resolution, the attempt under its time-out, the handle the client
// holds. Beast and Asio-SSL stay out of this file (see ws_stream_connection.h).

#include "tessly/ws_connection.h"

#include "platform/errors.h"
#include "tessly/ws_connection_core.h"
#include "tessly/ws_url.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zelkor::tessly {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::ConnectionCore;
using detail::WsUrl;

// ---- name resolution (blocking, on a worker) ------------------------------------------------

std::vector<tcp::endpoint> resolve_host(const std::string& host, const std::string& port) {
    // The call blocks, so run_attempt runs it through platform::run_blocking; both IPv4 and IPv6
    // stream addresses are asked for.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        // With EAI_SYSTEM the cause is in errno, and any other code has its own gai_strerror text.
        // Only the host goes into the error text.
        const std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        throw std::runtime_error("cannot resolve " + host + ": " + reason);
    }
    std::vector<tcp::endpoint> endpoints;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        // An entry is copied only when it is IPv4 or IPv6 and its address fits the endpoint's
        // storage; if none is left, the host counts as unresolved.
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        if (ai->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
        endpoint.resize(ai->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    if (endpoints.empty()) throw std::runtime_error("cannot resolve " + host + ": no address");
    return endpoints;
}

// What the client holds; letting go of it tears the connection down.
class ConnectionHandle final : public WsConnection {
public:
    explicit ConnectionHandle(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
    // The writer task holds a reference to the core of its own, so dropping the handle must abort
    // the core to end it.
    ~ConnectionHandle() override { core_->abort(); }

    platform::awaitable<void> send_text(std::string text) override { return core_->send_text(std::move(text)); }
    platform::awaitable<ReceivedFrame> read() override { return core_->read(); }
    void begin_close() override { core_->begin_close(); }
    void arm_close_guard(std::optional<std::chrono::milliseconds> within) override { core_->arm_close_guard(within); }
    void fail_protocol() override { core_->fail_protocol(); }
    platform::awaitable<void> wait_closed() override { return core_->wait_closed(); }
    void abort() noexcept override { core_->abort(); }

private:
    std::shared_ptr<ConnectionCore> core_;
};

std::shared_ptr<ConnectionCore> make_core(const platform::Executor& executor, bool tls) {
    return tls ? detail::make_tls_connection(executor) : detail::make_plain_connection(executor);
}

platform::awaitable<void> run_attempt(std::shared_ptr<ConnectionCore> core, WsUrl url) {
    // Host and port are copied into the function, so the worker needs nothing of url, which is
    // moved into open afterwards.
    std::function<std::vector<tcp::endpoint>()> resolve = [host = url.resolver_host(), port = url.port] {
        return resolve_host(host, port);
    };
    std::vector<tcp::endpoint> endpoints = co_await platform::run_blocking(std::move(resolve));
    co_await core->open(std::move(url), std::move(endpoints));
}

}  // namespace

platform::awaitable<std::shared_ptr<WsConnection>> open_ws_connection(std::string url, double timeout_seconds,
                                                                      MessageBounds bounds) {
    WsUrl parsed = detail::parse_ws_url(url);
    const platform::Executor executor = co_await asio::this_coro::executor;
    std::shared_ptr<ConnectionCore> core = make_core(executor, parsed.tls);
    core->message_bounds = bounds;

    // The attempt runs as a task of its own so that the time-out, and the caller's cancellation,
    // end it whatever it waits for: the resolver on a worker is abandoned, the socket closed.
    platform::Task<void> attempt = platform::spawn(executor, run_attempt(core, std::move(parsed)));
    // Shared with the timer, this flag tells a failure caused by the time-out apart from one of
    // the attempt's own, whatever exception the aborted attempt ended with.
    auto timed_out = std::make_shared<bool>(false);
    platform::Task<void> timer;
    // A time-out that is not finite or is huge arms no timer; timer then stays invalid and is not
    // cancelled below.
    if (std::isfinite(timeout_seconds) && timeout_seconds < 1e9) {
        std::function<void()> on_timeout = [core, attempt, timed_out]() mutable {
            *timed_out = true;
            core->abort();
            attempt.cancel();
        };
        timer = platform::call_later(executor, std::chrono::duration<double>(timeout_seconds), std::move(on_timeout));
    }

    std::exception_ptr error;
    try {
        co_await attempt.join();
    } catch (...) {
        error = std::current_exception();
    }
    if (timer.valid()) timer.cancel();
    if (!attempt.done()) {
        // Our caller was cancelled.
        core->abort();
        attempt.cancel();
        std::rethrow_exception(error);
    }
    // The time-out is checked before error, so an attempt aborted by the timer reports the fixed
    // time-out text rather than the abort's own exception.
    if (*timed_out) {
        core->abort();
        throw std::runtime_error("timed out during opening handshake");
    }
    if (error) {
        core->abort();
        std::rethrow_exception(error);
    }
    // A handle is returned only for a finished attempt with no error; every other path aborts the
    // core first.
    co_return std::make_shared<ConnectionHandle>(std::move(core));
}

}  // namespace zelkor::tessly
