#pragma once
// Completion of slash commands in the shell's input line.

#include "kavrel/terminal/shell_texts.h"
#include "tui/prompt.h"

#include <vector>

namespace zelkor::kavrel {

using Completion = tui::Completion;

namespace detail {

// Offers the slash-command rows whose command begins with the typed command word. The table is
// taken once, at construction.
class SlashCommandCompleter final : public tui::Completer {
public:
    SlashCommandCompleter();

    // Looks at the text before the cursor. Leading white space is ignored; the rest must start
    // with "/" and be a single word (nothing is offered once white space follows the command
    // word: the cursor then stands in an argument). Each offered row replaces the typed word with
    // the row's insert text (trailing blank included), in table order. `complete_event` is not
    // used.
    std::vector<Completion> get_completions(const tui::Document& document,
                                            const tui::CompleteEvent& complete_event) const override;

private:
    std::vector<SlashCommandSpec> specs_;
};

}  // namespace detail

}  // namespace zelkor::kavrel
