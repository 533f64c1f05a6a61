// Ctrl+C during a run: the first press interrupts the running turn (or says that none runs); a
// second press within the window ends the session and, shortly after, the process.

#include "kavrel/runner/quiet_send.h"
#include "kavrel/runner/run_state.h"
#include "kavrel/terminal/console_factory.h"
#include "platform/errors.h"
#include "tui/line_keyboard.h"
#include "tui/line_prompt.h"
#include "tui/screen.h"

#include <chrono>

namespace zelkor::kavrel {
platform::awaitable<void> _send_control_quietly(std::shared_ptr<const void> owner, tessly::AgentWsV3Client& client,
                                                bool terminate) {
    const std::shared_ptr<const void> keep_alive = std::move(owner);
    try {
        if (terminate) {
            co_await client.send_terminate();
        } else {
            co_await client.send_interrupt();
        }
    } catch (const std::exception&) {
    }
}

platform::awaitable<void> _finish_run(platform::Task<void>& exit_task, std::exception_ptr failure, int exit_status) {
    if (exit_task.valid()) {
        try {
            co_await exit_task.join();
        } catch (const std::exception& error) {
            platform::rethrow_if_cancellation(error);
        }
    }
    if (failure) std::rethrow_exception(failure);
    if (exit_status != 0) throw platform::ProcessExit{exit_status};
}

void RunState::_handle_sigint() {
    renderer->_stop_thinking_status();
    tui::Terminal* const terminal = tui::default_screen().terminal;
    if (!one_shot && terminal != nullptr) {
        // The key typed shows where the keys are echoed, as the terminal would show it.
        tui::LineKeyboard::echo_typed_interrupt(*terminal);
        // The terminal's line mode dropped what was typed: so goes what was taken from it meanwhile.
        terminal->drop_line_input_at_interrupt();
    }
    const double now = wall_clock();
    if (now - last_sigint_ts < timings.sigint_window_seconds) {
        _begin_double_interrupt_exit(*this);
        return;
    }
    last_sigint_ts = now;
    if (!turn_in_progress) {
        _print_console_notice(*console, "\nNo active turn to interrupt. Press Ctrl+C again to exit.", {.style = "yellow"});
        // A plain line prompt that goes on waiting is shown again below the notice.
        tui::show_waiting_line_again();
        return;
    }
    _print_console_notice(*console, "\nInterrupt sent. Press Ctrl+C again to exit.", {.style = "yellow"});
    platform::spawn(loop, _send_control_quietly(shared_from_this(), *client, false));
}

}  // namespace zelkor::kavrel
