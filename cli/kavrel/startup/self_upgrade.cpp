#include "kavrel/startup/self_upgrade.h"

#include "kavrel/startup/version.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/unicode.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace zelkor::kavrel {
namespace detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PYTHON = "python3";
constexpr std::string_view INSTALL_FAILED_TEXT = "pip install failed.";

bool is_executable_file(const fs::path& candidate) {
    std::error_code ec;
    return fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
}

// The running program's own file, links resolved.
std::optional<fs::path> own_executable() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return std::nullopt;
    return self;
}

}  // namespace

std::optional<fs::path> find_installer_python(const std::optional<fs::path>& executable,
                                              const std::optional<std::string>& path_env) {
    if (executable && executable->has_parent_path()) {
        // Not resolved further: a virtual environment's python3 is a link whose own location
        // is what selects the environment.
        fs::path beside = executable->parent_path() / PYTHON;
        if (is_executable_file(beside)) return beside;
    }
    if (!path_env) return std::nullopt;
    std::string_view rest = *path_env;
    while (true) {
        const std::size_t colon = rest.find(':');
        const fs::path folder(std::string(rest.substr(0, colon)));
        if (folder.is_absolute()) {
            fs::path candidate = folder / PYTHON;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::vector<std::string> self_upgrade_argv(const fs::path& python,
                                           std::string_view wheel_server_url) {
    return {python.string(), "-m",          "pip",
            "install",       "--upgrade",   "--no-cache-dir",
            "--find-links",  std::string(wheel_server_url), std::string(PACKAGE_NAME)};
}

}  // namespace detail

void _self_upgrade(std::string_view wheel_server_url, platform::Console& console) {
    const std::optional<std::filesystem::path> python =
        detail::find_installer_python(detail::own_executable(), platform::get_env("PATH"));
    console.print("[cyan]Upgrading " + platform::escape_markup(PACKAGE_NAME) + " from[/cyan] [bold]" +
                  platform::escape_markup(wheel_server_url) + "[/bold]");
    if (!python) throw platform::ProcessStartError(std::string(detail::PYTHON), ENOENT);

    const platform::ProcessResult result =
        platform::run_process(detail::self_upgrade_argv(*python, wheel_server_url));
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
