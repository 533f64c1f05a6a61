#pragma once
// The four messages the client sends, and their wire form: one JSON object per text frame,
// members in a fixed order, ", " and ": " separators, non-ASCII written as UTF-8.

#include "platform/json.h"

#include <optional>
#include <string>
#include <vector>

namespace zelkor::tessly {

// The optional members of a query. A scenario, system prompt or language is sent only when
// non-empty; a configuration object whenever present (an empty object too).
struct QueryOptions {
    std::optional<std::vector<platform::Json>> attachments{};  // entries passed on untouched
    std::optional<std::string> scenario{};
    std::optional<platform::Json> config{};
    std::optional<std::string> system_prompt{};
    std::optional<std::string> language{};
};

// An answer to an agent's questions. `message_id` must be text and `answers` an object whose
// values are all text; anything else is refused with std::invalid_argument before sending.
struct AnswerOptions {
    platform::Json message_id{};
    platform::Json answers{};
    std::string as_type = "ask_message";
};

platform::Json build_query_message(const std::string& query, const std::string& user_id,
                                   const QueryOptions& options);
// Takes the answers in: one for each question of a request, they may be many.
platform::Json build_answer_message(AnswerOptions options);
platform::Json build_interrupt_message();
platform::Json build_terminate_message();

// The frame text of `message`.
std::string encode_message(const platform::Json& message);

}  // namespace zelkor::tessly
