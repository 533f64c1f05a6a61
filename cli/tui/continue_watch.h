#pragma once
// Drawing again after a stop, on the event loop. Loop thread only.

#include "tui/terminal_signals.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>

#include <functional>
#include <memory>
#include <utility>

namespace zelkor::tui {

// Calls `redraw` on the loop each time the process continues after a stop, while it exists
// (the continue handler only counts and wakes: nothing is drawn from a signal handler). A
// continue counted before it exists is not its own: what was stopped then (a turn that drew
// nothing to redraw, another drawing) has answered it or had nothing to show again, and whatever
// this one shows comes after it.
class ContinueWatch {
public:
    ContinueWatch(const boost::asio::any_io_executor& executor, std::function<void()> redraw)
        : state_(std::make_shared<State>(executor, std::move(redraw))) {
        take_continues();
        // A descriptor of our own: closing it must not close the handler's eventfd.
        const int fd = continued_eventfd() < 0 ? -1 : ::fcntl(continued_eventfd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return;  // no handler installed: the process never redraws after a stop
        state_->descriptor.assign(fd);
        arm(state_);
    }
    ~ContinueWatch() {
        state_->alive = false;
        boost::system::error_code ignored;
        state_->descriptor.close(ignored);
    }
    ContinueWatch(const ContinueWatch&) = delete;
    ContinueWatch& operator=(const ContinueWatch&) = delete;

private:
    struct State {
        State(const boost::asio::any_io_executor& executor, std::function<void()> redraw_fn)
            : descriptor(executor), redraw(std::move(redraw_fn)) {}
        boost::asio::posix::stream_descriptor descriptor;
        std::function<void()> redraw;
        bool alive = true;
    };

    static void arm(const std::shared_ptr<State>& state) {
        state->descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                     [state](const boost::system::error_code& error) {
                                         if (error || !state->alive) return;
                                         arm(state);
                                         if (take_continues() > 0) state->redraw();
                                     });
    }

    std::shared_ptr<State> state_;
};

}  // namespace zelkor::tui
