// libFuzzer target for range selection: the first 8 bytes give the file size, the rest is the
// Range value. Every selected range lies inside the file, and the multipart size equals the
// bytes its parts add up to.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fileserver/byte_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t raw = 0;
    std::memcpy(&raw, data, 8);
    // Up to 2^62 bytes: no real file comes near the limit where the sizes would overflow.
    const std::int64_t fileSize = static_cast<std::int64_t>(raw >> 2);
    const std::string_view value(reinterpret_cast<const char*>(data) + 8, size - 8);
    auto ranges = fileserver::parseRange(value, fileSize);
    if (!ranges) return 0;
    for (const fileserver::ByteRange& r : *ranges) {
        if (r.start < 0 || r.start >= fileSize || r.length < 1 || r.length > fileSize - r.start) __builtin_trap();
    }
    if (ranges->size() < 2 || ranges->size() > 64 || fileserver::rangesExceedSize(*ranges, fileSize)) return 0;
    const std::string boundary(60, 'a');
    const std::string type = "text/plain; charset=utf-8";
    std::int64_t produced = static_cast<std::int64_t>(fileserver::closingDelimiter(boundary).size());
    for (std::size_t i = 0; i < ranges->size(); ++i) {
        produced += static_cast<std::int64_t>(fileserver::partHeader(boundary, type, (*ranges)[i], fileSize, i == 0).size());
        produced += (*ranges)[i].length;
    }
    if (fileserver::multipartSize(boundary, type, *ranges, fileSize) != produced) __builtin_trap();
    return 0;
}
