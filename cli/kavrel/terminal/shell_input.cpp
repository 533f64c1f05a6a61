#include "kavrel/terminal/shell_input.h"

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/sigint.h"

#include <boost/asio/this_coro.hpp>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>

namespace zelkor::kavrel {

namespace {

// One line of standard input without its line feed; absent at the end of input. Reads a byte at
// a time so that nothing beyond the line is taken from a shared input.
std::optional<std::string> read_standard_input_line() {
    std::string line;
    int interrupt_fd = platform::sigint_eventfd();
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{STDIN_FILENO, POLLIN, 0}, pollfd{interrupt_fd, POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll on standard input");
        }
        if (fds[1].revents != 0) {
            // Throws in checkpoint mode; in loop mode the press belongs to the loop's handler, so
            // this read stops watching for presses and waits on.
            platform::check_interrupt();
            interrupt_fd = -1;
        }
        if (fds[0].revents == 0) continue;
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw std::system_error(errno, std::generic_category(), "read from standard input");
        }
        if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') return line;
        line.push_back(c);
    }
}

}  // namespace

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

std::string _read_raw_shell_input(const RawShellInputOptions& options) {
    platform::OutputChannel& out = platform::stdout_channel();
    if (options.placeholder && !options.placeholder->empty()) out.write("\n" + *options.placeholder + "\n");
    out.write(options.prompt);
    std::optional<std::string> line = read_standard_input_line();
    if (!line) throw platform::EndOfInput();
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
    return *line;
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

std::unique_ptr<tui::OutputPatch> InteractiveShellInput::stdout_patch_context(const platform::Executor& loop) const {
    if (!uses_line_editor()) return nullptr;
    return _patch_stdout(loop);
}

platform::awaitable<std::string> InteractiveShellInput::read_line(const InteractivePromptState& state) {
    if (!uses_line_editor()) {
        const RawShellInputOptions raw{.prompt = "\n> ", .placeholder = _build_interactive_placeholder()};
        auto read = [raw] { return _read_raw_shell_input(raw); };
        co_return co_await platform::run_blocking(std::move(read));
    }
    const tui::PromptOptions options = detail::shell_prompt_options(state, _completer.get(), *_style);
    const platform::Executor loop = co_await boost::asio::this_coro::executor;
    const std::unique_ptr<tui::OutputPatch> guard = stdout_patch_context(loop);
    co_return co_await _prompt_session->prompt_async(options, screen_);
}

}  // namespace zelkor::kavrel
