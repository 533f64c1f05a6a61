#pragma once
// Ctrl+C delivered to the event loop ("loop mode" of platform/sigint.h).
//
// While a SigintLoopHandler lives, check_interrupt() no longer throws at the blocking
// checkpoints; instead every press calls `handler` on the loop thread, once per press, between
// other callbacks (never inside the signal handler). It watches the SIGINT owner's eventfd
// through its own descriptor (asio::signal_set is not used: it resets SIGINT to its default
// disposition when it is cleared). Destroying it, on the loop thread and before the loop is
// destroyed, returns to checkpoint mode.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace zelkor::platform {

class SigintLoopHandler {
public:
    // Installs the SIGINT owner when nobody has yet (and removes it again on destruction).
    // A press still pending from before is thrown here as KeyboardInterrupt: it belongs to the
    // time before the handler. Throws std::logic_error while another loop handler is installed
    // and std::system_error when the eventfd cannot be watched.
    SigintLoopHandler(const boost::asio::any_io_executor& executor, std::function<void()> handler);
    ~SigintLoopHandler();
    SigintLoopHandler(SigintLoopHandler&& other) noexcept = default;
    SigintLoopHandler& operator=(SigintLoopHandler&&) = delete;
    SigintLoopHandler(const SigintLoopHandler&) = delete;
    SigintLoopHandler& operator=(const SigintLoopHandler&) = delete;

    struct Impl;  // opaque

private:
    std::shared_ptr<Impl> impl_;
};

[[nodiscard]] SigintLoopHandler install_loop_sigint_handler(const boost::asio::any_io_executor& executor,
                                                            std::function<void()> handler);

}  // namespace zelkor::platform
