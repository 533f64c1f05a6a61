#pragma once
// Settings of the terminal layer that must be in place before any of its pieces is used.

namespace zelkor::kavrel {

// Unless ZELKOR_ENABLE_PROMPT_CPR is truthy, turns off the terminal layer's cursor-position
// requests by setting tui::kNoCprVariable to "1" — only when that variable is not present at all
// (a present value, even an empty one, is left alone). main calls it once before any thread
// starts, so later calls find the variable present and never change the environment while
// other threads run.
void _configure_line_editor_runtime();

}  // namespace zelkor::kavrel
