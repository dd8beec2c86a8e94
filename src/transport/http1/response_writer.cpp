#include "transport/http1/response_writer.h"

#include <cstdio>
#include <ctime>

#include "http/http_date.h"
#include "http/status.h"
#include "http/text.h"
#include "transport/tls/spare_buffers.h"

namespace http1 {
namespace {

constexpr std::size_t kReplyBuffer = 2048;
// The most of an unread request body the server reads after a reply to keep the connection.
constexpr std::int64_t kMaxPostHandlerRead = 262144;

bool hasToken(const http::Header& h, std::string_view name, std::string_view token) {
    const auto* values = h.values(name);
    if (values == nullptr) return false;
    for (const std::string& v : *values) {
        if (http::listHolds(v, token)) return true;
    }
    return false;
}

// Compares the whole value exactly, case included, unlike `hasToken`, which looks for one token in
// the lists of every value the field has.
bool valueIs(const http::Header& h, std::string_view name, std::string_view want) {
    const std::string* v = h.get(name);
    return v != nullptr && *v == want;
}

bool validFieldName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (!http::isTokenChar(c)) return false;
    }
    return true;
}

// Twenty bytes hold the 16 hex digits of a 64-bit size and the terminating zero.
void appendHex(std::string& out, std::size_t n) {
    char buf[20];
    int len = std::snprintf(buf, sizeof buf, "%zx", n);
    out.append(buf, static_cast<std::size_t>(len));
}

}  // namespace

ResponseWriter::ResponseWriter(Conn& conn_, const RequestHead& head_, Body& body_)
    : conn(conn_),
      head(head_),
      body(body_),
      isHead(head_.method == "HEAD"),
      http11(atLeast11(head_)) {
    buffer = tls::SpareBuffers::take(kReplyBuffer);
}

ResponseWriter::~ResponseWriter() { tls::SpareBuffers::give(buffer); }

http::Header& ResponseWriter::header() {
    // The snapshot taken with the status is the handler's map itself; a handler that looks at
    // its map afterwards gets a copy of it then, so most replies never copy their fields.
    if (snapshotShared) {
        handlerHeader = sent;
        snapshotShared = false;
    }
    return handlerHeader;
}

void ResponseWriter::writeHeader(int code) {
    // The first status wins. The implicit 200 from write, flush or finish counts as one, so a
    // later call changes nothing.
    if (status != 0) return;
    status = code;
    sent = std::move(handlerHeader);
    handlerHeader = http::Header();
    snapshotShared = true;
    // Read now rather than with the head, so that a write past it fails before it is buffered.
    declaredLength = http::declaredContentLength(http::ReplyProtocol::Http1, sent);
}

asio::awaitable<std::expected<void, Error>> ResponseWriter::write(std::span<const char> bytes) {
    if (conn.writeFailed) co_return std::unexpected(Error{"http: connection has been closed", {}});
    if (status == 0) writeHeader(200);
    if (!http::statusAllowsBody(status)) {
        co_return std::unexpected(Error{"http: request method or response status code does not allow body", {}});
    }
    written += static_cast<std::int64_t>(bytes.size());
    if (declaredLength >= 0 && written > declaredLength) {
        co_return std::unexpected(Error{"http: wrote more than the declared Content-Length", {}});
    }
    // As a buffered writer does: the reply buffer fills up and leaves whole, and a write that
    // finds it empty and does not fit leaves directly. Each piece that leaves is one chunk, and
    // the first one is what the head's decisions see.
    while (buffer.size() + bytes.size() > kReplyBuffer) {
        std::span<const char> piece = bytes;
        bytes = {};
        if (!buffer.empty()) {
            const std::size_t fill = kReplyBuffer - buffer.size();
            buffer.append(piece.data(), fill);   // within the reserved size: no reallocation
            bytes = piece.subspan(fill);
            piece = buffer;
        }
        if (!headSent) {
            auto h = co_await sendHead(std::string_view(piece.data(), piece.size()));
            if (!h) co_return h;
        }
        auto b = co_await sendBody(piece);
        if (piece.data() == buffer.data()) buffer.clear();
        if (!b || bytes.empty()) co_return b;
    }
    buffer.append(bytes.data(), bytes.size());
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> ResponseWriter::flush() {
    if (status == 0) writeHeader(200);
    if (!headSent) {
        auto h = co_await sendHead(buffer);
        if (!h) co_return h;
    }
    if (!buffer.empty()) {
        auto b = co_await sendBody(buffer);
        buffer.clear();
        if (!b) co_return b;
    }
    co_return co_await conn.flush();
}

asio::awaitable<std::expected<void, Error>> ResponseWriter::sendBody(std::span<const char> bytes) {
    // An empty piece must not reach the chunked branch: its size line would be "0", which ends the
    // body. Writes for a HEAD request are accepted and counted, then dropped here.
    if (isHead || bytes.empty() || !http::statusAllowsBody(status)) co_return std::expected<void, Error>{};
    // A chunk is its size in hex, the bytes and a line end; 300 bytes go out as "12c", CRLF, the
    // data, CRLF.
    if (chunking) {
        std::string size;
        appendHex(size, bytes.size());
        size.append("\r\n");
        auto a = co_await conn.sendText(size);
        if (!a) co_return a;
        auto b = co_await conn.send(bytes);
        if (!b) co_return b;
        co_return co_await conn.sendText(std::string_view("\r\n"));
    }
    co_return co_await conn.send(bytes);
}

void ResponseWriter::requestBodyTooLarge() {
    closeAfter = true;
    bodyLimitHit = true;
}

asio::awaitable<void> ResponseWriter::dropUnreadBody() {
    // Reading what the handler left keeps the connection usable; a long rest is not worth
    // reading, and the connection closes instead.
    std::int64_t rest = body.declaredRest();
    Body::Discard d = Body::Discard::More;
    // A negative rest means the length is not known, so reading is tried up to the limit. A
    // declared rest of 262144 or more is not read at all and keeps the result More.
    if (rest < 0 || rest < kMaxPostHandlerRead) d = co_await body.discard(kMaxPostHandlerRead + 1);
    if (d == Body::Discard::Ended) co_return;
    closeAfter = true;
    if (d == Body::Discard::More) {
        bodyLimitHit = true;
        forceCloseField = true;
    }
}

asio::awaitable<std::expected<void, Error>> ResponseWriter::sendHead(std::string_view firstChunk) {
    headSent = true;
    plan = http::planReply(http::ReplyProtocol::Http1, status, sent, isHead, handlerDone, firstChunk);
    const bool lengthKnown = plan.declaredLength >= 0 || plan.autoLength >= 0;

    if (head.keepAliveWish) {
        if (isHead || lengthKnown || !plan.allowsBody) {
            if (!sent.has("Connection")) addKeepAlive = true;
        } else {
            closeAfter = true;
        }
    } else if (!http11 || head.wantsClose) {
        closeAfter = true;
    }
    if (valueIs(sent, "Connection", "close")) closeAfter = true;
    if (head.expectContinue && !body.finished()) closeAfter = true;

    if (head.contentLength != 0 && !closeAfter && !body.finished()) co_await dropUnreadBody();

    if (plan.allowsBody && !isHead && !lengthKnown) {
        if (http11) chunking = true;
        else closeAfter = true;
    }
    if (closeAfter && !(status == 101 && sent.has("Upgrade")) && !hasToken(sent, "Connection", "close")) {
        sent.erase("Connection");
        if (http11) forceCloseField = true;
    }
    if (forceCloseField) sent.erase("Connection");
    if (closeAfter) addKeepAlive = false;
    if (std::string* queue = conn.buildInPlace()) {
        appendHead(*queue);
        co_return co_await conn.sendBuilt();
    }
    std::string bytes;
    appendHead(bytes);
    co_return co_await conn.sendText(bytes);
}

void ResponseWriter::appendHead(std::string& out) const {
    out.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    std::string_view reason = http::statusText(status);
    char code[48];
    if (reason.empty()) {
        // A code without a known text gets a made-up reason: 599 would give "599 status code 599".
        int n = std::snprintf(code, sizeof code, "%03d status code %d", status, status);
        out.append(code, static_cast<std::size_t>(n));
    } else {
        int n = std::snprintf(code, sizeof code, "%d ", status);
        out.append(code, static_cast<std::size_t>(n)).append(reason);
    }
    out.append("\r\n");
    for (const auto& [name, values] : sent) {
        // A name with a space, colon or line break would corrupt the head, so the whole field is
        // left out.
        if (!validFieldName(name)) continue;
        for (const std::string& v : values) {
            // CR and LF become spaces, and the blanks at either end go.
            out.append(name).append(": ");
            const std::size_t from = out.size();
            out.append(http::trimWhite(v));
            for (std::size_t i = from; i < out.size(); ++i) {
                if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
            }
            out.append("\r\n");
        }
    }
    if (plan.addDate) out.append("Date: ").append(http::currentHttpDate()).append("\r\n");
    // Zero counts as a length and is written; only a negative value means none was worked out.
    if (plan.autoLength >= 0) {
        out.append("Content-Length: ").append(std::to_string(plan.autoLength)).append("\r\n");
    }
    if (!plan.sniffedType.empty()) out.append("Content-Type: ").append(plan.sniffedType).append("\r\n");
    if (forceCloseField) out.append("Connection: close\r\n");
    else if (addKeepAlive) out.append("Connection: keep-alive\r\n");
    if (chunking) out.append("Transfer-Encoding: chunked\r\n");
    out.append("\r\n");
}

asio::awaitable<void> ResponseWriter::finish() {
    handlerDone = true;
    if (status == 0) writeHeader(200);
    bool ok = true;
    if (!headSent) ok = (co_await sendHead(buffer)).has_value();
    if (ok && !buffer.empty()) {
        ok = (co_await sendBody(buffer)).has_value();
        buffer.clear();
    }
    if (ok && chunking) ok = (co_await conn.sendText(std::string_view("0\r\n\r\n"))).has_value();
    if (ok) ok = (co_await conn.flush()).has_value();

    // A body whose read failed (bad chunked coding, the input ended or broke) is not unfinished:
    // nothing more of it can be read, and the connection closes at once.
    bool closedEarly = false;
    if (!body.finished() && !body.failed()) {
        std::int64_t rest = body.declaredRest();
        if (head.wantsClose && !body.chunked()) {
            // The connection closes next; the body is not worth reading.
        } else if (bodyLimitHit || head.expectContinue) {
            // Already too long to read, or never asked for: a client waiting for "100 Continue"
            // sends nothing, and reading would hold the connection open for as long as it waits.
            closedEarly = true;
        } else if (rest > kMaxPostHandlerRead) {
            closedEarly = true;
        } else if (co_await body.discard(kMaxPostHandlerRead) == Body::Discard::More) {
            closedEarly = true;
        }
    }
    const bool lengthMet = isHead || declaredLength < 0 || !http::statusAllowsBody(status) || written == declaredLength;
    reuse = ok && !closeAfter && lengthMet && !conn.writeFailed && body.finished();
    linger = !reuse && (bodyLimitHit || closedEarly);
}

}  // namespace http1
