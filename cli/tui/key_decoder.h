#pragma once
// Terminal input bytes -> key events.
//
// Pure: no I/O and no clock. Bytes are fed as they arrive (a sequence may be split across reads
// at any byte); completed keys queue up until taken. A lone ESC cannot be told apart from the
// start of a sequence until the input goes quiet, so the decoder holds it and reports
// has_pending_escape(); the reader calls flush_timeout() after a short silence (kEscapeTimeout).
//
// Every text the decoder emits is valid UTF-8: malformed input becomes U+FFFD. Escape sequences
// it does not know are swallowed whole and never show up as text.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::tui {

// How long the reader waits after an ESC before it counts as the Escape key.
inline constexpr std::chrono::milliseconds kEscapeTimeout{50};

enum class Key {
    Text,       // `text`: one character
    Paste,      // `text`: the whole bracketed paste, as the terminal sent it
    Enter,      // CR or LF
    Tab,
    ShiftTab,   // CSI Z
    Backspace,  // DEL (0x7f) or BS (0x08)
    Delete,
    Escape,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Ctrl,                  // `letter`: Ctrl+letter and the other C0 control keys
    CursorPositionReport,  // the terminal's reply ESC [ row ; column R
};

struct Modifiers {
    bool shift = false;
    bool alt = false;  // also Meta
    bool ctrl = false;
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct KeyEvent {
    Key key = Key::Text;
    // Text: the character typed; Paste: the pasted text. Empty for every other key.
    std::string text{};
    // Ctrl: 'a'..'z' (except the keys of their own: Ctrl+H Backspace, Ctrl+I Tab, Ctrl+J and
    // Ctrl+M Enter), or '@' (NUL, also Ctrl+Space), '\\', ']', '^', '_'.
    char letter = 0;
    Modifiers mods{};
    // CursorPositionReport: 1-based position.
    int row = 0;
    int column = 0;

    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// True for the Ctrl+letter key `letter` (lower case) without Alt.
bool is_ctrl(const KeyEvent& event, char letter) noexcept;

// `bytes` with every malformed UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

class KeyDecoder {
public:
    // Decodes `bytes`, queueing every key completed by them.
    void feed(std::string_view bytes);

    // True while an incomplete escape sequence (or a lone ESC) is held: the reader should call
    // flush_timeout() once no further byte arrives within kEscapeTimeout. An open bracketed
    // paste does not count: a paste may pause, only its end marker closes it.
    bool has_pending_escape() const noexcept;

    // The input went quiet: a held ESC becomes the Escape key (ESC [ and ESC O become Alt+[ and
    // Alt+O), an incomplete sequence with parameters (or ESC [ [ without its key) is dropped.
    // Afterwards nothing is pending.
    void flush_timeout();

    bool has_key() const noexcept { return !keys_.empty(); }
    std::optional<KeyEvent> next_key();
    std::vector<KeyEvent> take_keys();
    // Puts keys taken and not used back in front of the queue, in their order.
    void put_back(std::deque<KeyEvent> keys);

private:
    enum class State { Ground, Utf8, Esc, Csi, Ss3, LinuxFunction, Paste };

    void step(unsigned char byte);
    void ground(unsigned char byte);
    void utf8(unsigned char byte);
    void esc(unsigned char byte);
    void sequence(unsigned char byte);
    void paste(unsigned char byte);
    void finish_csi(char final_byte);
    void finish_ss3(char final_byte);
    // A byte that cannot continue the open ESC [ / ESC O: Alt+[ or Alt+O when nothing followed
    // the introducer, otherwise the sequence is dropped; the byte is then decoded afresh.
    void abandon_sequence(unsigned char byte);
    void emit_alt_introducer();
    void emit(KeyEvent event);
    void emit_key(Key key, Modifiers mods = {});

    State state_ = State::Ground;
    int esc_count_ = 0;       // ESCs seen in the Esc state (2: ESC ESC, an Alt-prefixed sequence)
    bool alt_next_ = false;   // the next key from the ground state carries Alt (ESC + key)
    std::string utf8_;        // the character being completed
    int utf8_need_ = 0;
    std::string params_;      // parameter and intermediate bytes of the open sequence
    bool params_overflow_ = false;
    std::string paste_;
    std::deque<KeyEvent> keys_;
};

}  // namespace zelkor::tui
