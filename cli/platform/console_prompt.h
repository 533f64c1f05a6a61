#pragma once
// A line prompt of the styled console that leaves the event loop free while the user types: the
// loop goes on meanwhile (a stop, a Ctrl+C, a redraw or a time-out of the run is handled at once).

#include "platform/async.h"
#include "platform/console.h"

#include <optional>
#include <string>

namespace zelkor::platform {

// Console::ask, with the prompt shown on the loop and the line read by the console's line reader
// on a worker thread. Cancelled, it returns at once (the worker's read is abandoned). Throws
// EndOfInput at end of input and whatever the reader throws (KeyboardInterrupt at Ctrl+C).
awaitable<std::string> ask_async(Console& console, std::string prompt_markup,
                                 std::optional<std::string> default_value);

}  // namespace zelkor::platform
