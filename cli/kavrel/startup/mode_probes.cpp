#include "kavrel/startup/modes.h"

#include "kavrel/terminal/line_editor_components.h"

#include <unistd.h>

namespace zelkor::kavrel {

const ModeProbes& default_mode_probes() {
    static const ModeProbes probes{
        .stdin_is_interactive = [] { return ::isatty(STDIN_FILENO) == 1; },
        .stdout_supports_ansi = [] { return false; },
        .stdout_supports_unicode = [] { return false; },
        .line_editor_available = [] { return _load_line_editor_components().has_value(); },
        .stdout_is_terminal = [] { return ::isatty(STDOUT_FILENO) == 1; },
    };
    return probes;
}

}  // namespace zelkor::kavrel
