/*
 * Follows each WebSocket message frame by frame, straight from the raw bytes of the connection.
 * take drives three stages: the upgrade answer up to its blank line, then each frame header
 * gathered across reads, then the payload counted down. begin_frame and end_frame keep the
 * per-message MessageAccount, and check records the first bound passed, after which take consumes
 * nothing more.
 */
#include "tessly/message_ledger.h"

#include "platform/text.h"

#include <algorithm>

namespace zelkor::tessly {

namespace {

std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::string describe_account(const MessageAccount& account, const MessageBounds& bounds) {
    // The size is told against the bound in bytes that the line names: the one it passed, else
    // the message limit its frames came past.
    std::string size = platform::byte_size(account.bytes);
    if (account.passed == MessageAccount::Bound::bytes) {
        size = platform::byte_size_against(account.bytes, bounds.bytes);
    } else if (account.frames_past_limit > 0) {
        size = platform::byte_size_against(account.bytes, bounds.message_limit);
    }
    std::string text = size + " of it came in " + counted(account.frames, "frame", "frames");
    std::string among;
    if (account.empty_frames > 0) among = std::to_string(account.empty_frames) + " of them empty";
    if (account.frames_past_limit > 0) {
        if (!among.empty()) among += ", ";
        // The emptiness test runs after the comma is appended, so " of them" appears only when no
        // empty-frame count comes first: "(2 of them past the … limit)" alone, "(3 of them empty,
        // 2 past the … limit)" together.
        among += std::to_string(account.frames_past_limit) + (among.empty() ? " of them" : "") + " past the " +
                 platform::byte_size(bounds.message_limit) + " message limit";
    }
    if (!among.empty()) text += " (" + among + ")";
    if (account.control_frames > 0) text += ", and " + counted(account.control_frames, "control frame", "control frames") + " amid them";
    if (account.passed_in_last_frame) text += ", its last frame among them";
    switch (account.passed) {
        case MessageAccount::Bound::none: break;
        case MessageAccount::Bound::bytes:
            text += "; one message may bring " + platform::byte_size(bounds.bytes) + " at most";
            break;
        case MessageAccount::Bound::idle_frames:
            text += "; one message may have " + std::to_string(bounds.idle_frames) + " empty or control frames at most";
            break;
        case MessageAccount::Bound::frames_past_limit:
            text += "; one message may have " + std::to_string(bounds.frames_past_limit) +
                    " frames past the message limit at most";
            break;
    }
    return text;
}

std::string_view account_lead(const MessageAccount& account) {
    return account.passed_in_last_frame ? "passed a bound in its last frame" : "went on without an end";
}

bool MessageLedger::take(std::string_view bytes) noexcept {
    std::size_t at = 0;
    // Once a bound is passed the rest of the read is left unconsumed, and account_ stays as it is,
    // since only a new data frame resets it.
    while (at < bytes.size() && account_.passed == MessageAccount::Bound::none) {
        switch (stage_) {
            case Stage::upgrade:
                at += take_upgrade(bytes.substr(at));
                break;
            case Stage::header:
                at += take_header(bytes.substr(at));
                break;
            case Stage::payload: {
                std::uint64_t part = std::min<std::uint64_t>(payload_left_, bytes.size() - at);
                if (!control_) {
                    // Read up to the byte that passes the bound, however the bytes were split.
                    part = std::min<std::uint64_t>(part, std::uint64_t{bounds_.bytes} + 1 - account_.bytes);
                    account_.bytes += part;
                    check(account_.bytes > bounds_.bytes, MessageAccount::Bound::bytes);
                }
                at += static_cast<std::size_t>(part);
                payload_left_ -= part;
                if (payload_left_ == 0) end_frame();
                break;
            }
        }
    }
    return account_.passed == MessageAccount::Bound::none;
}

std::size_t MessageLedger::take_upgrade(std::string_view bytes) noexcept {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    // upgrade_matched_ survives between calls, so a blank line split across two reads is still
    // found; the bytes after it are left for the header stage.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == kEnd[upgrade_matched_]) {
            if (++upgrade_matched_ == kEnd.size()) {
                stage_ = Stage::header;
                return i + 1;
            }
        } else {
            // A carriage return may itself begin the terminator: in "\r\n\r\r\n\r\n" the fourth
            // byte breaks a match of three and starts the one that completes.
            upgrade_matched_ = bytes[i] == '\r' ? 1 : 0;
        }
    }
    return bytes.size();
}

std::size_t MessageLedger::take_header(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        header_[header_size_++] = static_cast<unsigned char>(bytes[i++]);
        if (header_size_ < 2) continue;
        const unsigned length = header_[1] & 0x7fU;
        // The size follows from the second byte: 2, plus 2 or 8 for the length markers 126 and
        // 127, plus 4 when the mask bit is set. That is at most 14, the size of header_; an
        // unmasked frame with marker 126 needs 4.
        const std::size_t needed = 2U + (length == 126 ? 2U : length == 127 ? 8U : 0U) + ((header_[1] & 0x80U) != 0 ? 4U : 0U);
        if (header_size_ < needed) continue;
        begin_frame();
        break;
    }
    return i;
}

void MessageLedger::begin_frame() noexcept {
    fin_ = (header_[0] & 0x80U) != 0;
    // Bit 3 of the opcode marks opcodes 8 to 15, the control frames.
    control_ = (header_[0] & 0x08U) != 0;
    const unsigned length = header_[1] & 0x7fU;
    std::uint64_t payload = length;
    if (length >= 126) {
        const int size = length == 126 ? 2 : 8;
        payload = 0;
        // The extended length is big-endian.
        for (int i = 0; i < size; ++i) payload = (payload << 8) | header_[2 + i];
    }
    header_size_ = 0;
    payload_left_ = payload;
    stage_ = Stage::payload;
    const auto idle = [this] { return account_.empty_frames + account_.control_frames > bounds_.idle_frames; };
    if (control_) {
        // Between two messages a control frame is no message's.
        if (in_message_) {
            ++account_.control_frames;
            check(idle(), MessageAccount::Bound::idle_frames);
        }
    } else {
        if (!in_message_) {
            // The first data frame of a message starts a fresh account; until then, the previous
            // message's account stays readable.
            account_ = {};
            in_message_ = true;
        }
        ++account_.frames;
        // Tested before this frame's bytes arrive, so only a frame that begins after the count has
        // exceeded the limit counts as past it.
        if (account_.bytes > bounds_.message_limit) {
            ++account_.frames_past_limit;
            check(account_.frames_past_limit > bounds_.frames_past_limit, MessageAccount::Bound::frames_past_limit);
        }
        // A frame that passed one bound counts toward no other: the account names the one passed.
        if (account_.passed == MessageAccount::Bound::none && payload == 0 && !fin_) {
            ++account_.empty_frames;
            check(idle(), MessageAccount::Bound::idle_frames);
        }
    }
    // A frame without payload ends at once, rather than waiting for the next read.
    if (payload_left_ == 0) end_frame();
}

void MessageLedger::end_frame() noexcept {
    stage_ = Stage::header;
    // Control frames carry FIN too, so only a final data frame ends the message.
    if (!control_ && fin_) in_message_ = false;
}

void MessageLedger::check(bool passed, MessageAccount::Bound bound) noexcept {
    if (!passed || account_.passed != MessageAccount::Bound::none) return;
    account_.passed = bound;
    // True when the passing frame is a data frame with FIN set, meaning the message had its end.
    account_.passed_in_last_frame = !control_ && fin_;
}

}  // namespace zelkor::tessly
