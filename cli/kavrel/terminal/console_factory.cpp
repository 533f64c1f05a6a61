/*
 * Builds a console that is styled only when plain output is off and standard output takes ANSI,
 * and prints notices that drop their style when color is off.
 */
#include "kavrel/terminal/console_factory.h"

#include "kavrel/terminal/console_runtime.h"

namespace zelkor::kavrel {

platform::Console _build_console(const BuildConsoleOptions& options) {
    const bool ansi = _stdout_supports_ansi();
    const bool styled = !options.plain_output && ansi;
    return platform::Console(platform::ConsoleOptions{
        .force_terminal = styled,
        .no_color = !styled,
        .color_system = styled ? platform::ColorSystem::automatic : platform::ColorSystem::none,
        .soft_wrap = true,
    });
}

void _print_console_notice(platform::Console& console, std::string_view text, const ConsoleNoticeOptions& options) {
    if (console.no_color() || !options.style || options.style->empty()) {
        console.print(text);
        return;
    }
    const std::string& style = *options.style;
    // Style "yellow" and text "Hi" print as "[yellow]Hi[/yellow]".
    console.print("[" + style + "]" + std::string(text) + "[/" + style + "]");
}

}  // namespace zelkor::kavrel
