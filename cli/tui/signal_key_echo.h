#pragma once
// The echo of the signal keys (Ctrl+C, Ctrl+\, Ctrl+Z) while a reader edits the lines itself and
// the terminal's own echo is off (see line_keyboard.h): the terminal no longer shows them, so the
// reader does, as the terminal's echo would (^C, or nothing without ECHOCTL or without echo), and
// only for a key typed, never for a signal sent from outside. Ctrl+C and Ctrl+Z are shown on the
// event loop, in order with the keys and the output (LineKeyboard::echo_signal_key); Ctrl+\ ends
// the process in its signal's handler, which shows it from what is set here.

#include <string_view>

namespace zelkor::tui {

// Where the quit key's echo goes and what it is (at most two bytes): set by the keyboard that
// reads the lines, again when its keys are read again; fd -1: none. `on_output`: `fd` is the
// terminal standard output writes to, whose screen the ways out leave clean (see
// platform/screen_exit.h). Loop thread.
void set_quit_key_echo(int fd, std::string_view echo, bool on_output) noexcept;

// The echo set, written while the terminal's own echo is off (given back for a stop, the terminal
// echoes itself). For the handler of a SIGQUIT the terminal sent; async-signal-safe.
void echo_quit_key_now() noexcept;

}  // namespace zelkor::tui
