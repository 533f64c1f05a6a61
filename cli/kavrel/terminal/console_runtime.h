#pragma once
// Console set-up at start and the three capability probes behind every display decision.
//
// The probes never throw: whatever goes wrong counts as "not supported", so the plainer
// behaviour follows. They keep no state and look at the streams and the environment afresh on
// every call (a `.env` loaded later in the run is seen by later calls).

#include "kavrel/terminal/windows_console.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::kavrel {

namespace detail {

// Set by _initialize_console_runtime (once, before anything reads them); both start false.
// At least one standard stream was switched to UTF-8 (written on every platform, despite the
// name); on Windows also when standard output's encoding is UTF-8 after the code-page switch.
extern bool WINDOWS_UTF8_STREAMS_CONFIGURED;
// Virtual-terminal processing is on for the standard output console, or else the standard error
// console (Windows only).
extern bool WINDOWS_VT_ENABLED;

}  // namespace detail

// What the set-up and the probes ask of the platform. The real answers come from
// real_probe_inputs(); tests substitute their own with ScopedProbeInputs, so that no result
// depends on whether the test itself runs under a terminal. A throwing function counts as "no".
struct ProbeInputs {
    // Standard stream `fd` (0, 1, 2) exists.
    std::function<bool(int fd)> stream_is_open;
    // Standard stream `fd` exists and is a terminal.
    std::function<bool(int fd)> stream_is_terminal;
    // The encoding name of standard stream `fd`; empty when there is no such stream.
    std::function<std::string(int fd)> stream_encoding;
    // An environment variable, absent when unset.
    std::function<std::optional<std::string>(std::string_view name)> get_env;
    bool windows_runtime = false;
    // The kernel32 binding, or null when it cannot be loaded.
    std::function<std::shared_ptr<WindowsConsoleApi>()> load_kernel32;
};

// The platform's own answers.
ProbeInputs real_probe_inputs();

// Replaces the process's probe inputs for its lifetime (tests).
class ScopedProbeInputs {
public:
    explicit ScopedProbeInputs(ProbeInputs inputs);
    ~ScopedProbeInputs();
    ScopedProbeInputs(const ScopedProbeInputs&) = delete;
    ScopedProbeInputs& operator=(const ScopedProbeInputs&) = delete;

private:
    const ProbeInputs* previous_;
    ProbeInputs inputs_;
};

// Called once by main, before the command line is parsed and before any other thread exists.
// Switches the standard streams to UTF-8 text (the program writes UTF-8 by construction, so an
// open stream always succeeds; the C library's character type follows a UTF-8 locale, LC_CTYPE
// only), ignores SIGPIPE (a closed pipe then fails a write instead of killing the process),
// and on Windows sets the UTF-8 code pages and turns on virtual-terminal processing. Sets the
// two flags above. Never throws.
void _initialize_console_runtime();

// True when standard stream `fd` exists and now writes UTF-8; false for an absent stream.
bool _reconfigure_utf8_stream(std::optional<int> fd);

bool _is_windows_runtime();

// The kernel32 binding; null when not on Windows or when it cannot be loaded.
std::shared_ptr<WindowsConsoleApi> _get_windows_kernel32();

// Standard input exists and is a terminal.
bool _stdin_is_interactive();

// Standard output is a terminal, NO_COLOR is not truthy ("1", "true", "yes", "on" only), and
// either the platform is not Windows and TERM is not dumb (unset, empty or "dumb": see
// tui::dumb_terminal), or on Windows VT processing is on, or one of WT_SESSION, ANSICON, TERM,
// ConEmuANSI, TERM_PROGRAM is set to a non-empty value.
bool _stdout_supports_ansi();

// A standard stream was switched to UTF-8 at start-up, or standard output's encoding name
// contains "utf" (any case).
bool _stdout_supports_unicode();

}  // namespace zelkor::kavrel
