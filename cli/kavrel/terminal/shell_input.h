#pragma once
// The interactive shell's input: one line per call, from the line editor when the terminal has
// one, otherwise from a plain read of standard input.

#include <optional>
#include <string>
#include <string_view>

namespace zelkor::kavrel {

struct RawShellInputOptions {
    std::string prompt = "\n> ";
    std::optional<std::string> placeholder = std::nullopt;
};

// Blocking plain read: a non-empty placeholder is written between line breaks, then the prompt;
// one line of standard input is returned without its trailing CR and LF characters (other white
// space stays; an empty line gives ""). Throws platform::EndOfInput when the input ends before
// anything was read, KeyboardInterrupt on Ctrl+C. Write failures propagate.
std::string _read_raw_shell_input(const RawShellInputOptions& options = {});

}  // namespace zelkor::kavrel
