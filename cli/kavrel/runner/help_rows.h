#pragma once
// The stream renderer's command help, taken from the shell's slash-command table so that the two
// never disagree.

#include "renderer/stream_renderer.h"

#include <vector>

namespace zelkor::kavrel {

// One row per slash command, in menu order: its display text and description.
std::vector<renderer::HelpRow> slash_command_help_rows();

}  // namespace zelkor::kavrel
