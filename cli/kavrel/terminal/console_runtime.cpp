#include "kavrel/terminal/console_runtime.h"

#include "platform/env.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "tui/terminal.h"

#include <array>
#include <clocale>
#include <csignal>
#include <string>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>
#endif

namespace zelkor::kavrel {

namespace detail {

bool WINDOWS_UTF8_STREAMS_CONFIGURED = false;
bool WINDOWS_VT_ENABLED = false;

}  // namespace detail

namespace {

bool real_stream_is_open(int fd) {
#ifdef _WIN32
    return ::_get_osfhandle(fd) != -1;
#else
    return ::fcntl(fd, F_GETFD) != -1;
#endif
}

bool real_stream_is_terminal(int fd) {
#ifdef _WIN32
    return ::_isatty(fd) != 0;
#else
    return ::isatty(fd) == 1;
#endif
}

// Every byte the program writes is UTF-8, whatever the locale says, so an existing stream's
// encoding is UTF-8.
std::string real_stream_encoding(int fd) { return real_stream_is_open(fd) ? "utf-8" : ""; }

const ProbeInputs* probe_override = nullptr;

const ProbeInputs& inputs() {
    if (probe_override != nullptr) return *probe_override;
    static const ProbeInputs real = real_probe_inputs();
    return real;
}

std::string stdout_encoding() {
    try {
        return inputs().stream_encoding(1);
    } catch (...) {
        return {};
    }
}

bool names_utf(const std::string& encoding) {
    return platform::to_lower(encoding).find("utf") != std::string::npos;
}

#ifndef _WIN32
bool ctype_is_utf8() {
    const char* codeset = ::nl_langinfo(CODESET);
    if (codeset == nullptr) return false;
    std::string name;
    for (const char* p = codeset; *p != '\0'; ++p) {
        if (*p != '-' && *p != '_') name.push_back(static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p));
    }
    return name == "utf8";
}
#endif

// The C library's multibyte functions follow a UTF-8 locale. LC_CTYPE only: numbers must keep
// the "C" form ("10.0", never "10,0").
void select_utf8_ctype() {
#ifdef _WIN32
    std::setlocale(LC_CTYPE, ".UTF-8");
#else
    const char* chosen = std::setlocale(LC_CTYPE, "");
    if (chosen == nullptr || !ctype_is_utf8()) std::setlocale(LC_CTYPE, "C.UTF-8");
#endif
}

void ignore_sigpipe() {
#ifndef _WIN32
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
#endif
}

}  // namespace

ProbeInputs real_probe_inputs() {
    return ProbeInputs{
        .stream_is_open = real_stream_is_open,
        .stream_is_terminal = real_stream_is_terminal,
        .stream_encoding = real_stream_encoding,
        .get_env = [](std::string_view name) { return platform::get_env(name); },
#ifdef _WIN32
        .windows_runtime = true,
#else
        .windows_runtime = false,
#endif
        .load_kernel32 = load_windows_kernel32,
    };
}

ScopedProbeInputs::ScopedProbeInputs(ProbeInputs inputs) : previous_(probe_override), inputs_(std::move(inputs)) {
    probe_override = &inputs_;
}

ScopedProbeInputs::~ScopedProbeInputs() { probe_override = previous_; }

bool _reconfigure_utf8_stream(std::optional<int> fd) {
    if (!fd) return false;
    try {
        return inputs().stream_is_open(*fd);
    } catch (...) {
        return false;
    }
}

bool _is_windows_runtime() { return inputs().windows_runtime; }

std::shared_ptr<WindowsConsoleApi> _get_windows_kernel32() {
    if (!_is_windows_runtime()) return nullptr;
    try {
        return inputs().load_kernel32 ? inputs().load_kernel32() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

void _initialize_console_runtime() {
    try {
        ignore_sigpipe();
        select_utf8_ctype();
    } catch (...) {
        // Nothing here may stop the program from starting.
    }

    bool configured = false;
    for (int fd : {0, 1, 2}) {
        // Every stream is tried, also after one has succeeded.
        if (_reconfigure_utf8_stream(fd)) configured = true;
    }
    detail::WINDOWS_UTF8_STREAMS_CONFIGURED = configured;

    if (!_is_windows_runtime()) return;
    const std::shared_ptr<WindowsConsoleApi> kernel32 = _get_windows_kernel32();
    if (!kernel32) return;

    // Each code-page call is on its own: a refusal of one does not skip the other.
    try {
        kernel32->set_console_output_cp(utf8_code_page);
    } catch (...) {
    }
    try {
        kernel32->set_console_cp(utf8_code_page);
    } catch (...) {
    }
    if (names_utf(stdout_encoding())) detail::WINDOWS_UTF8_STREAMS_CONFIGURED = true;

    detail::WINDOWS_VT_ENABLED = _enable_windows_vt_mode(kernel32.get(), std_output_handle_id) ||
                                 _enable_windows_vt_mode(kernel32.get(), std_error_handle_id);
}

bool _stdin_is_interactive() {
    try {
        return inputs().stream_is_terminal(0);
    } catch (...) {
        return false;
    }
}

bool _stdout_supports_ansi() {
    try {
        const ProbeInputs& in = inputs();
        if (!in.stream_is_terminal(1)) return false;
        if (platform::_is_truthy_env(in.get_env("NO_COLOR"))) return false;
        // TERM is how a terminal says what it understands; without one, or a dumb one, every
        // escape sequence would show as garbage.
        if (!in.windows_runtime) return !tui::dumb_terminal(in.get_env("TERM"));
        if (detail::WINDOWS_VT_ENABLED) return true;
        // A Windows console without VT processing: trust a terminal that announces itself.
        static constexpr std::array<std::string_view, 5> announcing{"WT_SESSION", "ANSICON", "TERM", "ConEmuANSI",
                                                                     "TERM_PROGRAM"};
        for (std::string_view name : announcing) {
            const std::optional<std::string> value = in.get_env(name);
            if (value && !value->empty()) return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

bool _stdout_supports_unicode() {
    if (detail::WINDOWS_UTF8_STREAMS_CONFIGURED) return true;
    try {
        return names_utf(stdout_encoding());
    } catch (...) {
        return false;
    }
}

}  // namespace zelkor::kavrel
