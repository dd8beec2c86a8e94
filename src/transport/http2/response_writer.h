#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http/response_writer.h"
#include "transport/http2/session.h"

namespace http2 {

// Where a stream's reply goes: the connection queues it and reports back once written.
class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    // Queues the header block (when `head` is set; it may be moved from), then `data`, then END_STREAM when asked,
    // and completes once all of it has been written: true, or false when the stream or the
    // connection ended first. `data` stays untouched until then. A `refill` continues `data`
    // while it goes out (see DataRefill); it is used only for data that does not end the stream.
    virtual asio::awaitable<bool> send(ReplyHead* head, std::span<const char> data, bool endStream,
                                       DataRefill* refill = nullptr) = 0;
    // The reply asked for "Connection: close".
    virtual void gracefulShutdown() = 0;
};

// The reply to one HTTP/2 request. Body bytes gather in a 4096-byte reply buffer: a write that
// does not fit fills the buffer, which goes on as one chunk, and a rest that still does not fit
// goes on directly as one chunk. The header block leaves with the first chunk, at a flush, or
// when the handler returns; the transport's fields are decided then.
class ResponseWriter final : public http::ResponseWriter {
public:
    static constexpr std::size_t kReplyBuffer = 4096;

    ResponseWriter(StreamOutput& output, std::string_view method);

    http::Header& header() override;
    // A status outside 100 to 999 is a handler fault: it throws, as an unhandled failure.
    void writeHeader(int status) override;
    asio::awaitable<std::expected<void, Error>> write(std::span<const char> bytes) override;
    asio::awaitable<std::expected<void, Error>> flush() override;
    using http::ResponseWriter::write;
    // One full DATA frame: a connection may run 250 streams at once, 4 MiB of such buffers.
    std::size_t bodyWriteSize() const override { return 16 * 1024; }
    // Pieces that go out directly, each a chunk of its own, are read by the connection as the
    // one before them leaves: the handler is woken once for all of them.
    asio::awaitable<std::int64_t> writeFrom(http::BodySource& source, std::int64_t length, std::span<char> buf) override;

    // Completes the reply after the handler has returned.
    asio::awaitable<void> finish();
    // The handler returned before writing the declared length: the reply was not ended, and
    // the stream must be reset.
    bool endedShort() const { return cutShort; }

private:
    class Refill;
    // write()'s checks and count for `size` more body bytes.
    std::expected<void, Error> admit(std::size_t size);
    asio::awaitable<std::expected<void, Error>> sendChunk(std::span<const char> chunk, bool endStream,
                                                          DataRefill* refill = nullptr);
    ReplyHead buildHead(std::span<const char> chunk);

    StreamOutput& output;
    bool isHead;
    http::Header handlerHeader;
    http::Header sent;   // the handler's fields as they were when the status was set
    enum class Snapshot { None, Taken, Copied, Used };
    Snapshot snapshot = Snapshot::None;
    int status = 0;
    std::string buffer;
    std::int64_t declaredLength = -1;
    std::int64_t written = 0;
    bool headSent = false;
    bool ended = false;        // END_STREAM has been queued
    bool failed = false;       // the stream or the connection has ended
    bool handlerDone = false;
    bool cutShort = false;
};

}  // namespace http2
