#include "transport/server/dispatch.h"

#include <array>

#include "console.h"

namespace server {
namespace {

constexpr std::string_view kSemicolonWarning =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the query "
    "may be stripped when parsed; see https://url.spec.whatwg.org/#urlencoded-parsing";

// The server's own reply to "OPTIONS *": 200 with an empty body. At most 4096 bytes of a
// declared body are read (one more tells a longer one); over HTTP/1.x a longer body makes the
// connection close after the reply, while an HTTP/2 stream simply ends.
asio::awaitable<void> serveOptionsStar(http::ResponseWriter& w, http::Request& r) {
    constexpr std::size_t kMaxBody = 4096;
    w.header().set("Content-Length", "0");
    if (r.contentLength != 0 && r.body != nullptr) {
        std::array<char, kMaxBody + 1> sink;
        std::size_t total = 0;
        bool ended = false;
        while (total <= kMaxBody) {
            auto n = co_await r.body->read(std::span<char>(sink.data(), sink.size() - total));
            if (!n || *n == 0) {
                ended = n.has_value();
                break;
            }
            total += *n;
        }
        if ((!ended || total > kMaxBody) && r.protoMajor == 1) w.header().set("Connection", "close");
        if (total > kMaxBody) w.requestBodyTooLarge();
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
