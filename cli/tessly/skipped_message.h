#pragma once
// What a message too large to keep still tells: its text is walked as it passes, piece by piece,
// and the small top-level members the client uses (its type, its ids: frame_message.h) are kept
// wherever they stand, so a skipped turn's end whose type comes after megabytes of other members
// still ends the turn.
//
// The walk holds nothing per byte and nothing per level but one bit for each of the first
// kSkipWalkTrackedDepth levels (whether it is an object): deeper, only the nesting is counted and
// strings followed, so that 16 MiB of `[` costs what one `[` does. It checks the text as the
// reader does (JsonTokenizer) but for UTF-8 (a text frame's is checked as it arrives) and past the
// tracked depth: a text that is no JSON object keeps no member.

#include "tessly/frame_message.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelkor::tessly {

inline constexpr std::size_t kSkipWalkTrackedDepth = 512;
// A member's value is kept when its text is no longer than this: a type, an id, a state.
inline constexpr std::size_t kSkipKeptValueBytes = 512;

class SkippedMessageWalker {
public:
    // The next piece of the message's text.
    void feed(std::string_view piece);

    // The members kept, as one compact JSON object text ("{}" when none): those of a text that is
    // one JSON object (`ended`), or of the valid start of one (not `ended`: a message cut off).
    // A member given twice is the last one, as the reader keeps it (not kept when that one is
    // large or not a plain value).
    std::string kept_members(bool ended) const;

private:
    enum class Expect : std::uint8_t { value, first_member, member, colon, after_value, first_element, finished };
    enum class Token : std::uint8_t { none, string, number, literal, skim };

    void step_between(char c);
    void begin_value(char c);
    void open(bool object);
    void close(bool object);
    void value_done();
    void key_done();
    bool number_step(char c) noexcept;
    std::size_t string_run(std::string_view piece, std::size_t at);
    std::size_t skim_run(std::string_view piece, std::size_t at);
    void fail() noexcept { failed_ = true; }
    bool collecting() const noexcept { return collect_key_ || collect_value_; }
    void collect(std::string_view bytes);

    // Where the walk is.
    std::size_t depth_ = 0;
    std::bitset<kSkipWalkTrackedDepth> objects_;  // level n+1 is an object
    Expect expect_ = Expect::value;
    Token token_ = Token::none;
    bool failed_ = false;
    std::uint8_t bom_seen_ = 0;      // bytes of a leading byte-order mark matched
    bool started_ = false;           // past any leading byte-order mark
    // In a string: the key of a member, and the escape it is in (0 none, 1 after the backslash,
    // 2 to 5 the hex digits of a \u escape still to come).
    bool string_is_key_ = false;
    std::uint8_t escape_ = 0;
    // In a number: the part it is in; in a literal: the word and how much of it came.
    std::uint8_t number_state_ = 0;
    std::string_view literal_;
    std::uint8_t literal_at_ = 0;
    // Past the tracked depth: in a string, after a backslash.
    bool skim_string_ = false;
    bool skim_escape_ = false;

    // The member of the top-level object being read: its key (while it could still be a name the
    // client uses), which used member it is, and its value's text.
    bool collect_key_ = false;
    bool collect_value_ = false;
    bool collect_overflow_ = false;
    int member_ = -1;
    std::string scratch_;
    std::array<std::string, kUsedMessageMembers.size()> kept_;
};

}  // namespace zelkor::tessly
