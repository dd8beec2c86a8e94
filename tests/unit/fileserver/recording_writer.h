#pragma once

// Records what a handler does to the reply, for handler tests without a transport.

#include <expected>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "http/response_writer.h"

namespace fileserver::test {

class RecordingWriter : public http::ResponseWriter {
public:
    using http::ResponseWriter::write;

    http::Header& header() override { return fields; }
    void writeHeader(int code) override {
        if (status != 0) return;
        status = code;
        sent = fields;
    }
    asio::awaitable<std::expected<void, Error>> write(std::span<const char> bytes) override {
        writeHeader(200);
        body.append(bytes.data(), bytes.size());
        co_return std::expected<void, Error>{};
    }
    asio::awaitable<std::expected<void, Error>> flush() override { co_return std::expected<void, Error>{}; }

    http::Header fields;   // as the handler leaves them
    http::Header sent;     // as they were when the status was set
    int status = 0;        // 0 until a status is set
    std::string body;
};

}  // namespace fileserver::test
