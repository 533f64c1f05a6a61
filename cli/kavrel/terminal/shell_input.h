#pragma once
// The interactive shell's input: one line per call, from the line editor when the terminal has
// one, otherwise from a plain read of standard input.

#include "kavrel/terminal/line_editor_components.h"
#include "kavrel/terminal/shell_texts.h"
#include "kavrel/terminal/slash_command_completer.h"
#include "platform/async.h"
#include "tui/prompt.h"
#include "tui/screen.h"
#include "tui/style.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::kavrel {

// Reads the shell's lines. One per run, used by one reader at a time on the event-loop thread.
// The mode is fixed at construction: line editor mode (every field below present) or plain mode
// (all absent).
class InteractiveShellInput {
public:
    // Loads the line editor's pieces with _load_line_editor_components; without them, or when
    // building the prompt fails, the instance reads plain lines. Never fails.
    InteractiveShellInput();
    // The same with the pieces given (absent: plain mode).
    explicit InteractiveShellInput(std::optional<ShellComponents> components);
    // Gives the keyboard back (see read_line).
    ~InteractiveShellInput();
    InteractiveShellInput(const InteractiveShellInput&) = delete;
    InteractiveShellInput& operator=(const InteractiveShellInput&) = delete;

    bool uses_line_editor() const noexcept { return _prompt_session != nullptr && static_cast<bool>(_patch_stdout); }

    // A new patch guard in line editor mode (writes of other threads are handed to `loop`, and
    // an open prompt draws all output above itself); null, a guard that does nothing, otherwise.
    std::unique_ptr<tui::OutputPatch> stdout_patch_context(const platform::Executor& loop) const;

    // The line the user entered, exactly as typed (not trimmed).
    //  - Line editor mode: one prompt "> " with the placeholder, the toolbar of `state` (computed
    //    once, as the prompt opens), slash-command completion while typing and the history of
    //    this run, inside a patch guard. Ctrl+C throws platform::KeyboardInterrupt and Ctrl+D on
    //    an empty line (or the end of input) platform::EndOfInput, after the guard is left.
    //    From the first prompt on (or hold_keyboard(loop)), the keyboard is held between
    //    prompts (see tui::Terminal::hold_keyboard): keys typed while a turn runs are not echoed
    //    and become the next prompt's type-ahead, also across a Ctrl+Z (the loop takes the stops
    //    from then on, see tui::take_stops_on_loop).
    //  - Plain mode: _read_raw_shell_input_async with the prompt "\n> " and the placeholder.
    // `state` is read when the prompt opens: pass a named object and await at once.
    platform::awaitable<std::string> read_line(const InteractivePromptState& state);

    // Line editor mode: holds the terminal's keyboard from now on, as between prompts (see
    // read_line), for a wait that shows no prompt yet, and has `loop` take the stops, so that a
    // Ctrl+Z keeps what was typed. Nothing in plain mode.
    void hold_keyboard(const platform::Executor& loop);

    // Redraws the toolbar of the prompt that is open from `state` (the session changed under
    // it); nothing without an open line-editor prompt, or when the toolbar stays the same.
    void refresh_toolbar(const InteractivePromptState& state);

    std::unique_ptr<tui::PromptSession> _prompt_session;
    std::function<std::unique_ptr<tui::OutputPatch>(const platform::Executor& loop)> _patch_stdout;
    std::optional<tui::StyleSheet> _style;
    std::unique_ptr<detail::SlashCommandCompleter> _completer;

private:
    tui::Screen screen_{};
};

namespace detail {

// The settings of one line-editor prompt: the message "> " (class prompt), the placeholder, the
// toolbar of `state` (class bottom-toolbar), completion by `completer` while typing, `style`, no
// timed redraw and no mouse (the prompt has neither), and 8 rows kept for the completion menu.
tui::PromptOptions shell_prompt_options(const InteractivePromptState& state, const tui::Completer* completer,
                                        const tui::StyleSheet& style);

}  // namespace detail

struct RawShellInputOptions {
    std::string prompt = "\n> ";
    std::optional<std::string> placeholder = std::nullopt;
};

// Blocking plain read: a non-empty placeholder is written between line breaks, then the prompt;
// one line of standard input is returned without its trailing CR and LF characters (other white
// space stays; an empty line gives ""). The line comes through the default screen's terminal, the
// one reader that every prompt shares (standard input's lines when it is not a terminal). Throws
// platform::EndOfInput when the input ends before anything was read. Ctrl+C: while the event loop
// owns the presses it goes to the loop's handler and the read goes on; otherwise it throws
// platform::KeyboardInterrupt. Write failures propagate.
std::string _read_raw_shell_input(const RawShellInputOptions& options = {});

// The same read with the event loop free (the line read on a worker, see tui::read_line_async):
// the prompt, with what the user typed of the line so far, is shown again whenever the user may
// have lost sight of it (a notice, a continue in the foreground), and the line is given up to a
// question that comes while it waits, unless the user had begun it. Ctrl+C goes to the loop's
// handler and the read goes on.
platform::awaitable<std::string> _read_raw_shell_input_async(RawShellInputOptions options);

}  // namespace zelkor::kavrel
