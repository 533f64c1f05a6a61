#include "tui/stop_loop.h"

#include "tui/terminal_signals.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <memory>

namespace zelkor::tui {
namespace {

namespace asio = boost::asio;

// The loop that takes the stops now (loop thread only).
const asio::execution_context* g_taking_loop = nullptr;

// The loop takes the stops while this lives: it goes with the watch's frame, at the latest when
// the loop is destroyed.
class Taking {
public:
    explicit Taking(const asio::execution_context& loop) : loop_(&loop) {
        g_taking_loop = loop_;
        hand_stops_to_loop(true);
    }
    ~Taking() {
        hand_stops_to_loop(false);
        if (g_taking_loop == loop_) g_taking_loop = nullptr;
        // A request the loop did not take stops the process now, as it would have without a loop.
        if (take_stop_requests() > 0) suspend_process();
    }
    Taking(const Taking&) = delete;
    Taking& operator=(const Taking&) = delete;

private:
    const asio::execution_context* loop_;
};

// `taking` lives in the frame: the loop takes the stops as long as the frame exists.
asio::awaitable<void> take_stops(asio::posix::stream_descriptor requests,
                                 [[maybe_unused]] std::unique_ptr<Taking> taking, Terminal& terminal) {
    for (;;) {
        co_await requests.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
        take_requested_stop(terminal);
    }
}

}  // namespace

void take_stops_on_loop(const asio::any_io_executor& executor, Terminal& terminal) {
    const asio::execution_context& loop = asio::query(executor, asio::execution::context);
    if (stop_eventfd() < 0 || g_taking_loop == &loop) return;
    // A descriptor of our own: closing it must not close the handler's eventfd.
    const int fd = ::fcntl(stop_eventfd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    asio::posix::stream_descriptor requests(executor, fd);
    auto taking = std::make_unique<Taking>(loop);
    asio::co_spawn(executor, take_stops(std::move(requests), std::move(taking), terminal), asio::detached);
}

}  // namespace zelkor::tui
