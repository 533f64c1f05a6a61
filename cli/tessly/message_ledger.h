#pragma once
// What each message of a connection brings, frame by frame. The service chooses its framing, so a
// message that ends within the message limit is read whole however small its frames; what costs
// without bringing anything is bounded instead: frames that carry none of a message's bytes (empty
// continuation frames, control frames amid it) and frames past the message limit (the message is
// skipped by then). A message that passes a bound ends the connection, with an account of what
// came.
//
// The ledger reads the frames' headers itself, from the bytes the WebSocket layer takes from the
// stream below it (after TLS): Beast reads empty frames and control frames without returning, and
// reads ahead into a buffer of its own, so only the bytes themselves tell where each frame and
// each message begins. Beast-free, so that it is tested without a connection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelkor::tessly {

// The largest message read: one past it is skipped as it arrives.
inline constexpr std::size_t kMessageLimit = 16 * 1024 * 1024;
// What one message may bring in all, skipped or not: far past any message a service sends in
// earnest, and a few tenths of a second of reading.
inline constexpr std::size_t kSkippedMessageBound = 16 * kMessageLimit;
// Frames that carry none of a message's bytes, and frames of a message past the message limit,
// each cost as much to read as a frame of many bytes does: so many of either in one message, and it
// ends the connection within a fraction of a second (keep-alive pings during a long message never
// come near it).
inline constexpr std::size_t kIdleFrameBound = std::size_t{1} << 18;
inline constexpr std::size_t kFramesPastLimitBound = std::size_t{1} << 18;

struct MessageBounds {
    std::size_t message_limit = kMessageLimit;
    std::size_t bytes = kSkippedMessageBound;
    std::size_t idle_frames = kIdleFrameBound;  // empty data frames and control frames amid it
    std::size_t frames_past_limit = kFramesPastLimitBound;
};

// What came of one message, as far as it was read.
struct MessageAccount {
    enum class Bound : std::uint8_t { none, bytes, idle_frames, frames_past_limit };
    std::uint64_t bytes = 0;           // its payload
    std::uint64_t frames = 0;          // its data frames, empty ones included
    std::uint64_t empty_frames = 0;    // data frames without bytes, but for a last one
    std::uint64_t control_frames = 0;  // control frames between its first frame and its last
    std::uint64_t frames_past_limit = 0;  // data frames begun once its bytes had passed the limit
    Bound passed = Bound::none;           // the bound it passed, if any
    // The frame that passed it was the message's last: the message had an end, only not within
    // the bound (its count of frames holds that last one).
    bool passed_in_last_frame = false;

    bool operator==(const MessageAccount&) const = default;
};

// "41 bytes of it came in 1 frame, and 262145 control frames amid them; one message may have
// 262144 empty or control frames at most": what came, and which bound it passed.
std::string describe_account(const MessageAccount& account, const MessageBounds& bounds);

// How a message that passed a bound is said to have gone: "went on without an end" only while its
// end had not come, else "passed a bound in its last frame".
std::string_view account_lead(const MessageAccount& account);

class MessageLedger {
public:
    explicit MessageLedger(MessageBounds bounds = {}) noexcept : bounds_(bounds) {}

    const MessageBounds& bounds() const noexcept { return bounds_; }

    // The next bytes read from the connection, from its first byte on: the answer to the upgrade
    // request up to its blank line, then frames. False once a message has passed a bound (and from
    // then on): the read that brought them is to fail.
    bool take(std::string_view bytes) noexcept;

    // Between the header of a message's first frame and the end of its last one.
    bool in_message() const noexcept { return in_message_; }
    // The message that passed a bound (passed is none while none has).
    const MessageAccount& account() const noexcept { return account_; }

private:
    enum class Stage : std::uint8_t { upgrade, header, payload };

    std::size_t take_upgrade(std::string_view bytes) noexcept;
    std::size_t take_header(std::string_view bytes) noexcept;
    void begin_frame() noexcept;
    void end_frame() noexcept;
    void check(bool passed, MessageAccount::Bound bound) noexcept;

    MessageBounds bounds_;
    MessageAccount account_;
    Stage stage_ = Stage::upgrade;
    std::uint8_t upgrade_matched_ = 0;  // of the "\r\n\r\n" that ends the upgrade's answer
    unsigned char header_[14] = {};
    std::uint8_t header_size_ = 0;
    std::uint64_t payload_left_ = 0;
    bool control_ = false;  // the frame being read
    bool fin_ = false;
    bool in_message_ = false;
};

}  // namespace zelkor::tessly
