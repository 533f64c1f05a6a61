/*
 * Exercises the console runtime's probes and start-up steps with fake platform answers: each test
 * builds a FakeTerminal, installs its inputs with ScopedProbeInputs, and calls the probes or
 * _initialize_console_runtime. The two detail flags join the parts: start-up sets
 * WINDOWS_UTF8_STREAMS_CONFIGURED from the stream switch and WINDOWS_VT_ENABLED from the Windows
 * console set-up, and the Unicode and ANSI probes read them later, so a probe can answer
 * differently after start-up than before it. On Windows the set-up goes through a FakeKernel32,
 * whose logged calls pin down order and arguments.
 */
#include "kavrel/terminal/console_runtime.h"

#include "terminal_fakes.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using testing::FakeKernel32;
using testing::FakeTerminal;

// The flags are process-wide: every test starts and ends with both false.
class TerminalRuntime : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Also called inside table loops, since the fixture resets only around a whole test while each
    // case must start with both flags false.
    static void reset() {
        detail::WINDOWS_UTF8_STREAMS_CONFIGURED = false;
        detail::WINDOWS_VT_ENABLED = false;
    }
};

TEST_F(TerminalRuntime, AnsiProbe) {
    struct Case {
        std::string name;
        bool stdout_tty;
        bool windows;
        bool vt_enabled;
        std::map<std::string, std::string> env;
        bool expected;
    };
    // Outside Windows a yes needs a terminal on standard output, a TERM that is non-empty and not
    // "dumb" after trimming and ignoring case, and no truthy NO_COLOR. NO_COLOR counts only for 1,
    // true, on or yes in any case with blanks, so "0", "", "no" and "2" keep colour; TERM_PROGRAM
    // alone is not enough.
    const std::vector<Case> cases{
        {"linux tty", true, false, false, {{"TERM", "xterm-256color"}}, true},
        // A terminal that does not say what it is, or says it is dumb, gets no escape sequence.
        {"linux tty without TERM or any terminal variable", true, false, false, {}, false},
        {"linux tty, TERM empty", true, false, false, {{"TERM", ""}}, false},
        {"linux tty, TERM dumb", true, false, false, {{"TERM", "dumb"}}, false},
        {"linux tty, TERM dumb in capitals with blanks", true, false, false, {{"TERM", " DUMB "}}, false},
        {"linux tty, TERM_PROGRAM does not stand in for TERM", true, false, false, {{"TERM_PROGRAM", "x"}}, false},
        {"redirected output with TERM set", false, false, false, {{"TERM", "xterm-256color"}}, false},
        {"NO_COLOR=1", true, false, false, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
        {"NO_COLOR=true", true, false, false, {{"TERM", "xterm"}, {"NO_COLOR", "true"}}, false},
        {"NO_COLOR=on", true, false, false, {{"TERM", "xterm"}, {"NO_COLOR", "on"}}, false},
        {"NO_COLOR yes in capitals with blanks", true, false, false, {{"TERM", "xterm"}, {"NO_COLOR", "  YES "}}, false},
        {"NO_COLOR=0 keeps colour", true, false, false, {{"TERM", "xterm"}, {"NO_COLOR", "0"}}, true},
        {"NO_COLOR empty keeps colour", true, false, false, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, true},
        {"NO_COLOR=no keeps colour", true, false, false, {{"TERM", "xterm"}, {"NO_COLOR", "no"}}, true},
        {"NO_COLOR=2 keeps colour", true, false, false, {{"TERM", "xterm"}, {"NO_COLOR", "2"}}, true},
        {"windows with VT", true, true, true, {}, true},
        {"windows with VT but NO_COLOR", true, true, true, {{"NO_COLOR", "1"}}, false},
        {"windows with VT but redirected", false, true, true, {}, false},
        {"windows without VT, nothing announced", true, true, false, {}, false},
        {"windows without VT, TERM empty", true, true, false, {{"TERM", ""}}, false},
        {"windows without VT, TERM any value", true, true, false, {{"TERM", "dumb"}}, true},
        {"windows without VT, TERM blank", true, true, false, {{"TERM", " "}}, true},
        {"windows without VT, WT_SESSION", true, true, false, {{"WT_SESSION", "abc"}}, true},
        {"windows without VT, ANSICON", true, true, false, {{"ANSICON", "1"}}, true},
        {"windows without VT, ConEmuANSI OFF still counts", true, true, false, {{"ConEmuANSI", "OFF"}}, true},
        {"windows without VT, TERM_PROGRAM", true, true, false, {{"TERM_PROGRAM", "vscode"}}, true},
        {"windows without VT, empty then set", true, true, false, {{"WT_SESSION", ""}, {"TERM_PROGRAM", "x"}}, true},
        {"windows without VT, variable names are exact", true, true, false, {{"term", "xterm"}}, false},
    };
    for (const Case& c : cases) {
        FakeTerminal terminal;
        terminal.tty[1] = c.stdout_tty;
        terminal.windows = c.windows;
        terminal.env = c.env;
        // On Windows a set VT flag suffices beside the terminal and NO_COLOR checks; without it
        // any of TERM, WT_SESSION, ANSICON, ConEmuANSI or TERM_PROGRAM with a non-empty value
        // counts, whatever the value, so "dumb", " " and "OFF" pass while an empty value or a
        // lower-case "term" does not.
        detail::WINDOWS_VT_ENABLED = c.vt_enabled;
        ScopedProbeInputs scope(terminal.inputs());
        EXPECT_EQ(_stdout_supports_ansi(), c.expected) << c.name;
    }
}

TEST_F(TerminalRuntime, ProbesFailingInsideAnswerNo) {
    FakeTerminal terminal;
    terminal.tty = {true, true, true};
    // Every stream would answer yes, so each no below comes from the throwing call, which the
    // probes turn into false instead of passing the exception on.
    terminal.tty_throws = true;
    {
        ScopedProbeInputs scope(terminal.inputs());
        EXPECT_FALSE(_stdout_supports_ansi());
        EXPECT_FALSE(_stdin_is_interactive());
    }
    terminal.tty_throws = false;
    terminal.env_throws = true;
    // A failing environment read spoils only the ANSI probe; the stdin probe, which needs no
    // variable here, still answers yes.
    ScopedProbeInputs scope(terminal.inputs());
    EXPECT_FALSE(_stdout_supports_ansi());
    EXPECT_TRUE(_stdin_is_interactive());

    // Inputs that are missing altogether count as "no" as well.
    ScopedProbeInputs empty(ProbeInputs{});
    EXPECT_FALSE(_stdout_supports_ansi());
    EXPECT_FALSE(_stdin_is_interactive());
    EXPECT_FALSE(_stdout_supports_unicode());
    // With no load function the kernel32 getter yields nullptr rather than failing.
    EXPECT_EQ(_get_windows_kernel32(), nullptr);
}

TEST_F(TerminalRuntime, ProbesLookAgainOnEveryCall) {
    FakeTerminal terminal;
    terminal.tty = {false, true, false};
    ScopedProbeInputs scope(terminal.inputs());
    // Only standard output is a terminal and TERM comes from the default, so the first answer is
    // yes; each later change is seen at once, as the inputs are read again on every call.
    EXPECT_TRUE(_stdout_supports_ansi());
    terminal.env["NO_COLOR"] = "1";  // e.g. loaded from a .env file later in the run
    EXPECT_FALSE(_stdout_supports_ansi());
    terminal.env.erase("NO_COLOR");
    terminal.tty[1] = false;
    EXPECT_FALSE(_stdout_supports_ansi());

    EXPECT_FALSE(_stdin_is_interactive());
    terminal.tty[0] = true;
    EXPECT_TRUE(_stdin_is_interactive());
    terminal.open[0] = false;  // closed standard input
    EXPECT_FALSE(_stdin_is_interactive());

    terminal.stdout_encoding = "ascii";
    EXPECT_FALSE(_stdout_supports_unicode());
    terminal.stdout_encoding = "UTF-8";
    EXPECT_TRUE(_stdout_supports_unicode());
}

TEST_F(TerminalRuntime, UnicodeProbe) {
    struct Case {
        bool flag;
        std::string encoding;
        bool expected;
    };
    // A set start-up flag wins over the name; otherwise utf-8 and UTF8 pass in either case, and
    // any other name or an empty one fails.
    const std::vector<Case> cases{
        {true, "ascii", true},  // the start-up switch wins over the encoding name
        {true, "", true},
        {false, "utf-8", true},
        {false, "UTF8", true},
        {false, "cp1252", false},
        {false, "", false},  // no standard output, or no encoding name
    };
    for (const Case& c : cases) {
        FakeTerminal terminal;
        terminal.stdout_encoding = c.encoding;
        detail::WINDOWS_UTF8_STREAMS_CONFIGURED = c.flag;
        ScopedProbeInputs scope(terminal.inputs());
        EXPECT_EQ(_stdout_supports_unicode(), c.expected) << c.flag << " " << c.encoding;
    }
}

TEST_F(TerminalRuntime, StreamSwitchTriesEveryStream) {
    struct Case {
        std::array<bool, 3> open;
        bool expected;
    };
    // The flag is true when at least one stream is open, e.g. only stdin in the third case, and
    // false only when all three are closed.
    const std::vector<Case> cases{
        {{true, true, true}, true},
        {{false, false, true}, true},
        {{true, false, false}, true},
        {{false, false, false}, false},
    };
    for (const Case& c : cases) {
        reset();
        FakeTerminal terminal;
        terminal.open = c.open;
        terminal.stdout_encoding = "";
        ScopedProbeInputs scope(terminal.inputs());
        _initialize_console_runtime();
        EXPECT_EQ(detail::WINDOWS_UTF8_STREAMS_CONFIGURED, c.expected);
        // All three streams are asked, in order 0, 1, 2, even once an earlier one has decided the
        // flag.
        EXPECT_EQ(terminal.open_asked, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(_stdout_supports_unicode(), c.expected);
    }
    ScopedProbeInputs scope(FakeTerminal{}.inputs());
    // Without a descriptor there is no stream to switch, so the answer is false.
    EXPECT_FALSE(_reconfigure_utf8_stream(std::nullopt));
}

TEST_F(TerminalRuntime, NotWindowsSkipsTheConsoleSteps) {
    auto kernel32 = std::make_shared<FakeKernel32>();
    FakeTerminal terminal;
    terminal.kernel32 = kernel32;
    ScopedProbeInputs scope(terminal.inputs());
    _initialize_console_runtime();
    // With windows false start-up never loads kernel32, so the fake records no call and the VT
    // flag stays false.
    EXPECT_EQ(terminal.kernel32_loads, 0);
    EXPECT_TRUE(kernel32->calls.empty());
    EXPECT_FALSE(detail::WINDOWS_VT_ENABLED);
    EXPECT_EQ(_get_windows_kernel32(), nullptr);
    EXPECT_FALSE(_is_windows_runtime());
}

TEST_F(TerminalRuntime, WindowsWithoutKernel32) {
    FakeTerminal terminal;
    terminal.windows = true;
    terminal.tty[1] = true;
    terminal.open = {false, true, false};
    terminal.stdout_encoding = "cp1252";
    terminal.env.clear();  // a Windows console names no TERM
    ScopedProbeInputs scope(terminal.inputs());
    _initialize_console_runtime();
    // The FakeTerminal's kernel32 is left empty, so the one load yields no API: the VT step is
    // skipped while the stream switch still sets the UTF-8 flag because standard output is open.
    EXPECT_EQ(terminal.kernel32_loads, 1);
    EXPECT_FALSE(detail::WINDOWS_VT_ENABLED);
    EXPECT_TRUE(detail::WINDOWS_UTF8_STREAMS_CONFIGURED);  // the stream switch result stays
    // The ANSI probe falls back to the terminal variables.
    EXPECT_FALSE(_stdout_supports_ansi());
    terminal.env["TERM"] = "xterm";
    EXPECT_TRUE(_stdout_supports_ansi());
}

TEST_F(TerminalRuntime, WindowsConsoleSetUp) {
    struct Case {
        std::string name;
        std::map<int, std::optional<std::intptr_t>> handles;
        std::map<std::intptr_t, std::uint32_t> modes;
        std::string stdout_encoding;
        bool output_cp_throws;
        bool expected_vt;
        bool expected_utf8;
        std::vector<std::string> expected_calls;
    };
    // Start-up sets output then input code page 65001, then tries the standard output handle (-11)
    // and falls back to standard error (-12) when output has no handle, a 0 or -1 handle or no
    // console mode, stopping at the first success. On a console it adds bits 0x1 and 0x4 to the
    // mode, e.g. 3 becomes 7 and 0 becomes 5. With no stream open the UTF-8 flag follows the
    // encoding name alone, and a throwing output code page call does not stop the later steps.
    const std::vector<Case> cases{
        {"stdout console accepts VT",
         {{-11, 7}, {-12, 8}},
         {{7, 0x0003}, {8, 0x0003}},
         "utf-8",
         false,
         true,
         true,
         {"SetConsoleOutputCP 65001", "SetConsoleCP 65001", "GetStdHandle -11", "GetConsoleMode 7",
          "SetConsoleMode 7 7"}},
        {"invalid stdout handle, stderr console accepts",
         {{-11, -1}, {-12, 8}},
         {{8, 0}},
         "cp437",
         false,
         true,
         false,
         {"SetConsoleOutputCP 65001", "SetConsoleCP 65001", "GetStdHandle -11", "GetStdHandle -12",
          "GetConsoleMode 8", "SetConsoleMode 8 5"}},
        {"both redirected",
         {{-11, 7}, {-12, 8}},
         {},
         "UTF-8",
         false,
         false,
         true,
         {"SetConsoleOutputCP 65001", "SetConsoleCP 65001", "GetStdHandle -11", "GetConsoleMode 7",
          "GetStdHandle -12", "GetConsoleMode 8"}},
        {"output code page refused, input code page still set",
         {{-11, 0}},
         {},
         "",
         true,
         false,
         false,
         {"SetConsoleOutputCP 65001", "SetConsoleCP 65001", "GetStdHandle -11", "GetStdHandle -12"}},
    };
    for (const Case& c : cases) {
        reset();
        auto kernel32 = std::make_shared<FakeKernel32>();
        kernel32->handles = c.handles;
        kernel32->modes = c.modes;
        kernel32->output_cp_throws = c.output_cp_throws;
        FakeTerminal terminal;
        terminal.windows = true;
        terminal.open = {false, false, false};  // no stream switched: only the encoding decides
        terminal.stdout_encoding = c.stdout_encoding;
        terminal.kernel32 = kernel32;
        ScopedProbeInputs scope(terminal.inputs());
        _initialize_console_runtime();
        EXPECT_EQ(detail::WINDOWS_VT_ENABLED, c.expected_vt) << c.name;
        EXPECT_EQ(detail::WINDOWS_UTF8_STREAMS_CONFIGURED, c.expected_utf8) << c.name;
        EXPECT_EQ(kernel32->calls, c.expected_calls) << c.name;
    }
}

TEST_F(TerminalRuntime, VtEnabledAtStartUpMakesTheWindowsProbeTrue) {
    auto kernel32 = std::make_shared<FakeKernel32>();
    kernel32->handles = {{-11, 7}};
    kernel32->modes = {{7, 0}};
    FakeTerminal terminal;
    terminal.windows = true;
    terminal.tty[1] = true;
    terminal.kernel32 = kernel32;
    terminal.env.clear();  // a Windows console names no TERM
    ScopedProbeInputs scope(terminal.inputs());
    // Before start-up the Windows probe has neither the VT flag nor a terminal variable, so it
    // says no; set-up turns mode 0 into 5 on handle 7, sets the flag, and the same probe then says
    // yes.
    EXPECT_FALSE(_stdout_supports_ansi());
    _initialize_console_runtime();
    EXPECT_TRUE(_stdout_supports_ansi());
}

TEST(WindowsVtMode, AgainstTheFake) {
    struct Case {
        std::string name;
        std::optional<std::intptr_t> handle;
        std::optional<std::uint32_t> mode;  // absent: not a console
        int set_result;
        bool expected;
        std::vector<std::string> expected_calls;
    };
    // A missing, null or -1 handle gives false before any mode is read. When 0x1 and 0x4 are both
    // present nothing is written; otherwise the missing bits join the existing ones, e.g. 0x12
    // (18) with 5 gives 23, and a refused SetConsoleMode gives false.
    const std::vector<Case> cases{
        {"no handle", std::nullopt, 0u, 1, false, {"GetStdHandle -11"}},
        {"null handle", 0, 0u, 1, false, {"GetStdHandle -11"}},
        {"invalid handle", -1, 0u, 1, false, {"GetStdHandle -11"}},
        {"not a console", 5, std::nullopt, 1, false, {"GetStdHandle -11", "GetConsoleMode 5"}},
        {"bits already set", 5, 0x0005u, 1, true, {"GetStdHandle -11", "GetConsoleMode 5"}},
        {"bits already set among others", 5, 0x00F7u, 1, true, {"GetStdHandle -11", "GetConsoleMode 5"}},
        {"both bits added", 5, 0x0000u, 1, true, {"GetStdHandle -11", "GetConsoleMode 5", "SetConsoleMode 5 5"}},
        {"other bits kept", 5, 0x0012u, 1, true, {"GetStdHandle -11", "GetConsoleMode 5", "SetConsoleMode 5 23"}},
        {"only VT missing", 5, 0x0001u, 1, true, {"GetStdHandle -11", "GetConsoleMode 5", "SetConsoleMode 5 5"}},
        {"set refused", 5, 0x0001u, 0, false, {"GetStdHandle -11", "GetConsoleMode 5", "SetConsoleMode 5 5"}},
    };
    for (const Case& c : cases) {
        FakeKernel32 kernel32;
        kernel32.handles[std_output_handle_id] = c.handle;
        // A mode is stored only when a handle exists, so "not a console" leaves handle 5 without
        // one.
        if (c.mode && c.handle) kernel32.modes[*c.handle] = *c.mode;
        kernel32.set_console_mode_result = c.set_result;
        EXPECT_EQ(_enable_windows_vt_mode(&kernel32, std_output_handle_id), c.expected) << c.name;
        EXPECT_EQ(kernel32.calls, c.expected_calls) << c.name;
    }
    // A null API pointer and a throwing GetConsoleMode both give false instead of an exception.
    EXPECT_FALSE(_enable_windows_vt_mode(nullptr, std_output_handle_id));

    FakeKernel32 failing;
    failing.handles[std_error_handle_id] = 9;
    failing.get_console_mode_throws = true;
    EXPECT_FALSE(_enable_windows_vt_mode(&failing, std_error_handle_id));
}

}  // namespace
}  // namespace zelkor::kavrel
