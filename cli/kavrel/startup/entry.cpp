#include "kavrel/startup/entry.h"

#include "kavrel/runner/run_cli.h"
#include "kavrel/startup/login_commands.h"
#include "kavrel/terminal/console_runtime.h"
#include "platform/console.h"
#include "platform/async.h"
#include "platform/errors.h"
#include "platform/sigint.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace zelkor::kavrel {
namespace {

// The session runner, to its end, on an event loop of its own.
void run_session(const ParsedArgs& args) {
    RunCliSeams seams{.timings = process_runner_timings()};
    platform::run_main(run_cli(args, std::move(seams)));
}

// Ends the process the way an unhandled Ctrl+C does: by SIGINT with its default disposition.
[[noreturn]] void end_as_interrupted() {
    std::fflush(nullptr);
    platform::uninstall_sigint_owner();
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    std::_Exit(128 + SIGINT);  // not reached
}

// The text may carry outside content (a server reply, an installer's output): no control
// sequence of it reaches the terminal.
void report_uncaught(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", platform::console_safe(text, {.markup = false}).c_str());
    std::fflush(stderr);
}

int run_command(const ParsedArgs& args, const EntryCommands& commands) {
    // From here on Ctrl+C is owned: a press before the session runner's own handler exists
    // arrives as KeyboardInterrupt and ends the program quietly.
    // The owner goes again when the command ends, so that a caller in the same process (the
    // tests) finds Ctrl+C as it was.
    const bool owned_before = platform::sigint_owner_installed();
    platform::install_sigint_owner();
    struct Disown {
        bool keep;
        ~Disown() {
            if (!keep) platform::uninstall_sigint_owner();
        }
    } disown{owned_before};
    try {
        commands.run(args);
    } catch (const platform::KeyboardInterrupt&) {
        return 0;
    }
    return 0;
}

}  // namespace

EntryCommands default_entry_commands() {
    return {
        .initialize_console = _initialize_console_runtime,
        .login = [](bool debug) { _handle_login_command({.debug = debug}); },
        .logout = [] { _handle_logout_command(); },
        .run = run_session,
    };
}

namespace {

// A write to standard output that failed (disk full, I/O error, a closed descriptor) is a failure
// of the run, named in one line; a reader that went away (a pipe closed early) stopped only the
// output, and the run has the status its own end gave.
int with_output_checked(int status) {
    const std::optional<int> error = platform::stdout_write_error();
    if (!error || platform::stdout_reader_gone()) return status;
    report_uncaught("zelkor: cannot write to standard output: " + std::string(std::strerror(*error)));
    return status == 0 ? 1 : status;
}

int run_entry(int argc, const char* const* argv, const EntryCommands& commands) {
    try {
        if (commands.initialize_console) commands.initialize_console();
        const ParsedArgs args = parse_args(argc, argv);
        if (args.command == "login") {
            commands.login(args.debug);
            return 0;
        }
        if (args.command == "logout") {
            commands.logout();
            return 0;
        }
        return run_command(args, commands);
    } catch (const platform::ProcessExit& exit) {
        return exit.status;
    } catch (const platform::KeyboardInterrupt&) {
        end_as_interrupted();
    } catch (const std::exception& error) {
        const std::string text = platform::full_error_text(error);
        report_uncaught(text.empty() ? platform::error_kind_name(error) : text);
        return 1;
    } catch (...) {
        report_uncaught("unknown error");
        return 1;
    }
}

}  // namespace

int zelkor_main(int argc, const char* const* argv, const EntryCommands& commands) {
    return with_output_checked(run_entry(argc, argv, commands));
}

}  // namespace zelkor::kavrel
