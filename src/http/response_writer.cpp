/*
 * Default copy loop for streamed bodies: each piece is read into the caller's buffer and its write
 * awaited before the buffer is reused.
 */
#include "http/response_writer.h"

#include <algorithm>

namespace http {

asio::awaitable<std::int64_t> ResponseWriter::writeFrom(BodySource& source, std::int64_t length, std::span<char> buffer) {
    std::int64_t done = 0;
    while (done < length) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - done, static_cast<std::int64_t>(buffer.size())));
        const std::int64_t n = source.read(buffer.data(), want);
        if (n <= 0) break;
        if (!co_await write(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)))) break;
        // Counted after the write succeeded, so a refused piece is left out.
        done += n;
    }
    co_return done;
}

}  // namespace http
