#pragma once
// The program's entry: console set-up, the command line, then one command (login, logout or
// run), and the mapping of how a command ends to the process's exit status.

#include "kavrel/startup/args.h"

#include <functional>

namespace zelkor::kavrel {

// What the entry hands the program to; tests substitute their own.
struct EntryCommands {
    std::function<void()> initialize_console;  // before anything else; never fails
    std::function<void(bool debug)> login;
    std::function<void()> logout;
    // Runs the session runner to its end.
    std::function<void(const ParsedArgs&)> run;
};

// The program's real commands.
EntryCommands default_entry_commands();

// Runs one command and returns the exit status:
//  - help, version and command-line errors end in the parser (0 or 2);
//  - platform::ProcessExit from a command gives its status;
//  - a Ctrl+C (platform::KeyboardInterrupt) during the run command ends quietly with 0; the SIGINT
//    owner is installed when the run command starts, so before that (console set-up, parsing,
//    login, logout) Ctrl+C keeps its default effect and the program ends as interrupted;
//  - any other error prints its text on standard error and gives 1.
int zelkor_main(int argc, const char* const* argv,
                const EntryCommands& commands = default_entry_commands());

}  // namespace zelkor::kavrel
