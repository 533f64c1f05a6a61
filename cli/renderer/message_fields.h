#pragma once
// Where the renderer finds things in server messages. The service documents none of these
// fields, so every look-up lives here, and each one tolerates a missing key or a value of
// another kind (it then finds nothing rather than failing):
//
//   kind            "type", folded as the runner folds it ("ask_user_input" is a question, ...)
//   text            agent_message, commentary, thinking, step events: the first non-empty string
//                   among "content", "text", "message", "delta", at the top level, then under
//                   "payload"
//   phase           commentary: "phase" at the top level (the runner's visibility rule reads it
//                   there too)
//   question        "message_id" and "questions" at the top level, then under "payload"; each
//                   question a map with "question" and "options" [{"label": ...}]; a question
//                   given as a bare string, or an option given as a bare string, is taken as
//                   that text (and kept so in the request); other entries are dropped
//   file_monitor    "file_type", "file_path", "content", each at the top level, then under
//                   "payload"
//   thinking id     "message_id", then "id", at the top level, then under "payload"
//   plan            title: "title", then the text above; steps: the first list among "steps",
//                   "items", "plan", "tasks" (top level, then "payload"), each a string or a map
//                   read by "title", "name", "label", "description", "content", "text", with an
//                   optional "status"
//   turn_state      "state"
//   _raw            "raw"
//   _skipped        "message_type", "bytes", "limit", "passed_bound", "unended", "account" (set by
//                   the client)
// and, in a message of any kind, the members the client left out (at the top level and under
// "payload", those of the objects in its lists by their paths), as the reader noted them. A text
// member the reader carried as its JSON text (it could not parse it) is read as the text it holds.
//
// Every member is looked up through the table of message_fields(), which says at which level it
// is read, and those of a list's objects through the tables of question_members(),
// option_members() and plan_step_members(): the reader of frames reads the client's members first
// by name (tessly/frame_message.h), and a test keeps these tables within its lists.

#include "platform/json.h"
#include "renderer/ask_prompt_request.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::renderer {

enum class MessageKind {
    agent_message,
    file_monitor,
    question,          // "ask_message", "ask_user_input", "askuserinput"
    collection_plan,   // "collection_plan", "collect_plan", "collect-plan"
    commentary,        // "commentary", "child_step_commentary", "inter_child_text"
    thinking,          // "thinking_commentary", "agent_thinking"
    step,              // "step_discovered", "step_started", "step_progress", "heartbeat"
    turn_end,          // "complete", "terminated"
    connection_error,  // "_connection_error" (queued by the client itself)
    metadata,          // "metadata", "config", "topic_message"
    turn_state,
    resume_complete,
    raw,               // "_raw": a frame that was not JSON
    skipped,           // "_skipped": a message past the size limit (queued by the client itself)
    other,             // any other type, and a message without one
};

// The message's type as text: "" when missing or empty-like, a string as it is, a number in
// decimal.
std::string message_type_text(const platform::Json& msg);

MessageKind message_kind(const platform::Json& msg);

// Progress kinds only feed the live status and the thinking cache.
bool is_progress_kind(MessageKind kind) noexcept;

std::string message_text(const platform::Json& msg);

std::string commentary_phase(const platform::Json& msg);

// The question request a message carries; absent when the message is not a map. The questions
// may be empty. Its id and its questions are taken out of `msg`, not copied: a list of questions
// may be as large as a message, and the message is done with once its question is asked.
std::optional<AskPromptRequest> take_question_request(platform::Json& msg);

struct FileMonitorPayload {
    std::string file_type;
    std::string file_path;
    const platform::Json* content = nullptr;  // inside the message (not copied); nullptr when missing
};
FileMonitorPayload file_monitor_payload(const platform::Json& msg);

std::optional<std::string> thinking_id(const platform::Json& msg);

// A plan's title, and its steps, in order, one at a time: a plan may have as many steps as a
// message holds, and they are not gathered.
std::string plan_title(const platform::Json& msg);
struct PlanStep {
    std::string text;
    std::string status;  // empty when not given
};
void for_each_plan_step(const platform::Json& msg, const std::function<void(const PlanStep& step)>& take);

std::string turn_state(const platform::Json& msg);

std::string raw_frame_text(const platform::Json& msg);

struct SkippedMessage {
    std::string message_type;  // empty when its text named none
    std::size_t bytes = 0;
    std::size_t limit = 0;     // the limit it passed; 0 when not given
    // It passed a bound of what one message may bring, and its connection was ended: `bytes` came of
    // it, `account` tells what came and which bound it passed. Unended: its end had not come.
    bool passed_bound = false;
    bool unended = false;
    std::string account;
};
SkippedMessage skipped_message(const platform::Json& msg);

// The members the client left out of a message: by name, "summary", or "payload.preview" under
// the payload, or by path in an object of a list, "questions[0].options" (every one the client
// uses, and a few others), then how many more, and how many came past its memory budget.
struct UnreadParts {
    std::vector<platform::UnreadMember> named;
    std::size_t more = 0;
    std::size_t more_bytes = 0;
    std::size_t past_budget = 0;
    std::size_t past_budget_bytes = 0;

    bool empty() const noexcept { return named.empty() && more == 0 && past_budget == 0; }
};
UnreadParts unread_parts(const platform::Json& msg);

// Whether the question a message asks lost part of what its request needs: the questions (a
// question, its text, its choices or their labels) or the message's id. Such a question cannot be
// asked as it was sent.
bool question_lost(const UnreadParts& parts) noexcept;

// The text of a question of a request ("" when it has none).
std::string question_text(const platform::Json& question);
// The labels of a question's choices that have one.
std::vector<std::string> option_labels(const platform::Json& question);

// A member of a message that the renderer reads.
struct MessageField {
    std::string_view name;
    bool top_level;      // read at the top level
    bool under_payload;  // read in the map under "payload"
    bool drawn;          // drawn or saved: a message that lost it lost part of what it had to show
};
std::span<const MessageField> message_fields() noexcept;

// What the renderer reads in the objects of the lists it draws: a question, an option of a
// question, a step of a plan.
std::span<const std::string_view> question_members() noexcept;
std::span<const std::string_view> option_members() noexcept;
std::span<const std::string_view> plan_step_members() noexcept;

// Whether the renderer draws or saves the member of this name ("payload.x" under the payload): a
// message that lost one lost part of what it had to show.
bool is_drawn_member(std::string_view name) noexcept;
// The same for a member as the reader noted it: also one the client uses inside an object of a
// list the renderer draws ("questions[0].options").
bool is_drawn_member(const platform::UnreadMember& member) noexcept;

}  // namespace zelkor::renderer
