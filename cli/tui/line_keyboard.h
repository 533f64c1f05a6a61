#pragma once
// Lines read and edited on the event loop, from a held keyboard (see Terminal::hold_keyboard).
//
// An interactive session in plain output takes its terminal once (KeyboardHold::lines): out of its
// line mode and echo, the signal keys, input processing and NOFLSH as the user set them. From then
// on every key is read on the loop as it comes (during a turn, while a prompt starts, right after
// a continue), edited into the line with the terminal's own keys and echo settings, and echoed
// once, to the terminal the keys come from (never into standard output when that is a pipe). The
// prompts that read lines (line_prompt.h) wait for the line here. The mode changes only on the
// loop's thread, where the ways out and job control run: given back at a stop, taken again at a
// continue in the foreground (the keys read again then: the user may change them meanwhile), and
// never from the background: continued there, the session waits, looking now and then, until the
// terminal is its own again (`fg` of a job that runs sends no signal).
//
// The line editor's session holds the keyboard for its keys (KeyboardHold::keys); a plain line it
// reads (a question's numbered line) is read the same way, by a LineKeyboard that lives for that
// line and changes no mode.
//
// The keyboard also owns what the last line of the screen holds as far as keys and prompts go, the
// one place that decides it for every key, prompt and output: whether the cursor is inside a line
// of keys echoed or of a prompt (output then starts a line of its own), and whether the newest
// prompt waiting for a line is on the screen, below everything written since it was shown, with
// its line. It is not at first, once output went on below it, nor after a continue; keys typed
// meanwhile are edited without their echo, and the prompt, shown again, draws its line whole. The
// decision is taken as output reaches the screen (after a batch held back, see
// platform::OutputChannel::hold), and an echo or a prompt first lets out what the output holds,
// so that what is shown comes in the order it happened.

#include "platform/async.h"
#include "platform/console.h"
#include "tui/terminal.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace zelkor::tui {

struct LineKeyboardOptions {
    // The session's keyboard: takes the terminal for lines and has the loop take the stops.
    // Otherwise the keyboard must be held already, and nothing of it changes.
    bool session = false;
    // Where the prompts and output go (the echo is noted there as on the screen, when it is the
    // same terminal); absent: the default screen's output.
    platform::OutputChannel* output = nullptr;
};

class LineKeyboard {
public:
    // Loop thread. Reads nothing unless `terminal` is a terminal whose keyboard is held (once
    // taken, for a session).
    LineKeyboard(Terminal& terminal, const platform::Executor& loop, LineKeyboardOptions options = {});
    // Stops reading; the session's keyboard is given back, what was typed for it discarded.
    ~LineKeyboard();
    LineKeyboard(const LineKeyboard&) = delete;
    LineKeyboard& operator=(const LineKeyboard&) = delete;

    // The keyboard that reads the lines of `terminal` now; null when none does.
    static LineKeyboard* reading(const Terminal& terminal);
    bool active() const noexcept;

    struct State;  // shared with what waits on the loop and with the output's check

    // A prompt that reads its line here, not on the screen until shown. Loop thread.
    class Prompt {
    public:
        // `show` writes the prompt (through the output) and draws the line held after it
        // (Terminal::draw_held_line).
        Prompt(LineKeyboard& keyboard, std::function<void()> show);
        // The cursor stays where the prompt left it: a line left open is ended by what comes next.
        ~Prompt();
        Prompt(const Prompt&) = delete;
        Prompt& operator=(const Prompt&) = delete;

        bool shown() const noexcept;
        // Shows it below what the output has taken so far, in one piece: no other output comes
        // between the prompt and its line.
        void show();

        // While it lives, the prompt reads: the keys are typed for it (the newest that reads), and
        // `wake` is set whenever a line or the end of the input is held, and whenever the prompt
        // is no longer on the screen (output went on below it, a continue).
        class Reading {
        public:
            Reading(Prompt& prompt, platform::Event& wake);
            ~Reading();
            Reading(const Reading&) = delete;
            Reading& operator=(const Reading&) = delete;

        private:
            Prompt& prompt_;
        };

    private:
        std::shared_ptr<State> state_;
        std::uint64_t id_;
        std::function<void()> show_;
    };

    // Shows the key that sent `signo` (SIGINT, SIGTSTP) as the terminal's echo would, on the terminal
    // whose lines a keyboard reads now (see signal_key_echo.h); nothing when none does. Loop thread.
    static void echo_signal_key(const Terminal& terminal, int signo);
    // The same for the interrupt key, when a press the terminal sent is still to be shown (the one
    // who takes the press first shows it).
    static void echo_typed_interrupt(const Terminal& terminal);

private:
    std::shared_ptr<State> state_;
};

}  // namespace zelkor::tui
