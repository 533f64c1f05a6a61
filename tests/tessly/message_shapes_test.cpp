// Every valid message up to the message limit, whatever its shape, keeps what the client uses and
// costs no more than its bound: the class of shapes, not one of them. What the reader allocates is
// counted by replacing the global allocation functions of this test program (a sanitizer's runtime
// keeps its own: those builds check the members only, on the smaller messages).

#include "mirrow/artifact_jobs.h"
#include "platform/json_text.h"
#include "renderer/message_fields.h"
#include "renderer/stream_renderer.h"
#include "support/allocation_count.h"
#include "support/json_shapes.h"
#include "support/json_texts.h"
#include "tessly/frame_message.h"
#include "tessly/skipped_message.h"
#include "tessly/ws_connection.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <iostream>
#include <optional>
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
    std::function<void(Json& msg)> check;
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
         [](Json& msg) {
             const std::optional<renderer::AskPromptRequest> request = renderer::take_question_request(msg);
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

// ---- a table row's cell ----

// What writing a table may hold beyond the message read: a few pieces of the file and of the text
// read, whatever its cells hold; the nesting of the text for each of the few walks that read it at
// once (a bit a level, as deep as the text allows); and for each column its name, its place in
// the header's index and the place of its cell in the row being written.
constexpr std::size_t kTableWritePieces = 1 << 20;
constexpr std::size_t kTableWriteBytesPerColumn = 48;
std::size_t table_write_bound(std::size_t text_bytes, std::size_t columns) {
    return kTableWritePieces + text_bytes / 4 + kTableWriteBytesPerColumn * columns;
}

// Takes a generated file's pieces and keeps none: its size and its first bytes.
class CountedFile final : public mirrow::ArtifactSink {
public:
    void open(const std::string&) override { ++files; }
    void write(std::string_view piece) override {
        if (start.size() < 16) start += piece.substr(0, 16 - start.size());
        bytes += piece.size();
    }
    void close() override {}
    std::size_t files = 0;
    std::size_t bytes = 0;
    std::string start;
};

// A table message as large as one may be whose one row is `row` (of `columns` members, the first
// two a and c): it is read within its bound, and its file is written whole within its own.
void check_table(const char* name, const std::string& row, std::size_t columns, std::size_t least_bytes) {
    SCOPED_TRACE(name);
    const std::string text = R"({"type": "file_monitor", "file_type": "csv", "file_path": "t.csv", "content": [)" + row + "]}";
    const Kind table{name, {}, {}, {}, [&](const Json& msg) {
                         const renderer::FileMonitorPayload file = renderer::file_monitor_payload(msg);
                         EXPECT_EQ(file.file_type, "csv");
                         ASSERT_NE(file.content, nullptr);
                         CountedFile written;
                         const testing::AllocationCount allocated = testing::count_allocations(
                             [&] { mirrow::make_artifacts(file.file_type, file.file_path, *file.content, written); });
                         EXPECT_EQ(written.files, 1U);
                         EXPECT_EQ(written.start.substr(0, 4), "a,c" + std::string(columns > 2 ? "," : "\r")) << written.start;
                         EXPECT_GE(written.bytes, least_bytes);
                         if (!testing::kAllocationsCounted) return;
                         EXPECT_LE(allocated.peak, table_write_bound(text.size(), columns));
                         std::cout << "[ MEASURED ] " << name << ": " << written.bytes << " bytes written holding "
                                   << allocated.peak / 1024 << " KiB\n";
                     }};
    check_read(table, text);
}

std::string row_holding(std::string_view cell) { return R"({"a": 1, "c": )" + std::string(cell) + "}"; }

// The bytes left for the cell in a message as large as one may be.
std::size_t cell_bytes() {
    return kMessageLimit -
           (R"({"type": "file_monitor", "file_type": "csv", "file_path": "t.csv", "content": [)" + row_holding("") + "]}").size();
}

// A row's cell that holds an object of every shape, a list of many empty texts or a huge text, and
// a row of many small cells, each filling a message.
TEST(MessageShapes, ATableRowsCellOfAnyShapeIsWrittenWithinItsBound) {
    if (testing::kInstrumentation != testing::Instrumentation::none) GTEST_SKIP() << "sized for the program as shipped";
    for (const JsonShape shape : testing::kJsonShapes) {
        const std::string cell = "{" + testing::json_shape_members(shape, cell_bytes() - 2) + "}";
        check_table(testing::json_shape_name(shape).data(), row_holding(cell), 2, cell.size() / 2);
    }
    const std::size_t empty_texts = (cell_bytes() - 2) / 3;
    check_table("a list of empty texts", row_holding(testing::json_array_of(empty_texts, "\"\"")), 2, empty_texts * 6);
    std::string text = "\"";
    while (text.size() + 8 < cell_bytes()) text += "a,b\\\"c\\n";
    check_table("a huge text", row_holding(text + "\""), 2, text.size() * 3 / 4);
    const std::string small_cells = testing::json_shape_members(JsonShape::small_members, cell_bytes() - 10);
    std::size_t columns = 2;
    platform::for_each_json_member_literal("{" + small_cells + "}", [&columns](std::string_view, std::string_view) {
        ++columns;
        return true;
    });
    check_table("many small cells", R"({"a": 1, "c": 2, )" + small_cells + "}", columns, small_cells.size() / 10);
}

// ---- the filler inside an object one or two levels down ----

// A place inside a message where an object holds the filler beside members of its own: the text
// around that object, its own members, and what the client must find.
struct NestedPlace {
    const char* name;
    std::string before;   // the message's text up to the object
    std::string members;  // the object's own members
    std::string after;    // the message's text after the object
    std::function<void(Json& msg)> check;
};

// A question is the same question sent small: its text and choices, nothing it asks lost.
void check_question(Json& msg) {
    const std::optional<renderer::AskPromptRequest> request = renderer::take_question_request(msg);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->message_id, "ask-1");
    ASSERT_EQ(request->questions.size(), 1U);
    EXPECT_EQ(renderer::question_text(request->questions[0]), "Go on?");
    EXPECT_EQ(renderer::option_labels(request->questions[0]), (std::vector<std::string>{"Yes", "No"}));
    EXPECT_FALSE(renderer::question_lost(renderer::unread_parts(msg)));
}

// What the client draws was not lost.
void check_nothing_drawn_lost(const Json& msg) {
    for (const platform::UnreadMember& part : renderer::unread_parts(msg).named) {
        EXPECT_FALSE(renderer::is_drawn_member(part)) << part.name;
    }
}

const std::vector<NestedPlace>& nested_places() {
    static const std::vector<NestedPlace> places{
        {"inside a question object", R"({"type": "ask_message", "message_id": "ask-1", "questions": [)",
         R"("question": "Go on?", "options": [{"label": "Yes"}, {"label": "No"}])", "]}",
         [](Json& msg) {
             check_question(msg);
             check_nothing_drawn_lost(msg);
         }},
        {"inside a question object under the payload", R"({"type": "ask_message", "payload": {"message_id": "ask-1", "questions": [)",
         R"("question": "Go on?", "options": [{"label": "Yes"}, {"label": "No"}])", "]}}",
         [](Json& msg) {
             check_question(msg);
             check_nothing_drawn_lost(msg);
         }},
        {"inside a step of a plan", R"({"type": "collection_plan", "title": "The plan", "steps": [)",
         R"("title": "Step one", "status": "done")", "]}",
         [](const Json& msg) {
             EXPECT_EQ(renderer::plan_title(msg), "The plan");
             std::vector<renderer::PlanStep> steps;
             renderer::for_each_plan_step(msg, [&steps](const renderer::PlanStep& step) { steps.push_back(step); });
             ASSERT_EQ(steps.size(), 1U);
             EXPECT_EQ(steps[0].text, "Step one");
             EXPECT_EQ(steps[0].status, "done");
             check_nothing_drawn_lost(msg);
         }},
        {"inside a content object", R"({"type": "file_monitor", "file_type": "json", "file_path": "t.json", "content": )",
         R"("name": "t")", "}",
         [](const Json& msg) {
             const renderer::FileMonitorPayload file = renderer::file_monitor_payload(msg);
             EXPECT_EQ(file.file_type, "json");
             EXPECT_EQ(file.file_path, "t.json");
             ASSERT_NE(file.content, nullptr);
             // Parsed, or carried as its text when too costly: whole either way.
             if (const std::optional<std::string_view> carried = platform::carried_json_text(*file.content)) {
                 EXPECT_EQ(platform::find_json_member_text(*carried, "name"), "\"t\"");
             } else {
                 EXPECT_EQ(platform::text_or_empty(platform::find_member(*file.content, "name")), "t");
             }
             check_nothing_drawn_lost(msg);
         }},
        {"inside a metadata object", R"({"type": "agent_message", "message_id": "m-1", "content": "The answer.", "metadata": )",
         R"("source": "s")", "}",
         [](const Json& msg) {
             EXPECT_EQ(renderer::message_kind(msg), renderer::MessageKind::agent_message);
             EXPECT_EQ(renderer::message_text(msg), "The answer.");
             EXPECT_EQ(renderer::thinking_id(msg), "m-1");
             check_nothing_drawn_lost(msg);
         }},
    };
    return places;
}

// The message of `place` whose object holds the filler of `shape`, `bytes` long at most.
std::string nested_message(const NestedPlace& place, JsonShape shape, std::size_t bytes, MembersPlace members) {
    const std::size_t around = place.before.size() + place.after.size();
    return place.before + testing::json_object_of_shape(shape, bytes - around, place.members, members) + place.after;
}

class NestedShapes : public ::testing::TestWithParam<std::size_t> {
protected:
    const NestedPlace& place() const { return nested_places()[GetParam()]; }
    Kind kind() const { return {place().name, "", "", "", place().check}; }
};

// Messages of 256 KiB: every shape inside the object, its own members before, after and around
// the filler.
TEST_P(NestedShapes, EverySmallShapeKeepsWhatTheClientUsesWithinItsBound) {
    for (const JsonShape shape : testing::kJsonShapes) {
        for (const MembersPlace members : {MembersPlace::first, MembersPlace::last, MembersPlace::around}) {
            SCOPED_TRACE(std::string(testing::json_shape_name(shape)) + ", place " + std::to_string(static_cast<int>(members)));
            check_read(kind(), nested_message(place(), shape, 256 << 10, members));
        }
    }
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

// Messages as large as one may be, every shape inside the object, its own members after the
// filler: they are found all the same, and the read keeps to its bound.
TEST_P(NestedShapes, EveryShapeAtTheMessageLimitKeepsWhatTheClientUsesWithinItsBound) {
    if (testing::kInstrumentation != testing::Instrumentation::none) GTEST_SKIP() << "sized for the program as shipped";
    for (const JsonShape shape : testing::kJsonShapes) {
        SCOPED_TRACE(testing::json_shape_name(shape));
        check_read(kind(), nested_message(place(), shape, kMessageLimit, MembersPlace::last));
    }
}

INSTANTIATE_TEST_SUITE_P(MessageShapes, NestedShapes, ::testing::Range<std::size_t>(0, nested_places().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name = nested_places()[info.param].name;
                             for (char& c : name) {
                                 if (c == ' ') c = '_';
                             }
                             return name;
                         });

// ---- a question list as large as the budget allows ----

// A list of questions of one shape: its text with `count` entries (questions, or their choices),
// and what the request must hold of entry `at`.
struct QuestionList {
    const char* name;
    std::function<std::string(std::size_t count)> entries;
    std::function<void(const renderer::AskPromptRequest& request, std::size_t at)> check;
};

std::string question_message(const QuestionList& list, std::size_t count) {
    return R"({"type": "ask_message", "message_id": "ask-1", "questions": [)" + list.entries(count) + "]}";
}

// The entries of `count` questions, each `make(i)`, one after the other.
std::string each_of(std::size_t count, const std::function<std::string(std::size_t)>& make) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ", ";
        text += make(i);
    }
    return text;
}

const std::vector<QuestionList>& question_lists() {
    static const std::vector<QuestionList> lists{
        {"many small questions",
         [](std::size_t count) { return each_of(count, [](std::size_t i) { return R"({"question": "Q)" + std::to_string(i) + R"("})"; }); },
         [](const renderer::AskPromptRequest& request, std::size_t at) {
             EXPECT_EQ(renderer::question_text(request.questions.at(at)), "Q" + std::to_string(at));
             EXPECT_EQ(renderer::option_labels(request.questions.at(at)), std::vector<std::string>{});
         }},
        {"many small questions with their choices",
         [](std::size_t count) {
             return each_of(count, [](std::size_t i) {
                 return R"({"question": "Q)" + std::to_string(i) + R"(", "options": [{"label": "Y"}, {"label": "N"}]})";
             });
         },
         [](const renderer::AskPromptRequest& request, std::size_t at) {
             EXPECT_EQ(renderer::question_text(request.questions.at(at)), "Q" + std::to_string(at));
             EXPECT_EQ(renderer::option_labels(request.questions.at(at)), (std::vector<std::string>{"Y", "N"}));
         }},
        {"many small questions with their choices as texts",
         [](std::size_t count) {
             return each_of(count, [](std::size_t i) { return R"({"question": "Q)" + std::to_string(i) + R"(", "options": ["Y", "N"]})"; });
         },
         [](const renderer::AskPromptRequest& request, std::size_t at) {
             EXPECT_EQ(renderer::question_text(request.questions.at(at)), "Q" + std::to_string(at));
             EXPECT_EQ(renderer::option_labels(request.questions.at(at)), (std::vector<std::string>{"Y", "N"}));
         }},
        {"few questions with many choices",
         [](std::size_t count) {
             // The choices split among four questions.
             std::string text;
             for (std::size_t q = 0; q < 4; ++q) {
                 const std::size_t first = count * q / 4;
                 const std::size_t last = count * (q + 1) / 4;
                 text += (q > 0 ? R"(]}, {"question": "Q)" : R"({"question": "Q)") + std::to_string(q) + R"(", "options": [)";
                 text += each_of(last - first, [first](std::size_t i) { return R"({"label": "C)" + std::to_string(first + i) + R"("})"; });
             }
             return text + "]}";
         },
         [](const renderer::AskPromptRequest& request, std::size_t at) {
             ASSERT_EQ(request.questions.size(), 4U);
             const std::vector<std::string> labels = renderer::option_labels(request.questions.back());
             ASSERT_FALSE(labels.empty());
             EXPECT_EQ(labels.back(), "C" + std::to_string(at));
         }},
    };
    return lists;
}

// About as many entries of a list as the message's budget holds read whole, `message(count)` the
// message holding `count` of them: from what one more costs the reader, measured on a thousand,
// fewer by steps of 5% until the read keeps them all.
std::size_t entries_within_budget(const std::function<std::string(std::size_t count)>& message) {
    constexpr std::size_t kSample = 1000;
    const std::size_t one = read_frame_message(message(kSample), platform::kDefaultJsonMaxCost).cost;
    const std::size_t two = read_frame_message(message(2 * kSample), platform::kDefaultJsonMaxCost).cost;
    std::size_t count = (platform::kDefaultJsonMaxCost - one) / ((two - one) / kSample) + kSample;
    for (;;) {
        const FrameMessage read = read_frame_message(message(count), platform::kDefaultJsonMaxCost);
        if (renderer::unread_parts(read.value).empty()) return count;
        count = count * 95 / 100;
    }
}

// The bound of the read of a message of `text_bytes`.
std::size_t read_bound(std::size_t text_bytes) {
    return std::min(platform::kDefaultJsonMaxCost, platform::json_cost_ceiling(text_bytes)) + (64 << 10);
}

class QuestionLists : public ::testing::TestWithParam<std::size_t> {
protected:
    const QuestionList& list() const { return question_lists()[GetParam()]; }
};

// A question as large as the message's budget allows, read whole, goes from the parsed message to
// the request the runner answers, as the runner takes it from the renderer (which draws each
// question), within the bound of the read: its questions are not held twice.
TEST_P(QuestionLists, AListAsLargeAsTheBudgetAllowsIsAskedWithinTheBoundOfItsRead) {
    if (testing::kInstrumentation != testing::Instrumentation::none) GTEST_SKIP() << "sized for the program as shipped";
    const std::size_t count = entries_within_budget([this](std::size_t n) { return question_message(list(), n); });
    const std::string text = question_message(list(), count);
    ASSERT_LE(text.size(), kMessageLimit);
    // What is shown is counted, and its last line kept.
    std::size_t shown = 0;
    std::string last_line;
    platform::Console console({.force_terminal = false, .no_color = true, .soft_wrap = true}, [&](std::string_view piece) {
        shown += piece.size();
        last_line = piece;
    });
    renderer::StreamRenderer renderer({.console = console});
    std::optional<renderer::AskPromptRequest> request;
    const testing::AllocationCount allocated = testing::count_allocations([&] {
        FrameMessage read = read_frame_message(text, platform::kDefaultJsonMaxCost);
        ASSERT_EQ(read.kind, FrameMessage::Kind::message);
        ASSERT_TRUE(renderer::unread_parts(read.value).empty()) << "not read whole: " << count << " entries";
        request = renderer.render_message(read.value);
    });
    ASSERT_TRUE(request);
    EXPECT_EQ(request->message_id, "ask-1");
    list().check(*request, count - 1);
    EXPECT_EQ(last_line, "? " + renderer::question_text(request->questions.back()) + "\n");
    EXPECT_GT(shown, request->questions.size() * 4);
    if (!testing::kAllocationsCounted) return;
    EXPECT_LE(allocated.peak, read_bound(text.size())) << text.size() << " bytes";
    std::cout << "[ MEASURED ] " << list().name << ": " << count << " entries in " << text.size() / 1024
              << " KiB, the request made holding " << allocated.peak / (1 << 20) << " MiB\n";
}

INSTANTIATE_TEST_SUITE_P(MessageShapes, QuestionLists, ::testing::Range<std::size_t>(0, question_lists().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name = question_lists()[info.param].name;
                             for (char& c : name) {
                                 if (c == ' ') c = '_';
                             }
                             return name;
                         });

// ---- a plan as large as the budget allows ----

// What drawing a plan may hold beyond its read: its markup and the text it becomes, each about as
// large as the plan's text (the plan's own text alone: its steps are not gathered first).
std::size_t plan_draw_bound(std::size_t text_bytes) { return 2 * text_bytes; }

// A plan whose steps are of one shape: step `i`, and the line it is drawn as.
struct PlanList {
    const char* name;
    std::function<std::string(std::size_t i)> step;
    std::function<std::string(std::size_t i)> line;
};

std::string plan_message(const PlanList& list, std::size_t count) {
    return R"({"type": "collection_plan", "title": "The plan", "steps": [)" + each_of(count, list.step) + "]}";
}

const std::vector<PlanList>& plan_lists() {
    static const std::vector<PlanList> lists{
        {"many small steps", [](std::size_t i) { return R"({"title": "S)" + std::to_string(i) + R"("})"; },
         [](std::size_t i) { return "  - S" + std::to_string(i); }},
        {"many steps given as texts", [](std::size_t i) { return R"("S)" + std::to_string(i) + R"(")"; },
         [](std::size_t i) { return "  - S" + std::to_string(i); }},
        {"many steps with their status", [](std::size_t i) { return R"({"title": "S)" + std::to_string(i) + R"(", "status": "done"})"; },
         [](std::size_t i) { return "  - S" + std::to_string(i) + " (done)"; }},
    };
    return lists;
}

class PlanLists : public ::testing::TestWithParam<std::size_t> {
protected:
    const PlanList& list() const { return plan_lists()[GetParam()]; }
};

// A plan as large as the message's budget allows, read whole, is drawn step by step from the
// parsed message: its steps are not gathered beside it first.
TEST_P(PlanLists, APlanAsLargeAsTheBudgetAllowsIsDrawnWithinItsBound) {
    if (testing::kInstrumentation != testing::Instrumentation::none) GTEST_SKIP() << "sized for the program as shipped";
    const std::size_t count = entries_within_budget([this](std::size_t n) { return plan_message(list(), n); });
    const std::string text = plan_message(list(), count);
    ASSERT_LE(text.size(), kMessageLimit);
    // What is shown is counted, and its end kept.
    std::size_t shown = 0;
    std::string end;
    platform::Console console({.force_terminal = false, .no_color = true, .soft_wrap = true}, [&](std::string_view piece) {
        shown += piece.size();
        end = piece.substr(piece.size() - std::min<std::size_t>(piece.size(), 64));
    });
    renderer::StreamRenderer renderer({.console = console, .sticky_collection_plan_live = true});
    const testing::AllocationCount allocated = testing::count_allocations([&] {
        FrameMessage read = read_frame_message(text, platform::kDefaultJsonMaxCost);
        ASSERT_EQ(read.kind, FrameMessage::Kind::message);
        ASSERT_TRUE(renderer::unread_parts(read.value).empty()) << "not read whole: " << count << " steps";
        renderer.render_message(read.value);
    });
    EXPECT_TRUE(end.ends_with(list().line(count - 1) + "\n")) << end;
    EXPECT_GT(shown, count * 4);
    if (!testing::kAllocationsCounted) return;
    EXPECT_LE(allocated.peak, read_bound(text.size()) + plan_draw_bound(text.size())) << text.size() << " bytes";
    std::cout << "[ MEASURED ] " << list().name << ": " << count << " steps in " << text.size() / 1024
              << " KiB, read and drawn holding " << allocated.peak / (1 << 20) << " MiB\n";
}

INSTANTIATE_TEST_SUITE_P(MessageShapes, PlanLists, ::testing::Range<std::size_t>(0, plan_lists().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name = plan_lists()[info.param].name;
                             for (char& c : name) {
                                 if (c == ' ') c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace zelkor::tessly
