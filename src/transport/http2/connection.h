#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "http/handler.h"
#include "http/request.h"
#include "transport/tls/tls_stream.h"

namespace http2 {

// Serves one connection that negotiated "h2" until it ends, and closes it on every way out.
// `handler` is the request dispatch every request passes.
asio::awaitable<void> serveConnection(tls::TlsStream& stream, http::Handler& handler, const std::string& remoteAddr,
                                      const http::TlsInfo& tlsInfo);

}  // namespace http2
