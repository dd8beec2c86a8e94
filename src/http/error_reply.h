#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "http/response_writer.h"

namespace http {

// The plain-text error reply: Content-Type text/plain with nosniff, the status, and the
// message with a line feed as the whole body. Other fields already set stay.
asio::awaitable<void> plainError(ResponseWriter& w, std::string_view message, int status);

}  // namespace http
