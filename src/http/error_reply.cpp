/*
 * Sends a complete error reply in a fixed order: fields, then the status, then one awaited write
 * of the message, whose result is dropped.
 */
#include "http/error_reply.h"

#include <string>

namespace http {

asio::awaitable<void> plainError(ResponseWriter& w, std::string_view message, int status) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    std::string body(message);
    body.push_back('\n');
    (void)co_await w.write(std::string_view(body));
}

}  // namespace http
