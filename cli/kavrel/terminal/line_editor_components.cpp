/*
 * Builds the shell's line-editor pieces only when a usable terminal screen is found.
 * _load_line_editor_components first applies the runtime settings, then asks line_editor_screen;
 * without a screen it returns nothing. Otherwise it returns the style sheet, the screen and two
 * factories, and the guard factory holds its own copy of that screen.
 */
#include "kavrel/terminal/line_editor_components.h"

#include "kavrel/terminal/line_editor_runtime.h"
#include "platform/env.h"
#include "platform/errors.h"

#include <exception>

namespace zelkor::kavrel {

tui::StyleSheet _build_shell_style_sheet() {
    return tui::StyleSheet({
        {"prompt", "bold ansibrightcyan"},
        {"placeholder", "italic ansibrightblack"},
        {"bottom-toolbar", "ansibrightblack bg:ansiblack"},
    });
}

namespace detail {

std::optional<tui::Screen> line_editor_screen() {
    try {
        const tui::Screen screen = tui::default_screen();
        // A screen without its terminal or output, or whose terminal is not a tty, leaves the
        // editor nowhere to read and draw.
        if (screen.terminal == nullptr || screen.output == nullptr || !screen.terminal->is_tty()) return std::nullopt;
        if (tui::dumb_terminal(platform::get_env("TERM"))) return std::nullopt;
        return screen;
    } catch (const std::exception& error) {
        // A cancellation still leaves through rethrow_if_cancellation; any other exception just
        // means no line editor.
        platform::rethrow_if_cancellation(error);
        return std::nullopt;
    }
}

}  // namespace detail

std::optional<ShellComponents> _load_line_editor_components() {
    _configure_line_editor_runtime();
    const std::optional<tui::Screen> screen = detail::line_editor_screen();
    if (!screen) return std::nullopt;
    return ShellComponents{
        .prompt_session = [] { return std::make_unique<tui::PromptSession>(); },
        .patch_stdout = [screen = *screen](const platform::Executor& loop) {
            return std::make_unique<tui::OutputPatch>(loop, screen);
        },
        .style = _build_shell_style_sheet(),
        .screen = *screen,
    };
}

}  // namespace zelkor::kavrel
