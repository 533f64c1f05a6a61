/*
 * Tests KeyDecoder, which turns terminal input bytes into KeyEvent values that queue until
 * take_keys or next_key removes them. The main table runs three ways: whole, split at every
 * position into two feeds, and one byte per feed. Decoding therefore may not depend on how reads
 * split the bytes; each run ends with flush_timeout, standing in for the reader's silence timeout.
 * A second table mixes feeds with timeouts to show what an unfinished escape becomes. Smaller
 * tests cover has_pending_escape, the key queue, is_ctrl and sanitize_utf8.
 */
#include "tui/key_decoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace zelkor::tui {

// gtest finds this PrintTo by argument-dependent lookup in KeyEvent's namespace, so a failed
// comparison prints each key as its name and the fields that are set, not as raw bytes.
void PrintTo(const KeyEvent& e, std::ostream* os) {
    // Indexed by the enum's integer value, so the names must follow Key's declaration order; a new
    // enumerator needs a name at the same position here, or the printout names the wrong key.
    static const char* const names[] = {"Text",  "Paste", "Enter", "Tab",    "ShiftTab", "Backspace",
                                        "Delete", "Escape", "Up",   "Down",   "Left",     "Right",
                                        "Home",  "End",   "PageUp", "PageDown", "Ctrl",   "CPR"};
    *os << names[static_cast<int>(e.key)];
    if (!e.text.empty()) *os << " text=" << ::testing::PrintToString(e.text);
    // A letter of 0 means none; only events built with ctrl() carry one.
    if (e.letter != 0) *os << " letter=" << e.letter;
    if (e.mods.shift) *os << " +shift";
    if (e.mods.alt) *os << " +alt";
    if (e.mods.ctrl) *os << " +ctrl";
    // Row and column are printed only for position reports, the one kind that sets them.
    if (e.key == Key::CursorPositionReport) *os << " " << e.row << ";" << e.column;
}

namespace {

// The text a malformed byte or cut-off sequence is expected to become; "overlong" and "surrogate"
// expect one copy per rejected byte.
const std::string kFFFD = "\xEF\xBF\xBD";
constexpr Modifiers kShift{.shift = true};
constexpr Modifiers kAlt{.alt = true};
constexpr Modifiers kCtrl{.ctrl = true};

// Builders for expected events: every field not named keeps its default, so an expected Text event
// has no letter, no row and no column.
KeyEvent text(std::string s, Modifiers m = {}) { return KeyEvent{.key = Key::Text, .text = std::move(s), .mods = m}; }
KeyEvent key(Key k, Modifiers m = {}) { return KeyEvent{.key = k, .mods = m}; }
KeyEvent ctrl(char c, Modifiers m = {}) { return KeyEvent{.key = Key::Ctrl, .letter = c, .mods = m}; }
KeyEvent paste(std::string s) { return KeyEvent{.key = Key::Paste, .text = std::move(s)}; }
KeyEvent cpr(int row, int column) {
    return KeyEvent{.key = Key::CursorPositionReport, .row = row, .column = column};
}

// One row of the main table; name also becomes the test's suffix through the generator at the
// instantiation.
struct Case {
    const char* name;
    std::string bytes;
    std::vector<KeyEvent> expected;
};

// Prints only the name, so failure lines stay short even for the 200-byte sequence.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Built once on first use; returning a reference lets ValuesIn copy the rows at registration time.
const std::vector<Case>& cases() {
    // Cases with an empty expected list are sequences the decoder reads and drops;
    // "truncated_char_then_escape_seq" shows that a cut-off character becomes one kFFFD while the
    // escape that interrupted it still decodes.
    static const std::vector<Case> table = {
        {"ascii", "hi", {text("h"), text("i")}},
        {"blank", " ", {text(" ")}},
        {"two_byte_utf8", "\xC3\xA9", {text("\xC3\xA9")}},
        {"three_byte_utf8", "\xE4\xB8\xAD\xE6\x96\x87", {text("\xE4\xB8\xAD"), text("\xE6\x96\x87")}},
        {"four_byte_utf8", "\xF0\x9F\x98\x80", {text("\xF0\x9F\x98\x80")}},
        {"invalid_lead", "\xFFx", {text(kFFFD), text("x")}},
        {"stray_continuation", "\x80", {text(kFFFD)}},
        {"truncated_char_then_ascii", "\xC3(", {text(kFFFD), text("(")}},
        {"overlong", "\xE0\x80\x80", {text(kFFFD), text(kFFFD), text(kFFFD)}},
        {"surrogate", "\xED\xA0\x80", {text(kFFFD), text(kFFFD), text(kFFFD)}},
        {"truncated_char_then_escape_seq", "\xE4\xB8\x1b[A", {text(kFFFD), key(Key::Up)}},
        {"c1_controls_dropped", "a\xC2\x80\xC2\x9B" "31m\xC2\x9F\xC2\xA0", {text("a"), text("3"), text("1"), text("m"), text("\xC2\xA0")}},
        {"enter_cr", "\r", {key(Key::Enter)}},
        {"enter_lf", "\n", {key(Key::Enter)}},
        {"tab", "\t", {key(Key::Tab)}},
        {"shift_tab", "\x1b[Z", {key(Key::ShiftTab)}},
        {"backspace_del", "\x7f", {key(Key::Backspace)}},
        {"backspace_bs", "\x08", {key(Key::Backspace)}},
        {"delete", "\x1b[3~", {key(Key::Delete)}},
        {"ctrl_delete", "\x1b[3;5~", {key(Key::Delete, kCtrl)}},
        {"csi_arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {key(Key::Up), key(Key::Down), key(Key::Right), key(Key::Left)}},
        {"ss3_arrows", "\x1bOA\x1bOB\x1bOC\x1bOD", {key(Key::Up), key(Key::Down), key(Key::Right), key(Key::Left)}},
        {"ctrl_right", "\x1b[1;5C", {key(Key::Right, kCtrl)}},
        {"shift_up", "\x1b[1;2A", {key(Key::Up, kShift)}},
        {"alt_left", "\x1b[1;3D", {key(Key::Left, kAlt)}},
        {"all_modifiers_down", "\x1b[1;8B", {key(Key::Down, {.shift = true, .alt = true, .ctrl = true})}},
        {"ss3_modifier", "\x1bO5C", {key(Key::Right, kCtrl)}},
        {"esc_prefixed_arrow", "\x1b\x1b[A", {key(Key::Up, kAlt)}},
        {"home_end_csi", "\x1b[H\x1b[F", {key(Key::Home), key(Key::End)}},
        {"home_end_ss3", "\x1bOH\x1bOF", {key(Key::Home), key(Key::End)}},
        {"home_end_tilde",
         "\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
         {key(Key::Home), key(Key::End), key(Key::Home), key(Key::End)}},
        {"ctrl_home", "\x1b[1;5H", {key(Key::Home, kCtrl)}},
        {"page_keys", "\x1b[5~\x1b[6~", {key(Key::PageUp), key(Key::PageDown)}},
        {"ctrl_letters", "\x01\x03\x04\x1a", {ctrl('a'), ctrl('c'), ctrl('d'), ctrl('z')}},
        {"ctrl_symbols", std::string("\x00\x1c\x1d\x1e\x1f", 5), {ctrl('@'), ctrl('\\'), ctrl(']'), ctrl('^'), ctrl('_')}},
        {"alt_letter", "\x1b" "a", {text("a", kAlt)}},
        {"alt_utf8", "\x1b\xC3\xA9", {text("\xC3\xA9", kAlt)}},
        {"alt_backspace", "\x1b\x7f", {key(Key::Backspace, kAlt)}},
        {"alt_enter", "\x1b\r", {key(Key::Enter, kAlt)}},
        {"alt_ctrl_c", "\x1b\x03", {ctrl('c', kAlt)}},
        {"alt_applies_once", "\x1bxy", {text("x", kAlt), text("y")}},
        {"escape_then_alt", "\x1b\x1bq", {key(Key::Escape), text("q", kAlt)}},
        {"paste", "\x1b[200~hello\x1b[201~", {paste("hello")}},
        {"paste_keeps_controls_and_escapes",
         "\x1b[200~a\r\nb\x1b[Ac\x03\x1b[201~",
         {paste("a\r\nb\x1b[Ac\x03")}},
        {"paste_utf8", "\x1b[200~\xE4\xB8\xAD\x1b[201~", {paste("\xE4\xB8\xAD")}},
        {"paste_invalid_utf8", "\x1b[200~a\xFF" "b\x1b[201~", {paste("a" + kFFFD + "b")}},
        {"empty_paste", "\x1b[200~\x1b[201~", {paste("")}},
        {"paste_then_keys", "x\x1b[200~y\x1b[201~z", {text("x"), paste("y"), text("z")}},
        {"unknown_function_key", "a\x1b[15~b", {text("a"), text("b")}},
        {"unknown_ss3", "a\x1bOPb", {text("a"), text("b")}},
        {"device_attributes_reply", "\x1b[?1;2c", {}},
        {"sgr_mouse", "\x1b[<0;10;20M", {}},
        {"focus_in", "\x1b[I", {}},
        {"insert_key", "\x1b[2~", {}},
        {"stray_paste_end", "\x1b[201~", {}},
        {"linux_console_f1", "\x1b[[Ax", {text("x")}},
        {"many_params", "\x1b[1;2;3;4;5;6;7;8;9;10zQ", {text("Q")}},
        {"overlong_sequence", "\x1b[" + std::string(200, '9') + "Az", {text("z")}},
        {"cursor_position_report", "\x1b[12;40R", {cpr(12, 40)}},
        {"cpr_between_keys", "a\x1b[1;1Rb", {text("a"), cpr(1, 1), text("b")}},
        {"cpr_without_position", "\x1b[R", {}},
        {"broken_sequence_then_ctrl_c", "\x1b[1;\x03", {ctrl('c')}},
        {"bare_csi_then_enter", "\x1b[\r", {text("[", kAlt), key(Key::Enter)}},
        {"bare_ss3_then_enter", "\x1bO\r", {text("O", kAlt), key(Key::Enter)}},
        {"escape_restarts_sequence", "\x1b[1\x1b[B", {key(Key::Down)}},
    };
    return table;
}

// Collects the keys after each part, then flushes once and collects again, so a timeout never
// falls between two parts of a sequence.
std::vector<KeyEvent> decode_in_parts(const std::vector<std::string>& parts) {
    KeyDecoder decoder;
    std::vector<KeyEvent> out;
    for (const auto& part : parts) {
        decoder.feed(part);
        for (auto& e : decoder.take_keys()) out.push_back(std::move(e));
    }
    // Only after the last part: a trailing lone escape or unfinished sequence is settled here
    // instead of staying pending.
    decoder.flush_timeout();
    for (auto& e : decoder.take_keys()) out.push_back(std::move(e));
    return out;
}

class KeyDecoderTable : public ::testing::TestWithParam<Case> {};

TEST_P(KeyDecoderTable, WholeInput) {
    const Case& c = GetParam();
    EXPECT_EQ(decode_in_parts({c.bytes}), c.expected);
}

TEST_P(KeyDecoderTable, SplitAtEveryPosition) {
    const Case& c = GetParam();
    // i runs up to the size itself, so both an empty first part and an empty last part are tried;
    // 3 bytes give 4 splits.
    for (std::size_t i = 0; i <= c.bytes.size(); ++i) {
        EXPECT_EQ(decode_in_parts({c.bytes.substr(0, i), c.bytes.substr(i)}), c.expected) << "split at " << i;
    }
}

TEST_P(KeyDecoderTable, OneByteAtATime) {
    const Case& c = GetParam();
    std::vector<std::string> parts;
    // Each byte becomes its own one-character string, so every sequence arrives one call at a
    // time.
    for (const char b : c.bytes) parts.emplace_back(1, b);
    EXPECT_EQ(decode_in_parts(parts), c.expected);
}

// The generator turns each case name into the test name; gtest needs these names unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, KeyDecoderTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Input that stops mid-sequence: what the reader's silence timeout turns it into.
struct TimeoutCase {
    const char* name;
    std::vector<std::string> steps;  // "<flush>" stands for the timeout, anything else is fed
    std::vector<KeyEvent> expected;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class KeyDecoderTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// Steps run in order on one decoder, and keys from earlier flushes queue with later ones until the
// single take_keys call.
TEST_P(KeyDecoderTimeout, Steps) {
    const TimeoutCase& c = GetParam();
    KeyDecoder decoder;
    for (const auto& step : c.steps) {
        // A flush stands for the reader hearing nothing for its timeout.
        if (step == "<flush>") {
            decoder.flush_timeout();
        } else {
            decoder.feed(step);
        }
    }
    EXPECT_EQ(decoder.take_keys(), c.expected);
    // A reader would otherwise keep waking to flush a sequence that silence never ends.
    if (c.steps.back() == "<flush>") {
        EXPECT_FALSE(decoder.has_pending_escape());
    }
}

// In "paste_survives_pauses", flushes inside a paste change nothing, and the end marker, split as
// "\x1b[2" and "01~" around a flush, still closes the paste.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyDecoderTimeout,
    ::testing::Values(
        TimeoutCase{"lone_escape_waits_for_timeout", {"\x1b"}, {}},
        TimeoutCase{"lone_escape", {"\x1b", "<flush>"}, {key(Key::Escape)}},
        TimeoutCase{"escape_then_letter_later", {"\x1b", "<flush>", "a"}, {key(Key::Escape), text("a")}},
        TimeoutCase{"double_escape", {"\x1b\x1b", "<flush>"}, {key(Key::Escape), key(Key::Escape)}},
        TimeoutCase{"triple_escape", {"\x1b\x1b\x1b", "<flush>"}, {key(Key::Escape), key(Key::Escape), key(Key::Escape)}},
        TimeoutCase{"alt_bracket", {"\x1b[", "<flush>"}, {text("[", kAlt)}},
        TimeoutCase{"alt_o", {"\x1bO", "<flush>"}, {text("O", kAlt)}},
        TimeoutCase{"escape_then_alt_bracket", {"\x1b\x1b[", "<flush>"}, {key(Key::Escape), text("[", kAlt)}},
        TimeoutCase{"incomplete_sequence_dropped", {"\x1b[1;5", "<flush>", "C"}, {text("C")}},
        TimeoutCase{"linux_function_prefix_dropped", {"\x1b[[", "<flush>", "x"}, {text("x")}},
        TimeoutCase{"linux_function_prefix_dropped_at_end", {"\x1b[[", "<flush>"}, {}},
        TimeoutCase{"alt_linux_function_prefix_dropped", {"\x1b\x1b[[", "<flush>", "x", "\r"}, {text("x"), key(Key::Enter)}},
        TimeoutCase{"paste_survives_pauses", {"\x1b[200~ab", "<flush>", "c\x1b[2", "<flush>", "01~"}, {paste("abc")}},
        TimeoutCase{"flush_without_pending", {"a", "<flush>", "<flush>"}, {text("a")}},
        TimeoutCase{"partial_utf8_is_not_an_escape", {"\xE4\xB8", "<flush>", "\xAD"}, {text("\xE4\xB8\xAD")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyDecoder, PendingEscapeOnlyForIncompleteSequences) {
    // Pending only while an escape sequence is unfinished outside a paste: partial UTF-8, a
    // finished sequence, and an escape inside an open paste all report false.
    const std::vector<std::pair<std::string, bool>> table = {
        {"\x1b", true},        {"\x1b\x1b", true},      {"\x1b[", true},         {"\x1b[1;", true},
        {"\x1bO", true},       {"\x1b[[", true},        {"a", false},            {"\x1b[A", false},
        {"\xE4\xB8", false},   {"\x1b[200~x", false},   {"\x1b[200~\x1b", false}, {"", false},
    };
    for (const auto& [bytes, pending] : table) {
        // A new decoder for each row, so one row's leftovers cannot make the next row pending.
        KeyDecoder decoder;
        decoder.feed(bytes);
        EXPECT_EQ(decoder.has_pending_escape(), pending) << ::testing::PrintToString(bytes);
    }
}

// next_key removes one event from the front; take_keys removes all that remain, in the order they
// were fed.
TEST(KeyDecoder, KeysQueueUntilTaken) {
    KeyDecoder decoder;
    EXPECT_FALSE(decoder.has_key());
    // An empty queue gives nullopt instead of failing.
    EXPECT_EQ(decoder.next_key(), std::nullopt);
    decoder.feed("ab");
    decoder.feed("\x1b[A");
    ASSERT_TRUE(decoder.has_key());
    EXPECT_EQ(decoder.next_key(), text("a"));
    EXPECT_EQ(decoder.take_keys(), (std::vector<KeyEvent>{text("b"), key(Key::Up)}));
    EXPECT_FALSE(decoder.has_key());
}

// True only for a Ctrl event with that letter and no Alt; a Text event with the same letter does
// not count.
TEST(KeyDecoder, IsCtrl) {
    EXPECT_TRUE(is_ctrl(ctrl('c'), 'c'));
    EXPECT_FALSE(is_ctrl(ctrl('c', kAlt), 'c'));
    EXPECT_FALSE(is_ctrl(ctrl('d'), 'c'));
    EXPECT_FALSE(is_ctrl(text("c"), 'c'));
}

// Valid sequences pass through unchanged, while malformed bytes become kFFFD: a cut-off but valid
// start such as "\xE4\xB8" yields one copy, and bytes that cannot begin a valid sequence yield one
// each.
TEST(SanitizeUtf8, ReplacesOnlyMalformedBytes) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", ""},
        {"plain", "plain"},
        {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + kFFFD + "b"},
        {"\xC3", kFFFD},
        {"\xE4\xB8", kFFFD},
        {"\xE4\xB8" "a", kFFFD + "a"},
        {"\xC0\xAF", kFFFD + kFFFD},
        {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
        {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
    };
    // PrintToString shows the input with its bytes escaped in the failure message.
    for (const auto& [in, out] : table) EXPECT_EQ(sanitize_utf8(in), out) << ::testing::PrintToString(in);
}

}  // namespace
}  // namespace zelkor::tui
