// The wss:// connection: one of the two translation units that instantiate Beast's WebSocket.

#include "tessly/ws_stream_connection.h"

namespace zelkor::tessly::detail {

std::shared_ptr<ConnectionCore> make_tls_connection(const platform::Executor& executor) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // The system's CA store; OpenSSL reads SSL_CERT_FILE / SSL_CERT_DIR here.
    context->set_default_verify_paths();
    context->set_verify_mode(asio::ssl::verify_peer);
    return std::make_shared<StreamConnection<TlsWs>>(executor, std::move(context));
}

}  // namespace zelkor::tessly::detail
