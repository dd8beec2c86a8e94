/*
 * Turns a Range header value into start and length pairs clamped to the file size, and builds the
 * texts of a partial reply: the Content-Range values and the multipart/byteranges framing.
 * Positions pass through one signed 64-bit parser, so the range code compares them without meeting
 * overflow. For a multipart body, one boundary must be used for the content type, the part
 * headers, the closing delimiter and the size calculation, or the framing and the computed length
 * no longer agree.
 */
#include "fileserver/byte_ranges.h"
#include "http/text.h"

#include <sys/random.h>

#include <cerrno>
#include <limits>
#include <optional>

namespace fileserver {
namespace {

// Written as hex this gives 60 characters, within the 70 that MIME allows for a boundary.
constexpr std::size_t kBoundaryBytes = 30;


// An optional sign and one or more decimal digits whose value fits in 64 bits.
std::optional<std::int64_t> parsePosition(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulated on the negative side, which also holds the most negative value.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Checks that the next step fits before taking it. With value at -922337203685477580,
        // digit 8 passes and lands exactly on the minimum, while digit 9 is refused.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
        // refused here rather than negated.
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    return value;
}

}  // namespace

// An empty value gives an empty list, not an error, and so does a list of nothing but commas.
// Every returned range has a length of at least 1 and ends within `size`. One malformed element
// rejects the whole header, even after good ones.
std::expected<std::vector<ByteRange>, std::string> parseRange(std::string_view value, std::int64_t size) {
    constexpr std::string_view kPrefix = "bytes=";
    const auto invalid = std::unexpected(std::string(kInvalidRange));
    std::vector<ByteRange> ranges;
    if (value.empty()) return ranges;
    if (!value.starts_with(kPrefix)) return invalid;
    value.remove_prefix(kPrefix.size());

    bool noOverlap = false;
    for (;;) {
        const std::size_t comma = value.find(',');
        const std::string_view element = http::trimWhite(value.substr(0, comma));
        if (!element.empty()) {
            const std::size_t dash = element.find('-');
            if (dash == std::string_view::npos) return invalid;
            const std::string_view first = http::trimWhite(element.substr(0, dash));
            const std::string_view last = http::trimWhite(element.substr(dash + 1));
            if (first.empty()) {
                // Suffix form: the final `last` bytes.
                if (last.empty() || last.front() == '-') return invalid;
                std::optional<std::int64_t> length = parsePosition(last);
                if (!length) return invalid;
                // A suffix longer than the file means the whole file: -500 on 200 bytes becomes
                // start 0, length 200. On an empty file the length drops to 0 and counts as no
                // overlap.
                if (*length > size) length = size;
                if (*length == 0) {
                    noOverlap = true;
                } else {
                    ranges.push_back({size - *length, *length});
                }
            } else {
                const std::optional<std::int64_t> start = parsePosition(first);
                if (!start || *start < 0) return invalid;
                if (*start >= size) {
                    noOverlap = true;   // the last position is not looked at
                } else if (last.empty()) {
                    ranges.push_back({*start, size - *start});
                } else {
                    std::optional<std::int64_t> end = parsePosition(last);
                    if (!end || *end < *start) return invalid;
                    // Positions are inclusive, so the last valid one is size - 1: 5-99 on 10 bytes
                    // gives start 5, length 5.
                    if (*end > size - 1) end = size - 1;
                    ranges.push_back({*start, *end - *start + 1});
                }
            }
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    // Elements outside the file are dropped as long as another one fits: 0-1,50-60 on 10 bytes
    // yields just the first range.
    if (ranges.empty() && noOverlap) return std::unexpected(std::string(kFailedToOverlap));
    return ranges;
}

// Ranges adding up to exactly `size` are accepted. On 10 bytes, lengths 6 and 5 exceed it, because
// only 4 remain after the first.
bool rangesExceedSize(std::span<const ByteRange> ranges, std::int64_t size) {
    std::int64_t total = 0;
    for (const ByteRange& r : ranges) {
        // Compared before adding, so the sum never passes `size` and cannot overflow.
        if (r.length > size - total) return true;
        total += r.length;
    }
    return false;
}

std::string contentRange(const ByteRange& range, std::int64_t size) {
    std::string out = "bytes ";
    out += std::to_string(range.start);
    out += '-';
    // The end is inclusive: start 0, length 5 of 10 bytes reads "bytes 0-4/10".
    out += std::to_string(range.start + range.length - 1);
    out += '/';
    out += std::to_string(size);
    return out;
}

std::string unsatisfiedContentRange(std::int64_t size) {
    std::string out = "bytes */";
    out += std::to_string(size);
    return out;
}

// getrandom may fill only part of the buffer or be interrupted by a signal, so the loop continues
// with the unfilled rest until none is left.
bool systemRandom(std::span<unsigned char> out) {
    while (!out.empty()) {
        const ssize_t n = ::getrandom(out.data(), out.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

std::expected<std::string, std::string> randomBoundary(RandomFill fill) {
    unsigned char bytes[kBoundaryBytes];
    if (!fill(std::span<unsigned char>(bytes))) {
        return std::unexpected(std::string("multipart boundary: random source failed"));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string boundary;
    boundary.reserve(2 * kBoundaryBytes);
    for (unsigned char b : bytes) {
        boundary += kHex[b >> 4];
        boundary += kHex[b & 0x0f];
    }
    return boundary;
}

std::string multipartContentType(std::string_view boundary) {
    std::string out = "multipart/byteranges; boundary=";
    out += boundary;
    return out;
}

// RFC 2046 section 5.1.1: the CR LF before "--" belongs to the delimiter, not to the data
// of the part before it, so every part but the first starts with one.
std::string partHeader(std::string_view boundary, std::string_view contentType, const ByteRange& range,
                       std::int64_t size, bool first) {
    std::string out;
    if (!first) out += "\r\n";
    out += "--";
    out += boundary;
    out += "\r\nContent-Range: ";
    out += contentRange(range, size);
    out += "\r\nContent-Type: ";
    out += contentType;
    out += "\r\n\r\n";
    return out;
}

std::string closingDelimiter(std::string_view boundary) {
    std::string out = "\r\n--";
    out += boundary;
    out += "--\r\n";
    return out;
}

// Measures the real header strings, since their length varies with the digits in each range.
// `first` has to follow the same order as when the parts are written: the first header is two
// bytes shorter, lacking the leading CR LF.
std::int64_t multipartSize(std::string_view boundary, std::string_view contentType,
                           std::span<const ByteRange> ranges, std::int64_t size) {
    std::int64_t total = 0;
    bool first = true;
    for (const ByteRange& r : ranges) {
        total += static_cast<std::int64_t>(partHeader(boundary, contentType, r, size, first).size());
        total += r.length;
        first = false;
    }
    return total + static_cast<std::int64_t>(closingDelimiter(boundary).size());
}

}  // namespace fileserver
