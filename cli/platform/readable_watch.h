#pragma once
// Calling back on the event loop each time a descriptor is readable. Loop thread only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>

#include <functional>
#include <memory>
#include <utility>

namespace zelkor::platform {

// While it lives, calls `on_readable` on the loop each time `fd` is readable; the callback takes
// what is readable (an eventfd's count), or it is called again at once. The watch reads a
// descriptor of its own: closing it never closes `fd`. Watches nothing when `fd` is -1 or cannot
// be duplicated. A wait still pending when the watch ends calls nothing.
class ReadableWatch {
public:
    ReadableWatch(const boost::asio::any_io_executor& executor, int fd, std::function<void()> on_readable)
        : state_(std::make_shared<State>(executor, std::move(on_readable))) {
        const int own = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return;
        state_->descriptor.assign(own);
        arm(state_);
    }
    ~ReadableWatch() {
        state_->alive = false;
        boost::system::error_code ignored;
        state_->descriptor.close(ignored);
    }
    ReadableWatch(const ReadableWatch&) = delete;
    ReadableWatch& operator=(const ReadableWatch&) = delete;

private:
    struct State {
        State(const boost::asio::any_io_executor& executor, std::function<void()> on_readable_in)
            : descriptor(executor), on_readable(std::move(on_readable_in)) {}
        boost::asio::posix::stream_descriptor descriptor;
        std::function<void()> on_readable;
        bool alive = true;
    };

    static void arm(const std::shared_ptr<State>& state) {
        state->descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                     [state](const boost::system::error_code& error) {
                                         if (error || !state->alive) return;
                                         // Armed again first: a callback that throws leaves the
                                         // watch working.
                                         arm(state);
                                         state->on_readable();
                                     });
    }

    std::shared_ptr<State> state_;
};

}  // namespace zelkor::platform
