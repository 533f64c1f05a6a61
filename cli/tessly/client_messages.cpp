/*
 * Builds the JSON objects for the client's query, answer, interrupt and terminate messages, and
 * turns any of them into frame text. The answer builder checks its input and throws before
 * anything is built; the other builders never throw.
 */
#include "tessly/client_messages.h"

#include <stdexcept>
#include <utility>

namespace zelkor::tessly {

using platform::Json;

Json build_query_message(const std::string& query, const std::string& user_id, const QueryOptions& options) {
    Json message = Json::object();
    message["type"] = "query";
    message["query"] = query;
    message["user_id"] = user_id;
    // The attachments member is always sent, as an empty array when options hold none.
    Json attachments = Json::array();
    if (options.attachments) {
        for (const Json& entry : *options.attachments) attachments.push_back(entry);
    }
    message["attachments"] = std::move(attachments);
    // An empty scenario, system prompt or language is left out, but a config is sent whenever
    // present, even as an empty object.
    if (options.scenario && !options.scenario->empty()) message["scenario"] = *options.scenario;
    if (options.config) message["config"] = *options.config;
    if (options.system_prompt && !options.system_prompt->empty()) message["system_prompt"] = *options.system_prompt;
    if (options.language && !options.language->empty()) message["language"] = *options.language;
    return message;
}

// Taken by value so that the id, the answers and the type can be moved into the message.
Json build_answer_message(AnswerOptions options) {
    if (!options.message_id.is_string()) throw std::invalid_argument("message_id must be text");
    if (!options.answers.is_object()) throw std::invalid_argument("answers must map text to text");
    // Each value must be text: {"q1": 3} is refused.
    for (const auto& item : options.answers.items()) {
        if (!item.value().is_string()) throw std::invalid_argument("answers must map text to text");
    }
    Json message = Json::object();
    message["type"] = std::move(options.as_type);
    message["message_id"] = std::move(options.message_id);
    message["answers"] = std::move(options.answers);
    return message;
}

Json build_interrupt_message() {
    Json message = Json::object();
    message["type"] = "interrupt";
    return message;
}

Json build_terminate_message() {
    Json message = Json::object();
    message["type"] = "terminate";
    return message;
}

std::string encode_message(const Json& message) {
    // Non-ASCII characters are written as UTF-8, not escaped.
    return platform::write_json(message, {.non_ascii = platform::NonAscii::utf8});
}

}  // namespace zelkor::tessly
