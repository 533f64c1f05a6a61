#pragma once
// Line prompts (plain output, the line dialogue of a question, the session picker's numbered
// line), read while the event loop goes on. While the terminal's keyboard is held (an interactive
// session), the line is read and edited on the loop itself (see line_keyboard.h) and the
// terminal's mode is never changed for it; otherwise (lines piped in, a terminal not held) it is
// read on a worker, in the terminal's own line mode.
//
// Such a prompt is shown again whenever the user may have lost sight of it: after the process
// continued in the foreground (Ctrl+Z, then `fg`), after a notice printed over it, after it waited
// in the background, and after a question had the line. Read on the loop, whether it is on the
// screen is the keyboard's one decision (line_keyboard.h), taken as output reaches the screen; read
// on a worker, its own (the calls below).
// A prompt that yields (the shell's own prompt, the picker's line) gives the line up to any other
// keyboard claim on the terminal, a question: it takes no line and shows nothing meanwhile,
// unless the user had begun the line before the question came; that line stays the prompt's and
// the question waits for it.

#include "platform/async.h"
#include "platform/console.h"
#include "platform/line_input.h"
#include "tui/terminal.h"

#include <functional>
#include <optional>
#include <string>

namespace zelkor::tui {

struct LinePromptOptions {
    // Writes the prompt: at first, and each time it is shown again.
    std::function<void()> show;
    platform::LineReadOptions read{};
    // Gives the line up to every other claim on the terminal (see the top of this file). Only on
    // a terminal: lines piped in are read in order.
    bool yields = false;
    // Where the prompt is shown (absent: the default screen's output). On a terminal, anything
    // else written there while the line waits starts a line of its own, below the prompt and what
    // the user typed after it, and once that output has gone out the prompt is shown again below
    // it with what was typed.
    platform::OutputChannel* output = nullptr;
};

// One line (without its ending), or absent at the end of input. Throws what Terminal::read_line
// throws (KeyboardInterrupt at a Ctrl+C from the moment the prompt shows, when `read.ctrl_c` says
// so, also one the loop's handler took before the read began). Cancelled, it returns at once (a
// worker's read is stopped). Loop thread.
platform::awaitable<std::optional<std::string>> read_line_async(Terminal& terminal, LinePromptOptions options);

// Before a notice (or a question) is written: the line prompt whose worker reads now is shown again
// after it (on a terminal its line is kept whole as well, see LinePromptOptions::output). A line
// read on the loop needs no call: its keyboard sees the notice go below it. Loop thread.
void make_way_for_notice();

// The line prompt whose worker reads now and that survives a Ctrl+C
// (LineReadOptions::CtrlC::ToLoop) is shown again below what was just printed (a notice), with what
// was typed. Nothing when none waits, or for a line read on the loop (see make_way_for_notice).
// Loop thread.
void show_waiting_line_again();

struct AskLineOptions {
    bool yields = false;
};

// platform::Console::ask, the prompt shown on `console` and the line read by read_line_async on
// the default screen's terminal (Ctrl+C raises KeyboardInterrupt). Throws platform::EndOfInput at
// the end of input.
platform::awaitable<std::string> ask_async(platform::Console& console, std::string prompt_markup,
                                           std::optional<std::string> default_value, AskLineOptions options);

}  // namespace zelkor::tui
