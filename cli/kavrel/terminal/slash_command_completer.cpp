/*
 * Builds the slash-command table once, then on each request matches the word typed before the
 * cursor against the start of each command. A match becomes a completion that swaps that word for
 * the row's full insert text.
 */
#include "kavrel/terminal/slash_command_completer.h"

#include "platform/unicode.h"

#include <cstddef>

namespace zelkor::kavrel::detail {

SlashCommandCompleter::SlashCommandCompleter() : specs_(_build_slash_command_specs()) {}

std::vector<Completion> SlashCommandCompleter::get_completions(const tui::Document& document,
                                                              const tui::CompleteEvent& /*complete_event*/) const {
    // Decoded to code points so the length of the typed word, and with it the replacement offset,
    // counts characters rather than UTF-8 bytes.
    const std::u32string text = platform::decode_utf8(document.text_before_cursor());
    std::size_t start = 0;
    while (start < text.size() && platform::is_white_space(text[start])) ++start;
    if (start == text.size() || text[start] != U'/') return {};
    for (std::size_t i = start; i < text.size(); ++i) {
        if (platform::is_white_space(text[i])) return {};
    }
    const std::u32string typed = text.substr(start);
    // Negative because the replacement reaches back from the cursor: typing "  /he" gives -3, so
    // the leading blanks stay and only "/he" is replaced.
    const int start_position = -static_cast<int>(typed.size());

    std::vector<Completion> completions;
    for (const SlashCommandSpec& entry : specs_) {
        // Matching uses the trimmed command, so the trailing blank of the insert text cannot break
        // a prefix match such as "/help" against "/help "; the untrimmed text is still what gets
        // inserted.
        const std::u32string command = platform::decode_utf8(platform::trim_white_space(entry.insert_text));
        // A command shorter than the typed word compares unequal here, so it is dropped.
        if (command.compare(0, typed.size(), typed) != 0) continue;
        completions.push_back(Completion{
            .text = entry.insert_text,
            .start_position = start_position,
            .display = entry.display_text,
            .display_meta = entry.description,
        });
    }
    return completions;
}

}  // namespace zelkor::kavrel::detail
