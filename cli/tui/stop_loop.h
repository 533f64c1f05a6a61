#pragma once
// Stops taken on the event loop.
//
// While a StopLoopHandler lives, SIGTSTP (Ctrl+Z while the terminal's signal keys are on, as
// during a turn, or a stop sent from outside) no longer stops the process inside its handler: the
// handler only wakes the loop, and the loop calls suspend_process() with the handler's terminal,
// outside any signal handler. So what the user typed and the terminal holds unread is kept as the
// next prompt's type-ahead before the stop discards the terminal's input, and nothing that gives
// the terminal back runs with the ending signals blocked. Create and destroy it on the loop
// thread, before the loop is destroyed.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace zelkor::tui {

class Terminal;

class StopLoopHandler {
public:
    // Without installed handlers (install_terminal_signal_handlers) it does nothing.
    StopLoopHandler(const boost::asio::any_io_executor& executor, Terminal& terminal);
    ~StopLoopHandler();
    StopLoopHandler(const StopLoopHandler&) = delete;
    StopLoopHandler& operator=(const StopLoopHandler&) = delete;

    struct Impl;  // opaque

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zelkor::tui
