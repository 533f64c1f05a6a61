#pragma once
// What a pseudo-terminal shows: its transcript replayed on a screen of the given size.

#include "support/pseudo_terminal.h"
#include "support/screen_emulator.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::testing {

// The screen's lines once everything written so far has arrived.
inline std::vector<std::string> screen_lines(PseudoTerminal& pty, int columns, int rows) {
    pty.settle();
    ScreenEmulator emulator(columns, rows);
    emulator.feed(pty.transcript());
    return emulator.lines();
}

// The screen once `ready` holds for it (the last one seen after `wait`).
template <typename Ready>
std::vector<std::string> wait_for_screen(PseudoTerminal& pty, int columns, int rows, Ready ready,
                                         std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::string> lines = screen_lines(pty, columns, rows);
    while (!ready(lines) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lines = screen_lines(pty, columns, rows);
    }
    return lines;
}

}  // namespace zelkor::testing
