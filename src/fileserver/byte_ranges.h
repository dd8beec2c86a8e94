#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fileserver {

// The failure texts of range selection, which the 416 reply shows.
inline constexpr std::string_view kInvalidRange = "invalid range";
inline constexpr std::string_view kFailedToOverlap = "invalid range: failed to overlap";

// One range of a file: 0 <= start < size and 1 <= length <= size - start.
struct ByteRange {
    std::int64_t start;
    std::int64_t length;

    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Selects the ranges of a Range value (RFC 7233 section 2.1) for a file of `size` bytes, in
// the order given, neither merged nor reordered. An empty value, or "bytes=" with only empty
// elements, selects none. Ranges that start at or beyond the end are dropped; fails with
// kFailedToOverlap when that leaves none, and with kInvalidRange when any element is
// malformed (another unit, a missing "-", a last position before the first, a number that
// does not fit in 64 bits).
std::expected<std::vector<ByteRange>, std::string> parseRange(std::string_view value, std::int64_t size);

// Whether the lengths of `ranges` add up to more than `size`; the file reply then serves the
// whole file instead. Never overflows, however many ranges there are.
bool rangesExceedSize(std::span<const ByteRange> ranges, std::int64_t size);

// The Content-Range value of a served range: "bytes 0-99/1000".
std::string contentRange(const ByteRange& range, std::int64_t size);
// The Content-Range value of a 416 reply when no range overlaps: "bytes */1000".
std::string unsatisfiedContentRange(std::int64_t size);

// Fills `out` from a random source; false when it could not be filled completely.
using RandomFill = bool (*)(std::span<unsigned char> out);

// The operating system's cryptographically secure random source.
bool systemRandom(std::span<unsigned char> out);

// A new multipart boundary: 60 lower-case hexadecimal digits made from 30 random bytes drawn
// from `fill`. Fails, with the reason, when the draw fails; never returns a boundary that was
// not drawn.
std::expected<std::string, std::string> randomBoundary(RandomFill fill = systemRandom);

// The Content-Type of a multipart/byteranges reply.
std::string multipartContentType(std::string_view boundary);

// The bytes that precede a part's data in a multipart/byteranges body: the delimiter ("--B"
// and CR LF, preceded by CR LF for every part but the first), the Content-Range and
// Content-Type lines and the empty line. `contentType` is the file's own type.
std::string partHeader(std::string_view boundary, std::string_view contentType, const ByteRange& range,
                       std::int64_t size, bool first);
// The bytes after the last part's data: CR LF, "--B--", CR LF.
std::string closingDelimiter(std::string_view boundary);

// The exact length of the multipart/byteranges body for `ranges` (at least two): the part
// headers, the ranges' data and the closing delimiter, computed from the same bytes that
// partHeader and closingDelimiter produce, without reading the file.
std::int64_t multipartSize(std::string_view boundary, std::string_view contentType,
                           std::span<const ByteRange> ranges, std::int64_t size);

}  // namespace fileserver
