#pragma once
// The core of a one-line editor: the text with its cursor, the history of earlier lines, and the
// editing keys. Pure state: drawing and reading belong to the application that hosts it.
//
// Keys: text and pastes insert (a pasted line break is kept as "\n"); Left, Right, Home, End,
// Ctrl+A, Ctrl+E, Ctrl+B, Ctrl+F move; Backspace, Delete, Ctrl+H, Ctrl+W (word before),
// Ctrl+U (to the start), Ctrl+K (to the end) delete; Up and Down (Ctrl+P, Ctrl+N) walk the
// history; Enter accepts; Ctrl+C interrupts; Ctrl+D on an empty line ends the input (otherwise
// it deletes the character under the cursor).

#include "tui/key_decoder.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::tui {

// Text and cursor; positions count code points. The cursor stands between extended grapheme
// clusters and moves and deletes over whole ones, so "👍🏽", a letter with its combining marks, a
// flag or a ZWJ sequence is one step.
class LineBuffer {
public:
    std::string text() const;
    std::string text_before_cursor() const;
    std::size_t cursor() const noexcept { return cursor_; }
    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }

    // Replaces the text; the cursor goes to `cursor` (clamped), or to the end.
    void set_text(std::string_view text, std::optional<std::size_t> cursor = std::nullopt);
    void insert(std::string_view text);

    // Each returns whether anything changed.
    bool delete_before();
    bool delete_after();
    bool delete_word_before();  // back over blanks, then over the word before them
    bool delete_to_start();
    bool delete_to_end();
    bool move_left();
    bool move_right();
    bool move_home();
    bool move_end();

private:
    void snap_cursor();

    std::u32string text_;
    std::size_t cursor_ = 0;
};

// Earlier lines, oldest first, and the walk through them while a line is being edited. The line
// being edited is kept while walking and comes back below the newest entry.
class History {
public:
    // Appends `line` unless it is blank or equal to the newest entry; ends any walk.
    void add(std::string line);
    const std::vector<std::string>& entries() const noexcept { return entries_; }

    // The entry before the one shown (starting from `current`, the line being edited); absent
    // at the oldest entry.
    std::optional<std::string> previous(std::string_view current);
    // The entry after the one shown, or the line being edited below the newest; absent when not
    // walking.
    std::optional<std::string> next();
    void reset_walk() noexcept;

private:
    std::vector<std::string> entries_;
    std::optional<std::size_t> position_;
    std::string draft_;
};

enum class EditResult {
    Ignored,      // the key means nothing here
    Changed,      // text or cursor changed: redraw
    Accepted,     // Enter: the line is done
    Interrupted,  // Ctrl+C
    EndOfInput,   // Ctrl+D on an empty line
};

// Whether `key` edits the line where it stands (types, pastes, deletes or moves the cursor), as
// opposed to accepting, interrupting or ending it, or replacing it from the history.
bool edits_line_in_place(const KeyEvent& key) noexcept;

class LineEditor {
public:
    explicit LineEditor(History* history = nullptr) : history_(history) {}

    EditResult handle(const KeyEvent& key);

    LineBuffer& buffer() noexcept { return buffer_; }
    const LineBuffer& buffer() const noexcept { return buffer_; }

private:
    LineBuffer buffer_;
    History* history_;
};

}  // namespace zelkor::tui
