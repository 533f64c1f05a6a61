/*
 * Keeps the state of a one-line editor. LineBuffer holds the text as UTF-32 code points, with a
 * cursor that steps over whole grapheme clusters. History stores accepted lines and a walk through
 * them that remembers the line being edited. LineEditor::handle turns each key into one buffer or
 * history call and reports an EditResult. Text enters and leaves as UTF-8 and is decoded only in
 * set_text and insert. A history step replaces the whole buffer through set_text.
 */
#include "tui/line_editor.h"

#include "platform/unicode.h"

#include <algorithm>
#include <utility>

namespace zelkor::tui {

// ---- LineBuffer -------------------------------------------------------------------------------

std::string LineBuffer::text() const { return platform::encode_utf8(text_); }

std::string LineBuffer::text_before_cursor() const {
    // The split is by code point on the UTF-32 text, and only the prefix is encoded back to UTF-8.
    return platform::encode_utf8(std::u32string_view(text_).substr(0, cursor_));
}

void LineBuffer::set_text(std::string_view text, std::optional<std::size_t> cursor) {
    text_ = platform::decode_utf8(text);
    // Clamped to the text length: with "ab", a requested cursor of 5 becomes 2, and no value means
    // the end.
    cursor_ = std::min(cursor.value_or(text_.size()), text_.size());
    snap_cursor();
}

void LineBuffer::insert(std::string_view text) {
    std::u32string added = platform::decode_utf8(text);
    // Terminals send a pasted line break as CR (or CR LF).
    std::u32string cleaned;
    // A lone CR becomes "\n", and CR LF collapses to one "\n", so "a\r\nb" is stored as "a\nb".
    for (std::size_t i = 0; i < added.size(); ++i) {
        if (added[i] == U'\r') {
            cleaned.push_back(U'\n');
            if (i + 1 < added.size() && added[i + 1] == U'\n') ++i;
        } else {
            cleaned.push_back(added[i]);
        }
    }
    text_.insert(cursor_, cleaned);
    // The cursor advances by the cleaned length: inserting "x\r\ny" moves it 3 positions, not 4.
    cursor_ += cleaned.size();
    snap_cursor();
}

// Going back one boundary and forward again returns cursor_ when it already stands on a boundary.
// Otherwise it lands on the end of the cluster around the cursor. At the end of the text nothing
// moves.
void LineBuffer::snap_cursor() {
    // Inside a cluster (text joined what followed it): to the cluster's end.
    const std::size_t after = platform::next_grapheme_boundary(text_, platform::previous_grapheme_boundary(text_, cursor_));
    if (cursor_ < text_.size() && after != cursor_) cursor_ = after;
}

bool LineBuffer::delete_before() {
    if (cursor_ == 0) return false;
    // Starting from the previous cluster's start removes a multi-code-point cluster in a single
    // erase.
    const std::size_t start = platform::previous_grapheme_boundary(text_, cursor_);
    text_.erase(start, cursor_ - start);
    cursor_ = start;
    return true;
}

bool LineBuffer::delete_after() {
    if (cursor_ >= text_.size()) return false;
    text_.erase(cursor_, platform::next_grapheme_boundary(text_, cursor_) - cursor_);
    return true;
}

// Steps by code points and looks only at white space. With "foo bar  " and the cursor at the end,
// it erases "bar  ".
bool LineBuffer::delete_word_before() {
    std::size_t start = cursor_;
    while (start > 0 && platform::is_white_space(text_[start - 1])) --start;
    while (start > 0 && !platform::is_white_space(text_[start - 1])) --start;
    if (start == cursor_) return false;
    text_.erase(start, cursor_ - start);
    cursor_ = start;
    return true;
}

bool LineBuffer::delete_to_start() {
    if (cursor_ == 0) return false;
    text_.erase(0, cursor_);
    cursor_ = 0;
    return true;
}

bool LineBuffer::delete_to_end() {
    if (cursor_ >= text_.size()) return false;
    text_.erase(cursor_);
    return true;
}

bool LineBuffer::move_left() {
    if (cursor_ == 0) return false;
    cursor_ = platform::previous_grapheme_boundary(text_, cursor_);
    return true;
}

bool LineBuffer::move_right() {
    if (cursor_ >= text_.size()) return false;
    cursor_ = platform::next_grapheme_boundary(text_, cursor_);
    return true;
}

// std::exchange returns the old cursor, so the result is true only when the cursor actually moved.
bool LineBuffer::move_home() { return std::exchange(cursor_, 0) != 0; }

bool LineBuffer::move_end() { return std::exchange(cursor_, text_.size()) != text_.size(); }

// ---- History ----------------------------------------------------------------------------------

void History::add(std::string line) {
    // The walk ends even when the line is then rejected.
    reset_walk();
    if (platform::trim_white_space(line).empty()) return;
    // Only a repeat of the newest entry is dropped; older duplicates stay.
    if (!entries_.empty() && entries_.back() == line) return;
    entries_.push_back(std::move(line));
}

std::optional<std::string> History::previous(std::string_view current) {
    if (entries_.empty()) return std::nullopt;
    // The first step saves the edited line and starts one past the newest entry. With [a, b], Up
    // gives "b", then "a", then nothing, with the position staying at 0.
    if (!position_) {
        draft_ = std::string(current);
        position_ = entries_.size();
    }
    if (*position_ == 0) return std::nullopt;
    --*position_;
    return entries_[*position_];
}

std::optional<std::string> History::next() {
    if (!position_) return std::nullopt;
    // From the newest entry, Down ends the walk and hands back the saved line, leaving the draft
    // empty.
    if (*position_ + 1 >= entries_.size()) {
        position_.reset();
        return std::exchange(draft_, {});
    }
    ++*position_;
    return entries_[*position_];
}

void History::reset_walk() noexcept {
    position_.reset();
    draft_.clear();
}

// ---- LineEditor -------------------------------------------------------------------------------

bool edits_line_in_place(const KeyEvent& key) noexcept {
    // Any key pressed with Alt counts as not editing in place.
    if (key.mods.alt) return false;
    switch (key.key) {
        case Key::Text:
        case Key::Paste:
        case Key::Backspace:
        case Key::Delete:
        case Key::Left:
        case Key::Right:
        case Key::Home:
        case Key::End: return true;
        // Ctrl+D is left out: on an empty line it ends the input.
        case Key::Ctrl: return std::string_view("aebfwuk").find(key.letter) != std::string_view::npos;
        default: return false;
    }
}

EditResult LineEditor::handle(const KeyEvent& key) {
    // A move that changes nothing, such as Left at the start, gives Ignored, so no redraw is
    // needed.
    auto changed = [](bool did) { return did ? EditResult::Changed : EditResult::Ignored; };
    switch (key.key) {
        case Key::Text:
        case Key::Paste:
            if (key.mods.alt) return EditResult::Ignored;
            buffer_.insert(key.text);
            return EditResult::Changed;
        case Key::Enter:
            if (key.mods.alt) return EditResult::Ignored;
            // Ends any walk, so the next Up starts again from the newest entry.
            if (history_ != nullptr) history_->reset_walk();
            return EditResult::Accepted;
        case Key::Backspace: return changed(buffer_.delete_before());
        case Key::Delete: return changed(buffer_.delete_after());
        case Key::Left: return changed(buffer_.move_left());
        case Key::Right: return changed(buffer_.move_right());
        case Key::Home: return changed(buffer_.move_home());
        case Key::End: return changed(buffer_.move_end());
        case Key::Up:
        case Key::Down: break;
        case Key::Ctrl:
            if (key.mods.alt) return EditResult::Ignored;
            switch (key.letter) {
                case 'c': return EditResult::Interrupted;
                case 'd':
                    // On a line that is not empty it deletes forward, which at the end of the line
                    // gives Ignored.
                    if (buffer_.empty()) return EditResult::EndOfInput;
                    return changed(buffer_.delete_after());
                case 'a': return changed(buffer_.move_home());
                case 'e': return changed(buffer_.move_end());
                case 'b': return changed(buffer_.move_left());
                case 'f': return changed(buffer_.move_right());
                case 'w': return changed(buffer_.delete_word_before());
                case 'u': return changed(buffer_.delete_to_start());
                case 'k': return changed(buffer_.delete_to_end());
                case 'p':
                case 'n': break;
                default: return EditResult::Ignored;
            }
            break;
        default: return EditResult::Ignored;
    }
    // History walk: Up / Ctrl+P, Down / Ctrl+N.
    if (history_ == nullptr || key.mods.alt) return EditResult::Ignored;
    const bool back = key.key == Key::Up || (key.key == Key::Ctrl && key.letter == 'p');
    // Only the first step of a walk uses the current text, saving it as the draft.
    const auto line = back ? history_->previous(buffer_.text()) : history_->next();
    if (!line) return EditResult::Ignored;
    // With no cursor given, the cursor goes to the end of the recalled line.
    buffer_.set_text(*line);
    return EditResult::Changed;
}

}  // namespace zelkor::tui
