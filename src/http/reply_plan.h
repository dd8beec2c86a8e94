#pragma once

#include <cstdint>
#include <string_view>

#include "http/header.h"

namespace http {

enum class ReplyProtocol { Http1, Http2 };

// What the transport adds to a reply when its header block goes out.
struct ReplyPlan {
    bool allowsBody = true;            // the status allows a body: not 1xx, 204 or 304
    std::int64_t declaredLength = -1;  // the handler's valid Content-Length; -1 when none
    std::int64_t autoLength = -1;      // the length the server adds itself; -1 for none
    std::string_view sniffedType;      // a Content-Type to add (a constant of the sniffer); empty for none
    bool addDate = false;              // the handler set no Date
};

// The handler's Content-Length as `protocol` reads it: the first value, a decimal number below
// 2^63 (HTTP/1.x trims optional white space around it first); -1 when absent or unparsable.
// HTTP/1.x needs it as soon as the status is set, to refuse a write past it.
std::int64_t declaredContentLength(ReplyProtocol protocol, const Header& fields);

// Decides the transport's additions for a reply whose header block is about to be sent.
// `fields` is the handler's header map as it was when the status was set; the fields the
// transport drops or takes over are removed from it:
// - HTTP/1.x keeps a valid Content-Length (written in its sorted place) and drops any other;
//   for a status without a body it drops Content-Length and Transfer-Encoding, and for 304
//   also Content-Type.
// - HTTP/2 always takes Content-Length out (a valid one lives on in `declaredLength`) and
//   leaves every other field to the caller.
// `handlerDone`: the handler has returned, so `firstChunk` (the bytes leaving with the header
// block) is the whole body. The plan's `sniffedType` is static; nothing else outlives the call.
ReplyPlan planReply(ReplyProtocol protocol, int status, Header& fields, bool isHead, bool handlerDone,
                    std::string_view firstChunk);

}  // namespace http
