// The ledger of what each message brings: frames read from the bytes as they come, however they
// are split, and the bound a message passes.
#include "tessly/message_ledger.h"

#include "support/fake_agent_server.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zelkor::tessly {
namespace {

using testing::server_frame;
using Bound = MessageAccount::Bound;

constexpr std::string_view kUpgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";

// A masked frame (servers send none, but its header is read all the same).
std::string masked_frame(unsigned char first_byte, std::string_view payload) {
    std::string frame = server_frame(first_byte, payload);
    frame[1] = static_cast<char>(frame[1] | 0x80);
    frame.insert(2, "\x01\x02\x03\x04", 4);
    return frame;
}

// What the ledger made of `bytes` given in pieces of `piece` bytes: the account, and whether each
// piece was taken.
struct Taken {
    MessageAccount account;
    bool in_message = false;
    std::size_t refused_at = std::string::npos;  // the first piece refused
};

Taken take_in_pieces(const MessageBounds& bounds, std::string_view bytes, std::size_t piece) {
    MessageLedger ledger(bounds);
    Taken taken;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (!ledger.take(bytes.substr(at, piece)) && taken.refused_at == std::string::npos) taken.refused_at = at;
    }
    taken.account = ledger.account();
    taken.in_message = ledger.in_message();
    return taken;
}

// Frames of every length form (7 bits, 16 bits, 64 bits), masked or not, a control frame amid a
// message and between two, and the upgrade's answer with the first frame behind it, read alike
// whatever the pieces: the first message stays within its bounds, the second passes the bound of
// frames without its bytes at its third, and nothing after that counts.
TEST(MessageLedger, ReadsEveryFrameHoweverItsBytesAreSplit) {
    const std::string stream = std::string(kUpgrade) +
                               // 1: three frames, a ping and an empty frame amid them.
                               server_frame(0x01, "abc") + server_frame(0x89, "p") + server_frame(0x00, "") +
                               server_frame(0x80, std::string(300, 'd')) +
                               // between two messages: no message's
                               server_frame(0x89, "") + server_frame(0x8a, "pong") +
                               // 2: a 64-bit length, a masked empty frame, a ping, then one too many
                               server_frame(0x02, std::string(70'000, 'e')) + masked_frame(0x00, "") + server_frame(0x89, "") +
                               server_frame(0x00, "") + server_frame(0x00, "not counted") + server_frame(0x80, "f");
    const MessageBounds bounds{.idle_frames = 2};
    const MessageAccount expected{.bytes = 70'000, .frames = 3, .empty_frames = 2, .control_frames = 1, .passed = Bound::idle_frames};
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{1536}, stream.size()}) {
        SCOPED_TRACE(piece);
        const Taken taken = take_in_pieces(bounds, stream, piece);
        EXPECT_EQ(taken.account, expected);
        EXPECT_NE(taken.refused_at, std::string::npos);
    }
}

// Each bound is passed by one more than it allows, and only then, by a frame amid the message or by
// its last (the account says which); a message that ends within them leaves the ledger between
// messages, ready for the next.
TEST(MessageLedger, AMessagePassesEachBoundByOneMoreThanItAllows) {
    const MessageBounds bounds{.message_limit = 10, .bytes = 20, .idle_frames = 2, .frames_past_limit = 2};
    const struct {
        const char* name;
        std::string frames;
        MessageAccount account;
        bool in_message;
    } cases[] = {
        {"at every bound, ended",
         server_frame(0x01, std::string(11, 'a')) + server_frame(0x00, "") + server_frame(0x89, "") +
             server_frame(0x80, std::string(9, 'b')),
         {.bytes = 20, .frames = 3, .empty_frames = 1, .control_frames = 1, .frames_past_limit = 2}, false},
        {"its bytes", server_frame(0x01, std::string(20, 'a')) + server_frame(0x00, "b"),
         {.bytes = 21, .frames = 2, .frames_past_limit = 1, .passed = Bound::bytes}, true},
        {"its bytes, in its last frame", server_frame(0x01, std::string(19, 'a')) + server_frame(0x80, "bcd"),
         {.bytes = 21, .frames = 2, .frames_past_limit = 1, .passed = Bound::bytes, .passed_in_last_frame = true}, true},
        {"its frames without bytes", server_frame(0x01, "a") + server_frame(0x89, "") + server_frame(0x00, "") + server_frame(0x8a, ""),
         {.bytes = 1, .frames = 2, .empty_frames = 1, .control_frames = 2, .passed = Bound::idle_frames}, true},
        {"its frames past the limit",
         server_frame(0x01, std::string(11, 'a')) + server_frame(0x00, "b") + server_frame(0x00, "c") + server_frame(0x00, "d") +
             server_frame(0x80, "e"),
         {.bytes = 13, .frames = 4, .frames_past_limit = 3, .passed = Bound::frames_past_limit}, true},
        {"its frames past the limit, at its last frame",
         server_frame(0x01, std::string(11, 'a')) + server_frame(0x00, "b") + server_frame(0x00, "c") + server_frame(0x80, "d"),
         {.bytes = 13, .frames = 4, .frames_past_limit = 3, .passed = Bound::frames_past_limit, .passed_in_last_frame = true},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Taken taken = take_in_pieces(bounds, std::string(kUpgrade) + c.frames, 1);
        EXPECT_EQ(taken.account, c.account);
        EXPECT_EQ(taken.in_message, c.in_message);
    }
}

TEST(MessageLedger, TheAccountTellsWhatCameAndWhichBoundItPassed) {
    const MessageBounds bounds{.message_limit = 16 << 20, .bytes = 256 << 20, .idle_frames = 262144, .frames_past_limit = 262144};
    const struct {
        MessageAccount account;
        const char* text;
    } cases[] = {
        {{.bytes = 1, .frames = 1, .control_frames = 262145, .passed = Bound::idle_frames},
         "1 byte of it came in 1 frame, and 262145 control frames amid them; one message may have 262144 empty or control frames at most"},
        {{.bytes = 41, .frames = 262146, .empty_frames = 262145, .control_frames = 1, .passed = Bound::idle_frames},
         "41 bytes of it came in 262146 frames (262145 of them empty), and 1 control frame amid them; one message may have 262144 "
         "empty or control frames at most"},
        {{.bytes = 17'039'460, .frames = 17'039'362, .empty_frames = 3, .frames_past_limit = 262145, .passed = Bound::frames_past_limit},
         "16.3 MiB of it came in 17039362 frames (3 of them empty, 262145 past the 16 MiB message limit); one message may have "
         "262144 frames past the message limit at most"},
        // A size that rounds to the bound it passed is told in bytes.
        {{.bytes = (256 << 20) + 1000, .frames = 4097, .frames_past_limit = 3841, .passed = Bound::bytes},
         "268436456 bytes of it came in 4097 frames (3841 of them past the 16 MiB message limit); one message may bring 256 MiB "
         "at most"},
        {{.bytes = (16 << 20) + 1, .frames = 262146, .empty_frames = 262145, .frames_past_limit = 1, .passed = Bound::idle_frames},
         "16777217 bytes of it came in 262146 frames (262145 of them empty, 1 past the 16 MiB message limit); one message may "
         "have 262144 empty or control frames at most"},
        {{.bytes = 17'039'361, .frames = 262404, .frames_past_limit = 262145, .passed = Bound::frames_past_limit,
          .passed_in_last_frame = true},
         "16.3 MiB of it came in 262404 frames (262145 of them past the 16 MiB message limit), its last frame among them; one "
         "message may have 262144 frames past the message limit at most"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_account(c.account, bounds), c.text);
}

}  // namespace
}  // namespace zelkor::tessly
