#pragma once

#include <expected>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "error.h"

namespace tls {

// The byte stream a protocol engine reads and writes: TlsStream on a connection, an in-memory
// stream where the engine runs without sockets (the HTTP/1.x fuzz target). The contract is
// TlsStream's: one read and one write at a time, both may be in progress together.
class ByteStream {
public:
    virtual ~ByteStream() = default;

    virtual asio::any_io_executor executor() = 0;
    // Reads bytes; 0 means the peer ended the stream.
    virtual asio::awaitable<std::expected<std::size_t, Error>> readSome(std::span<char> into) = 0;
    // Completes once bytes can be read (or the end or an error is known), holding no more
    // than a small read buffer meanwhile.
    virtual asio::awaitable<void> waitReadable() = 0;
    // Gives back output buffers when nothing waits in them: for connections going idle.
    virtual void releaseBuffers() = 0;
    virtual asio::awaitable<std::expected<void, Error>> writeAll(std::span<const char> bytes) = 0;
    // Tells the peer that nothing more will be written; the stream stays open for reading.
    virtual asio::awaitable<void> sendCloseNotify() = 0;
};

}  // namespace tls
