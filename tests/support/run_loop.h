#pragma once
// Runs one coroutine to its end on a fresh event loop of the calling thread and rethrows what
// it threw; returns its result.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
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

}  // namespace zelkor::testing
