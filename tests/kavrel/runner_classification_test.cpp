/*
 * Tests how the runner classifies streamed messages: how type names are normalised, what ends a
 * turn, and which messages count as completion activity or as visible output in styled and plain
 * modes. One shared table of sample messages drives the classifier checks. The same table also
 * drives a check that StreamRenderer draws something for exactly the messages the classifier calls
 * visible, in both output modes and both sticky-plan settings.
 */
#include "kavrel/runner/message_classification.h"
#include "kavrel/runner/message_types.h"
#include "renderer/stream_renderer.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using platform::Json;
using platform::parse_json;

TEST(RunnerClassification, NormalisesTypes) {
    struct Case {
        Json raw;
        const char* expected;
    };
    // Aliases map only when spelled exactly, so "Ask_Message" and a leading space stay as they
    // are. A non-string type becomes its text (5 gives "5"), while null, 0, false and "" all give
    // "".
    const std::vector<Case> cases{
        {"ask_message", "ask_message"},
        {"ask_user_input", "ask_message"},
        {"askuserinput", "ask_message"},
        {"Ask_Message", "Ask_Message"},
        {"collect-plan", "collection_plan"},
        {"collect_plan", "collection_plan"},
        {"collection_plan", "collection_plan"},
        {"agent_message", "agent_message"},
        {" agent_message", " agent_message"},
        {5, "5"},
        {nullptr, ""},
        {"", ""},
        {0, ""},
        {false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_normalize_message_type(c.raw), c.expected) << c.raw.dump();
    }
}

// What ends the running turn: a terminal type or an idle turn state, also when the client skipped
// the message for its size and kept only its small members; never a message without end.
TEST(RunnerClassification, WhatEndsTheTurn) {
    struct Case {
        const char* msg;
        bool terminal;
        bool idle;
    };
    // complete and terminated end a turn only when spelled exactly. An idle state counts without
    // case, but only on turn_state. A _skipped message is judged by its message_type and kept
    // state unless marked unended or passed_bound. A non-string type never ends a turn.
    const std::vector<Case> cases{
        {R"({"type": "complete"})", true, false},
        {R"({"type": "terminated"})", true, false},
        {R"({"type": "Complete"})", false, false},
        {R"({"type": "turn_state", "state": "idle"})", false, true},
        {R"({"type": "turn_state", "state": "IDLE"})", false, true},
        {R"({"type": "turn_state", "state": "running"})", false, false},
        {R"({"type": "turn_state"})", false, false},
        {R"({"type": "agent_message", "state": "idle"})", false, false},
        {R"({"type": "_skipped", "message_type": "complete", "bytes": 1})", true, false},
        {R"({"type": "_skipped", "message_type": "turn_state", "state": "idle", "bytes": 1})", false, true},
        {R"({"type": "_skipped", "message_type": "turn_state", "bytes": 1})", false, false},
        {R"({"type": "_skipped", "message_type": "complete", "unended": true})", false, false},
        {R"({"type": "_skipped", "message_type": "turn_state", "state": "idle", "unended": true})", false, false},
        {R"({"type": "_skipped", "message_type": "complete", "passed_bound": true})", false, false},
        {R"({"type": "_skipped", "bytes": 1})", false, false},
        {R"({"type": 5, "state": "idle"})", false, false},
    };
    for (const auto& c : cases) {
        const Json msg = parse_json(c.msg);
        EXPECT_EQ(_message_has_terminal_type(msg), c.terminal) << c.msg;
        EXPECT_EQ(_message_is_idle_turn_state(msg), c.idle) << c.msg;
    }
}

// (message, activity, visible in styled output, visible in plain output)
struct Row {
    const char* msg;
    bool activity;
    bool styled;
    bool plain;
};

const std::vector<Row>& table() {
    // Static so both table-driven tests read the same rows. Terminal, metadata, config, topic,
    // thinking and progress kinds are neither activity nor visible. Commentary kinds with phase
    // exactly "complete" are visible only in plain output. agent_message and file_monitor are
    // visible in both modes. Asks, plans, turn states, raw, unknown or missing types count as
    // activity and show only in styled output.
    static const std::vector<Row> rows{
        {R"({"type": "complete"})", false, false, false},
        {R"({"type": "terminated"})", false, false, false},
        {R"({"type": "_connection_error", "error_message": "x"})", false, false, false},
        {R"({"type": "metadata", "thread_id": "t"})", false, false, false},
        {R"({"type": "config", "config": {}})", false, false, false},
        {R"({"type": "topic_message", "title": "T"})", false, false, false},
        {R"({"type": "commentary", "phase": "complete", "text": "c"})", false, false, true},
        {R"({"type": "child_step_commentary", "phase": "complete", "text": "c"})", false, false, true},
        {R"({"type": "inter_child_text", "phase": "complete", "text": "c"})", false, false, true},
        {R"({"type": "commentary", "phase": "Complete", "text": "c"})", false, false, false},
        {R"({"type": "commentary", "phase": " complete", "text": "c"})", false, false, false},
        {R"({"type": "commentary", "phase": "running", "text": "c"})", false, false, false},
        {R"({"type": "commentary", "phase": null, "text": "c"})", false, false, false},
        {R"({"type": "commentary", "text": "c"})", false, false, false},
        {R"({"type": "thinking_commentary", "phase": "complete", "text": "c"})", false, false, false},
        {R"({"type": "agent_thinking", "text": "t"})", false, false, false},
        {R"({"type": "step_discovered", "text": "s"})", false, false, false},
        {R"({"type": "step_started", "text": "s"})", false, false, false},
        {R"({"type": "step_progress", "text": "s"})", false, false, false},
        {R"({"type": "heartbeat"})", false, false, false},
        {R"({"type": "agent_message", "content": "hi"})", true, true, true},
        {R"({"type": "agent_message"})", true, true, true},
        {R"({"type": "file_monitor", "file_type": "txt", "file_path": "a.txt", "content": "x"})", true, true, true},
        {R"({"type": "file_monitor", "file_type": "excel", "file_path": "b.xlsx", "content": "x"})", true, true, true},
        {R"({"type": "ask_message", "message_id": "m", "questions": [{"question": "q"}]})", true, true, false},
        {R"({"type": "ask_user_input", "questions": [{"question": "q"}]})", true, true, false},
        {R"({"type": "askuserinput"})", true, true, false},
        {R"({"type": "Ask_Message"})", true, true, false},
        {R"({"type": "collection_plan", "title": "p", "steps": ["a"]})", true, true, false},
        {R"({"type": "collect_plan"})", true, true, false},
        {R"({"type": "collect-plan", "steps": ["a"]})", true, true, false},
        {R"({"type": "turn_state", "state": "idle"})", true, true, false},
        {R"({"type": "resume_complete"})", true, true, false},
        {R"({"type": "_raw", "raw": "not json"})", true, true, false},
        {R"({"type": "something_new", "x": 1})", true, true, false},
        {R"({"type": 5})", true, true, false},
        {R"({"type": ""})", true, true, false},
        {R"({"text": "no type"})", true, true, false},
    };
    return rows;
}

TEST(RunnerClassification, ActivityAndVisibilityTable) {
    for (const auto& row : table()) {
        const Json msg = parse_json(row.msg);
        for (const bool plain : {false, true}) {
            // Activity does not depend on the output mode; visibility does.
            EXPECT_EQ(_message_counts_as_completion_activity(msg, {.plain_output = plain}), row.activity) << row.msg;
            EXPECT_EQ(_message_is_user_visible_output(msg, {.plain_output = plain}), plain ? row.plain : row.styled)
                << row.msg << (plain ? " (plain)" : " (styled)");
        }
    }
}

TEST(RunnerClassification, RejectsAMessageThatIsNotAMap) {
    // Arrays, strings, null and numbers are all rejected with invalid_argument by both checks.
    for (const char* text : {"[1, 2]", "\"agent_message\"", "null", "5"}) {
        const Json msg = parse_json(text);
        EXPECT_THROW(_message_counts_as_completion_activity(msg, {.plain_output = false}), std::invalid_argument) << text;
        EXPECT_THROW(_message_is_user_visible_output(msg, {.plain_output = true}), std::invalid_argument) << text;
    }
}

TEST(RunnerClassification, SetsHoldTheirMembersExactly) {
    EXPECT_TRUE(TERMINAL_MESSAGE_TYPES.contains("_connection_error"));
    EXPECT_FALSE(TERMINAL_MESSAGE_TYPES.contains("Complete"));
    EXPECT_FALSE(METADATA_ONLY_MESSAGE_TYPES.contains("metadata "));
    EXPECT_TRUE(PROGRESS_MESSAGE_TYPES.contains("heartbeat"));
    // Sets match members exactly, with no trimming or case folding, and the progress set holds
    // nine.
    EXPECT_EQ(PROGRESS_MESSAGE_TYPES.members.size(), 9U);
}

// The renderer draws something for a live message exactly when the runner counts it as
// user-visible output, so "No final answer received." is true exactly when nothing was drawn.
TEST(RunnerClassification, RendererDrawsExactlyTheVisibleKinds) {
    // Lives for the whole loop so files written for file_monitor land in a temporary home.
    testing::TempHome home;  // file_monitor writes its files here
    for (const auto& row : table()) {
        const Json msg = parse_json(row.msg);
        for (const bool plain : {false, true}) {
            for (const bool sticky : {false, true}) {
                std::string out;
                // A non-terminal console without colour that appends everything written to out, so
                // anything drawn makes out non-empty.
                platform::Console console({.force_terminal = false, .no_color = true, .soft_wrap = true},
                                          [&out](std::string_view text) { out += text; });
                renderer::StreamRenderer stream_renderer({
                    .console = console,
                    .plain_output = plain,
                    .render_profile = plain ? renderer::RENDER_PROFILE_IM : renderer::RENDER_PROFILE_TERMINAL,
                    .sticky_collection_plan_live = sticky,
                });
                stream_renderer.set_live_status_enabled(true);
                // The renderer gets a copy, so the classifier below judges the message as parsed
                // whatever render_message does to its argument.
                Json drawn = msg;
                stream_renderer.render_message(drawn);
                // Deferred output is flushed so it counts as drawn.
                stream_renderer.flush_deferred_output();
                EXPECT_EQ(!out.empty(), _message_is_user_visible_output(msg, {.plain_output = plain}))
                    << row.msg << (plain ? " (plain)" : " (styled)") << " drew: " << out;
            }
        }
    }
}

}  // namespace
}  // namespace zelkor::kavrel
