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

#include "platform/async.h"
#include "platform/console.h"
#include "tui/terminal.h"

#include <memory>

namespace zelkor::tui {

struct LineKeyboardOptions {
    // The session's keyboard: takes the terminal for lines, has the loop take the stops, and
    // makes output that comes after keys echoed during a turn start a line of its own. Otherwise
    // the keyboard must be held already, and nothing of it changes.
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

    // A prompt waiting for a line: while it lives, `wake` is set whenever a line or the end of the
    // input is held, and the prompt owns the line on the screen (keys echoed on it do not make
    // output start a line of its own: the prompt does that itself). The newest one is woken.
    class Reader {
    public:
        Reader(LineKeyboard& keyboard, platform::Event& wake);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

    private:
        LineKeyboard& keyboard_;
        platform::Event* wake_;
    };

    struct State;  // shared with what waits on the loop

private:
    std::shared_ptr<State> state_;
};

}  // namespace zelkor::tui
