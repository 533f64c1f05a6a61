/*
 * Turns off the terminal layer's cursor-position requests unless ZELKOR_ENABLE_PROMPT_CPR opts
 * back in; an already present variable is kept.
 */
#include "kavrel/terminal/line_editor_runtime.h"

#include "platform/env.h"
#include "platform/text.h"
#include "tui/application.h"

namespace zelkor::kavrel {

void _configure_line_editor_runtime() {
    if (platform::_is_truthy_env(platform::get_env("ZELKOR_ENABLE_PROMPT_CPR"))) return;
    if (!platform::get_env(tui::kNoCprVariable)) platform::set_env(tui::kNoCprVariable, "1");
}

}  // namespace zelkor::kavrel
