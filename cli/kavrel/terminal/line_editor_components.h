#pragma once
// The pieces of the interactive shell's line editor, loaded on demand. The prompt-shell decision
// only asks whether they load; the shell input uses them.

#include "platform/async.h"
#include "tui/prompt.h"
#include "tui/screen.h"
#include "tui/style.h"

#include <functional>
#include <memory>
#include <optional>

namespace zelkor::kavrel {

// The shell components. The completer base and the completion are the types tui::Completer and
// tui::Completion.
struct ShellComponents {
    // Creates the reusable prompt.
    std::function<std::unique_ptr<tui::PromptSession>()> prompt_session;
    // Makes the guard that keeps other output above an open prompt (see tui::OutputPatch).
    std::function<std::unique_ptr<tui::OutputPatch>(const platform::Executor& loop)> patch_stdout;
    // The shell's style sheet.
    tui::StyleSheet style;
    // Where the prompt reads and draws.
    tui::Screen screen;
};

// The shell's style sheet: prompt (bold bright cyan), placeholder (italic grey), bottom-toolbar
// (grey on black).
tui::StyleSheet _build_shell_style_sheet();

// Calls _configure_line_editor_runtime first, then loads the pieces, built anew on every call.
// Absent when the line editor is not available (see detail::line_editor_screen). Never fails.
std::optional<ShellComponents> _load_line_editor_components();

namespace detail {

// Where the line editor and the key-driven dialogs run, when they are available: the terminal
// layer has a terminal to read (standard input is one and the controlling terminal opens) and
// TERM names a terminal that is not dumb (tui::dumb_terminal). Absent otherwise, also when
// anything fails while looking. The one answer for the prompt-shell decision, the shell input
// and both dialogs.
std::optional<tui::Screen> line_editor_screen();

}  // namespace detail

}  // namespace zelkor::kavrel
