/*
 * Drives LineEditor with scripted key events and checks the buffer's text, its cursor in code
 * points and the result of the last key. One table covers editing bindings. Another covers moves
 * and deletions that step over whole characters built from several code points. Others walk a
 * History, where the unsent draft returns below the newest entry. Each case builds a fresh editor,
 * so no state carries from one case to the next.
 */
#include "tui/line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkor::tui {
namespace {

// Builds typed text, a named key, or a Ctrl chord given by its letter; the other fields keep their
// defaults.
KeyEvent text(std::string t) { return KeyEvent{.key = Key::Text, .text = std::move(t)}; }
KeyEvent key(Key k) { return KeyEvent{.key = k}; }
KeyEvent ctrl(char letter) { return KeyEvent{.key = Key::Ctrl, .letter = letter}; }

TEST(LineEditor, EditingKeys) {
    struct Case {
        std::string name;
        std::vector<KeyEvent> keys;
        std::string text;
        std::size_t cursor;
        EditResult last;
    };
    // The cursor counts code points, so 'a你b' ends at 3 though 你 is three bytes. In the ctrl+w
    // case the text is 'ab cd ', and 'cd ' goes, leaving 'ab ' at 3. A paste turns both CRLF and a
    // lone CR into a newline, so 'x\r\ny\rz' becomes five code points. Ctrl+a, ctrl+e and ctrl+b
    // act as Home, End and Left. Ctrl+d ends input only on an empty line and deletes otherwise.
    const std::vector<Case> cases{
        {"typing", {text("a"), text("你"), text("b")}, "a你b", 3, EditResult::Changed},
        {"insert in the middle", {text("a"), text("c"), key(Key::Left), text("b")}, "abc", 2, EditResult::Changed},
        {"backspace removes one code point", {text("a"), text("你"), key(Key::Backspace)}, "a", 1, EditResult::Changed},
        {"backspace at the start", {text("a"), key(Key::Home), key(Key::Backspace)}, "a", 0, EditResult::Ignored},
        {"delete under the cursor", {text("a"), text("b"), ctrl('a'), key(Key::Delete)}, "b", 0, EditResult::Changed},
        {"end and right at the end", {text("a"), ctrl('e'), key(Key::Right)}, "a", 1, EditResult::Ignored},
        {"ctrl+w deletes the word before", {text("a"), text("b"), text(" "), text("c"), text("d"), text(" "), ctrl('w')},
         "ab ", 3, EditResult::Changed},
        {"ctrl+u deletes to the start", {text("a"), text("b"), key(Key::Left), ctrl('u')}, "b", 0, EditResult::Changed},
        {"ctrl+k deletes to the end", {text("a"), text("b"), ctrl('b'), ctrl('k')}, "a", 1, EditResult::Changed},
        {"paste with line breaks", {KeyEvent{.key = Key::Paste, .text = "x\r\ny\rz"}}, "x\ny\nz", 5, EditResult::Changed},
        {"alt+letter is not text", {KeyEvent{.key = Key::Text, .text = "b", .mods = {.alt = true}}}, "", 0,
         EditResult::Ignored},
        {"enter accepts", {text("a"), key(Key::Enter)}, "a", 1, EditResult::Accepted},
        {"ctrl+c interrupts", {text("a"), ctrl('c')}, "a", 1, EditResult::Interrupted},
        {"ctrl+d on an empty line ends the input", {ctrl('d')}, "", 0, EditResult::EndOfInput},
        {"ctrl+d on text deletes", {text("a"), key(Key::Home), ctrl('d')}, "", 0, EditResult::Changed},
        {"unbound key", {text("a"), key(Key::PageUp)}, "a", 1, EditResult::Ignored},
    };
    for (const auto& c : cases) {
        LineEditor editor;
        // Only the result of the final key is checked; earlier results are overwritten.
        EditResult last = EditResult::Ignored;
        for (const auto& k : c.keys) last = editor.handle(k);
        EXPECT_EQ(editor.buffer().text(), c.text) << c.name;
        EXPECT_EQ(editor.buffer().cursor(), c.cursor) << c.name;
        EXPECT_EQ(last, c.last) << c.name;
    }
}

// The decoder hands over one code point per key, so a character made of several arrives in
// pieces; the cursor still steps over what shows as one character.
TEST(LineEditor, MovesDeletesAndInsertsByWholeCharacters) {
    // A base emoji with its skin-tone modifier, a letter with a combining mark, regional
    // indicators and code points joined by zero-width joiners each show as one or two characters
    // but take several code points.
    const std::string thumb = "\U0001F44D\U0001F3FD";                          // 👍🏽
    const std::string e_acute = "e\u0301";                                        // e + combining acute
    const std::string flags = "\U0001F1FA\U0001F1F8\U0001F1EB\U0001F1F7";        // 🇺🇸🇫🇷
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";    // ZWJ sequence
    const KeyEvent left = key(Key::Left);
    const KeyEvent right = key(Key::Right);
    const auto paste = [](std::string t) { return KeyEvent{.key = Key::Paste, .text = std::move(t)}; };
    struct Case {
        std::string name;
        std::vector<KeyEvent> keys;
        std::string text;
        std::size_t cursor;  // code points
    };
    // In the first case the cursor sits at 3 after 'a' and the thumb's two code points. Left jumps
    // both to 1, so Z lands before the thumb and leaves the cursor at 2. Four regional indicators
    // pair into two flags: Left from 4 lands at 2, and Backspace removes the first flag's two code
    // points, leaving 0. Typing e before a lone combining mark joins them, so the cursor goes past
    // both, to 2.
    const std::vector<Case> cases{
        {"left over a skin tone, then typing", {text("a"), text("\U0001F44D"), text("\U0001F3FD"), left, text("Z")},
         "aZ" + thumb, 2},
        {"backspace over a skin tone", {text("a"), text("\U0001F44D"), text("\U0001F3FD"), key(Key::Backspace)}, "a", 1},
        {"right over a skin tone", {paste(thumb + "b"), key(Key::Home), right, text("Z")}, thumb + "Zb", 3},
        {"combining mark typed after its letter", {text("e"), text("\u0301"), text("x"), left, left, text("Z")},
         "Z" + e_acute + "x", 1},
        {"delete takes the letter with its marks", {paste("a\u0300\u0301b"), key(Key::Home), key(Key::Delete)}, "b", 0},
        {"ctrl+d takes the letter with its marks", {paste(e_acute + "x"), key(Key::Home), ctrl('d')}, "x", 0},
        {"flags are two characters", {paste(flags), left, key(Key::Backspace)}, "\U0001F1EB\U0001F1F7", 0},
        {"right over a flag", {paste(flags), key(Key::Home), right}, flags, 2},
        {"zwj sequence is one character", {paste(family + "x"), key(Key::Home), key(Key::Delete)}, "x", 0},
        {"left over a zwj sequence", {paste("a" + family), left, text("Z")}, "aZ" + family, 2},
        {"backspace over a zwj sequence", {paste("a" + family), key(Key::Backspace)}, "a", 1},
        {"text joining what follows leaves the cursor after the whole character",
         {paste("\u0301x"), key(Key::Home), text("e")}, e_acute + "x", 2},
        {"a pasted tab stays a tab", {paste("a\tb"), left, key(Key::Backspace)}, "ab", 1},
    };
    // Here only the final text and cursor are checked, not what each key returned.
    for (const auto& c : cases) {
        LineEditor editor;
        for (const auto& k : c.keys) editor.handle(k);
        EXPECT_EQ(editor.buffer().text(), c.text) << c.name;
        EXPECT_EQ(editor.buffer().cursor(), c.cursor) << c.name;
    }
}

TEST(LineEditor, TextBeforeCursor) {
    LineBuffer buffer;
    // With the cursor at 5, the text before it is the first five characters, '/help'.
    buffer.set_text("/help me", 5);
    EXPECT_EQ(buffer.text_before_cursor(), "/help");
    // A cursor past the end is clamped to the text length: 99 on 'abc' becomes 3.
    buffer.set_text("abc", 99);
    EXPECT_EQ(buffer.cursor(), 3u);
}

TEST(LineEditor, HistoryWalkKeepsTheDraft) {
    History history;
    history.add("first");
    history.add("second");
    history.add("second");  // a repeat of the newest is not stored again
    history.add("   ");      // nor a blank line
    EXPECT_EQ(history.entries(), (std::vector<std::string>{"first", "second"}));

    // The editor walks the history it is given: Up and ctrl+p go to older entries, Down and ctrl+n
    // to newer ones. The typed 'd' becomes the draft at the first Up. Stepping beyond either end
    // returns Ignored and keeps the text shown.
    LineEditor editor(&history);
    editor.handle(text("d"));
    EXPECT_EQ(editor.handle(key(Key::Up)), EditResult::Changed);
    EXPECT_EQ(editor.buffer().text(), "second");
    editor.handle(ctrl('p'));
    EXPECT_EQ(editor.buffer().text(), "first");
    EXPECT_EQ(editor.handle(key(Key::Up)), EditResult::Ignored);  // the oldest
    EXPECT_EQ(editor.buffer().text(), "first");
    editor.handle(key(Key::Down));
    EXPECT_EQ(editor.buffer().text(), "second");
    editor.handle(ctrl('n'));
    EXPECT_EQ(editor.buffer().text(), "d");  // the draft comes back below the newest
    EXPECT_EQ(editor.handle(key(Key::Down)), EditResult::Ignored);
    EXPECT_EQ(editor.buffer().text(), "d");
}

// Without a history, Up has nothing to recall, so it is ignored and the typed text stays.
TEST(LineEditor, NoHistoryMeansNoWalk) {
    LineEditor editor;
    editor.handle(text("a"));
    EXPECT_EQ(editor.handle(key(Key::Up)), EditResult::Ignored);
    EXPECT_EQ(editor.buffer().text(), "a");
}

}  // namespace
}  // namespace zelkor::tui
