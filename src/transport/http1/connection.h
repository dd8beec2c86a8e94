#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "http/handler.h"
#include "transport/tls/tls_stream.h"

namespace http1 {

// Runs the HTTP/1.x request loop on an established TLS stream until the connection closes:
// reads each request, hands it to `handler`, frames the reply and decides whether the
// connection stays open. The caller closes the stream afterwards.
//
// GCC 12 destroys some temporaries of a co_await expression twice: every coroutine here takes
// its text arguments by reference to named objects, never temporaries with destructors.
asio::awaitable<void> serveConnection(tls::TlsStream& stream, http::Handler& handler, const std::string& remoteAddr,
                                      const http::TlsInfo& tlsInfo);

}  // namespace http1
