/*
 * Keeps one process-wide optional screen that ScopedScreen sets and puts back; while it is set,
 * default_screen() and the prompt console use it in place of the process terminal and standard
 * output's channel.
 */
#include "tui/screen.h"

#include <optional>

namespace zelkor::tui {
namespace {

std::optional<Screen>& override_screen() {
    static std::optional<Screen> screen;
    return screen;
}

}  // namespace

Screen default_screen() {
    if (const auto& screen = override_screen()) return *screen;
    return Screen{&process_terminal(), &platform::stdout_channel()};
}

ScopedScreen::ScopedScreen(Screen screen)
    : previous_(override_screen().value_or(Screen{})), had_previous_(override_screen().has_value()) {
    override_screen() = screen;
}

ScopedScreen::~ScopedScreen() {
    if (had_previous_) {
        override_screen() = previous_;
    } else {
        override_screen().reset();
    }
}

platform::LineReader terminal_line_reader() {
    // The screen is looked up at each read, not when the reader is made.
    return [] { return default_screen().terminal->read_line(); };
}

platform::Console default_prompt_console(bool color) {
    const platform::ConsoleOptions options{
        .force_terminal = std::nullopt,
        .no_color = !color,
        .color_system = color ? platform::ColorSystem::automatic : platform::ColorSystem::none,
        .soft_wrap = false,
    };
    if (!override_screen()) return platform::Console(options, {}, terminal_line_reader());
    platform::OutputChannel* output = override_screen()->output;
    return platform::Console(options, [output](std::string_view text) { output->write(text); }, terminal_line_reader());
}

}  // namespace zelkor::tui
