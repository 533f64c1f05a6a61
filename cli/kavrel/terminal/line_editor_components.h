#pragma once
// Loading the interactive shell's line editor on demand. The prompt-shell decision only asks
// whether it loads; the shell input and the dialogs use the pieces.

#include <optional>

namespace zelkor::kavrel {

// The loaded pieces of the line editor.
struct LineEditorComponents {};

// The line editor's pieces, or absent when they cannot be loaded. Never fails.
// For now the shell's line editor is not part of the program, so the answer is always absent
// (the prompt shell stays off unless forced).
std::optional<LineEditorComponents> _load_line_editor_components();

}  // namespace zelkor::kavrel
