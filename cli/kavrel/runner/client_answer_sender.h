#pragma once
// The dialogs' answer channel on the agent WebSocket client.

#include "kavrel/dialogs/ask_dialog.h"
#include "platform/async.h"
#include "tessly/agent_ws_v3_client.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace zelkor::kavrel {

// Answers the question of the record taken last from the client's queue, only on the connection
// that delivered it: once a reconnect has begun (/new, /resume) the question is left, as it is
// once `session_ending` (when given) is set.
class ClientAnswerSender final : public AnswerSender {
public:
    explicit ClientAnswerSender(tessly::AgentWsV3Client& client, const platform::Event* session_ending = nullptr)
        : client_(client), asked_on_(client.last_taken_generation()), session_ending_(session_ending) {}

    platform::awaitable<void> send_answer(const platform::Json& message_id, const AnswerMap& answers) override {
        tessly::AnswerOptions options{.message_id = message_id, .answers = answers.to_json()};
        co_await client_.send_answer(std::move(options));
    }

    std::optional<QuestionLeft> question_left() const override {
        if (session_ending_ != nullptr && session_ending_->is_set()) return QuestionLeft::session_ending;
        if (client_.connection_generation() != asked_on_) return QuestionLeft::thread_replaced;
        return std::nullopt;
    }

private:
    tessly::AgentWsV3Client& client_;
    std::uint64_t asked_on_;
    const platform::Event* session_ending_;
};

}  // namespace zelkor::kavrel
