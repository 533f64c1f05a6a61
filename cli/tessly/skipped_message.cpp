/*
 * Walks a message's JSON text as it arrives in pieces and keeps the values of the top-level
 * members named in kUsedMessageMembers. feed dispatches on token_: between tokens, step_between
 * reads structure through expect_ and begin_value starts a value, while string_run, number_step,
 * literal matching and skim_run carry a token across piece boundaries and end it with value_done
 * or key_done. At depth 1 a key's text is gathered in scratch_ to find member_, and then the
 * value's text, which at value_done becomes kept_[member_]. Any broken syntax sets failed_, after
 * which feed reads nothing more and kept_members gives "{}".
 */
#include "tessly/skipped_message.h"

#include "platform/json_text.h"

#include <algorithm>
#include <optional>

namespace zelkor::tessly {

namespace {

// These are the four whitespace bytes JSON allows between tokens; any other byte there starts a
// token or fails.
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The parts of a number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
enum NumberState : std::uint8_t {
    kNumberStart,
    kAfterMinus,
    kAfterZero,     // complete
    kIntegerDigits, // complete
    kAfterPoint,
    kFractionDigits, // complete
    kAfterExponent,
    kAfterExponentSign,
    kExponentDigits, // complete
};

bool number_complete(std::uint8_t state) noexcept {
    return state == kAfterZero || state == kIntegerDigits || state == kFractionDigits || state == kExponentDigits;
}

}  // namespace

// Consumes the piece byte by byte until it ends or the walk fails; a token cut off at the piece's
// end keeps its state (escape_, number_state_, literal_at_) for the next piece.
void SkippedMessageWalker::feed(std::string_view piece) {
    std::size_t i = 0;
    while (i < piece.size() && !failed_) {
        const char c = piece[i];
        if (!started_) {
            // A byte-order mark may stand before the text.
            static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
            // Anything but the mark's first byte starts the text at once, and that byte is read
            // again under started_ because i is not advanced.
            if (bom_seen_ == 0 && c != kByteOrderMark[0]) {
                started_ = true;
                continue;
            }
            // Once the mark's first byte has come, the bytes after it must continue the mark; a
            // partial mark fails the walk, even across pieces.
            if (c != kByteOrderMark[bom_seen_]) {
                fail();
                return;
            }
            ++i;
            started_ = ++bom_seen_ == kByteOrderMark.size();
            continue;
        }
        switch (token_) {
        case Token::string:
            i = string_run(piece, i);
            break;
        case Token::skim:
            i = skim_run(piece, i);
            break;
        case Token::number:
            // Example: in "12," the bytes '1' and '2' step through kIntegerDigits; ',' is refused,
            // the state is complete, so the value ends and ',' is read by step_between on the next
            // turn, because i is not advanced here.
            if (number_step(c)) {
                collect(piece.substr(i, 1));
                ++i;
            } else if (number_complete(number_state_)) {
                // The byte after a number is read as what follows it.
                token_ = Token::none;
                value_done();
            } else {
                fail();
            }
            break;
        case Token::literal:
            // begin_value has already matched the first letter, so "tru" at the end of one piece
            // and "e" at the start of the next still complete "true", while "nul," fails.
            if (c != literal_[literal_at_]) {
                fail();
                break;
            }
            collect(piece.substr(i, 1));
            ++i;
            if (++literal_at_ == literal_.size()) {
                token_ = Token::none;
                value_done();
            }
            break;
        case Token::none:
            step_between(c);
            ++i;
            break;
        }
    }
}

// With ended, a text that stopped before its top-level object closed gives "{}". Without it, the
// members kept so far are given. Members come out in kUsedMessageMembers order, not text order.
std::string SkippedMessageWalker::kept_members(bool ended) const {
    if (failed_ || (ended && expect_ != Expect::finished)) return "{}";
    std::string text = "{";
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i].empty()) continue;
        if (text.size() > 1) text += ',';
        text += '"';
        text += kUsedMessageMembers[i];
        text += "\":";
        text += kept_[i];
    }
    text += '}';
    return text;
}

// Whitespace is skipped in every state, including finished, so spaces after the object keep it
// valid while any other trailing byte fails.
void SkippedMessageWalker::step_between(char c) {
    if (is_space(c)) return;
    switch (expect_) {
    case Expect::value:
        begin_value(c);
        return;
    case Expect::first_element:
        if (c == ']') {
            close(false);
        } else {
            begin_value(c);
        }
        return;
    case Expect::first_member:
    case Expect::member:
        // A '}' closes only an empty object, so {"a":1,} fails.
        if (c == '}' && expect_ == Expect::first_member) {
            close(true);
        } else if (c == '"') {
            token_ = Token::string;
            string_is_key_ = true;
            escape_ = 0;
            // Only top-level keys are gathered; scratch_ starts with the quote consumed here, so
            // it ends up holding the key's whole literal for key_done.
            if (depth_ == 1) {
                collect_key_ = true;
                collect_overflow_ = false;
                scratch_.assign(1, '"');
            }
        } else {
            fail();
        }
        return;
    case Expect::colon:
        if (c == ':') {
            expect_ = Expect::value;
        } else {
            fail();
        }
        return;
    case Expect::after_value:
        if (c == ',') {
            // objects_ holds the kind of the innermost open level. depth_ is at least 1 here,
            // since value_done turns depth 0 into finished.
            expect_ = objects_[depth_ - 1] ? Expect::member : Expect::value;
        } else if (c == '}' || c == ']') {
            close(c == '}');
        } else {
            fail();
        }
        return;
    case Expect::finished:
        fail();
        return;
    }
}

void SkippedMessageWalker::begin_value(char c) {
    // Only an object is a message.
    if (depth_ == 0 && c != '{') {
        fail();
        return;
    }
    // Only plain values are kept; a nested value clears any earlier value of the same name, so a
    // duplicate key whose last value is nested leaves nothing.
    if (depth_ == 1 && member_ >= 0) {
        if (c == '{' || c == '[') {
            // A member of this name that is no plain value: the one kept before no longer holds.
            kept_[static_cast<std::size_t>(member_)].clear();
            member_ = -1;
        } else {
            collect_value_ = true;
            collect_overflow_ = false;
            scratch_.clear();
        }
    }
    switch (c) {
    case '{':
    case '[':
        open(c == '{');
        return;
    case '"':
        token_ = Token::string;
        string_is_key_ = false;
        escape_ = 0;
        collect("\"");
        return;
    case 't':
        literal_ = "true";
        break;
    case 'f':
        literal_ = "false";
        break;
    case 'n':
        literal_ = "null";
        break;
    default:
        if (c == '-' || is_digit(c)) {
            token_ = Token::number;
            number_state_ = kNumberStart;
            number_step(c);
            collect(std::string_view(&c, 1));
        } else {
            fail();
        }
        return;
    }
    token_ = Token::literal;
    literal_at_ = 1;
    collect(std::string_view(&c, 1));
}

// The level that would pass kSkipWalkTrackedDepth is entered in skim mode: depth_ still counts,
// expect_ is left as it was, and skim_run takes every byte until depth_ is back at the tracked
// depth.
void SkippedMessageWalker::open(bool object) {
    if (depth_ >= kSkipWalkTrackedDepth) {
        // Too deep to track: only the nesting is counted until the walk is back at the tracked depth.
        ++depth_;
        token_ = Token::skim;
        skim_string_ = false;
        skim_escape_ = false;
        return;
    }
    objects_[depth_] = object;
    ++depth_;
    expect_ = object ? Expect::first_member : Expect::first_element;
}

void SkippedMessageWalker::close(bool object) {
    if (objects_[depth_ - 1] != object) {
        fail();
        return;
    }
    --depth_;
    value_done();
}

// At depth 1 this ends a top-level member's value: the gathered text replaces kept_[member_], or
// clears it when it overflowed, so the last of a duplicate key decides.
void SkippedMessageWalker::value_done() {
    if (depth_ == 0) {
        expect_ = Expect::finished;
        return;
    }
    if (depth_ == 1) {
        if (collect_value_) {
            std::string& kept = kept_[static_cast<std::size_t>(member_)];
            if (collect_overflow_) {
                kept.clear();
            } else {
                kept.assign(scratch_);
            }
            collect_value_ = false;
        }
        member_ = -1;
    }
    expect_ = Expect::after_value;
}

// An over-long key, or one whose escapes fail to decode, matches no used name; a key with
// backslashes is compared after decoding.
void SkippedMessageWalker::key_done() {
    expect_ = Expect::colon;
    if (!collect_key_) return;
    collect_key_ = false;
    member_ = -1;
    if (collect_overflow_) return;
    std::string_view name = std::string_view(scratch_).substr(1, scratch_.size() - 2);
    std::optional<std::string> decoded;
    if (name.find('\\') != std::string_view::npos) {
        decoded = platform::decode_json_string_literal(scratch_);
        if (!decoded) return;
        name = *decoded;
    }
    const auto found = std::find(kUsedMessageMembers.begin(), kUsedMessageMembers.end(), name);
    if (found != kUsedMessageMembers.end()) member_ = static_cast<int>(found - kUsedMessageMembers.begin());
}

// A false return leaves number_state_ unchanged, so feed can still ask whether the number was
// complete. Example: "01" stops after the 0, since kAfterZero takes no digit, and the '1' then
// fails in after_value.
bool SkippedMessageWalker::number_step(char c) noexcept {
    switch (number_state_) {
    case kNumberStart:
        if (c == '-') {
            number_state_ = kAfterMinus;
            return true;
        }
        [[fallthrough]];
    case kAfterMinus:
        if (!is_digit(c)) return false;
        number_state_ = c == '0' ? kAfterZero : kIntegerDigits;
        return true;
    case kIntegerDigits:
        if (is_digit(c)) return true;
        [[fallthrough]];
    case kAfterZero:
        if (c == '.') {
            number_state_ = kAfterPoint;
            return true;
        }
        if (c == 'e' || c == 'E') {
            number_state_ = kAfterExponent;
            return true;
        }
        return false;
    case kAfterPoint:
        if (!is_digit(c)) return false;
        number_state_ = kFractionDigits;
        return true;
    case kFractionDigits:
        if (is_digit(c)) return true;
        if (c == 'e' || c == 'E') {
            number_state_ = kAfterExponent;
            return true;
        }
        return false;
    case kAfterExponent:
        if (c == '+' || c == '-') {
            number_state_ = kAfterExponentSign;
            return true;
        }
        [[fallthrough]];
    case kAfterExponentSign:
        if (!is_digit(c)) return false;
        number_state_ = kExponentDigits;
        return true;
    case kExponentDigits:
        return is_digit(c);
    default:
        return false;
    }
}

// Returns the index after the closing quote, or the piece's end when the string goes on; the bytes
// read are appended in one collect call.
std::size_t SkippedMessageWalker::string_run(std::string_view piece, std::size_t at) {
    const std::size_t end = piece.size();
    std::size_t i = at;
    while (i < end) {
        if (escape_ == 0) {
            // The bulk of a large string: its plain bytes.
            while (i < end) {
                const auto byte = static_cast<unsigned char>(piece[i]);
                // Raw control bytes fail below; bytes of 0x80 and up pass unchecked.
                if (byte == '"' || byte == '\\' || byte < 0x20) break;
                ++i;
            }
            if (i == end) break;
            const char c = piece[i];
            if (c == '"') {
                ++i;
                collect(piece.substr(at, i - at));
                token_ = Token::none;
                if (string_is_key_) {
                    key_done();
                } else {
                    value_done();
                }
                return i;
            }
            if (c != '\\') {
                fail();
                return end;
            }
            escape_ = 1;
        } else if (escape_ == 1) {
            switch (piece[i]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                escape_ = 0;
                break;
            case 'u':
                escape_ = 2;
                break;
            default:
                fail();
                return end;
            }
        } else {
            if (!is_hex(piece[i])) {
                fail();
                return end;
            }
            escape_ = escape_ == 5 ? 0 : static_cast<std::uint8_t>(escape_ + 1);
        }
        ++i;
    }
    collect(piece.substr(at, end - at));
    return end;
}

std::size_t SkippedMessageWalker::skim_run(std::string_view piece, std::size_t at) {
    for (std::size_t i = at; i < piece.size(); ++i) {
        const char c = piece[i];
        if (skim_string_) {
            if (skim_escape_) {
                skim_escape_ = false;
            } else if (c == '\\') {
                skim_escape_ = true;
            } else if (c == '"') {
                skim_string_ = false;
            }
        } else if (c == '"') {
            skim_string_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if (c == '}' || c == ']') {
            // Example: open took depth_ to 513; the matching close brings it back to 512 and the
            // walk resumes in after_value.
            if (--depth_ == kSkipWalkTrackedDepth) {
                token_ = Token::none;
                value_done();
                return i + 1;
            }
        }
    }
    return piece.size();
}

// Once the text would pass kSkipKeptValueBytes, collect_overflow_ stays set and the rest is
// dropped, and key_done or value_done then discards it.
void SkippedMessageWalker::collect(std::string_view bytes) {
    if (!collecting() || collect_overflow_) return;
    if (scratch_.size() + bytes.size() > kSkipKeptValueBytes) {
        collect_overflow_ = true;
        return;
    }
    scratch_.append(bytes);
}

}  // namespace zelkor::tessly
