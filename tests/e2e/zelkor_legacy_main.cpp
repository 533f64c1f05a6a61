// zelkor-legacy: the legacy runner behind the program's own entry (console set-up, the command
// line, exit statuses, the SIGINT owner), so the tests can drive it as a process. Built with the
// tests only; the program `zelkor` never starts the legacy runner.

#include "kavrel/legacy/run_cli_legacy.h"
#include "kavrel/startup/entry.h"
#include "kavrel/terminal/line_editor_runtime.h"
#include "platform/async.h"
#include "platform/http.h"
#include "platform/standard_streams.h"
#include "tui/terminal_signals.h"

// Descriptors 0, 1 and 2 that the caller left closed are held before any library's initialisers
// run (see platform/standard_streams.h).
[[gnu::used, gnu::section(".preinit_array")]] static void (*const hold_standard_streams)(int, char**, char**) =
    zelkor::platform::hold_closed_standard_streams;

int main(int argc, char** argv) {
    zelkor::tui::install_terminal_signal_handlers();
    zelkor::platform::http_global_init();
    zelkor::kavrel::_configure_line_editor_runtime();
    zelkor::kavrel::EntryCommands commands = zelkor::kavrel::default_entry_commands();
    commands.run = [](const zelkor::kavrel::ParsedArgs& args) {
        zelkor::platform::run_main(zelkor::kavrel::_run_cli_legacy_unused(args));
    };
    return zelkor::kavrel::zelkor_main(argc, argv, commands);
}
