#include "oauth/hooks.h"

#include "oauth/tokens.h"
#include "platform/process.h"
#include "platform/sigint.h"
#include "platform/unicode.h"

#include <chrono>
#include <string_view>

namespace zelkor::oauth::detail {

namespace {

double system_wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The desktop's opener, started without a shell and not waited for. Only web addresses are
// handed over, so the address can never be read as a local file or an option of the opener.
bool open_in_desktop_browser(const std::string& url) {
    const std::string lowered = platform::to_lower(url.substr(0, 8));
    const bool web_address = std::string_view(lowered).starts_with("http://") ||
                             std::string_view(lowered).starts_with("https://");
    if (!web_address) return false;
#if defined(__APPLE__)
    return platform::launch_detached({"open", url});
#else
    return platform::launch_detached({"xdg-open", url});
#endif
}

}  // namespace

const Hooks& default_hooks() {
    static const Hooks hooks{
        .wall_clock = system_wall_clock,
        .sleep = [](double seconds) { platform::interruptible_sleep(std::chrono::duration<double>(seconds)); },
        .open_browser = open_in_desktop_browser,
        .auth_file_path = AUTH_FILE_PATH,
    };
    return hooks;
}

}  // namespace zelkor::oauth::detail
