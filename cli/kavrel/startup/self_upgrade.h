#pragma once
// Upgrading the installed client in place. zelkor ships as a wheel holding the native binary, so
// the upgrade is pip's install of the newest PACKAGE_NAME from a package server, run with the
// python3 of the environment zelkor was installed into. The new version takes effect when the
// program starts again.

#include "platform/console.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::kavrel {

// Prints "Upgrading <package> from <url>", runs the installer (output captured, never shown) and
// on success prints the two closing lines. Throws std::runtime_error when the installer fails:
// its trimmed standard error, else its trimmed standard output, else a fixed text. When the
// installer cannot be started at all, platform::ProcessStartError reaches the caller.
// Blocks until the installer ends, however long that takes.
void _self_upgrade(std::string_view wheel_server_url, platform::Console& console);

namespace detail {

// The python3 to run pip with: the one beside `executable` when there is one (zelkor's own
// environment), else the first python3 on `path_env` in an absolute folder (relative entries are
// ignored, so the current folder can never supply it). Absent when there is none.
std::optional<std::filesystem::path> find_installer_python(
    const std::optional<std::filesystem::path>& executable,
    const std::optional<std::string>& path_env);

// The installer's argument list; no shell takes part.
std::vector<std::string> self_upgrade_argv(const std::filesystem::path& python,
                                           std::string_view wheel_server_url);

}  // namespace detail
}  // namespace zelkor::kavrel
