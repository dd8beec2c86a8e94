#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "error.h"
#include "http/header.h"

namespace http {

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
    // How much a handler that streams a long body should hand over per write: larger writes
    // cost fewer sends, and the handler's buffer of this size lives as long as the reply.
    virtual std::size_t bodyWriteSize() const { return 16 * 1024; }

    asio::awaitable<std::expected<void, Error>> write(std::string_view text) {
        return write(std::span<const char>(text.data(), text.size()));
    }
};

}  // namespace http
