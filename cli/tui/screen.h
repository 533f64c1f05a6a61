#pragma once
// Where the interactive parts read keys and draw: the process terminal and standard output's
// channel, unless a test puts a pseudo-terminal in their place.

#include "platform/console.h"
#include "tui/terminal.h"

namespace zelkor::tui {

struct Screen {
    Terminal* terminal = nullptr;
    platform::OutputChannel* output = nullptr;
};

// process_terminal() and platform::stdout_channel(), or the innermost ScopedScreen's.
Screen default_screen();

// Makes `screen` the default for its lifetime (tests). Not thread-safe: set it up before the
// code under test runs.
class ScopedScreen {
public:
    explicit ScopedScreen(Screen screen);
    ~ScopedScreen();
    ScopedScreen(const ScopedScreen&) = delete;
    ScopedScreen& operator=(const ScopedScreen&) = delete;

private:
    Screen previous_;
    bool had_previous_;
};

// A line reader for platform::Console::ask on the default screen's terminal (cooked mode,
// sharing the terminal's type-ahead; Ctrl+C raises KeyboardInterrupt).
platform::LineReader terminal_line_reader();

// The styled console the line prompts of the dialogs are asked on: standard output's own
// console with terminal_line_reader(), or, under a ScopedScreen, a console writing to the
// screen's channel. Without colour unless `color` (the run's decision: NO_COLOR, a dumb
// terminal and plain output turn it off).
platform::Console default_prompt_console(bool color);

}  // namespace zelkor::tui
