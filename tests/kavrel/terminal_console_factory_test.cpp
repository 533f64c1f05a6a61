/*
 * Checks how _build_console turns the plain_output option and the probed terminal into a console,
 * and how _print_console_notice styles one line. Each case builds a fresh FakeTerminal and
 * installs its answers with ScopedProbeInputs before building, so the console reads those answers
 * and not the real streams; CapturedStdout then catches the bytes written. The terminal's default
 * TERM names a terminal, so tty[1] alone decides whether the ANSI probe says yes.
 */
#include "kavrel/terminal/console_factory.h"

#include "kavrel/terminal/console_runtime.h"
#include "platform/console.h"

#include "terminal_fakes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using testing::FakeTerminal;

// Catches what the consoles write to standard output.
class CapturedStdout {
public:
    // Appends each piece written to the standard output channel, so a test compares exact bytes,
    // escape sequences and the final newline included.
    CapturedStdout()
        : hook_(platform::stdout_channel(), [this](std::string_view text, const platform::Sink&) { text_ += text; }) {}
    const std::string& text() const { return text_; }

private:
    // Declared before hook_, so it is built first and destroyed last: the hook's lambda writes
    // into it for as long as the hook exists.
    std::string text_;
    platform::ScopedWriteHook hook_;
};

TEST(BuildConsole, ThreeConfigurations) {
    struct Case {
        bool plain_output;
        bool ansi;
        bool terminal;
        bool no_color;
        platform::ColorSystem color_system;
    };
    // Plain output gives a non-terminal, uncoloured console whatever the probe says; without it
    // the console follows the probe, so only the third case gets a terminal with automatic colour.
    const std::vector<Case> cases{
        {true, true, false, true, platform::ColorSystem::none},
        {true, false, false, true, platform::ColorSystem::none},
        {false, true, true, false, platform::ColorSystem::automatic},
        {false, false, false, true, platform::ColorSystem::none},
    };
    for (const Case& c : cases) {
        FakeTerminal terminal;
        terminal.tty[1] = c.ansi;
        ScopedProbeInputs scope(terminal.inputs());
        const platform::Console console = _build_console({.plain_output = c.plain_output});
        const std::string label = "plain " + std::to_string(c.plain_output) + " ansi " + std::to_string(c.ansi);
        EXPECT_EQ(console.is_terminal(), c.terminal) << label;
        EXPECT_EQ(console.no_color(), c.no_color) << label;
        EXPECT_EQ(console.color_system(), c.color_system) << label;
        EXPECT_TRUE(console.soft_wrap()) << label;
        EXPECT_EQ(console.color_enabled(), c.terminal) << label;
        // The probe runs for every console, plain ones included.
        EXPECT_EQ(terminal.stdout_tty_asks, 1) << label;
    }
}

TEST(BuildConsole, NoColorEnvironmentGivesAPlainStream) {
    FakeTerminal terminal;
    terminal.tty[1] = true;
    // NO_COLOR outweighs a real terminal: the ANSI probe says no, so a plain stream is built.
    terminal.env["NO_COLOR"] = "1";
    ScopedProbeInputs scope(terminal.inputs());
    const platform::Console console = _build_console({.plain_output = false});
    EXPECT_FALSE(console.is_terminal());
    EXPECT_TRUE(console.no_color());
}

TEST(BuildConsole, MarkupIsDrawnOrDropped) {
    struct Case {
        bool plain_output;
        bool ansi;
        std::string expected;
    };
    // The doubled backslash leaves one backslash in the string, escaping the bracket so "[1/2]"
    // prints as text instead of being read as a tag.
    const std::string markup = "[dim]Connecting[/dim] to [bold cyan]host[/bold cyan] \\[1/2]";
    // Tags are dropped both for plain output and when the probe says no; only the third case draws
    // them, each styled run followed by a reset.
    const std::vector<Case> cases{
        {true, true, "Connecting to host [1/2]\n"},
        {false, false, "Connecting to host [1/2]\n"},
        {false, true, "\x1b[2mConnecting\x1b[0m to \x1b[1;36mhost\x1b[0m [1/2]\n"},
    };
    for (const Case& c : cases) {
        FakeTerminal terminal;
        terminal.tty[1] = c.ansi;
        ScopedProbeInputs scope(terminal.inputs());
        platform::Console console = _build_console({.plain_output = c.plain_output});
        CapturedStdout out;
        console.print(markup);
        EXPECT_EQ(out.text(), c.expected) << c.plain_output << c.ansi;
    }
}

TEST(BuildConsole, LongLinesAreNotBroken) {
    FakeTerminal terminal;
    terminal.tty[1] = true;
    ScopedProbeInputs scope(terminal.inputs());
    platform::Console console = _build_console({.plain_output = true});
    // With soft wrapping the 500 characters come out as one line and one newline, never split at a
    // width.
    const std::string long_line(500, 'x');
    CapturedStdout out;
    console.print(long_line);
    EXPECT_EQ(out.text(), long_line + "\n");
}

TEST(ConsoleNotice, ColourAndNoColour) {
    struct Case {
        bool color;
        std::optional<std::string> style;
        std::string text;
        std::string expected;
    };
    // With colour a style wraps the text in its sequence and a reset, e.g. yellow gives "\x1b[33m"
    // before and "\x1b[0m" after; an empty or absent style writes the text unstyled.
    const std::vector<Case> cases{
        {true, "yellow", "\nInterrupt sent.", "\x1b[33m\nInterrupt sent.\x1b[0m\n"},
        {false, "yellow", "\nInterrupt sent.", "\nInterrupt sent.\n"},
        {true, "", "plain", "plain\n"},
        {true, std::nullopt, "plain", "plain\n"},
        {false, std::nullopt, "plain", "plain\n"},
        {true, "bold cyan", "x", "\x1b[1;36mx\x1b[0m\n"},
        // The text is markup: its own tags are interpreted (and dropped without colour).
        {true, "yellow", "a [red]b[/red]", "\x1b[33ma \x1b[0m\x1b[31mb\x1b[0m\n"},
        {false, "yellow", "a [red]b[/red]", "a b\n"},
        // Without colour the style is not applied at all, not even as text.
        {false, "blink", "x", "x\n"},
    };
    for (const Case& c : cases) {
        FakeTerminal terminal;
        terminal.tty[1] = c.color;
        ScopedProbeInputs scope(terminal.inputs());
        platform::Console console = _build_console({.plain_output = false});
        CapturedStdout out;
        _print_console_notice(console, c.text, {.style = c.style});
        EXPECT_EQ(out.text(), c.expected) << c.color << " " << c.style.value_or("(none)") << " " << c.text;
    }
}

}  // namespace
}  // namespace zelkor::kavrel
