#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "http/handler.h"
#include "http/head_budget.h"
#include "transport/tls/byte_stream.h"

namespace http1 {

// Runs the HTTP/1.x request loop on an established TLS stream until the connection closes:
// reads each request, hands it to `handler`, frames the reply and decides whether the
// connection stays open. The caller closes the stream afterwards.
//
// GCC 12 destroys some temporaries of a co_await expression twice: every coroutine here takes
// its text arguments by reference to named objects, never temporaries with destructors.
struct Limits {
    // How long a connection closed with unread input stays open after its reply.
    std::chrono::milliseconds lingerPause{500};
    // What unfinished heads may hold across connections.
    http::HeadBudget* heads = &http::HeadBudget::process();
};
asio::awaitable<void> serveConnection(tls::ByteStream& stream, http::Handler& handler, const std::string& remoteAddr,
                                      const http::TlsInfo& tlsInfo, Limits limits = {});

}  // namespace http1
