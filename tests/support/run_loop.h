#pragma once
// Runs one coroutine to its end on a fresh event loop of the calling thread and rethrows what
// it threw; returns its result.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace zelkor::testing {

template <typename T>
T run_loop(boost::asio::awaitable<T> operation) {
    boost::asio::io_context loop;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(loop, std::move(operation), [&failure](std::exception_ptr error) { failure = error; });
        loop.run();
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        boost::asio::co_spawn(loop, std::move(operation), [&](std::exception_ptr error, T value) {
            failure = error;
            if (!error) result.emplace(std::move(value));
        });
        loop.run();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

// run_loop while `user` acts on another thread (typing on a terminal, say); the thread is joined
// on every path.
template <typename T, typename User>
T run_loop_while(User user, boost::asio::awaitable<T> operation) {
    std::thread other(std::move(user));
    try {
        if constexpr (std::is_void_v<T>) {
            run_loop(std::move(operation));
            other.join();
        } else {
            T result = run_loop(std::move(operation));
            other.join();
            return result;
        }
    } catch (...) {
        other.join();
        throw;
    }
}

// Gives the loop one turn: the handlers already queued run before this returns.
inline boost::asio::awaitable<void> yield_to_loop() {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// Whether `done` comes true within a few turns of the loop. No timer is waited for, so what ends
// here ended on an event: a test can tell "at once" from "after a timer" without measuring time.
inline boost::asio::awaitable<bool> done_within_loop_turns(std::function<bool()> done, int turns = 20) {
    for (int turn = 0; turn < turns && !done(); ++turn) co_await yield_to_loop();
    co_return done();
}

}  // namespace zelkor::testing
