#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "error.h"
#include "http/cancellation.h"
#include "http/header.h"
#include "http/url.h"

namespace http {

// What a handler may learn of the connection's TLS state.
struct TlsInfo {
    std::uint16_t version = 0;       // 0x0303 or 0x0304
    std::uint16_t cipherSuite = 0;   // IANA number
    std::string alpn;                // empty when none was negotiated
    std::string serverName;          // SNI, empty when the client sent none
};

// The request body as the transport frames it. `read` fills at most `into.size()` bytes and
// returns how many; 0 means the body has ended.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual asio::awaitable<std::expected<std::size_t, Error>> read(std::span<char> into) = 0;
};

// One request as a handler sees it, filled by a protocol engine. It lives until the handler
// returns.
struct Request {
    std::string method;
    std::string target;      // the request target text as it arrived
    Url url;
    std::string host;
    Header header;           // canonical names; "Host" is taken out into `host`
    std::string proto;       // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0"
    int protoMajor = 1;
    int protoMinor = 1;
    std::int64_t contentLength = 0;   // -1: unknown (chunked)
    BodyReader* body = nullptr;       // never null while a handler runs
    std::string remoteAddr;           // host:port, IPv6 hosts in brackets
    TlsInfo tls;
    // Raised by the transport when the client has gone away; the handler may stop early.
    Cancellation* cancellation = nullptr;

    bool cancelled() const { return cancellation != nullptr && cancellation->raised(); }
};

}  // namespace http
