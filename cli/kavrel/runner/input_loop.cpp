// The input task of an interactive run.

#include "kavrel/runner/run_state.h"
#include "kavrel/terminal/console_factory.h"

namespace zelkor::kavrel {

platform::awaitable<void> RunState::input_loop() {
    // The interactive shell (prompt, slash commands, query turns) is not part of this build yet:
    // say so and end the session the way the end of input does.
    _print_console_notice(*console, "The interactive shell is not available yet; run with --query \"...\".",
                          {.style = "yellow"});
    stop_event.set();
    co_return;
}

}  // namespace zelkor::kavrel
