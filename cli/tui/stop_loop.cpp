#include "tui/stop_loop.h"

#include "tui/terminal_signals.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>

namespace zelkor::tui {

namespace asio = boost::asio;

struct StopLoopHandler::Impl {
    Impl(const asio::any_io_executor& executor, Terminal& terminal_ref) : descriptor(executor), terminal(terminal_ref) {}

    asio::posix::stream_descriptor descriptor;
    Terminal& terminal;
    bool active = true;
};

namespace {

void watch(const std::shared_ptr<StopLoopHandler::Impl>& impl) {
    impl->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                [impl](const boost::system::error_code& error) {
                                    if (error || !impl->active) return;
                                    watch(impl);
                                    if (take_stop_requests() > 0) suspend_process(&impl->terminal);
                                });
}

}  // namespace

StopLoopHandler::StopLoopHandler(const asio::any_io_executor& executor, Terminal& terminal)
    : impl_(std::make_shared<Impl>(executor, terminal)) {
    // A descriptor of our own: closing it must not close the handler's eventfd.
    const int fd = stop_eventfd() < 0 ? -1 : ::fcntl(stop_eventfd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        impl_->active = false;
        return;
    }
    impl_->descriptor.assign(fd);
    take_stops_on_loop(true);
    watch(impl_);
}

StopLoopHandler::~StopLoopHandler() {
    if (!impl_->active) return;
    impl_->active = false;
    take_stops_on_loop(false);
    boost::system::error_code ignored;
    impl_->descriptor.close(ignored);
    // A request the loop did not take stops the process now, as it would have without a loop.
    if (take_stop_requests() > 0) suspend_process();
}

}  // namespace zelkor::tui
