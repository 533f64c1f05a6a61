#include "kavrel/startup/self_upgrade.h"

#include "kavrel/startup/version.h"
#include "platform/process.h"
#include "platform/unicode.h"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace zelkor::kavrel {
namespace detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PYTHON = "python3";
constexpr std::string_view INSTALL_FAILED_TEXT = "pip install failed.";

// The running program's own file, links resolved: a link to an installed zelkor upgrades the
// installation it points into.
std::optional<fs::path> own_executable() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return std::nullopt;
    return self;
}

}  // namespace

std::vector<std::string> self_upgrade_argv(const fs::path& python,
                                           std::string_view wheel_server_url) {
    return {python.string(), "-m",          "pip",
            "install",       "--upgrade",   "--no-cache-dir",
            "--find-links",  std::string(wheel_server_url), std::string(PACKAGE_NAME)};
}

}  // namespace detail

void _self_upgrade(std::string_view wheel_server_url, platform::Console& console) {
    const std::optional<std::filesystem::path> self = detail::own_executable();
    // Beside the program, not resolved further: a virtual environment's python3 is a link whose
    // own location is what selects the environment.
    const std::filesystem::path python =
        self ? self->parent_path() / detail::PYTHON : std::filesystem::path(detail::PYTHON);
    console.print("[cyan]Upgrading " + platform::escape_markup(PACKAGE_NAME) + " from[/cyan] [bold]" +
                  platform::console_safe(wheel_server_url, {.one_line = true}) + "[/bold]");
    if (!self) throw platform::ProcessStartError(python.string(), ENOENT);

    const platform::ProcessResult result =
        platform::run_process(detail::self_upgrade_argv(python, wheel_server_url));
    if (!result.succeeded()) {
        std::string text = platform::trim_white_space(result.stderr_text);
        if (text.empty()) text = platform::trim_white_space(result.stdout_text);
        if (text.empty()) text = std::string(detail::INSTALL_FAILED_TEXT);
        throw std::runtime_error(text);
    }
    console.print("[bold green]Upgrade complete.[/bold green]");
    console.print("[dim]Restart the CLI to use the newest version.[/dim]");
}

}  // namespace zelkor::kavrel
