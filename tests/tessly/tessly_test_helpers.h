#pragma once
// Small helpers shared by the tessly tests: running a coroutine on a fresh loop, capturing what
// the client prints, a port nothing listens on, and reading an error's text.

#include "platform/async.h"
#include "platform/console.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace zelkor::tessly::test {

// Runs `body` as the one coroutine of a new loop and returns its result (or rethrows).
template <typename T>
T run_loop(platform::awaitable<T> body) {
    boost::asio::io_context loop;
    auto result = boost::asio::co_spawn(loop, std::move(body), boost::asio::use_future);
    loop.run();
    return result.get();
}

// Everything written to standard output through the shared channel while it lives.
class CapturedOutput {
public:
    CapturedOutput()
        : hook_(platform::stdout_channel(), [this](std::string_view text, const platform::Sink&) { text_ += text; }) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
    platform::ScopedWriteHook hook_;
};

// A loopback port that was free a moment ago: connecting to it is refused.
inline std::uint16_t refused_port() {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// The text of the error `call` throws, or "(no error)".
inline std::string error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

}  // namespace zelkor::tessly::test
