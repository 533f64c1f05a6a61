#pragma once
// Shared helpers of the dialog tests: question requests written as JSON, readable fragments.

#include "kavrel/dialogs/answer_map.h"
#include "platform/json.h"
#include "renderer/ask_prompt_request.h"
#include "tui/style.h"

#include <ostream>
#include <string>
#include <string_view>

namespace zelkor::renderer {

// A request from its JSON form {"message_id": ..., "questions": [...]}; a missing message id
// stays null.
inline AskPromptRequest ask_request(std::string_view json) {
    const platform::Json value = platform::parse_json(json);
    AskPromptRequest request;
    if (const auto* id = platform::find_member(value, "message_id")) request.message_id = *id;
    if (const auto* questions = platform::find_member(value, "questions")) {
        for (const auto& question : *questions) request.questions.push_back(question);
    }
    return request;
}

}  // namespace zelkor::renderer

namespace zelkor::tui {

inline void PrintTo(const StyledFragment& fragment, std::ostream* os) {
    *os << "(\"" << fragment.style << "\", \"" << fragment.text << "\")";
}

}  // namespace zelkor::tui

namespace zelkor::kavrel {

inline void PrintTo(const AnswerMap& answers, std::ostream* os) {
    *os << platform::write_json(answers.to_json(), {.non_ascii = platform::NonAscii::utf8});
}

}  // namespace zelkor::kavrel
