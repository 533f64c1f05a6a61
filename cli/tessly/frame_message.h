#pragma once
// What the text of one received frame becomes: the message it holds, read by its members when it
// is too large, too costly, too deep or too long in its numbers to read whole.
//
// A parsed message costs 10 to 30 times its text, so only a small frame is parsed whole. A larger
// one, or a small one that cannot be read whole, is read by its members (platform::
// read_json_object), its cost bounded whatever its shape: the members the client uses (the lists
// below) are found by name and read first; a "content" too costly to parse is carried as its
// checked JSON text (the file writer streams it), and a "payload" object is read by its own
// members the same way. A list the renderer draws (the questions, their options, a plan's steps)
// that is too costly to parse is read element by element, each object in it by the members the
// client uses in it (the others only counted). Every other member is parsed in order while the
// budget lasts, and the rest only counted; what was left out is noted in the message (the
// renderer names it). The message keeps its real type whatever was left out, so it still does
// what its type says.

#include "platform/json.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::tessly {

// Frames up to this size are parsed whole (the common case, and the fastest).
inline constexpr std::size_t kWholeParseBytes = 64 * 1024;

// The members of a message the client reads, by name: the runner's and this client's (the type,
// the thread binding, the turn's state, the commentary phase, the config of a resumed thread, the
// topic's title, a connection error's text) and the renderer's (renderer/message_fields.h: a test
// keeps them among these).
inline constexpr std::array<std::string_view, 31> kUsedMessageMembers{
    "type",  "content", "text",  "message", "delta", "phase",     "message_id",   "id",
    "questions", "file_type", "file_path", "title", "steps", "items", "plan", "tasks",
    "state", "raw",     "message_type", "bytes", "limit", "passed_bound", "unended", "account", "payload",
    "thread_id", "is_new", "config", "error_message", "topic", "name",
};

// The members of a message's "payload" object the client reads: the renderer's second layer and
// the topic's title.
inline constexpr std::array<std::string_view, 16> kUsedPayloadMembers{
    "content", "text",  "message", "delta", "message_id", "id",    "questions", "file_type",
    "file_path", "title", "steps", "items", "plan",     "tasks", "topic",     "name",
};

// The lists of objects the renderer draws, at the top level and under "payload", and what it reads
// in each object of them: a question, an option of a question, a step of a plan.
inline constexpr std::array<std::string_view, 5> kUsedLists{"questions", "steps", "items", "plan", "tasks"};
inline constexpr std::array<std::string_view, 2> kUsedQuestionMembers{"question", "options"};
inline constexpr std::array<std::string_view, 1> kUsedOptionMembers{"label"};
inline constexpr std::array<std::string_view, 7> kUsedPlanStepMembers{"title",   "name", "label", "description",
                                                                      "content", "text", "status"};

struct FrameMessage {
    enum class Kind {
        message,     // `value` is the message (an object)
        not_json,    // the text is not valid JSON
        not_object,  // valid JSON, but not an object
    };
    Kind kind = Kind::not_json;
    platform::Json value;
    std::size_t cost = 0;  // what `value` holds in memory
};

// `max_cost` bounds what the parsed members hold together.
FrameMessage read_frame_message(std::string_view text, std::size_t max_cost);

// The "type" of a message from the first bytes of its text: the first top-level member of that
// name that the bytes hold whole, when it is a string.
std::optional<std::string> leading_message_type(std::string_view first_bytes);

// The first top-level member `key` of the object text `members` that it holds whole, when it is
// a string.
std::optional<std::string> leading_text_member(std::string_view members, std::string_view key);

}  // namespace zelkor::tessly
