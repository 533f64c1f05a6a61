#pragma once
// Completion of slash commands in the shell's input line.

#include "kavrel/terminal/shell_texts.h"

#include <string>
#include <string_view>
#include <vector>

namespace zelkor::kavrel {

// One entry of the completion menu.
struct Completion {
    // Inserted in place of the replaced text.
    std::string text;
    // Where the replaced text starts, counted back from the cursor in characters (code points):
    // zero or negative.
    int start_position = 0;
    // Shown in the menu, and the description beside it.
    std::string display;
    std::string display_meta;

    bool operator==(const Completion&) const = default;
};

namespace detail {

// Offers the slash-command rows whose command begins with the typed command word. The table is
// taken once, at construction.
class SlashCommandCompleter {
public:
    SlashCommandCompleter();

    // `text_before_cursor`: the input line up to the cursor. Leading white space is ignored; the
    // rest must start with "/" and be a single word (nothing is offered once white space follows
    // the command word: the cursor then stands in an argument). Each offered row replaces the
    // typed word with the row's insert text (trailing blank included), in table order.
    std::vector<Completion> get_completions(std::string_view text_before_cursor) const;

private:
    std::vector<SlashCommandSpec> specs_;
};

}  // namespace detail

}  // namespace zelkor::kavrel
