#include "platform/line_keys.h"

#include "platform/line_input.h"
#include "support/instrumented_build.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

namespace zelkor::platform {
namespace {

// The line editing of a terminal's line mode, as the terminal shows it: keys typed on a line that
// starts after a prompt of two columns, the first `reach` bytes handed over already.
struct KeysCase {
    const char* name;
    std::string line;    // on the line already (shown)
    std::size_t reach;   // bytes of it out of the keys' reach
    std::string typed;
    std::string after;   // the line then
    std::string shown;   // the echo of the keys
    std::function<void(LineKeys&)> settings = nullptr;
};

void PrintTo(const KeysCase& c, std::ostream* os) { *os << c.name; }

class LineKeysEdit : public ::testing::TestWithParam<KeysCase> {};

TEST_P(LineKeysEdit, EditsAndEchoesAsTheTerminal) {
    const KeysCase& c = GetParam();
    LineKeys keys;
    if (c.settings) c.settings(keys);
    LineKeyEditor editor(keys, 2);
    std::string text = c.line;
    std::string shown;
    std::size_t reach = c.reach;
    for (const char byte : c.typed) {
        const LineKeyResult result = editor.apply(byte, text, 0, reach);
        shown += result.echo;
        if (result.action == LineKeyAction::handed_over) reach = text.size();
    }
    EXPECT_EQ(text, c.after);
    EXPECT_EQ(shown, c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, LineKeysEdit,
    ::testing::Values(
        // After "> ", "ab" ends at column 4: the tab took it to 8, and its erase goes back 4.
        KeysCase{"a_tab_is_erased_back_to_where_it_began", "ab", 0, "\t\x7f", "ab", "\t\b\b\b\b"},
        KeysCase{"a_wide_character_takes_two_cells", "\xE4\xB8\xAD", 0, "\x7f", "", "\b\b  \b\b"},
        KeysCase{"nothing_in_reach_nothing_erased", "handed", 6, "\x7f\x17\x15", "handed", ""},
        KeysCase{"word_erase_stops_at_the_reach", "handed", 3, "\x17", "han", "\b \b\b \b\b \b"},
        KeysCase{"without_echoe_the_erase_key_is_shown", "ab", 0, "\x7f", "a", "^?",
                 [](LineKeys& k) { k.echo_erase = false; }},
        // Without ECHOCTL a control character shows as nothing, and its erase erases nothing shown.
        KeysCase{"without_echoctl_control_characters_show_as_nothing", "fo", 0, "\x01o\x7f\x7fX", "foX", "o\b \bX",
                 [](LineKeys& k) { k.echo_control = false; }},
        KeysCase{"a_control_character_is_two_cells_with_echoctl", "fo", 0, "\x01\x7fX", "foX", "^A\b\b  \b\bX"},
        KeysCase{"literal_next_takes_one_key_then_keys_act_again", "ab", 0, "\x16\x7f\x7f\x7f", "a",
                 "^\b^?\b\b  \b\b\b \b"},
        KeysCase{"literal_next_then_a_nul_takes_the_nul_alone", "ab", 0, std::string("\x16\0\x7f", 3), "a",
                 "^\b \b\b \b"},
        KeysCase{"without_echo_nothing_is_shown_but_the_line_end_with_echonl", "ab", 0, "c\x7f\n", "ab\n", "\n",
                 [](LineKeys& k) {
                     k.echo = false;
                     k.echo_newline = true;
                 }},
        KeysCase{"reprint_shows_the_line_again_below", "ab", 0, "\x12\t\x7f", "ab", "^R\nab\t\b\b\b\b\b\b"},
        // Without echo there is nothing to show again: the key is a character of the line.
        KeysCase{"without_echo_the_reprint_key_is_text", "ab", 0, "\x12" "c", "ab\x12" "c", "",
                 [](LineKeys& k) { k.echo = false; }},
        KeysCase{"extended_keys_off_are_text", "ab", 0, "\x17", "ab\x17", "^W",
                 [](LineKeys& k) { k.extended = false; }},
        KeysCase{"an_end_of_line_key_hands_the_line_over", "ab", 0, ";\x7f", "ab;", ";",
                 [](LineKeys& k) { k.end_of_line = ';'; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The signal keys, which the terminal acts on before any reader sees them, are shown as its echo
// shows any key: ^C, the key the settings name, or nothing without echo, ECHOCTL or the signals.
struct SignalKeyCase {
    const char* name;
    int signo;
    std::string shown;
    std::function<void(LineKeys&)> settings = nullptr;
};

void PrintTo(const SignalKeyCase& c, std::ostream* os) { *os << c.name; }

class SignalKeyEcho : public ::testing::TestWithParam<SignalKeyCase> {};

TEST_P(SignalKeyEcho, IsWhatTheTerminalShows) {
    const SignalKeyCase& c = GetParam();
    LineKeys keys;
    if (c.settings) c.settings(keys);
    EXPECT_EQ(keys.signal_key_echo(c.signo), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, SignalKeyEcho,
    ::testing::Values(SignalKeyCase{"interrupt", SIGINT, "^C"}, SignalKeyCase{"quit", SIGQUIT, "^\\"},
                      SignalKeyCase{"suspend", SIGTSTP, "^Z"},
                      SignalKeyCase{"the_key_the_settings_name", SIGINT, "^G", [](LineKeys& k) { k.interrupt = 0x07; }},
                      SignalKeyCase{"a_printable_key_as_itself", SIGINT, "q", [](LineKeys& k) { k.interrupt = 'q'; }},
                      SignalKeyCase{"without_echoctl_nothing", SIGINT, "", [](LineKeys& k) { k.echo_control = false; }},
                      SignalKeyCase{"without_echo_nothing", SIGTSTP, "", [](LineKeys& k) { k.echo = false; }},
                      SignalKeyCase{"without_signals_no_signal_key", SIGQUIT, "", [](LineKeys& k) { k.signals = false; }},
                      SignalKeyCase{"a_key_undefined", SIGINT, "", [](LineKeys& k) { k.interrupt = 0; }},
                      SignalKeyCase{"another_signal_has_no_key", SIGTERM, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A key costs its line once, however many characters it erases: a long pasted line is killed, or
// its last word erased, at once (each character shown as wide as it was).
TEST(LineKeysEdit, KillAndWordEraseTakeALongLineWhole) {
    std::string line;
    for (int i = 0; i < 20000; ++i) line += "ab\xE4\xB8\xAD\t";  // 2 + 2 cells, then a tab to the stop
    const std::size_t words = 20000;
    for (const char key : {'\x15', '\x17'}) {
        LineKeyEditor editor(LineKeys{}, 0);
        std::string text = line;
        const LineKeyResult result = editor.apply(key, text, 0, 0);
        if (key == '\x15') {
            EXPECT_EQ(text, "");
            // Per group: "a" and "b" as backspace-space-backspace, the wide one the same over two
            // cells, the tab as backspaces to where it began.
            EXPECT_EQ(result.echo.size(), words * (3 + 3 + 6 + 4));
        } else {
            // The tab is no word: erased with the word before it ("ab" and the wide character).
            EXPECT_EQ(text, line.substr(0, line.size() - 6));
            EXPECT_EQ(result.echo, "\b\b\b\b" "\b\b  \b\b" "\b \b" "\b \b");
        }
    }
}

// A key costs what it touches, not the line: a paste of a long line costs its length, and each
// erase one character of it, as typed at a terminal (the line of a quarter of a million
// characters would take minutes if either cost the line). Bounded far above what it takes.
TEST(LineKeysEdit, APasteAndEachKeyOnALongLineCostWhatTheyTouch) {
    std::string paste;
    for (int i = 0; i < 50000; ++i) paste += "ab\xE4\xB8\xAD\te\xCC\x81";  // 5 characters in 9 bytes
    const auto started = std::chrono::steady_clock::now();
    LineInput lines(-1);
    // From column 1, every group's tab is three cells wide.
    LineKeyEditor editor(LineKeys{}, 1);
    std::size_t echoed = 0;
    for (std::size_t at = 0; at < paste.size(); at += 4096) echoed += lines.apply_typed(paste.substr(at, 4096), editor).echo.size();
    EXPECT_EQ(echoed, paste.size());
    EXPECT_EQ(lines.unfinished_line(), paste);
    // Every character erased, one key at a time.
    std::string erased;
    for (int i = 0; i < 5 * 50000; ++i) erased += lines.apply_typed("\x7f", editor).echo;
    EXPECT_EQ(lines.unfinished_line(), "");
    // "é" (one cell), the tab (back to its stop), the wide one (two cells), "b", "a".
    const std::string group = "\b \b" "\b\b\b" "\b\b  \b\b" "\b \b" "\b \b";
    EXPECT_EQ(erased.size(), 50000 * group.size());
    EXPECT_EQ(erased.substr(0, group.size()), group);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20) * testing::kSlowdown);
}

// The line held is drawn as the keys echo it, from the prompt's column on: a tab to its stop and a
// control character as ^X, so that what the keys erase afterwards is what the drawing shows; a
// line entered ahead is drawn as entered.
TEST(LineKeysEdit, TheLineHeldIsDrawnAsTheKeysEchoIt) {
    LineInput lines(-1);
    LineKeyEditor editor(LineKeys{}, 0);
    EXPECT_EQ(lines.apply_typed("a\tb\x01", editor).echo, "a\tb^A");
    // Drawn again after a prompt of 3 columns: "a" at 3, the tab to 8, "b" at 8, ^A at 9-10.
    EXPECT_EQ(lines.draw_next_line(editor, 3), "a\tb^A");
    EXPECT_EQ(lines.apply_typed("\x7f\x7f\x7f", editor).echo, "\b\b  \b\b" "\b \b" "\b\b\b\b");
    // Output went on below: what follows is drawn from the start of a line, and what was shown
    // before it is erased from the line only.
    lines.start_screen_line(editor);
    EXPECT_EQ(lines.apply_typed("x\x7f\x7f", editor).echo, "x\b \b");
    EXPECT_EQ(lines.unfinished_line(), "");
    lines.apply_typed("one\ntwo", editor);
    EXPECT_EQ(lines.draw_next_line(editor, 2), "one\n");
}

TEST(LineKeysEdit, CtrlDHandsTextInReachOverAndIsAnEndOfInputWithNone) {
    LineKeyEditor editor(LineKeys{}, 0);
    std::string text = "ab";
    EXPECT_EQ(editor.apply('\x04', text, 0, 0).action, LineKeyAction::handed_over);
    EXPECT_EQ(editor.apply('\x04', text, 0, 2).action, LineKeyAction::end_of_input);
    EXPECT_EQ(editor.apply('\0', text, 0, 2).action, LineKeyAction::edited);
    EXPECT_EQ(editor.apply('\n', text, 0, 2).action, LineKeyAction::line_ended);
    EXPECT_EQ(text, "ab\n");
}

}  // namespace
}  // namespace zelkor::platform
