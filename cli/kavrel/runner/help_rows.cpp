/*
 * Turns each entry of the shell's slash-command specs into a help row, moving its display text and
 * description across in table order.
 */
#include "kavrel/runner/help_rows.h"

#include "kavrel/terminal/shell_texts.h"

namespace zelkor::kavrel {

std::vector<renderer::HelpRow> slash_command_help_rows() {
    std::vector<renderer::HelpRow> rows;
    for (auto& entry : _build_slash_command_specs()) {
        rows.push_back(renderer::HelpRow{.command = std::move(entry.display_text), .description = std::move(entry.description)});
    }
    return rows;
}

}  // namespace zelkor::kavrel
