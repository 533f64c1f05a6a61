/*
 * Carries Ctrl+C presses onto an asio event loop. The constructor takes over SIGINT when no owner
 * exists, duplicates the owner's eventfd and starts a wait on it. Each time the descriptor turns
 * readable, the pending presses are drained and the handler runs once per press. The shared Impl
 * is held by the handler object and by every pending wait, so it outlives a moved-from or
 * destroyed handler until the last completion has run. The `active` flag stops delivery after
 * destruction.
 */
#include "platform/sigint_loop.h"

#include "platform/sigint.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace zelkor::platform {

namespace asio = boost::asio;

struct SigintLoopHandler::Impl {
    Impl(const asio::any_io_executor& executor, std::function<void()> on_press)
        : descriptor(executor), handler(std::move(on_press)) {}

    asio::posix::stream_descriptor descriptor;
    std::function<void()> handler;
    // Cleared by the destructor. The wait callback checks it before re-arming and between handler
    // calls, so a handler destroyed in the middle of a batch gets no further calls.
    bool active = true;
    // Set only when this object installed the SIGINT owner, so that only it uninstalls the owner
    // again.
    bool installed_owner = false;
};

namespace {

void watch(const std::shared_ptr<SigintLoopHandler::Impl>& impl) {
    // The lambda holds impl by shared_ptr, which keeps the descriptor alive until this wait
    // completes, even when it ends with an error after close().
    impl->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                [impl](const boost::system::error_code& ec) {
                                    if (ec || !impl->active) return;
                                    // Re-armed first: a throwing handler leaves Ctrl+C working.
                                    watch(impl);
                                    // Taking the presses also drains the eventfd, so the next wait
                                    // blocks until a new press. For example, three presses made
                                    // before the loop ran give three handler calls here.
                                    const unsigned presses = take_sigint_presses();
                                    for (unsigned i = 0; i < presses && impl->active; ++i) {
                                        impl->handler();
                                    }
                                });
}

}  // namespace

SigintLoopHandler::SigintLoopHandler(const asio::any_io_executor& executor, std::function<void()> handler) {
    if (sigint_loop_mode()) throw std::logic_error("a Ctrl+C loop handler is already installed");
    auto impl = std::make_shared<Impl>(executor, std::move(handler));
    if (!sigint_owner_installed()) {
        install_sigint_owner();
        impl->installed_owner = true;
    }
    // If check_interrupt() or the dup below throws, this uninstalls an owner installed just above.
    // Setting impl to null at the end disarms it.
    struct UndoInstall {
        Impl* impl;
        ~UndoInstall() {
            if (impl != nullptr && impl->installed_owner) uninstall_sigint_owner();
        }
    } undo{impl.get()};

    // Runs before loop mode is set, so a press left over from before throws here instead of
    // reaching the new handler.
    check_interrupt();
    // A descriptor of our own (close-on-exec): closing it must not close the owner's eventfd.
    const int fd = ::fcntl(sigint_eventfd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "watching Ctrl+C");
    impl->descriptor.assign(fd);

    set_sigint_loop_mode(true);
    watch(impl);
    undo.impl = nullptr;
    impl_ = std::move(impl);
}

SigintLoopHandler::~SigintLoopHandler() {
    // A moved-from handler has a null impl_ and leaves the mode and the owner alone.
    if (!impl_) return;
    impl_->active = false;
    set_sigint_loop_mode(false);
    boost::system::error_code ignored;
    impl_->descriptor.close(ignored);
    if (impl_->installed_owner) uninstall_sigint_owner();
}

SigintLoopHandler install_loop_sigint_handler(const asio::any_io_executor& executor,
                                              std::function<void()> handler) {
    return SigintLoopHandler(executor, std::move(handler));
}

}  // namespace zelkor::platform
