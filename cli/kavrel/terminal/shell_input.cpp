#include "kavrel/terminal/shell_input.h"

#include "platform/console.h"
#include "platform/errors.h"
#include "tui/line_prompt.h"
#include "tui/stop_loop.h"

#include <boost/asio/this_coro.hpp>

#include <exception>

namespace zelkor::kavrel {

namespace detail {

tui::PromptOptions shell_prompt_options(const InteractivePromptState& state, const tui::Completer* completer,
                                        const tui::StyleSheet& style) {
    return tui::PromptOptions{
        .message = _build_prompt_message(),
        .placeholder = _build_prompt_placeholder_formatted(),
        .bottom_toolbar = _build_prompt_toolbar_formatted(state),
        .bottom_toolbar_style = "class:bottom-toolbar",
        .completer = completer,
        .complete_while_typing = true,
        .style = style,
        .reserve_space_for_menu = 8,
    };
}

}  // namespace detail

namespace {

// Only LF ends a line of the shell; trailing CRs go with the line ending.
platform::LineReadOptions shell_line_read() {
    return {.ctrl_c = platform::LineReadOptions::CtrlC::ToLoop,
            .carriage_return_ends_line = false,
            .prompt_columns = 2};  // "> "
}

void write_placeholder(platform::OutputChannel& out, const RawShellInputOptions& options) {
    if (options.placeholder && !options.placeholder->empty()) out.write("\n" + *options.placeholder + "\n");
}

// The line read without its ending; EndOfInput when none came.
std::string shell_line(std::optional<std::string> line) {
    if (!line) throw platform::EndOfInput();
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
    return std::move(*line);
}

}  // namespace

std::string _read_raw_shell_input(const RawShellInputOptions& options) {
    platform::OutputChannel& out = platform::stdout_channel();
    write_placeholder(out, options);
    out.write(options.prompt);
    // Through the one reader of the terminal (or of standard input), so that nothing another
    // prompt read ahead is lost.
    return shell_line(tui::default_screen().terminal->read_line(shell_line_read()));
}

platform::awaitable<std::string> _read_raw_shell_input_async(RawShellInputOptions options) {
    tui::Terminal& terminal = *tui::default_screen().terminal;
    auto show = [&terminal, options] {
        platform::OutputChannel& out = platform::stdout_channel();
        write_placeholder(out, options);
        out.write(options.prompt);
        // What was typed meanwhile is this prompt's: the line read first is shown with the prompt,
        // as the terminal's echo would show it and on the terminal the keys come from, one entered
        // ahead as entered (it is read at once).
        if (terminal.is_tty()) terminal.draw_held_line(shell_line_read().prompt_columns);
    };
    tui::LinePromptOptions prompt{.show = std::move(show), .read = shell_line_read(), .yields = true};
    std::optional<std::string> line = co_await tui::read_line_async(terminal, std::move(prompt));
    // Ctrl+D at the empty line: the prompt's line ends in the output as well, also where the
    // output is not the terminal (`zelkor | tee log`), whose way out cannot end it on the screen.
    if (!line && terminal.is_tty()) platform::stdout_channel().write("\n");
    co_return shell_line(std::move(line));
}

InteractiveShellInput::InteractiveShellInput() : InteractiveShellInput(_load_line_editor_components()) {}

InteractiveShellInput::InteractiveShellInput(std::optional<ShellComponents> components) {
    if (!components) return;
    try {
        auto completer = std::make_unique<detail::SlashCommandCompleter>();
        if (!components->prompt_session) throw std::runtime_error("no prompt session");
        _prompt_session = components->prompt_session();
        if (!_prompt_session) throw std::runtime_error("no prompt session");
        _completer = std::move(completer);
        _patch_stdout = std::move(components->patch_stdout);
        _style = std::move(components->style);
        screen_ = components->screen;
        if (!_patch_stdout) throw std::runtime_error("no patch guard");
    } catch (const std::exception& error) {
        platform::rethrow_if_cancellation(error);
        _prompt_session.reset();
        _completer.reset();
        _patch_stdout = nullptr;
        _style.reset();
    }
}

InteractiveShellInput::~InteractiveShellInput() {
    if (uses_line_editor() && screen_.terminal != nullptr) screen_.terminal->release_keyboard();
}

std::unique_ptr<tui::OutputPatch> InteractiveShellInput::stdout_patch_context(const platform::Executor& loop) const {
    if (!uses_line_editor()) return nullptr;
    return _patch_stdout(loop);
}

platform::awaitable<std::string> InteractiveShellInput::read_line(const InteractivePromptState& state) {
    if (!uses_line_editor()) {
        RawShellInputOptions raw{.prompt = "\n> ", .placeholder = _build_interactive_placeholder()};
        co_return co_await _read_raw_shell_input_async(std::move(raw));
    }
    const platform::Executor loop = co_await boost::asio::this_coro::executor;
    hold_keyboard(loop);
    const tui::PromptOptions options = detail::shell_prompt_options(state, _completer.get(), *_style);
    const std::unique_ptr<tui::OutputPatch> guard = stdout_patch_context(loop);
    co_return co_await _prompt_session->prompt_async(options, screen_);
}

void InteractiveShellInput::hold_keyboard(const platform::Executor& loop) {
    if (!uses_line_editor() || screen_.terminal == nullptr) return;
    screen_.terminal->hold_keyboard();
    tui::take_stops_on_loop(loop, *screen_.terminal);
}

void InteractiveShellInput::refresh_toolbar(const InteractivePromptState& state) {
    if (!uses_line_editor()) return;
    _prompt_session->set_bottom_toolbar(_build_prompt_toolbar_formatted(state));
}

}  // namespace zelkor::kavrel
