#pragma once
// The one place where styled consoles are made, so that colour and terminal handling follow the
// same rules everywhere, and the short notice line printed on them.

#include "platform/console.h"

#include <optional>
#include <string>
#include <string_view>

namespace zelkor::kavrel {

struct BuildConsoleOptions {
    bool plain_output;
};

// A new console on standard output that never breaks long lines itself:
//  - plain output: not a terminal, no colour;
//  - otherwise, when standard output accepts ANSI (_stdout_supports_ansi, asked on every call,
//    also for plain output): a terminal, colour depth detected automatically;
//  - otherwise: not a terminal, no colour.
// A console without colour still interprets the markup and drops the tags.
platform::Console _build_console(const BuildConsoleOptions& options);

struct ConsoleNoticeOptions {
    std::optional<std::string> style;
};

// Prints `text` as one line, wrapped in "[style]...[/style]" when a non-empty style is given and
// the console draws colour. `text` is markup: it is not escaped.
void _print_console_notice(platform::Console& console, std::string_view text, const ConsoleNoticeOptions& options = {});

}  // namespace zelkor::kavrel
