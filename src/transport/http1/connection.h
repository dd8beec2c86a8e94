#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "http/handler.h"
#include "transport/tls/tls_stream.h"

namespace http1 {

// Runs the HTTP/1.x request loop on an established TLS stream until the connection closes:
// reads each request, hands it to `handler`, frames the reply and decides whether the
// connection stays open. The caller closes the stream afterwards.
asio::awaitable<void> serveConnection(tls::TlsStream& stream, http::Handler& handler, std::string remoteAddr,
                                      http::TlsInfo tlsInfo);

}  // namespace http1
