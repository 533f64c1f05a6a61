#pragma once
// How the runner sorts one server message: the folding of alias type names, whether a message
// counts as completion activity (the one-shot idle finish waits for it) and whether it is
// user-visible output (a one-shot run without any ends with "No final answer received.").
// Pure: no state, no output.

#include "platform/json.h"

#include <string>

namespace zelkor::kavrel {

// The type as text ("" for a missing, null, empty, zero or false type; a number in decimal), with
// the question aliases folded to "ask_message" and the collection-plan aliases to
// "collection_plan".
std::string _normalize_message_type(const platform::Json& raw_type);

struct MessageClassificationOptions {
    bool plain_output;
};

// Everything but end-of-turn, metadata and progress kinds; the same in plain and styled output.
// Throws std::invalid_argument when `msg` is not a map.
bool _message_counts_as_completion_activity(const platform::Json& msg, const MessageClassificationOptions& options);

// Whether the type of `msg` ends the running turn: a terminal type, or a message the client skipped
// for its size whose text named one (the turn's end came; only its content was lost). Not
// one that passed a bound of what one message may bring: its connection's loss follows. An idle
// turn_state also ends a turn, by its state: see _message_is_idle_turn_state.
bool _message_has_terminal_type(const platform::Json& msg);

// Whether `msg` is a turn_state whose state is "idle" (letter case aside), which ends the running
// turn; also one the client skipped for its size whose text said so.
bool _message_is_idle_turn_state(const platform::Json& msg);

// Plain output: agent messages, generated files, and commentary whose phase is exactly
// "complete". Styled output: everything but end-of-turn, metadata and progress kinds.
// Throws std::invalid_argument when `msg` is not a map.
bool _message_is_user_visible_output(const platform::Json& msg, const MessageClassificationOptions& options);

}  // namespace zelkor::kavrel
