#pragma once
// The seams of the account client (internal): the wall clock, the blocking sleep of the login
// poll, the browser launcher and the token file's path. The public operations use
// default_hooks(); tests call the detail:: forms of the operations with their own.

#include <filesystem>
#include <functional>
#include <string>

namespace zelkor::oauth::detail {

struct Hooks {
    // Wall-clock time in Unix seconds with fraction.
    std::function<double()> wall_clock;
    // Blocks for the given seconds; Ctrl+C ends it with KeyboardInterrupt.
    std::function<void(double seconds)> sleep;
    // Asks for the URL to be opened in the user's default browser; false when it cannot be.
    std::function<bool(const std::string& url)> open_browser;
    // The token file; its folder and temporary sibling follow from it.
    std::function<std::filesystem::path()> auth_file_path;
};

// The real clock, interruptible sleep, desktop browser launcher and AUTH_FILE_PATH.
const Hooks& default_hooks();

}  // namespace zelkor::oauth::detail
