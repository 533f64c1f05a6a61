#pragma once
// Stops taken on the event loop.
//
// Once take_stops_on_loop() was called for a loop, and until that loop is destroyed, SIGTSTP
// (Ctrl+Z while the terminal's signal keys are on, as during a turn, or a stop sent from outside)
// no longer stops the process inside its handler: the handler only wakes the loop, and the loop
// calls suspend_process() with the terminal given here, outside any signal handler. So what the
// user typed and the terminal holds unread is kept as the next prompt's type-ahead before the
// stop discards the terminal's input, and nothing that gives the terminal back runs with the
// ending signals blocked.

#include <boost/asio/any_io_executor.hpp>

namespace zelkor::tui {

class Terminal;

// Takes the stops on the loop of `executor` with `terminal`, which must outlive that loop. Later
// calls for the same loop change nothing; without installed handlers
// (install_terminal_signal_handlers) nothing happens. Call on the loop's thread.
void take_stops_on_loop(const boost::asio::any_io_executor& executor, Terminal& terminal);

}  // namespace zelkor::tui
