#pragma once
// Drawing again after a stop, on the event loop. Loop thread only.

#include "platform/readable_watch.h"
#include "tui/terminal_signals.h"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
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
        : watch_(executor, continues_from_now(), [redraw = std::move(redraw)] {
              if (take_continues() > 0) redraw();
          }) {}

private:
    // The continue handler's eventfd, the continues counted until now taken.
    static int continues_from_now() noexcept {
        take_continues();
        return continued_eventfd();
    }

    platform::ReadableWatch watch_;  // none without a handler installed: nothing is redrawn
};

}  // namespace zelkor::tui
