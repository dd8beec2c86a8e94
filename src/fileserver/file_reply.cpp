#include "fileserver/file_reply.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "http/http_date.h"

namespace fileserver {
namespace {

// File bodies stream through one buffer of this size per request; nothing is held whole.
constexpr std::size_t kCopyBuffer = 64 * 1024;

}  // namespace

void setLastModified(http::ResponseWriter& w, const struct stat& status) {
    if (status.st_mtim.tv_sec == 0 && status.st_mtim.tv_nsec == 0) return;
    w.header().set("Last-Modified", http::formatHttpDate(status.st_mtim.tv_sec));
}

asio::awaitable<void> serveFile(http::ResponseWriter& w, http::Request& r, const std::string& name,
                                const OpenFile& file) {
    (void)name;
    setLastModified(w, file.status);
    const std::int64_t size = file.status.st_size;
    w.header().set("Accept-Ranges", "bytes");
    w.header().set("Content-Length", std::to_string(size));
    w.writeHeader(200);
    if (r.method == "HEAD") co_return;

    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(size, kCopyBuffer)));
    std::int64_t offset = 0;
    while (offset < size && !r.cancelled()) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size - offset, kCopyBuffer));
        ssize_t n = ::pread(file.native(), buffer.data(), want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;   // the file ended early or a read failed: the client gets fewer bytes
        if (!co_await w.write(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)))) break;
        offset += n;
    }
}

}  // namespace fileserver
