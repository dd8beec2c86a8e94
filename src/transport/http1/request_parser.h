#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "http/header.h"
#include "http/url.h"

namespace http1 {

// The most bytes read from the connection for one request head: the header limit of
// 1048576 bytes plus 4096, counting the CR/LF bytes skipped after a POST.
inline constexpr std::size_t kMaxHeadBytes = 1052672;

enum class BodyFraming {
    None,      // no body bytes follow the head
    Length,    // `contentLength` (> 0) bytes follow
    Chunked,   // a chunked body follows (RFC 7230 section 4.1), see ChunkedDecoder
};

// A request head that passed every check.
struct RequestHead {
    std::string method, target, proto;
    int protoMajor = 1, protoMinor = 1;
    http::Url url;
    std::string host;      // the absolute-form or authority-form host, else the "Host" field
    http::Header header;   // canonical names; "Host" and "Transfer-Encoding" taken out
    BodyFraming framing = BodyFraming::None;
    std::int64_t contentLength = 0;   // -1: unknown (chunked, or the preface)
    bool wantsClose = false;          // the client wants the connection closed after the reply
    bool keepAliveWish = false;       // HTTP/1.0 with "Connection: keep-alive" and no "close"
    bool expectContinue = false;      // "Expect: 100-continue" that applies (HTTP/1.1+, length != 0)
    bool expectUnsupported = false;   // any other non-empty "Expect": the caller answers 417
    // "PRI * HTTP/2.0" directly followed by the empty line, the start of an HTTP/2 preface:
    // no body (though its length is unknown), no "Host" needed, and `wantsClose` is set.
    bool isPreface = false;
};

// Why a head was refused. `reason` empty: the plain reply of the code (400, 431, 501);
// otherwise the reply names the reason (400 for Host and field faults, 505).
struct HeadError {
    int status;
    std::string reason;
    bool operator==(const HeadError&) const = default;
};

// The head is not complete yet: read more and call again with all the bytes.
struct NeedMore {};

struct ParsedHead {
    RequestHead head;
    std::size_t consumed = 0;   // bytes of the head, with skipped CR/LF bytes and the empty line
};

// Parses the request head at the front of `input`; nothing is kept past the call. `afterPost`:
// the previous request on the connection was a POST, so up to four CR/LF bytes before the
// request line are skipped. Lines end in CRLF or in a bare LF.
//
// The head is judged only once it is complete (through the empty line), so every prefix of a
// head gives NeedMore. NeedMore while it is incomplete and fewer than kMaxHeadBytes bytes are
// present; HeadError{431} once kMaxHeadBytes bytes are present without a complete head. An
// end of input in the middle of a head is the caller's to handle.
std::variant<ParsedHead, NeedMore, HeadError> parseRequestHead(std::string_view input, bool afterPost);

// Whether the request is HTTP/1.1 or later.
bool atLeast11(const RequestHead& head);

// How many CR/LF bytes at the front of `input` the next head skips: up to four after a POST,
// none otherwise.
std::size_t skippedAfterPost(std::string_view input, bool afterPost);

// The exact bytes written on the connection, before closing it, for a refused head.
std::string headErrorReply(const HeadError& e);

}  // namespace http1
