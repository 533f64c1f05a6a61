#pragma once
// The dialogs' answer channel on the agent WebSocket client.

#include "kavrel/dialogs/ask_dialog.h"
#include "tessly/agent_ws_v3_client.h"

#include <utility>

namespace zelkor::kavrel {

class ClientAnswerSender final : public AnswerSender {
public:
    explicit ClientAnswerSender(tessly::AgentWsV3Client& client) : client_(client) {}

    platform::awaitable<void> send_answer(const platform::Json& message_id, const AnswerMap& answers) override {
        tessly::AnswerOptions options{.message_id = message_id, .answers = answers.to_json()};
        co_await client_.send_answer(std::move(options));
    }

private:
    tessly::AgentWsV3Client& client_;
};

}  // namespace zelkor::kavrel
