#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "error.h"
#include "http/request.h"
#include "transport/http1/chunked_decoder.h"
#include "transport/http1/request_parser.h"
#include "transport/tls/task_group.h"
#include "transport/tls/byte_stream.h"

namespace http1 {

// The connection's buffers: input consumed from the front, output gathered up to one record
// before it goes to the TLS stream.
class Conn {
public:
    Conn(tls::ByteStream& stream_, std::chrono::milliseconds lingerPause_)
        : stream(stream_), lingerPause(lingerPause_), watcher(stream_.executor()) {}

    // Bytes received and not yet consumed.
    std::string_view pending() const { return std::string_view(in).substr(inPos); }
    void consume(std::size_t n);
    // Reads more from the client; 0 at the end of the stream.
    asio::awaitable<std::expected<std::size_t, Error>> fill();

    // Queues bytes for the client; large writes go straight out after what is queued.
    asio::awaitable<std::expected<void, Error>> send(std::span<const char> bytes);
    asio::awaitable<std::expected<void, Error>> sendText(std::string_view text) {
        return send(std::span<const char>(text.data(), text.size()));
    }
    asio::awaitable<std::expected<void, Error>> flush();
    // The queue, when it is empty, for bytes built in place (a reply head) rather than built
    // apart and copied; nullptr while it holds bytes. sendBuilt() then queues what was built
    // as send() would have.
    std::string* buildInPlace();
    asio::awaitable<std::expected<void, Error>> sendBuilt();

    // Between requests: gives the buffers back when no input is pending, so that an idle
    // connection holds no buffer of its own; true when the caller is then to wait for the
    // client's next bytes.
    bool goIdle();

    // Ends the connection after a reply whose request left unread input: close_notify first,
    // then a pause so the client reads the reply before the socket closes.
    asio::awaitable<void> lingerClose();

    // While a handler's reply is going out, one read watches for the client's end, so that
    // the request's cancellation rises when it leaves; bytes it reads stay pending for the next
    // request. It starts with the first reply bytes that leave during the handler (a reply
    // that leaves whole when the handler returns never needs it) and only once the request
    // body is finished, since the body reader owns the input until then.
    void allowWatching(bool allowed) { watchAllowed = allowed; }
    asio::awaitable<void> stopWatching();

    // The client is gone: raises the cancellation of the request being served, if any.
    void markGone() {
        clientGone = true;
        if (cancellation != nullptr) cancellation->raise();
    }

    tls::ByteStream& stream;
    bool writeFailed = false;
    bool clientGone = false;
    http::Cancellation* cancellation = nullptr;

private:
    // Reads more onto the input; what the stream's read gave.
    asio::awaitable<std::expected<std::size_t, Error>> receive();
    // Hands bytes to the stream; a failed write marks the client gone.
    asio::awaitable<std::expected<void, Error>> writeOut(std::span<const char> bytes);
    void startWatching();
    asio::awaitable<void> watch();

    std::chrono::milliseconds lingerPause;
    std::string in;
    std::size_t inPos = 0;
    std::string out;
    bool watchAllowed = false;
    bool watching = false;
    bool watchStopping = false;
    tls::TaskGroup watcher;
    asio::cancellation_signal watchStop;
};

// The request body as framed by the head: a declared length, chunked coding, or none.
class Body final : public http::BodyReader {
public:
    Body(Conn& conn_, const RequestHead& head);
    asio::awaitable<std::expected<std::size_t, Error>> read(std::span<char> into) override;

    enum class Discard { Ended, More, Failed };
    // Reads and drops at most `limit` bytes of what is left.
    asio::awaitable<Discard> discard(std::size_t limit);
    bool finished() const { return done; }
    // Whether a read failed: malformed chunked coding, or the input ended or broke first.
    bool failed() const { return readFailed; }
    bool chunked() const { return isChunked; }
    // What a declared length leaves unread; -1 for chunked coding.
    std::int64_t declaredRest() const { return isChunked ? -1 : remaining; }

private:
    Conn& conn;
    bool isChunked = false;
    std::int64_t remaining = 0;
    bool done = false;
    bool readFailed = false;
    bool awaitsContinue = false;   // the client waits for "100 Continue" before it sends the body
    ChunkedDecoder decoder;
};

}  // namespace http1
