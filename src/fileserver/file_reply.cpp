#include "fileserver/file_reply.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "error.h"
#include "fileserver/byte_ranges.h"
#include "fileserver/content_type.h"
#include "fileserver/preconditions.h"
#include "http/error_reply.h"
#include "http/http_date.h"

namespace fileserver {
namespace {

// A file read at its own position. A request's cancellation does not end it: a client that
// has only ended its side (a half-close looks the same as a close) still reads the reply, and
// one that is gone makes the next write fail, which ends the copy.
class FileSource final : public http::BodySource {
public:
    explicit FileSource(OpenFile& file_) : file(file_) {}
    std::int64_t read(char* into, std::size_t n) override {
        for (;;) {
            const ssize_t got = file.read(into, n);
            if (got < 0 && errno == EINTR) continue;
            return got;
        }
    }

private:
    OpenFile& file;
};

// Copies `length` bytes from the file's current position; false when the file ended early,
// a read failed or the client can no longer be written to.
asio::awaitable<bool> copyBody(http::ResponseWriter& w, OpenFile& file, std::int64_t length, std::vector<char>& buffer) {
    FileSource source(file);
    co_return co_await w.writeFrom(source, length, buffer) == length;
}

asio::awaitable<void> sendMultipart(http::ResponseWriter& w, OpenFile& file, const std::string& boundary,
                                    const std::string& type, const std::vector<ByteRange>& ranges, std::int64_t size,
                                    std::vector<char>& buffer) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const std::string header = partHeader(boundary, type, ranges[i], size, i == 0);
        if (!co_await w.write(std::string_view(header))) co_return;
        // A failure here only ends the body early: the header has gone out already.
        if (!file.seek(ranges[i].start)) co_return;
        if (!co_await copyBody(w, file, ranges[i].length, buffer)) co_return;
    }
    const std::string closing = closingDelimiter(boundary);
    (void)co_await w.write(std::string_view(closing));
}

}  // namespace

void setLastModified(http::ResponseWriter& w, const struct stat& status) {
    if (modificationTimeUnknown(status.st_mtim)) return;
    w.header().set("Last-Modified", http::formatHttpDate(status.st_mtim.tv_sec));
}

void sendNotModified(http::ResponseWriter& w) {
    prepareNotModified(w.header());
    w.writeHeader(304);
}

asio::awaitable<void> serveFile(http::ResponseWriter& w, http::Request& r, const std::string& name,
                                OpenFile& file) {
    const std::int64_t size = file.status.st_size;
    setLastModified(w, file.status);

    const PreconditionOutcome pre = evaluatePreconditions(r, file.status.st_mtim);
    if (pre.kind == PreconditionOutcome::PreconditionFailed) {
        w.writeHeader(412);
        co_return;
    }
    if (pre.kind == PreconditionOutcome::NotModified) {
        sendNotModified(w);
        co_return;
    }

    const std::optional<std::string> type = co_await contentTypeStep(w, name, file);
    if (!type) co_return;

    std::vector<ByteRange> ranges;
    if (!pre.range.empty()) {
        auto selected = parseRange(pre.range, size);
        if (!selected) {
            if (selected.error() == kFailedToOverlap) w.header().set("Content-Range", unsatisfiedContentRange(size));
            co_await http::plainError(w, selected.error(), 416);
            co_return;
        }
        ranges = std::move(*selected);
        // Ranges adding up to more than the file are not worth serving piecewise.
        if (rangesExceedSize(ranges, size)) ranges.clear();
    }

    int status = 200;
    std::int64_t bodyLength = size;
    std::string boundary;
    if (ranges.size() == 1) {
        status = 206;
        w.header().set("Content-Range", contentRange(ranges[0], size));
        if (!file.seek(ranges[0].start)) {
            const std::string failure = systemError("seek", name, errno).text;
            co_await http::plainError(w, failure, 416);
            co_return;
        }
        bodyLength = ranges[0].length;
    } else if (ranges.size() > 1) {
        auto drawn = randomBoundary();
        if (!drawn) {
            // Never a boundary that was not drawn from the random source.
            co_await http::plainError(w, "500 Internal Server Error", 500);
            co_return;
        }
        status = 206;
        boundary = std::move(*drawn);
        w.header().set("Content-Type", multipartContentType(boundary));
        bodyLength = multipartSize(boundary, *type, ranges, size);
    }

    w.header().set("Accept-Ranges", "bytes");
    const std::string* encoding = w.header().get("Content-Encoding");
    if (encoding == nullptr || encoding->empty()) w.header().set("Content-Length", std::to_string(bodyLength));
    w.writeHeader(status);
    if (r.method == "HEAD" || bodyLength == 0) co_return;

    // File bodies stream through one buffer per request, of the size the writer takes best.
    const auto chunk = static_cast<std::int64_t>(w.bodyWriteSize());
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(bodyLength, chunk)));
    if (ranges.size() > 1) {
        co_await sendMultipart(w, file, boundary, *type, ranges, size, buffer);
    } else {
        (void)co_await copyBody(w, file, bodyLength, buffer);
    }
}

}  // namespace fileserver
