#include "kavrel/startup/modes.h"

#include "kavrel/terminal/console_runtime.h"
#include "kavrel/terminal/line_editor_components.h"

#include <unistd.h>

namespace zelkor::kavrel {

const ModeProbes& default_mode_probes() {
    static const ModeProbes probes{
        .stdin_is_interactive = _stdin_is_interactive,
        .stdout_supports_ansi = _stdout_supports_ansi,
        .stdout_supports_unicode = _stdout_supports_unicode,
        .line_editor_available = [] { return _load_line_editor_components().has_value(); },
        // A closed standard output fails isatty too, and counts as not a terminal.
        .stdout_is_terminal = [] { return ::isatty(STDOUT_FILENO) == 1; },
    };
    return probes;
}

}  // namespace zelkor::kavrel
