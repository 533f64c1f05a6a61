// Every valid message up to the message limit, whatever its shape, keeps what the client uses and
// costs no more than its bound: the class of shapes, not one of them. What the reader allocates is
// counted by replacing the global allocation functions of this test program (a sanitizer's runtime
// keeps its own: those builds check the members only, on the smaller messages).

#include "renderer/message_fields.h"
#include "support/allocation_count.h"
#include "support/json_shapes.h"
#include "support/json_texts.h"
#include "tessly/frame_message.h"
#include "tessly/skipped_message.h"
#include "tessly/ws_connection.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::tessly {
namespace {

using platform::Json;
using testing::JsonShape;
using testing::MembersPlace;

// Read whole, 6 MB of nested empty lists would take some 120 MiB: a content carried as its text.
const std::string& costly_table() {
    static const std::string table = testing::empty_arrays(2'000'000);
    return table;
}

// A message of one kind: the members the client uses, as text, and what it must find in them.
struct Kind {
    const char* name;
    std::string members;  // at the top level
    std::string outer;    // at the top level when the filler goes one level down, under "payload"
    std::string payload;  // under "payload" then
    std::function<void(const Json& msg)> check;
};

std::vector<Kind> kinds() {
    return {
        {"an answer", R"("type": "agent_message", "message_id": "m-1", "content": "The answer.")",
         R"("type": "agent_message")", R"("message_id": "m-1", "content": "The answer.")",
         [](const Json& msg) {
             EXPECT_EQ(renderer::message_kind(msg), renderer::MessageKind::agent_message);
             EXPECT_EQ(renderer::message_text(msg), "The answer.");
             EXPECT_EQ(renderer::thinking_id(msg), "m-1");
         }},
        {"a turn's end", R"("type": "complete", "message_id": "m-2")", R"("type": "complete")", R"("message_id": "m-2")",
         [](const Json& msg) {
             EXPECT_EQ(renderer::message_kind(msg), renderer::MessageKind::turn_end);
             EXPECT_EQ(renderer::thinking_id(msg), "m-2");
         }},
        {"a binding", R"("type": "metadata", "thread_id": "thread-9", "is_new": true)",
         R"("type": "metadata", "thread_id": "thread-9", "is_new": true)", R"("title": "Topic")",
         [](const Json& msg) {
             EXPECT_EQ(renderer::message_type_text(msg), "metadata");
             EXPECT_EQ(platform::text_or_empty(platform::find_member(msg, "thread_id")), "thread-9");
             const Json* is_new = platform::find_member(msg, "is_new");
             EXPECT_TRUE(is_new != nullptr && *is_new == true);
         }},
        {"a question", R"("type": "ask_message", "message_id": "ask-1", "questions": [{"question": "Go on?"}])",
         R"("type": "ask_message")", R"("message_id": "ask-1", "questions": [{"question": "Go on?"}])",
         [](const Json& msg) {
             const std::optional<renderer::AskPromptRequest> request = renderer::question_request(msg);
             ASSERT_TRUE(request);
             EXPECT_EQ(request->message_id, "ask-1");
             ASSERT_EQ(request->questions.size(), 1U);
             EXPECT_EQ(request->questions[0]["question"], "Go on?");
         }},
        {"a table too costly to parse",
         R"("type": "file_monitor", "file_type": "csv", "file_path": "t.csv", "content": )" + costly_table(),
         R"("type": "file_monitor")", R"("file_type": "csv", "file_path": "t.csv", "content": )" + costly_table(),
         [](const Json& msg) {
             const renderer::FileMonitorPayload file = renderer::file_monitor_payload(msg);
             EXPECT_EQ(file.file_type, "csv");
             EXPECT_EQ(file.file_path, "t.csv");
             ASSERT_NE(file.content, nullptr);
             EXPECT_EQ(platform::carried_json_text(*file.content), costly_table());
         }},
    };
}

// The message of `kind` holding the filler of `shape` beside its members (or beside the members
// of its payload), `bytes` long at most.
std::string message_of(const Kind& kind, JsonShape shape, std::size_t bytes, bool in_payload, MembersPlace place) {
    if (!in_payload) return testing::json_object_of_shape(shape, bytes, kind.members, place);
    const std::size_t around = testing::json_object_holding_overhead(kind.outer, "payload");
    return testing::json_object_holding(kind.outer, "payload",
                                        testing::json_object_of_shape(shape, bytes - around, kind.payload, place));
}

// Reads `text` as a received frame and checks what the client uses and what the read held.
void check_read(const Kind& kind, const std::string& text) {
    ASSERT_LE(text.size(), kMessageLimit);
    FrameMessage read;
    const testing::AllocationCount allocated =
        testing::count_allocations([&] { read = read_frame_message(text, platform::kDefaultJsonMaxCost); });
    ASSERT_EQ(read.kind, FrameMessage::Kind::message);
    kind.check(read.value);
    if (!testing::kAllocationsCounted) return;
    // The budget of a message and the text it carried; a small message no more than its parsed
    // form could cost; a little more for the reader's own few blocks.
    const std::optional<std::string_view> carried = [&]() -> std::optional<std::string_view> {
        const renderer::FileMonitorPayload file = renderer::file_monitor_payload(read.value);
        return file.content != nullptr ? platform::carried_json_text(*file.content) : std::nullopt;
    }();
    const std::size_t bound =
        std::min(platform::kDefaultJsonMaxCost, platform::json_cost_ceiling(text.size())) + (carried ? carried->size() : 0) + (64 << 10);
    EXPECT_LE(allocated.peak, bound) << text.size() << " bytes";
    EXPECT_LE(read.cost, allocated.peak + (64 << 10));
}

// Messages of 256 KiB: every kind, with its members before, after and around the filler.
TEST(MessageShapes, EverySmallShapeKeepsWhatTheClientUsesWithinItsBound) {
    const std::vector<Kind> all = kinds();
    for (const JsonShape shape : testing::kJsonShapes) {
        for (const bool in_payload : {false, true}) {
            SCOPED_TRACE(std::string(testing::json_shape_name(shape)) + (in_payload ? ", under the payload" : ""));
            for (const Kind& kind : all) {
                if (kind.members.size() > (1U << 20)) continue;
                for (const MembersPlace place : {MembersPlace::first, MembersPlace::last, MembersPlace::around}) {
                    SCOPED_TRACE(std::string(kind.name) + ", place " + std::to_string(static_cast<int>(place)));
                    check_read(kind, message_of(kind, shape, 256 << 10, in_payload, place));
                }
            }
        }
    }
}

// Messages as large as one may be, one kind each, its members after the filler: they are found
// first all the same.
void check_largest(bool in_payload) {
    if (testing::kInstrumentation != testing::Instrumentation::none) GTEST_SKIP() << "sized for the program as shipped";
    const std::vector<Kind> all = kinds();
    for (const JsonShape shape : testing::kJsonShapes) {
        const Kind& kind = all[(static_cast<std::size_t>(shape) + (in_payload ? 1 : 0)) % all.size()];
        SCOPED_TRACE(std::string(testing::json_shape_name(shape)) + ": " + kind.name);
        check_read(kind, message_of(kind, shape, kMessageLimit, in_payload, MembersPlace::last));
    }
}

TEST(MessageShapes, EveryShapeAtTheMessageLimitKeepsWhatTheClientUsesWithinItsBound) { check_largest(false); }

TEST(MessageShapes, EveryShapeAtTheMessageLimitUnderThePayloadKeepsWhatTheClientUsesWithinItsBound) {
    check_largest(true);
}

// ---- the skip of a message past the limit ------------------------------------------------

// A message past the limit is walked as it passes, in the pieces it is read in, whatever its
// shape: the small members the client uses are kept wherever they stand (the type last, after the
// filler, included), in memory that does not grow with the message.
TEST(MessageShapes, EveryShapePastTheLimitKeepsTheTypeOfItsSkipWithinItsBound) {
    // Sanitized builds check the members on smaller messages (they count no allocation).
    const std::size_t bytes = testing::kInstrumentation == testing::Instrumentation::none ? kMessageLimit + (1U << 20) : 1U << 20;
    const std::string members = R"("message_id": "m-2", "thread_id": "t-1", "type": "complete")";
    for (const JsonShape shape : testing::kJsonShapes) {
        for (const MembersPlace place : {MembersPlace::last, MembersPlace::around}) {
            SCOPED_TRACE(std::string(testing::json_shape_name(shape)) + ", place " + std::to_string(static_cast<int>(place)));
            const std::string text = testing::json_object_of_shape(shape, bytes, members, place);
            ASSERT_GT(text.size(), bytes - (1U << 10));
            std::string kept;
            const testing::AllocationCount allocated = testing::count_allocations([&] {
                SkippedMessageWalker walker;
                for (std::size_t at = 0; at < text.size(); at += kSkipPiece) walker.feed(std::string_view(text).substr(at, kSkipPiece));
                kept = walker.kept_members(true);
            });
            EXPECT_EQ(kept, R"({"type":"complete","message_id":"m-2","thread_id":"t-1"})");
            EXPECT_EQ(leading_message_type(kept), "complete");
            if (testing::kAllocationsCounted) {
                EXPECT_LE(allocated.peak, 4U << 10);
            }
        }
    }
}

}  // namespace
}  // namespace zelkor::tessly
