#include "transport/http2/response_writer.h"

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

asio::awaitable<std::expected<void, Error>> ResponseWriter::sendChunk(std::span<const char> chunk, bool endStream) {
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
    const bool ok = co_await output.send(headPtr, data, endStream);
    if (!ok) {
        failed = true;
        co_return std::unexpected(streamClosed());
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> ResponseWriter::write(std::span<const char> bytes) {
    if (failed) co_return std::unexpected(streamClosed());
    if (status == 0) writeHeader(200);
    if (!http::statusAllowsBody(status)) co_return std::unexpected(bodyNotAllowed());
    if (headSent && declaredLength >= 0 && written + static_cast<std::int64_t>(bytes.size()) > declaredLength) {
        co_return std::unexpected(Error{"http2: handler wrote more than declared Content-Length", {}});
    }
    written += static_cast<std::int64_t>(bytes.size());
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
