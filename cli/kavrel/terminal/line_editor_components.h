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
// Absent when the line editor is not available: the terminal layer has no terminal to read
// (standard input is not one, or the controlling terminal cannot be opened), TERM is "dumb", or
// anything fails while looking. Never fails.
std::optional<ShellComponents> _load_line_editor_components();

}  // namespace zelkor::kavrel
