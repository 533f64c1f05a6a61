/*
 * Checks the helpers that pull fields out of a message, whatever shape the server sent it in.
 * message_kind folds type names and their aliases into a MessageKind. message_text and thinking_id
 * look at top-level members before those under payload. take_question_request,
 * file_monitor_payload, plan_title and for_each_plan_step take what the renderer needs and skip
 * entries of the wrong kind. A carried value, JSON kept as its own text, is read as the value that
 * text holds.
 */
#include "renderer/message_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkor::renderer {
namespace {

using platform::Json;
using platform::parse_json;

// Matching is exact: a capital letter or a leading space gives other, and so does a type that is
// not a string or is absent. Aliases such as askuserinput and collect-plan fold into one kind;
// heartbeat counts as a step and terminated as a turn end.
TEST(MessageFields, KindsFoldTheAliasNamesExactly) {
    struct Case {
        const char* msg;
        MessageKind kind;
    };
    const std::vector<Case> cases{
        {R"({"type": "agent_message"})", MessageKind::agent_message},
        {R"({"type": "ask_user_input"})", MessageKind::question},
        {R"({"type": "askuserinput"})", MessageKind::question},
        {R"({"type": "Ask_Message"})", MessageKind::other},
        {R"({"type": "collect-plan"})", MessageKind::collection_plan},
        {R"({"type": "inter_child_text"})", MessageKind::commentary},
        {R"({"type": "agent_thinking"})", MessageKind::thinking},
        {R"({"type": "heartbeat"})", MessageKind::step},
        {R"({"type": "terminated"})", MessageKind::turn_end},
        {R"({"type": "_connection_error"})", MessageKind::connection_error},
        {R"({"type": "topic_message"})", MessageKind::metadata},
        {R"({"type": "_raw", "raw": "x"})", MessageKind::raw},
        {R"({"type": " agent_message"})", MessageKind::other},
        {R"({"type": 5})", MessageKind::other},
        {R"({"type": null})", MessageKind::other},
        {R"({})", MessageKind::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_kind(parse_json(c.msg)), c.kind) << c.msg;
    }
}

// At the top level the order is content, text, message, then delta, and only after those comes
// payload. An empty string, a list or a number is passed over, so a top-level delta wins over
// payload.content.
TEST(MessageFields, TextIsTheFirstNonEmptyStringTopLevelThenPayload) {
    struct Case {
        const char* msg;
        const char* text;
    };
    const std::vector<Case> cases{
        {R"({"content": "a", "text": "b"})", "a"},
        {R"({"text": "b", "message": "c", "delta": "d"})", "b"},
        {R"({"delta": "d"})", "d"},
        {R"({"content": "", "text": "b"})", "b"},
        {R"({"content": ["parts"], "message": "m"})", "m"},
        {R"({"content": 5, "payload": {"text": "p"}})", "p"},
        {R"({"payload": {"content": "p", "text": "q"}, "delta": "top"})", "top"},
        {R"({"payload": "not a map"})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_text(parse_json(c.msg)), c.text) << c.msg;
    }
}

// A text the client carried as its JSON text (too costly to parse beside the rest) is drawn as the
// text it holds, at the top level and under the payload; carried text of another kind is no text.
TEST(MessageFields, CarriedTextIsReadAsTheTextItHolds) {
    Json top = parse_json(R"({"type": "agent_message"})");
    top["content"] = platform::carried_json(R"("The \"answer\" \u00e9")");
    EXPECT_EQ(message_text(top), "The \"answer\" \xc3\xa9");

    Json inner = parse_json(R"({"type": "agent_message", "payload": {}})");
    inner["payload"]["text"] = platform::carried_json(R"("Under the payload.")");
    EXPECT_EQ(message_text(inner), "Under the payload.");

    Json list = parse_json(R"({"type": "agent_message", "message": "m"})");
    // A carried list is not text, so the search goes on and finds message.
    list["content"] = platform::carried_json("[1, 2]");
    EXPECT_EQ(message_text(list), "m");
}

// Entries that are neither an object nor a string are dropped from questions and from options. An
// option with an empty label stays in the list, and option_labels leaves it out.
TEST(MessageFields, QuestionRequestIsReadTolerantly) {
    Json msg = parse_json(R"({
        "type": "ask_message",
        "payload": {
            "message_id": "m-1",
            "questions": [
                {"question": "Colour?", "options": [{"label": "red"}, "blue", 7, {"label": ""}]},
                "Name?",
                42,
                {"question": "Free?"}
            ]
        }
    })");
    const auto request = take_question_request(msg);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->message_id, "m-1");
    // The message's own list, without the entries of no use.
    ASSERT_EQ(request->questions.size(), 3U);
    EXPECT_EQ(request->questions[0], parse_json(R"({"question": "Colour?", "options": [{"label": "red"}, "blue", {"label": ""}]})"));
    EXPECT_EQ(request->questions[1], "Name?");
    EXPECT_EQ(request->questions[2], parse_json(R"({"question": "Free?"})"));
    EXPECT_EQ(question_text(request->questions[0]), "Colour?");
    EXPECT_EQ(option_labels(request->questions[0]), (std::vector<std::string>{"red", "blue"}));
    EXPECT_EQ(question_text(request->questions[1]), "Name?");
    EXPECT_EQ(option_labels(request->questions[1]), std::vector<std::string>{});
    // Taken out of the message, whose other members stay.
    EXPECT_EQ(message_kind(msg), MessageKind::question);
    // The questions were moved out, so a second take still succeeds but finds none. The type
    // stays, so the kind is unchanged.
    EXPECT_TRUE(take_question_request(msg)->questions.empty());

    // The top-level message_id and questions win over those under payload, and the id keeps its
    // JSON type, here the number 9.
    Json top_msg = parse_json(R"({"message_id": 9, "questions": [], "payload": {"message_id": "x"}})");
    const auto top = take_question_request(top_msg);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->message_id, 9);
    EXPECT_TRUE(top->questions.empty());

    // With neither member a request is still returned, with a null id; of these inputs, only the
    // non-object list gives none.
    Json bare_msg = parse_json(R"({"type": "ask_message"})");
    const auto bare = take_question_request(bare_msg);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->message_id.is_null());
    Json list = parse_json("[1]");
    EXPECT_FALSE(take_question_request(list));
}

// Each field is looked up on its own, top level first. So file_path comes from the top, while
// file_type and content come from payload.
TEST(MessageFields, FileMonitorFieldsAreTakenOneByOne) {
    // The content is not copied: it points into the message.
    const Json msg = parse_json(R"({
        "type": "file_monitor", "file_path": "top.txt",
        "payload": {"file_type": "json", "file_path": "inner.txt", "content": {"a": 1}}
    })");
    const auto payload = file_monitor_payload(msg);
    EXPECT_EQ(payload.file_type, "json");
    EXPECT_EQ(payload.file_path, "top.txt");
    ASSERT_NE(payload.content, nullptr);
    EXPECT_EQ(*payload.content, parse_json(R"({"a": 1})"));

    const Json bare = parse_json(R"({"type": "file_monitor", "content": null})");
    const auto empty = file_monitor_payload(bare);
    EXPECT_EQ(empty.file_type, "");
    EXPECT_EQ(empty.file_path, "");
    EXPECT_EQ(empty.content, nullptr);  // null is as missing
}

TEST(MessageFields, ThinkingIdAndPlan) {
    // message_id is taken over id, and an id under payload is used when the top level has none. A
    // numeric id becomes its text, and an empty id counts as none.
    EXPECT_EQ(thinking_id(parse_json(R"({"id": "i", "message_id": "m"})")), "m");
    EXPECT_EQ(thinking_id(parse_json(R"({"payload": {"id": 12}})")), "12");
    EXPECT_EQ(thinking_id(parse_json(R"({"message_id": ""})")), std::nullopt);

    const Json plan = parse_json(R"({
        "message": "Gather facts",
        "payload": {"items": [{"name": "budget", "status": "done"}, "team size", {"other": 1}, 3]}
    })");
    // plan_title reads message here; in the last check it reads title rather than text.
    EXPECT_EQ(plan_title(plan), "Gather facts");
    std::vector<PlanStep> steps;
    // Only objects with a name and bare strings become steps. The object without a name and the
    // number 3 are skipped, and a step with no status gets an empty one.
    for_each_plan_step(plan, [&steps](const PlanStep& step) { steps.push_back(step); });
    ASSERT_EQ(steps.size(), 2U);
    EXPECT_EQ(steps[0].text, "budget");
    EXPECT_EQ(steps[0].status, "done");
    EXPECT_EQ(steps[1].text, "team size");
    EXPECT_EQ(steps[1].status, "");
    EXPECT_EQ(plan_title(parse_json(R"({"title": "T", "text": "x"})")), "T");
}

}  // namespace
}  // namespace zelkor::renderer
