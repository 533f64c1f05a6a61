/*
 * Tests the console layer: the bracket markup that render_markup turns into ANSI SGR sequences or
 * plain text, the escaping and stripping of control and bidi characters, and Console printing and
 * prompting. Captured and ScriptedReader stand in for the terminal and the keyboard, so each test
 * compares exact bytes. The OutputChannel tests cover write hooks, output held by OutputBatch, the
 * echo check and the live status row, all of which shape what reaches the sink and in what order.
 * The last tests put a pipe or a pseudo-terminal on a descriptor to check terminal_width and
 * read_stdin_line, including how a simulated Ctrl+C ends a blocked read.
 */
#include "platform/console.h"

#include "platform/errors.h"
#include "platform/sigint.h"
#include "support/hostile_text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace zelkor::platform {
namespace {

// The SGR reset sequence, which render_markup emits after each styled run.
constexpr std::string_view reset = "\x1b[0m";

// Builds an SGR sequence from semicolon-joined codes; for example, sgr("1;36") is bold cyan.
std::string sgr(std::string_view codes) { return "\x1b[" + std::string(codes) + "m"; }

TEST(Markup, RendersStylesAsSgr) {
    struct Case {
        std::string markup;
        std::string expected;
    };
    const std::string r(reset);
    // After any tag, the full set of active styles is emitted again, so closing a nested style
    // brings back the outer codes. For example, [bold]a[red]b[/red]c gives 1, then 1;31, then 1.
    // Only lowercase known names separated by single spaces count as tags, and a close that names
    // no open style prints literally.
    const std::vector<Case> cases{
        {"plain text", "plain text"},
        {"[red]x[/red]", sgr("31") + "x" + r},
        {"[bold cyan]Queued[/bold cyan] 2", sgr("1;36") + "Queued" + r + " 2"},
        {"[dim]a[/dim][green]b[/green][yellow]c[/yellow]", sgr("2") + "a" + r + sgr("32") + "b" + r + sgr("33") + "c" + r},
        {"[italic]i[/italic]", sgr("3") + "i" + r},
        {"[link]https://x.example/a[/link]", sgr("4") + "https://x.example/a" + r},
        // nesting restores the outer style on close
        {"[bold]a[red]b[/red]c[/bold]", sgr("1") + "a" + r + sgr("1;31") + "b" + r + sgr("1") + "c" + r},
        {"[red]a[green]b[/]c[/]d", sgr("31") + "a" + r + sgr("32") + "b" + r + sgr("31") + "c" + r + "d"},
        // a close names an open style that need not be the innermost
        {"[bold][red]x[/bold]y[/red]", sgr("1;31") + "x" + r + sgr("31") + "y" + r},
        // an open style left open ends with the print
        {"[red]x", sgr("31") + "x" + r},
        {"[red][/red]", ""},
        {"[red]a\nb[/red]", sgr("31") + "a\nb" + r},
        // not tags: printed as they stand
        {"[1, 2]", "[1, 2]"},
        {"[abc", "[abc"},
        {"[red", "[red"},
        {"[]", "[]"},
        {"[DEBUG][SEND] {}", "[DEBUG][SEND] {}"},
        {"[RED]x", "[RED]x"},
        {"[ red]x", "[ red]x"},
        {"[red  bold]x", "[red  bold]x"},
        {"[/red]x", "[/red]x"},
        {"[/]x", "[/]x"},
        {"[red]a[/green]b", sgr("31") + "a[/green]b" + r},
        {"[red]a[/bold red]b", sgr("31") + "a[/bold red]b" + r},
        {"[[red]x[/red]", "[" + sgr("31") + "x" + r},
        {"a]b", "a]b"},
        // escapes
        {"\\[red]x", "[red]x"},
        {"\\\\[red]x[/red]", "\\" + sgr("31") + "x" + r},
        {"C:\\dir\\file", "C:\\dir\\file"},
        {"end\\", "end\\"},
    };
    // Passes the markup as the failure message, so a failing case shows which input broke.
    for (const auto& c : cases) EXPECT_EQ(render_markup(c.markup, true), c.expected) << c.markup;
}

TEST(Markup, WithoutColourTagsAreDroppedAndLiteralsKept) {
    struct Case {
        std::string markup;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"[red]failed:[/red] detail", "failed: detail"},
        {"[bold cyan]a[/bold cyan] [dim]b[/dim]", "a b"},
        {"[bold]a[red]b[/]c[/bold]", "abc"},
        {"[1, 2] [abc", "[1, 2] [abc"},
        {"[/red]x", "[/red]x"},
        {"\\[red]x", "[red]x"},
        {"[DEBUG][SESSION]", "[DEBUG][SESSION]"},
    };
    for (const auto& c : cases) {
        const std::string out = render_markup(c.markup, false);
        EXPECT_EQ(out, c.expected) << c.markup;
        // With colour off, no escape byte may remain anywhere in the output.
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << c.markup;
    }
}

TEST(Markup, FoldsAtWidthByDisplayColumns) {
    struct Case {
        std::string markup;
        std::size_t width;
        std::string expected;
    };
    // Width counts display columns. A wide character takes two, so at width 5 only two fit on a
    // line. A combining accent takes none, so each e plus U+0301 is one column. A width of 0 means
    // no folding.
    const std::vector<Case> cases{
        {"abcdef", 3, "abc\ndef"},
        {"ab\ncdef", 3, "ab\ncde\nf"},
        {"日本語", 5, "日本\n語"},          // a wide character never straddles the edge
        {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301\ne\u0301"},
        {"[red]abcd[/red]", 2, "ab\ncd"},
        {"abcdef", 0, "abcdef"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_markup(c.markup, false, c.width), c.expected) << c.markup;
}

TEST(EscapeMarkup, PrintsExactlyTheText) {
    const std::vector<std::string> texts{
        "",
        "plain",
        "[red]",
        "[/red]",
        "[/]",
        "[red]x[/red]",
        "\\",
        "a\\",
        "\\\\",
        "\\[",
        "a\\[red]b",
        "C:\\dir\\",
        "[[",
        "x]",
        "[1, 2]",
        "日本[bold]語\\",
    };
    const std::string r(reset);
    for (const auto& text : texts) {
        // Rendering the escaped form must give back the text byte for byte, coloured or not,
        // alone, inside tags, before plain text and before a closing tag.
        const std::string escaped = escape_markup(text);
        EXPECT_EQ(render_markup(escaped, false), text) << text;
        EXPECT_EQ(render_markup(escaped, true), text) << text;
        // Inside tags, followed by text and by another tag: the surrounding markup still applies.
        EXPECT_EQ(render_markup("[red]" + escaped + "[/red]", false), text) << text;
        // An empty styled run prints nothing, not even the codes, so the coloured check is skipped
        // for the empty text.
        if (!text.empty()) {
            EXPECT_EQ(render_markup("[red]" + escaped + "[/red]", true), sgr("31") + text + r) << text;
        }
        EXPECT_EQ(render_markup(escaped + "tail", false), text + "tail") << text;
        EXPECT_EQ(render_markup("[bold]" + escaped + "[/]after", true),
                  (text.empty() ? "" : sgr("1") + text + r) + "after")
            << text;
    }
}

TEST(StripControlCharacters, KeepsOnlyNewlineAndTab) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // ESC and BEL are removed and the rest of each sequence stays as plain text; CR, NUL, DEL and
    // C1 code points are removed too. Ill-formed UTF-8 becomes U+FFFD, once for each bad byte, as
    // the overlong pair shows.
    const std::vector<Case> cases{
        {"plain", "plain"},
        {"a\nb\tc", "a\nb\tc"},
        {"\x1b[31mred\x1b[0m", "[31mred[0m"},
        {"\x1b]0;title\x07x", "]0;titlex"},
        {"a\rb", "ab"},
        {std::string("a\0b", 3), "ab"},
        {"a\x7f" "b", "ab"},
        {"a\u0085b\u009Bc", "abc"},        // C1 controls (NEL, CSI) as code points
        {"a\x9b" "31m", "a\uFFFD31m"},     // a raw 8-bit CSI byte is ill-formed UTF-8
        {"日本\u200B語", "日本\u200B語"},   // format characters are not controls
        {"\u00A0é", "\u00A0é"},
        {"\u009F\u00A0\u0080", "\u00A0"},  // the last C1 control, the first letter after them
        {"é\xC2", "é\uFFFD"},               // a lead byte with nothing after it
        {"ok\xC2", "ok\uFFFD"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},          // an overlong slash
    };
    for (const auto& c : cases) EXPECT_EQ(strip_control_characters(c.input), c.expected) << c.input;
}

TEST(ConsoleSafe, NoHostileValueReachesTheTerminalInAnyShape) {
    // Four shapes, one for each combination of one_line and markup.
    const std::vector<ConsoleSafeOptions> shapes = {
        {}, {.one_line = true}, {.markup = false}, {.one_line = true, .markup = false}};
    for (const auto& value : testing::hostile_values()) {
        for (const ConsoleSafeOptions& shape : shapes) {
            SCOPED_TRACE(std::string(value.name) + (shape.one_line ? " one line" : " lines") +
                         (shape.markup ? " markup" : " as is"));
            const std::string safe = console_safe(value.text, shape);
            // With markup on, the safe text is rendered the way the console would render it, and
            // the result is checked as it would reach the terminal.
            const std::string printed = shape.markup ? render_markup(safe, true) : safe;
            EXPECT_EQ(testing::find_terminal_control(printed), std::string::npos) << printed;
            // The hostile texts are expected to begin with a and end with z, so anything lost
            // around the removed controls shows up here.
            EXPECT_TRUE(printed.starts_with("a") && (printed.ends_with("z") || printed.ends_with("z[/red]")))
                << printed;  // the text around the controls is kept
        }
    }
    // Markup prints as written; line breaks and tabs stay unless the value sits within a line.
    EXPECT_EQ(render_markup(console_safe("a[red]z[/red]"), false), "a[red]z[/red]");
    // Without one_line, \r\n becomes \n; with one_line, each newline and each tab becomes a space.
    EXPECT_EQ(console_safe("a\nb\tc\r\n", {.markup = false}), "a\nb\tc\n");
    EXPECT_EQ(console_safe("a\nb\tc\r\n", {.one_line = true, .markup = false}), "a b c ");
    // With markup on, the backslash and the bracket are escaped so that render_markup prints them
    // literally.
    EXPECT_EQ(console_safe("\\[x]", {.one_line = true}), "\\\\\\[x]");
}

TEST(ConsoleSafe, AValueWithinALineLosesItsBidiControls) {
    struct Case {
        std::string input;
        std::string one_line;
    };
    const std::vector<Case> cases = {
        {"tid\u202eevil\u2066-x", "tidevil-x"},
        {"\u202a\u202b\u202c\u202d\u202e|\u2066\u2067\u2068\u2069", "|"},
        // Their neighbours stay: marks, other format characters, right-to-left letters.
        {"\u200e\u200f\u2029\u206a\u05d0", "\u200e\u200f\u2029\u206a\u05d0"},
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(console_safe(c.input, {.one_line = true, .markup = false}), c.one_line) << c.input;
        EXPECT_EQ(console_safe(c.input, {.one_line = true}), c.one_line) << c.input;
        // strip_bidi_controls alone gives the same result as console_safe within a line, with or
        // without markup.
        EXPECT_EQ(strip_bidi_controls(c.input), c.one_line) << c.input;
        // Message text (several lines) keeps them: it may be right-to-left prose.
        EXPECT_EQ(console_safe(c.input, {.markup = false}), c.input) << c.input;
    }
    // The spoof sample does contain bidi controls, as the next line checks, and console_safe
    // within a line removes every one of them.
    EXPECT_EQ(testing::find_bidi_control(console_safe(testing::bidi_spoof(), {.one_line = true})), std::string::npos);
    EXPECT_NE(testing::find_bidi_control(testing::bidi_spoof()), std::string::npos);
}

// Collects every sink write into out; the lambda captures this, so the Captured must outlive any
// Console that uses its sink.
struct Captured {
    std::string out;
    Sink sink() {
        return [this](std::string_view text) { out.append(text); };
    }
};

TEST(Console, SettingsDecideColour) {
    struct Case {
        ConsoleOptions options;
        bool color;
    };
    const std::vector<Case> cases{
        {{.force_terminal = true, .no_color = false, .color_system = ColorSystem::automatic, .soft_wrap = true}, true},
        {{.force_terminal = true, .no_color = true, .color_system = ColorSystem::automatic, .soft_wrap = true}, false},
        {{.force_terminal = true, .no_color = false, .color_system = ColorSystem::none, .soft_wrap = true}, false},
        {{.force_terminal = false, .no_color = false, .color_system = ColorSystem::automatic, .soft_wrap = true}, false},
        {{.force_terminal = std::nullopt, .no_color = false, .color_system = ColorSystem::automatic}, false},  // a sink is no terminal
    };
    // Colour is on only when force_terminal is true, no_color is false and color_system is not
    // none; the printed bytes follow color_enabled.
    for (const auto& c : cases) {
        Captured captured;
        Console console(c.options, captured.sink());
        EXPECT_EQ(console.no_color(), c.options.no_color);
        EXPECT_EQ(console.color_enabled(), c.color);
        console.print("[green]ok[/green] [1, 2]");
        // [1, 2] is not a tag, so it prints unchanged whether colour is on or off.
        EXPECT_EQ(captured.out, c.color ? sgr("32") + "ok" + std::string(reset) + " [1, 2]\n" : "ok [1, 2]\n");
    }
}

TEST(Console, PrintAndClear) {
    Captured terminal;
    Console styled({.force_terminal = true, .soft_wrap = true}, terminal.sink());
    styled.print("a", {.newline = false});
    styled.print("b");
    styled.clear();
    // print with newline set to false adds nothing after a. On a terminal, clear writes ESC[2J
    // ESC[H, which erase the screen and home the cursor.
    EXPECT_EQ(terminal.out, "ab\n\x1b[2J\x1b[H");

    Captured plain;
    Console plain_console({.force_terminal = false, .no_color = true, .color_system = ColorSystem::none, .soft_wrap = true},
                          plain.sink());
    plain_console.clear();
    plain_console.print("[bold]x[/bold]");
    // Without a terminal, clear writes nothing and the tags are dropped.
    EXPECT_EQ(plain.out, "x\n");
}

TEST(Console, SoftWrapLeavesLongLinesWhole) {
    const std::string long_line(100, 'x');
    Captured soft;
    Console({.force_terminal = false, .soft_wrap = true}, soft.sink()).print(long_line);
    EXPECT_EQ(soft.out, long_line + "\n");

    Captured folded;
    Console({.force_terminal = false, .soft_wrap = false}, folded.sink()).print(long_line);
    // Without soft_wrap, the 100 x's fold at 80 columns into lines of 80 and 20.
    EXPECT_EQ(folded.out, std::string(80, 'x') + "\n" + std::string(20, 'x') + "\n");
}

TEST(Console, PrintTextPrintsWhatPrintOfItsEscapedFormPrints) {
    const std::vector<std::string> texts{"", "plain", "[red]x[/red]", "a\\[b", "C:\\dir\\", "日本[bold]語",
                                         std::string(100, 'x'), "two\nlines"};
    const std::vector<ConsoleOptions> settings{
        {.force_terminal = false, .soft_wrap = true},
        {.force_terminal = true, .soft_wrap = true},
        {.force_terminal = false, .soft_wrap = false},
        {.force_terminal = true, .soft_wrap = false},
    };
    for (const auto& options : settings) {
        for (const auto& text : texts) {
            for (const bool newline : {true, false}) {
                Captured direct;
                Captured escaped;
                // print_text must behave exactly like print of escape_markup(text) under every
                // combination of terminal, soft_wrap and newline.
                Console(options, direct.sink()).print_text(text, {.newline = newline});
                Console(options, escaped.sink()).print(escape_markup(text), {.newline = newline});
                EXPECT_EQ(direct.out, escaped.out) << text << " soft_wrap=" << options.soft_wrap;
            }
        }
    }
}

// Hands out the scripted lines one per call, then nullopt; a nullopt entry in the script also
// reads as end of input.
class ScriptedReader {
public:
    explicit ScriptedReader(std::deque<std::optional<std::string>> lines) : lines_(std::move(lines)) {}
    LineReader reader() {
        // Captures this, so the ScriptedReader must outlive the Console that holds this reader.
        return [this]() -> std::optional<std::string> {
            if (lines_.empty()) return std::nullopt;
            auto line = lines_.front();
            lines_.pop_front();
            return line;
        };
    }

private:
    std::deque<std::optional<std::string>> lines_;
};

TEST(Console, AskReturnsLineOrDefault) {
    struct Case {
        std::optional<std::string> default_value;
        std::optional<std::string> typed;
        std::string expected;
        std::string shown;
    };
    // The prompt shows the question, the default in parentheses when there is one, and ': '. An
    // empty answer gives the default and a trailing \r\n is removed. An invalid byte becomes
    // U+FFFD.
    const std::vector<Case> cases{
        {"1", "", "1", "Your answer (1): "},
        {"1", "3", "3", "Your answer (1): "},
        {"1", "  ", "  ", "Your answer (1): "},   // not trimmed: callers decide
        {std::nullopt, "", "", "Your answer: "},
        {std::nullopt, "text\r\n", "text", "Your answer: "},
        {"[red]", "", "[red]", "Your answer ([red]): "},  // the default is shown as it is
        {std::nullopt, "a\xFF", "a\uFFFD", "Your answer: "},
    };
    for (const auto& c : cases) {
        Captured captured;
        ScriptedReader script({c.typed});
        Console console({.force_terminal = false, .soft_wrap = true}, captured.sink(), script.reader());
        EXPECT_EQ(console.ask("Your answer", c.default_value), c.expected);
        EXPECT_EQ(captured.out, c.shown);
    }
}

TEST(Console, AskShowsStyledPromptOnColourTerminal) {
    Captured captured;
    ScriptedReader script({"2"});
    Console console({.force_terminal = true, .soft_wrap = true}, captured.sink(), script.reader());
    EXPECT_EQ(console.ask("[bold]Resume session[/bold]", "1"), "2");
    // On a colour terminal, the question's own markup is rendered and the default follows in bold
    // cyan.
    EXPECT_EQ(captured.out, sgr("1") + "Resume session" + std::string(reset) + " " + sgr("1;36") + "(1)" +
                                std::string(reset) + ": ");
}

TEST(Console, AskRaisesEndOfInput) {
    Captured captured;
    ScriptedReader script({});
    Console console({.force_terminal = false, .soft_wrap = true}, captured.sink(), script.reader());
    EXPECT_THROW(console.ask("Your answer", "1"), EndOfInput);
    // Catching EndOfInput as std::runtime_error shows that it derives from it.
    try {
        console.ask("Question");
        FAIL() << "no end of input";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(dynamic_cast<const EndOfInput*>(&error), nullptr);
    }
    // Each prompt that meets end of input is followed by a newline, so the next output starts on a
    // fresh line.
    EXPECT_EQ(captured.out, "Your answer (1): \nQuestion: \n");
}

TEST(Console, AskPassesInterruptsThrough) {
    Captured captured;
    Console console({.force_terminal = false, .soft_wrap = true}, captured.sink(),
                    []() -> std::optional<std::string> { throw KeyboardInterrupt{}; });
    EXPECT_THROW(console.ask("Your answer", "1"), KeyboardInterrupt);
}

TEST(OutputChannel, HookSeesEveryWriteUntilRestored) {
    Captured captured;
    Console console({.force_terminal = false, .soft_wrap = true}, captured.sink());
    {
        // The hook receives each write together with the real sink and decides what reaches it;
        // write_direct goes around the hook, as the unwrapped <redraw> shows.
        ScopedWriteHook hook(console.channel(), [](std::string_view text, const Sink& out) {
            out("<erase>");
            out(text);
            out("<prompt>");
        });
        console.print("one");
        console.channel().write_direct("<redraw>");
    }
    console.print("two");
    // Once the hook's scope ends, writes reach the sink unchanged again.
    EXPECT_EQ(captured.out, "<erase>one\n<prompt><redraw>two\n");
}

TEST(OutputChannel, HeldWritesReachTheSinkInOneWrite) {
    // The same writes, hook and live row included, with and without a hold around them.
    auto run = [](bool held) {
        std::vector<std::string> writes;
        OutputChannel channel([&](std::string_view text) { writes.emplace_back(text); });
        channel.set_live_row("status");
        OutputBatch outer;
        // An outer hold makes the nested begin join it, so nothing reaches the sink before the
        // outer end, even after the nested batch goes out of scope.
        if (held) outer.begin(channel);
        channel.write("one\n");
        {
            ScopedWriteHook hook(channel, [](std::string_view text, const Sink& out) {
                out("<erase>");
                out(text);
            });
            OutputBatch nested;
            if (held) nested.begin(channel);
            channel.write("two\n");
            channel.write_direct("<redraw>");
            // with_sink gives a callback direct use of the sink, and while a hold is on, its
            // output is held as well.
            channel.with_sink([](const Sink& out) { out("<drawn>"); });
        }
        channel.write("three\n");
        const std::size_t before_end = writes.size();
        outer.end();
        outer.end();  // a second end has nothing left to write
        return std::make_tuple(writes, before_end);
    };
    const auto [plain, plain_before_end] = run(false);
    const auto [held, held_before_end] = run(true);
    std::string all;
    for (const auto& text : plain) all += text;
    EXPECT_GT(plain.size(), 3U);
    // The held run makes exactly two sink writes: the live row drawn before the hold, then
    // everything else at the end, the same bytes as the plain run in the same order.
    EXPECT_EQ(held_before_end, 1U) << "only the live row drawn before the hold";
    ASSERT_EQ(held.size(), 2U);
    EXPECT_EQ(held[0] + held[1], all);
}

TEST(OutputChannel, HeldOutputGoesOutEvery64KiB) {
    std::vector<std::size_t> writes;
    OutputChannel channel([&](std::string_view text) { writes.push_back(text.size()); });
    OutputBatch batch;
    batch.begin(channel);
    const std::string piece(10 * 1024, 'x');
    // Six pieces make 61440 bytes, below 65536; the seventh brings the total to 71680, so the held
    // buffer goes out in one write, while the eighth piece stays held until end.
    for (int i = 0; i < 7; ++i) channel.write(piece);
    EXPECT_EQ(writes, std::vector<std::size_t>{7 * 10 * 1024}) << "the seventh piece passed 64 KiB";
    channel.write(piece);
    batch.end();
    EXPECT_EQ(writes, (std::vector<std::size_t>{7 * 10 * 1024, 10 * 1024}));
}

// What is shown beside the channel (the echo of keys) comes after the output written before it:
// what is held goes out on demand, the echo check asked then, and holding goes on. Every write
// counts, held or not, so that a reader can tell whether output came meanwhile.
TEST(OutputChannel, WhatIsHeldGoesOutOnDemandAndHoldingGoesOn) {
    std::vector<std::string> writes;
    OutputChannel channel([&](std::string_view text) { writes.emplace_back(text); });
    int asked = 0;
    channel.set_echo_check([&] {
        ++asked;
        return false;
    });
    // write_count counts the channel's writes, held or not, and not the sink's.
    const std::uint64_t before = channel.write_count();
    OutputBatch batch;
    batch.begin(channel);
    channel.write("one\n");
    channel.write_direct("two\n");
    EXPECT_TRUE(writes.empty());
    // write_out_held sends everything held in one write and asks the echo check once, while the
    // batch keeps holding.
    channel.write_out_held();
    EXPECT_EQ(writes, std::vector<std::string>{"one\ntwo\n"});
    EXPECT_EQ(asked, 1);
    channel.write_out_held();  // nothing held: nothing written
    channel.write("three\n");
    EXPECT_EQ(writes.size(), 1U) << "still held";
    batch.end();
    EXPECT_EQ(writes, (std::vector<std::string>{"one\ntwo\n", "three\n"}));
    // Three writes are counted (one, two and three), although the sink received only two writes.
    EXPECT_EQ(channel.write_count() - before, 3U);
}

// Whether the terminal echoed keys since the last output is asked as bytes reach the sink: a held
// batch once, before all of it; text through a hook too; text that starts a line adds nothing, and
// the echo it follows is not taken for one after it.
TEST(OutputChannel, OutputAfterAnEchoStartsALineOfItsOwn) {
    Captured captured;
    OutputChannel channel(captured.sink());
    bool echoed = false;
    int asked = 0;
    channel.set_echo_check([&] {
        ++asked;
        return std::exchange(echoed, false);
    });
    channel.write("one\n");
    echoed = true;
    channel.write("two\n");
    echoed = true;
    // The text already starts with a newline, so none is added, and the check's reset keeps this
    // echo from counting again for later output.
    channel.write("\nthree\n");
    channel.write("four");
    {
        OutputBatch batch;
        batch.begin(channel);
        channel.write("five\n");
        echoed = true;
        channel.write("six\n");
    }
    {
        ScopedWriteHook hook(channel, [](std::string_view text, const Sink& out) { out(text); });
        echoed = true;
        channel.write("seven\n");
    }
    channel.set_echo_check({});
    echoed = true;
    channel.write("eight\n");
    // Newlines are added before two, before five and before seven. The batch asks once as it goes
    // out, while the echo set during it is still pending. Six questions in all: four plain writes,
    // one batch and one hooked write; eight is not asked because the check was removed.
    EXPECT_EQ(captured.out, "one\n\ntwo\n\nthree\nfour\nfive\nsix\n\nseven\neight\n");
    EXPECT_EQ(asked, 6);
}

TEST(OutputChannel, NestedHooksRestoreInOrder) {
    Captured captured;
    OutputChannel channel(captured.sink());
    {
        ScopedWriteHook outer(channel, [](std::string_view text, const Sink& out) { out("A" + std::string(text)); });
        {
            ScopedWriteHook inner(channel, [](std::string_view text, const Sink& out) { out("B" + std::string(text)); });
            // Only the innermost hook sees the write, and it writes straight to the sink, so there
            // is no A before B.
            channel.write("1");
        }
        channel.write("2");
    }
    channel.write("3");
    // When the inner scope ends, the outer hook is back; after both scopes end, writes pass
    // unchanged.
    EXPECT_EQ(captured.out, "B1A23");
}

TEST(OutputChannel, LiveRowAtTheBottomOrWithItsLatestOwner) {
    constexpr std::string_view E = "\r\x1b[J";  // erase the row, however many rows it takes now
    // Written without wrapping; the cursor waits at its start.
    auto row = [](std::string_view text) { return "\x1b[?7l" + std::string(text) + "\x1b[?7h\r"; };
    Captured captured;
    OutputChannel channel(captured.sink());
    auto take = [&] { return std::exchange(captured.out, {}); };
    std::vector<std::string> shown;  // what the owners were shown, tagged
    // Makes an owner that records, under its tag, each row it is shown, with - meaning no row.
    auto owner = [&shown](std::string tag) {
        return [&shown, tag](const std::optional<std::string>& row, const Sink&) {
            shown.push_back(tag + ":" + row.value_or("-"));
        };
    };

    channel.set_live_row("s1");
    EXPECT_EQ(take(), std::string(E) + row("s1"));
    channel.write("line\n");  // erased, written, drawn again below
    EXPECT_EQ(take(), std::string(E) + "line\n" + row("s1"));
    channel.write("Answer: ");  // a partial line leaves it erased
    channel.write("yes\n");
    EXPECT_EQ(take(), std::string(E) + "Answer: yes\n" + row("s1"));

    const auto a = channel.add_live_row_owner(owner("a"));  // takes the row: erased below
    EXPECT_EQ(take(), E);
    const auto b = channel.add_live_row_owner(owner("b"));
    channel.set_live_row("s2");
    channel.write("text\n");  // the owners draw it: nothing of the row from the channel
    EXPECT_EQ(take(), "text\n");
    channel.remove_live_row_owner(a, true);  // not the latest: b keeps it, nobody redraws
    channel.remove_live_row_owner(a, true);  // unknown by now: ignored
    channel.set_live_row(std::nullopt);
    channel.set_live_row("s3");
    // Each owner is told the current row when added and of each change while it holds the row; a
    // no longer hears anything once b is added.
    EXPECT_EQ(shown, (std::vector<std::string>{"a:s1", "b:s1", "b:s2", "b:-", "b:s3"}));
    // While an owner holds the row, the channel draws nothing of it.
    EXPECT_EQ(take(), "");
    channel.remove_live_row_owner(b, true);  // the last: drawn at the bottom again
    EXPECT_EQ(take(), std::string(E) + row("s3"));
    channel.set_live_row(std::nullopt);
    // Clearing the row only erases it, and with no row the next write passes through alone.
    EXPECT_EQ(take(), E);
    channel.write("end\n");
    EXPECT_EQ(take(), "end\n");
}

TEST(OutputChannel, ConcurrentPrintsArriveWhole) {
    std::string out;
    // A sink that writes byte by byte: interleaving would tear lines apart.
    Console console({.force_terminal = false, .soft_wrap = true}, [&out](std::string_view text) {
        for (char c : text) {
            out.push_back(c);
            // Yielding after the x in the middle of each line gives another thread the chance to
            // interleave if a print were not written whole.
            if (c == 'x') std::this_thread::yield();
        }
    });
    constexpr int threads = 4;
    constexpr int lines = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&console, t] {
            const std::string line(20, static_cast<char>('a' + t));
            for (int i = 0; i < lines; ++i) console.print(line + "x" + line);
        });
    }
    for (auto& worker : workers) worker.join();
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(start, end - start);
        // 41 is 20 letters, the x, and 20 letters, with no bytes from another thread.
        ASSERT_EQ(line.size(), 41u) << line;
        EXPECT_EQ(line, std::string(20, line[0]) + "x" + std::string(20, line[0]));
        ++count;
        start = end + 1;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(threads * lines));
}

TEST(TerminalWidth, AsksTheTerminalAndFallsBackTo80) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // A pipe is no terminal and -1 is no descriptor, so both fall back to 80.
    EXPECT_EQ(terminal_width(pipe_fds[1]), 80);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(terminal_width(-1), 80);

    // A pseudo-terminal whose size is set to 132 columns shows that the width comes from the given
    // descriptor.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 132;
    ASSERT_EQ(::ioctl(slave, TIOCSWINSZ, &size), 0);
    EXPECT_EQ(terminal_width(slave), 132);
    ::close(slave);
    ::close(master);
}

// Puts a pipe on standard input for one test.
class StdinPipe {
public:
    // Saves the real stdin with dup, then puts the pipe's read end on descriptor 0; the destructor
    // puts the saved descriptor back.
    StdinPipe() {
        EXPECT_EQ(::pipe(fds_), 0);
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(fds_[0], STDIN_FILENO);
        ::close(fds_[0]);
    }
    // Closes the writer first, so a reader still on the pipe sees end of input before stdin is
    // restored.
    ~StdinPipe() {
        close_writer();
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    void write(std::string_view text) { EXPECT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    void close_writer() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

TEST(ReadStdinLine, ReadsLinesThenEndOfInput) {
    StdinPipe input;
    input.write("first\nsecond\n\nlast");
    input.close_writer();
    // Lines come without their newline, an empty line reads as an empty string, a last line
    // without a newline is still returned, and nullopt follows at end of input.
    EXPECT_EQ(read_stdin_line(), "first");
    EXPECT_EQ(read_stdin_line(), "second");
    EXPECT_EQ(read_stdin_line(), "");
    EXPECT_EQ(read_stdin_line(), "last");
    EXPECT_EQ(read_stdin_line(), std::nullopt);
}

TEST(ReadStdinLine, CtrlCEndsTheWait) {
    install_sigint_owner();
    // Clears any presses left over from earlier tests before this one counts its own.
    take_sigint_presses();
    StdinPipe input;  // open and empty: the read would block forever
    std::thread presser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        simulate_sigint();
    });
    // The press simulated from another thread after 20 ms must end the blocked read with
    // KeyboardInterrupt.
    EXPECT_THROW(read_stdin_line(), KeyboardInterrupt);
    presser.join();
    take_sigint_presses();
    uninstall_sigint_owner();
}

// A worker's read of a prompt's line may begin after a Ctrl+C that came once the prompt showed,
// and that the loop's handler has counted and taken already: the press still ends the read, and
// the line typed after it, already held or still to read, stays for the next reader.
TEST(ReadStdinLine, APressSinceThePromptShowedEndsAReadThatBeganAfterIt) {
    install_sigint_owner();
    take_sigint_presses();
    set_sigint_loop_mode(true);
    StdinPipe input;
    input.write("first\nheld\n");
    EXPECT_EQ(read_stdin_line(), "first");  // "held" waits in the reader
    // In the held round the line is already buffered by the reader; in the unread round it is
    // written only now, and the pipe is then closed.
    for (const std::string line : {"held", "unread"}) {
        SCOPED_TRACE(line);
        if (line == "unread") {
            input.write("unread\n");
            input.close_writer();
        }
        // The count at the moment the prompt showed. The press after it is counted and taken as
        // the loop's handler would take it, yet a SigintPressesSince from this count still makes
        // the next read throw.
        const unsigned long shown = sigint_press_count();
        simulate_sigint();
        EXPECT_EQ(take_sigint_presses(), 1u);  // what the loop's handler does
        {
            const SigintPressesSince since(shown);
            EXPECT_THROW(read_stdin_line(), KeyboardInterrupt);
        }
        // A fresh SigintPressesSince from the current count sees no new press, so the read returns
        // the line that the interrupted read left in place.
        const SigintPressesSince since(sigint_press_count());
        EXPECT_EQ(read_stdin_line(), line);
    }
    set_sigint_loop_mode(false);
    take_sigint_presses();
    uninstall_sigint_owner();
}

}  // namespace
}  // namespace zelkor::platform
