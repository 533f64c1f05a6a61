// The command `zelkor`.

#include "kavrel/startup/entry.h"
#include "kavrel/terminal/line_editor_runtime.h"
#include "platform/async.h"
#include "platform/http.h"
#include "platform/standard_streams.h"
#include "tui/terminal.h"
#include "tui/terminal_signals.h"

// Descriptors 0, 1 and 2 that the caller left closed are held before any library's initialisers
// run (see platform/standard_streams.h).
[[gnu::used, gnu::section(".preinit_array")]] static void (*const hold_standard_streams)(int, char**, char**) =
    zelkor::platform::hold_closed_standard_streams;

int main(int argc, char** argv) {
    // Process-wide set-up that must happen before any thread exists: libcurl's global state, and
    // the line editor's environment switch (later calls then find it and change nothing), and
    // the handlers that leave the terminal as found when a signal ends or stops the program.
    zelkor::tui::install_terminal_signal_handlers();
    zelkor::platform::http_global_init();
    zelkor::kavrel::_configure_line_editor_runtime();
    const int status = zelkor::kavrel::zelkor_main(argc, argv);
    // A line read that the session's end left waiting on a worker would race the static
    // destructors (the terminal it reads among them): the process then ends without them, the
    // terminal given back first.
    if (zelkor::platform::abandoned_workers() > 0) zelkor::tui::restore_terminal_now();
    zelkor::platform::exit_process(status);
}
