#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "error.h"
#include "http/header.h"

namespace http {

// Where a long body comes from, read in order.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Up to `n` bytes into `into`: how many, 0 at the end, negative on a failure.
    virtual std::int64_t read(char* into, std::size_t n) = 0;
};

// The handler's way to the client, implemented once per protocol. The header fields sent are
// those in `header()` when the status is set; the first status set counts; writing before any
// status sends 200. The transport adds Content-Length, a sniffed Content-Type and Date where
// the handler set none, and leaves the body out for HEAD.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    virtual Header& header() = 0;
    virtual void writeHeader(int status) = 0;
    // Suspends while the client cannot take more; fails once the client is gone or when the
    // bytes do not fit the reply (a status without a body, past the declared length).
    virtual asio::awaitable<std::expected<void, Error>> write(std::span<const char> bytes) = 0;
    // Sends what is buffered.
    virtual asio::awaitable<std::expected<void, Error>> flush() = 0;
    // The handler read more of the request body than it takes. HTTP/1.x then ends the
    // connection after the reply with a pause that lets the client read it while it is still
    // sending; HTTP/2 resets only the stream's unread rest, as it does anyway.
    virtual void requestBodyTooLarge() {}
    // How much a handler that streams a long body should hand over per write: larger writes
    // cost fewer sends, and the handler's buffer of this size lives as long as the reply.
    virtual std::size_t bodyWriteSize() const { return 16 * 1024; }
    // Writes `length` bytes of `source`, read into `buffer` and written one buffer-full at a
    // time as by write(); returns how many went out, fewer when the source ended or failed
    // early or the client is gone. A writer may read the next piece itself, once the last one
    // has left the buffer, instead of waking the caller for each.
    virtual asio::awaitable<std::int64_t> writeFrom(BodySource& source, std::int64_t length, std::span<char> buffer);

    asio::awaitable<std::expected<void, Error>> write(std::string_view text) {
        return write(std::span<const char>(text.data(), text.size()));
    }
};

}  // namespace http
