// The ws:// connection: one of the two translation units that instantiate Beast's WebSocket.

#include "tessly/ws_stream_connection.h"

namespace zelkor::tessly::detail {

std::shared_ptr<ConnectionCore> make_plain_connection(const platform::Executor& executor) {
    return std::make_shared<StreamConnection<PlainWs>>(executor);
}

}  // namespace zelkor::tessly::detail
