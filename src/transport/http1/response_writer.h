#pragma once

#include <cstdint>
#include <string>

#include "http/reply_plan.h"
#include "http/response_writer.h"
#include "transport/http1/conn.h"
#include "transport/http1/request_parser.h"

namespace http1 {

// The reply to one HTTP/1.x request. Body bytes gather in a 2048-byte reply buffer; when the
// handler returns with the whole body in it, the reply carries Content-Length, otherwise the
// framing is decided when the buffer first overflows (a declared length, chunked coding for
// HTTP/1.1, or a body ended by closing for HTTP/1.0).
class ResponseWriter final : public http::ResponseWriter {
public:
    ResponseWriter(Conn& conn, const RequestHead& head, Body& body);
    ~ResponseWriter() override;

    http::Header& header() override;
    void writeHeader(int status) override;
    asio::awaitable<std::expected<void, Error>> write(std::span<const char> bytes) override;
    asio::awaitable<std::expected<void, Error>> flush() override;
    void requestBodyTooLarge() override;
    using http::ResponseWriter::write;
    // One request at a time per connection: a long body goes out 64 KiB per send, four full
    // records, instead of one.
    std::size_t bodyWriteSize() const override { return 64 * 1024; }

    // Completes the reply after the handler has returned.
    asio::awaitable<void> finish();

    // After finish: whether the next request may follow on this connection, and whether the
    // connection must linger (half-close, pause, close) instead of closing at once.
    bool reusable() const { return reuse; }
    bool mustLinger() const { return linger; }

private:
    // `firstChunk`: the body bytes that leave with the head.
    asio::awaitable<std::expected<void, Error>> sendHead(std::string_view firstChunk);
    asio::awaitable<std::expected<void, Error>> sendBody(std::span<const char> bytes);
    void appendHead(std::string& out) const;
    asio::awaitable<void> dropUnreadBody();

    Conn& conn;
    const RequestHead& head;
    Body& body;
    http::Header handlerHeader;
    http::Header sent;             // the handler's fields as they were when the status was set
    bool snapshotShared = false;   // `sent` is the handler's map itself, moved there with the status
    http::ReplyPlan plan;          // made when the head goes out
    int status = 0;
    std::int64_t declaredLength = -1;
    std::int64_t written = 0;
    std::string buffer;
    bool headSent = false;
    bool handlerDone = false;
    bool chunking = false;
    bool closeAfter = false;
    bool forceCloseField = false;  // "Connection: close" replaces the handler's field
    bool addKeepAlive = false;
    bool bodyLimitHit = false;
    bool reuse = false;
    bool linger = false;
    bool isHead = false;
    bool http11 = false;   // the request was HTTP/1.1 or higher
};

}  // namespace http1
