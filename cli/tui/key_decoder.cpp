/*
 * Decodes terminal input one byte at a time with a state machine. step() dispatches on state_ to
 * ground, utf8, esc, sequence or paste, and finish_csi/finish_ss3 turn a completed sequence into
 * keys. Every key except a paste goes through emit(), which adds a pending Alt from ESC + key,
 * onto keys_. Callers drain keys_ with next_key() or take_keys() and may return unused keys with
 * put_back(). State carries over between feeds, and flush_timeout() is the only way a held ESC
 * resolves once input stops.
 */
#include "tui/key_decoder.h"

#include <algorithm>

namespace zelkor::tui {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// The bracketed-paste end marker; paste() watches its buffer's tail for it, so nothing inside a
// paste is decoded as keys.
constexpr std::string_view kPasteEnd = "\x1b[201~";
// Longest parameter run kept; real keys and replies are far shorter, and anything longer is
// swallowed without growing the buffer.
constexpr std::size_t kMaxParams = 32;

// Bytes after `lead` that complete its character; 0 when `lead` cannot start one.
int utf8_continuations(unsigned char lead) noexcept {
    if (lead >= 0xC2 && lead <= 0xDF) return 1;
    if (lead >= 0xE0 && lead <= 0xEF) return 2;
    if (lead >= 0xF0 && lead <= 0xF4) return 3;
    // Continuation bytes 0x80..0xBF, 0xC0, 0xC1 and 0xF5..0xFF land here.
    return 0;
}

// Whether `byte` may follow `lead` as its first continuation byte (rules out overlong forms,
// surrogates and code points above U+10FFFF) or as a later one.
bool valid_continuation(unsigned char lead, bool first, unsigned char byte) noexcept {
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // The narrowed ranges apply only to the byte right after the lead: E0 needs A0..BF, ED needs
    // 80..9F (so ED A0 80 is refused), F0 needs 90..BF, F4 needs 80..8F.
    if (first) {
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    return byte >= low && byte <= high;
}

Modifiers modifiers_from_param(int value) noexcept {
    // value − 1 is a bit mask (shift 1, alt 2, ctrl 4, 8 folded into alt); 5 gives bits 4, Ctrl; 0
    // or 1 means none.
    if (value < 2) return {};
    const int bits = value - 1;
    return Modifiers{.shift = (bits & 1) != 0, .alt = (bits & (2 | 8)) != 0, .ctrl = (bits & 4) != 0};
}

// Splits "1;5" into numbers; nullopt when anything but digits and ';' is present (private
// markers, sub-parameters, intermediates: sequences this decoder does not know).
std::optional<std::vector<int>> numeric_params(std::string_view params) {
    std::vector<int> values;
    int current = 0;
    for (const char c : params) {
        if (c == ';') {
            values.push_back(current);
            current = 0;
        } else if (c >= '0' && c <= '9') {
            // Clamped so a long digit run cannot overflow int.
            current = std::min(current * 10 + (c - '0'), 1'000'000);
        } else {
            return std::nullopt;
        }
    }
    // A trailing ';' still adds its 0 ("1;" gives {1, 0}), ";5" gives {0, 5}, an empty run gives
    // no values.
    if (!params.empty()) values.push_back(current);
    return values;
}

std::optional<Key> cursor_key(char final_byte) noexcept {
    switch (final_byte) {
        case 'A': return Key::Up;
        case 'B': return Key::Down;
        case 'C': return Key::Right;
        case 'D': return Key::Left;
        case 'H': return Key::Home;
        case 'F': return Key::End;
        default: return std::nullopt;
    }
}

std::optional<Key> tilde_key(int code) noexcept {
    switch (code) {
        case 1:
        case 7: return Key::Home;
        case 4:
        case 8: return Key::End;
        case 3: return Key::Delete;
        case 5: return Key::PageUp;
        case 6: return Key::PageDown;
        default: return std::nullopt;
    }
}

// The ESC ESC prefix ORs into whatever Alt the parameter already carries, so both ways of sending
// Alt+Up agree.
Modifiers merge(Modifiers mods, bool alt) noexcept {
    mods.alt = mods.alt || alt;
    return mods;
}

}  // namespace

bool is_ctrl(const KeyEvent& event, char letter) noexcept {
    // Requiring no Alt keeps ESC followed by Ctrl+C from counting as Ctrl+C.
    return event.key == Key::Ctrl && event.letter == letter && !event.mods.alt;
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        const int need = utf8_continuations(lead);
        std::size_t j = i + 1;
        bool ok = need > 0;
        // j ends one past the last byte examined, a failing byte included.
        for (int k = 0; ok && k < need; ++k, ++j) {
            ok = j < bytes.size() && valid_continuation(lead, k == 0, static_cast<unsigned char>(bytes[j]));
        }
        if (ok) {
            out.append(bytes.substr(i, j - i));
            i = j;
        } else {
            // Example: E2 82 41 fails at 41 with j = 3, so one U+FFFD replaces E2 82 and decoding
            // resumes at 41.
            out.append(kReplacement);
            // Resume at the first byte that did not fit: it may start a character of its own.
            i = std::max(i + 1, j - 1);
        }
    }
    return out;
}

void KeyDecoder::feed(std::string_view bytes) {
    // No lookahead: each byte moves the state, which is why a sequence may be split across feeds
    // anywhere.
    for (const char c : bytes) step(static_cast<unsigned char>(c));
}

bool KeyDecoder::has_pending_escape() const noexcept {
    // Utf8 and Paste are left out, so silence never flushes a half-typed character.
    return state_ == State::Esc || state_ == State::Csi || state_ == State::Ss3 ||
           state_ == State::LinuxFunction;
}

void KeyDecoder::flush_timeout() {
    switch (state_) {
        case State::Esc:
            // Each ESC held becomes its own Escape: ESC ESC then silence gives two.
            for (int i = 0; i < esc_count_; ++i) emit_key(Key::Escape);
            break;
        case State::Csi:
        case State::Ss3:
            // emit_alt_introducer picks '[' or 'O' from state_, so this runs before state_ is
            // reset below.
            if (params_.empty() && !params_overflow_) emit_alt_introducer();
            break;
        case State::LinuxFunction:
            break;  // ESC [ [ without its key: dropped like any incomplete sequence
        default:
            return;  // nothing held that silence resolves
    }
    // Ground, Utf8 and Paste returned above and keep their state.
    state_ = State::Ground;
    esc_count_ = 0;
}

std::optional<KeyEvent> KeyDecoder::next_key() {
    if (keys_.empty()) return std::nullopt;
    KeyEvent event = std::move(keys_.front());
    keys_.pop_front();
    return event;
}

std::vector<KeyEvent> KeyDecoder::take_keys() {
    std::vector<KeyEvent> out(std::make_move_iterator(keys_.begin()), std::make_move_iterator(keys_.end()));
    keys_.clear();
    return out;
}

void KeyDecoder::put_back(std::deque<KeyEvent> keys) {
    // Inserting at the front keeps the returned keys, in order, ahead of any decoded since.
    keys_.insert(keys_.begin(), std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
}

void KeyDecoder::step(unsigned char byte) {
    switch (state_) {
        case State::Ground: ground(byte); break;
        case State::Utf8: utf8(byte); break;
        case State::Esc: esc(byte); break;
        case State::Csi:
        case State::Ss3: sequence(byte); break;
        case State::LinuxFunction:
            // ESC [ [ A .. ESC [ [ E: the Linux console's F1..F5; one more byte to swallow.
            state_ = State::Ground;
            esc_count_ = 0;
            // A printable byte is the swallowed key letter; anything else was not part of the
            // sequence and is decoded afresh from Ground, e.g. ESC [ [ then CR gives Enter.
            if (byte < 0x20 || byte > 0x7E) step(byte);
            break;
        case State::Paste: paste(byte); break;
    }
}

void KeyDecoder::ground(unsigned char byte) {
    if (byte == 0x1B) {
        state_ = State::Esc;
        esc_count_ = 1;
        return;
    }
    if (byte == '\r' || byte == '\n') return emit_key(Key::Enter);
    if (byte == '\t') return emit_key(Key::Tab);
    if (byte == 0x7F || byte == 0x08) return emit_key(Key::Backspace);
    if (byte < 0x20) {
        char letter = '@';
        // 0 stays '@'; 0x1C..0x1F index "\\]^_", e.g. 0x1D gives ']'. 0x1B was handled above.
        if (byte >= 1 && byte <= 26) letter = static_cast<char>('a' + byte - 1);
        if (byte >= 0x1C) letter = "\\]^_"[byte - 0x1C];
        return emit(KeyEvent{.key = Key::Ctrl, .letter = letter});
    }
    if (byte < 0x80) return emit(KeyEvent{.key = Key::Text, .text = std::string(1, static_cast<char>(byte))});
    utf8_need_ = utf8_continuations(byte);
    if (utf8_need_ == 0) return emit(KeyEvent{.key = Key::Text, .text = std::string(kReplacement)});
    utf8_.assign(1, static_cast<char>(byte));
    state_ = State::Utf8;
}

void KeyDecoder::utf8(unsigned char byte) {
    const auto lead = static_cast<unsigned char>(utf8_.front());
    if (!valid_continuation(lead, utf8_.size() == 1, byte)) {
        state_ = State::Ground;
        emit(KeyEvent{.key = Key::Text, .text = std::string(kReplacement)});
        // The rejected byte was not part of the character and may start something of its own (ESC,
        // a new lead).
        ground(byte);
        return;
    }
    utf8_.push_back(static_cast<char>(byte));
    if (--utf8_need_ > 0) return;
    state_ = State::Ground;
    // U+0080..U+009F are C1 controls, not characters: no key, so none reaches the line.
    const bool c1_control = lead == 0xC2 && byte <= 0x9F;
    if (!c1_control) emit(KeyEvent{.key = Key::Text, .text = std::move(utf8_)});
    utf8_.clear();
}

void KeyDecoder::esc(unsigned char byte) {
    if (byte == 0x1B) {
        // ESC ESC may introduce an Alt-prefixed sequence (ESC ESC [ A); a third ESC settles the
        // first one as a plain Escape.
        if (esc_count_ == 2) emit_key(Key::Escape);
        esc_count_ = 2;
        return;
    }
    // esc_count_ is kept into the sequence so finish_csi/finish_ss3 can add Alt for ESC ESC [ ...
    if (byte == '[' || byte == 'O') {
        state_ = byte == '[' ? State::Csi : State::Ss3;
        params_.clear();
        params_overflow_ = false;
        return;
    }
    // ESC + key: the key with Alt.
    if (esc_count_ == 2) emit_key(Key::Escape);
    state_ = State::Ground;
    esc_count_ = 0;
    // emit() applies alt_next_ to the next key ground() yields from this byte, even a UTF-8
    // character finished later.
    alt_next_ = true;
    ground(byte);
}

void KeyDecoder::sequence(unsigned char byte) {
    // Past kMaxParams bytes only the overflow flag is set; the sequence is still consumed up to
    // its final byte and then dropped.
    if (byte >= 0x20 && byte <= 0x3F) {
        if (params_.size() < kMaxParams) {
            params_.push_back(static_cast<char>(byte));
        } else {
            params_overflow_ = true;
        }
        return;
    }
    // Controls, ESC and bytes from 0x7F up cannot belong to the sequence.
    if (byte < 0x40 || byte > 0x7E) return abandon_sequence(byte);
    const bool csi = state_ == State::Csi;
    // Set before finishing so finish_csi can switch to Paste on ESC [ 200 ~.
    state_ = State::Ground;
    if (csi && byte == '[' && params_.empty()) {
        state_ = State::LinuxFunction;
        return;
    }
    if (!params_overflow_) {
        if (csi) {
            finish_csi(static_cast<char>(byte));
        } else {
            finish_ss3(static_cast<char>(byte));
        }
    }
    // Cleared only after finish_csi/finish_ss3, which read it for the Alt prefix.
    esc_count_ = 0;
}

void KeyDecoder::finish_csi(char final_byte) {
    const bool alt = esc_count_ == 2;
    const auto params = numeric_params(params_);
    // e.g. ESC [ ? 1 ; 2 c, with its '?', is dropped whole.
    if (!params) return;  // unknown: swallowed
    // Missing parameters read as 0, which gives no modifiers, so ESC [ A is plain Up.
    const auto param = [&](std::size_t i) { return i < params->size() ? (*params)[i] : 0; };
    if (const auto key = cursor_key(final_byte)) {
        // Example: ESC [ 1 ; 5 C gives params {1, 5}, param(1) = 5, Ctrl+Right.
        return emit_key(*key, merge(modifiers_from_param(param(1)), alt));
    }
    switch (final_byte) {
        case 'Z': return emit_key(Key::ShiftTab, merge({}, alt));
        case 'R':
            // Only exactly two positive numbers make a report; any other R sequence is swallowed.
            if (params->size() == 2 && param(0) > 0 && param(1) > 0) {
                emit(KeyEvent{.key = Key::CursorPositionReport, .row = param(0), .column = param(1)});
            }
            return;
        case '~':
            if (param(0) == 200) {
                state_ = State::Paste;
                paste_.clear();
                return;
            }
            if (const auto key = tilde_key(param(0))) {
                // Example: ESC [ 3 ; 2 ~ gives Shift+Delete; unknown codes give nothing.
                emit_key(*key, merge(modifiers_from_param(param(1)), alt));
            }
            return;
        default: return;
    }
}

void KeyDecoder::finish_ss3(char final_byte) {
    const auto params = numeric_params(params_);
    if (!params) return;
    const auto key = cursor_key(final_byte);
    if (!key) return;
    // Some terminals put the modifier straight after O (ESC O 5 C).
    const int modifier = params->empty() ? 0 : params->back();
    emit_key(*key, merge(modifiers_from_param(modifier), esc_count_ == 2));
}

void KeyDecoder::abandon_sequence(unsigned char byte) {
    // Runs while state_ is still Csi/Ss3 so the right introducer is chosen: ESC [ then CR gives
    // Alt+[ then Enter.
    if (params_.empty() && !params_overflow_) emit_alt_introducer();
    state_ = State::Ground;
    esc_count_ = 0;
    ground(byte);
}

void KeyDecoder::emit_alt_introducer() {
    // Of ESC ESC, the first is a plain Escape and the second becomes the introducer's Alt.
    if (esc_count_ == 2) emit_key(Key::Escape);
    const char introducer = state_ == State::Ss3 ? 'O' : '[';
    emit(KeyEvent{.key = Key::Text, .text = std::string(1, introducer), .mods = {.alt = true}});
}

void KeyDecoder::paste(unsigned char byte) {
    paste_.push_back(static_cast<char>(byte));
    // Checking the tail after each byte finds the marker even when it is split across feeds.
    if (!std::string_view(paste_).ends_with(kPasteEnd)) return;
    paste_.resize(paste_.size() - kPasteEnd.size());
    state_ = State::Ground;
    // Pushed directly, bypassing emit, so a paste never carries Alt; sanitizing is needed because
    // paste bytes skip the UTF-8 state.
    keys_.push_back(KeyEvent{.key = Key::Paste, .text = sanitize_utf8(paste_)});
    paste_.clear();
}

void KeyDecoder::emit(KeyEvent event) {
    // alt_next_ marks exactly one key, then clears.
    if (alt_next_) {
        event.mods.alt = true;
        alt_next_ = false;
    }
    keys_.push_back(std::move(event));
}

void KeyDecoder::emit_key(Key key, Modifiers mods) { emit(KeyEvent{.key = key, .mods = mods}); }

}  // namespace zelkor::tui
