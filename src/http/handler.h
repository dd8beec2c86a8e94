#pragma once

#include <asio/awaitable.hpp>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// The one interface between transports and handlers: answer the request completely before
// returning. Failures become replies; nothing reaches the caller.
class Handler {
public:
    virtual ~Handler() = default;
    virtual asio::awaitable<void> serve(ResponseWriter& w, Request& r) = 0;
};

}  // namespace http
