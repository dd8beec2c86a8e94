#include "transport/server/dispatch.h"

#include <array>

#include "console.h"

namespace server {
namespace {

constexpr std::string_view kSemicolonWarning =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the query "
    "may be stripped when parsed; see https://url.spec.whatwg.org/#urlencoded-parsing";

// The server's own reply to "OPTIONS *": 200 with an empty body. At most 4096 bytes of a
// declared body are read; a longer one is left, and the connection closes after the reply.
asio::awaitable<void> serveOptionsStar(http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Length", "0");
    if (r.contentLength != 0 && r.body != nullptr) {
        std::array<char, 4096> sink;
        std::size_t total = 0;
        bool ended = false;
        while (total <= sink.size()) {
            auto n = co_await r.body->read(std::span<char>(sink.data(), sink.size()));
            if (!n || *n == 0) {
                ended = n.has_value();
                break;
            }
            total += *n;
        }
        if (!ended || total > sink.size()) w.header().set("Connection", "close");
    }
    w.writeHeader(200);
}

}  // namespace

asio::awaitable<void> Dispatch::serve(http::ResponseWriter& w, http::Request& r) {
    if (r.method == "OPTIONS" && r.target == "*") {
        co_await serveOptionsStar(w, r);
    } else {
        co_await next.serve(w, r);
    }
    if (r.url.rawQuery.find(';') != std::string::npos) console::log(kSemicolonWarning);
}

}  // namespace server
