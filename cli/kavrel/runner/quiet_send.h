#pragma once
// The interrupt and terminate messages that Ctrl+C starts and nobody awaits.

#include "platform/async.h"
#include "tessly/agent_ws_v3_client.h"

#include <memory>

namespace zelkor::kavrel {

// Sends an interrupt (or, with `terminate`, a terminate message) through `client`; a failure
// (the connection may be gone) is not reported. `owner` keeps the client alive until then.
platform::awaitable<void> _send_control_quietly(std::shared_ptr<const void> owner, tessly::AgentWsV3Client& client,
                                                bool terminate);

}  // namespace zelkor::kavrel
