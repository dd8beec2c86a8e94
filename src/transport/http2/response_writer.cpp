#include "transport/http2/response_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "http/http_date.h"
#include "http/reply_plan.h"
#include "http/status.h"
#include "transport/http2/hpack/header_list.h"

namespace http2 {
namespace {

Error bodyNotAllowed() { return {"http: request method or response status code does not allow body", {}}; }
Error streamClosed() { return {"http2: stream closed", {}}; }

std::string lowerCase(std::string_view name) {
    std::string s(name);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

}  // namespace

ResponseWriter::ResponseWriter(StreamOutput& output_, std::string_view method)
    : output(output_), isHead(method == "HEAD") {}

http::Header& ResponseWriter::header() {
    // The snapshot taken with the status is the handler's map itself; a handler that looks at
    // its map afterwards gets a copy of it then.
    if (snapshot == Snapshot::Taken) {
        handlerHeader = sent;
        snapshot = Snapshot::Copied;
    }
    return handlerHeader;
}

void ResponseWriter::writeHeader(int code) {
    if (status != 0) return;
    if (code < 100 || code > 999) throw std::invalid_argument("invalid WriteHeader code " + std::to_string(code));
    status = code;
    sent = std::move(handlerHeader);
    handlerHeader = http::Header();
    snapshot = Snapshot::Taken;
}

ReplyHead ResponseWriter::buildHead(std::span<const char> chunk) {
    // The snapshot is needed no more once its header block goes out; a handler that looks at
    // its map only after that finds it empty.
    http::Header fields = std::move(sent);
    if (snapshot == Snapshot::Taken) snapshot = Snapshot::Used;
    const http::ReplyPlan plan = http::planReply(http::ReplyProtocol::Http2, status, fields, isHead, handlerDone,
                                                 std::string_view(chunk.data(), chunk.size()));
    declaredLength = plan.declaredLength;
    if (const std::string* connection = fields.get("Connection"); connection != nullptr && *connection == "close") {
        output.gracefulShutdown();
    }
    fields.erase("Connection");

    ReplyHead head;
    head.status = status;
    for (const auto& [name, values] : fields) {
        // Sorted by the names as the handler set them, then lower-cased.
        const std::string lower = lowerCase(name);
        if (!hpack::validFieldName(lower)) continue;
        for (const std::string& value : values) {
            if (!hpack::validFieldValue(value)) continue;
            if (lower == "transfer-encoding" && value != "trailers") continue;
            head.add(lower, value);
        }
    }
    if (!plan.sniffedType.empty()) head.add("content-type", plan.sniffedType);
    const std::int64_t length = plan.declaredLength >= 0 ? plan.declaredLength : plan.autoLength;
    if (length >= 0) head.add("content-length", std::to_string(length));
    if (plan.addDate) head.add("date", http::currentHttpDate());
    return head;
}

asio::awaitable<std::expected<void, Error>> ResponseWriter::sendChunk(std::span<const char> chunk, bool endStream,
                                                                      DataRefill* refill) {
    if (failed) co_return std::unexpected(streamClosed());
    ReplyHead head;
    ReplyHead* headPtr = nullptr;
    if (!headSent) {
        head = buildHead(chunk);
        headPtr = &head;
        headSent = true;
        // A HEAD reply ends with its header block; so does a finished handler's empty reply.
        if (isHead || (handlerDone && chunk.empty())) endStream = true;
    }
    if (ended) co_return std::expected<void, Error>{};
    // A body shorter than its declared length (a file that shrank under the reply) must not end
    // as if complete: the stream is reset instead, once what was written has gone out.
    if (endStream && !isHead && http::statusAllowsBody(status) && declaredLength >= 0 && written < declaredLength) {
        endStream = false;
        cutShort = true;
    }
    std::span<const char> data = isHead || !http::statusAllowsBody(status) ? std::span<const char>() : chunk;
    if (headPtr == nullptr && data.empty() && !endStream) co_return std::expected<void, Error>{};
    if (endStream) ended = true;
    const bool ok = co_await output.send(headPtr, data, endStream, refill);
    if (!ok) {
        failed = true;
        co_return std::unexpected(streamClosed());
    }
    co_return std::expected<void, Error>{};
}

std::expected<void, Error> ResponseWriter::admit(std::size_t size) {
    if (failed) return std::unexpected(streamClosed());
    if (status == 0) writeHeader(200);
    if (!http::statusAllowsBody(status)) return std::unexpected(bodyNotAllowed());
    if (headSent && declaredLength >= 0 && written + static_cast<std::int64_t>(size) > declaredLength) {
        return std::unexpected(Error{"http2: handler wrote more than declared Content-Length", {}});
    }
    written += static_cast<std::int64_t>(size);
    return {};
}

asio::awaitable<std::expected<void, Error>> ResponseWriter::write(std::span<const char> bytes) {
    if (auto admitted = admit(bytes.size()); !admitted) co_return admitted;
    while (!bytes.empty()) {
        if (buffer.size() + bytes.size() <= kReplyBuffer) {
            buffer.append(bytes.data(), bytes.size());
            break;
        }
        if (!buffer.empty()) {
            const std::size_t fill = kReplyBuffer - buffer.size();
            buffer.append(bytes.data(), fill);
            bytes = bytes.subspan(fill);
            auto sentChunk = co_await sendChunk(buffer, false);
            buffer.clear();
            if (!sentChunk) co_return sentChunk;
            continue;
        }
        co_return co_await sendChunk(bytes, false);
    }
    co_return std::expected<void, Error>{};
}

// The pieces after one that went out directly: each is read once the one before it has been
// written, into its frame when the connection has one ready for it or else into the same
// buffer, and goes out directly too if write() would send it so. A piece that would stay in
// the reply buffer (the last one, or a short read) is left to the handler's own write, read
// but not sent.
class ResponseWriter::Refill final : public DataRefill {
public:
    Refill(ResponseWriter& w, http::BodySource& s, std::span<char> b, std::int64_t rest)
        : writer(w), source(s), buf(b), remaining(rest) {}

    std::size_t nextLength() const override { return pending || stopped ? 0 : pieceLength(); }

    bool readInto(std::uint8_t* into) override {
        const std::size_t want = pieceLength();
        const std::int64_t n = source.read(reinterpret_cast<char*>(into), want);
        if (n == static_cast<std::int64_t>(want) && want > kReplyBuffer) return take(n);
        // Short, or small enough for the reply buffer: next() decides as for a piece it read.
        if (n > 0) std::memcpy(buf.data(), into, static_cast<std::size_t>(n));
        pending = true;
        pendingRead = n;
        return false;
    }

    std::span<const std::uint8_t> next() override {
        std::int64_t n = pendingRead;
        if (pending) {
            pending = false;
        } else {
            if (remaining == 0 || stopped) return {};
            n = source.read(buf.data(), pieceLength());
        }
        if (!take(n)) return {};
        return {reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(n)};
    }

    std::int64_t produced = 0;   // bytes given and admitted
    std::size_t leftover = 0;    // read into the buffer's front, not given
    bool stopped = false;        // the source or the reply failed

private:
    std::size_t pieceLength() const {
        return static_cast<std::size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(buf.size())));
    }

    // Whether a piece of `n` bytes just read goes out: not at the end or on a failure (which
    // stop the refill), nor when it is small enough to wait in the reply buffer (`leftover`).
    bool take(std::int64_t n) {
        if (n <= 0) {
            stopped = true;
            return false;
        }
        remaining -= n;
        const auto size = static_cast<std::size_t>(n);
        if (size <= kReplyBuffer) {
            leftover = size;
            return false;
        }
        if (!writer.admit(size)) {
            stopped = true;
            return false;
        }
        produced += n;
        return true;
    }

    ResponseWriter& writer;
    http::BodySource& source;
    std::span<char> buf;
    std::int64_t remaining;
    bool pending = false;         // readInto left a piece in the buffer for next()
    std::int64_t pendingRead = 0;
};

asio::awaitable<std::int64_t> ResponseWriter::writeFrom(http::BodySource& source, std::int64_t length, std::span<char> buf) {
    std::int64_t done = 0;
    while (done < length) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - done, static_cast<std::int64_t>(buf.size())));
        const std::int64_t n = source.read(buf.data(), want);
        if (n <= 0) break;
        const std::span<const char> piece(buf.data(), static_cast<std::size_t>(n));
        if (isHead || !buffer.empty() || piece.size() <= kReplyBuffer) {
            if (!co_await write(piece)) break;
            done += n;
            continue;
        }
        // As write() sends it: directly, as one chunk; the refill reads the pieces after it.
        if (!admit(piece.size())) break;
        Refill refill(*this, source, buf, length - done - n);
        if (!co_await sendChunk(piece, false, &refill)) break;
        done += n + refill.produced;
        if (refill.leftover > 0) {
            if (!co_await write(std::span<const char>(buf.data(), refill.leftover))) break;
            done += static_cast<std::int64_t>(refill.leftover);
        }
        if (refill.stopped) break;
    }
    co_return done;
}

asio::awaitable<std::expected<void, Error>> ResponseWriter::flush() {
    if (failed) co_return std::unexpected(streamClosed());
    if (status == 0) writeHeader(200);
    auto sentChunk = co_await sendChunk(buffer, false);
    buffer.clear();
    co_return sentChunk;
}

asio::awaitable<void> ResponseWriter::finish() {
    handlerDone = true;
    if (status == 0) writeHeader(200);
    if (!failed && !ended) (void)co_await sendChunk(buffer, true);
    buffer.clear();
}

}  // namespace http2
