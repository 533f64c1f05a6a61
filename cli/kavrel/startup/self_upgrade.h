#pragma once
// Upgrading the installed client in place. zelkor ships as a wheel holding the native binary
// (scripts/wheel), so the upgrade is pip's install of the newest PACKAGE_NAME from a package
// server. pip puts zelkor into the scripts folder of the environment it installs into, next to
// that environment's python3, and only that interpreter upgrades that installation: the upgrade
// runs the python3 beside the running program and never another (on PATH or elsewhere). The new
// version takes effect when the program starts again.

#include "platform/console.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::kavrel {

// Prints "Upgrading <package> from <url>", runs the installer (output captured, never shown) and
// on success prints the two closing lines. Throws std::runtime_error when the installer fails:
// its trimmed standard error, else its trimmed standard output, else a fixed text. When the
// installer cannot be started at all (no python3 beside the program: not a wheel installation),
// platform::ProcessStartError reaches the caller.
// Blocks until the installer ends, however long that takes.
void _self_upgrade(std::string_view wheel_server_url, platform::Console& console);

namespace detail {

// The installer's argument list; no shell takes part.
std::vector<std::string> self_upgrade_argv(const std::filesystem::path& python,
                                           std::string_view wheel_server_url);

}  // namespace detail
}  // namespace zelkor::kavrel
