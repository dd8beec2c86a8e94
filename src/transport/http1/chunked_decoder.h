#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace http1 {

// The longest chunk-size line or trailer line accepted, its line end included.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;

// Decodes a request body in the chunked transfer coding (RFC 7230 section 4.1), a few bytes
// or a whole buffer at a time. The decoder keeps its place between calls, so framing bytes
// are used up as they arrive and the caller never has to hold on to a partial line.
//
// Accepted: sizes in hexadecimal up to 2^63-1, spaces or tabs after the size, chunk
// extensions (skipped, control bytes other than HTAB refused), trailer fields (skipped, each
// line must hold a ":" or continue the previous one with a space or tab), and CRLF or bare LF
// line ends, as in the request head. Refused: a missing or non-hexadecimal size, a size past
// 63 bits, a line longer than kMaxChunkLineBytes, anything but a line end after chunk data.
//
// Loop: call decode with the unread bytes, drop `consumed` bytes from the front, use `data`,
// and on NeedMore read more and call again.
class ChunkedDecoder {
public:
    enum class Status {
        Data,        // `data` holds body bytes; call again with the rest of the input
        NeedMore,    // every input byte was used; call again once more have arrived
        Done,        // the last chunk and the trailer section have been read
        Malformed,   // the coding is broken: the connection cannot be read on
    };

    struct Step {
        Status status;
        // Bytes used from the front of the input, framing and data: all of it on NeedMore,
        // up to the end of the final line on Done (the rest belongs to the next request),
        // 0 on Malformed.
        std::size_t consumed = 0;
        // Data only: body bytes, a view into the input that ends at `consumed`. It lives as
        // long as the input does.
        std::string_view data;
    };

    // Decodes from the front of `input`, yielding at most `maxData` body bytes (at least 1,
    // so that a caller filling a buffer passes its free space). After Done or Malformed
    // every call returns that status again and consumes nothing.
    Step decode(std::string_view input, std::size_t maxData = std::numeric_limits<std::size_t>::max());

private:
    enum class State {
        Size,            // hexadecimal digits of the size; then SizeSpace, Extension or the line end
        SizeSpace,       // spaces or tabs after the size; then Extension or the line end
        Extension,       // chunk extensions up to the line end
        SizeLf,          // the LF after the size line's CR; then Data, or TrailerStart for size 0
        Data,            // `remaining` bytes of chunk data; then DataCr
        DataCr,          // CR or bare LF after the data; then Size
        DataLf,          // the LF after it; then Size
        TrailerStart,    // a trailer line or the final empty line; then TrailerLine or Done
        TrailerLine,     // the rest of a trailer line; then TrailerStart
        TrailerLineLf,   // the LF after a trailer line's CR
        TrailerEndLf,    // the LF of the final line; then Done
        Done,
        Malformed,
    };

    bool feed(unsigned char c);
    bool endSizeLine();
    void startLine(State next);

    State state = State::Size;
    std::uint64_t remaining = 0;   // the size being read, then the data left of this chunk
    std::size_t lineBytes = 0;     // bytes of the current size or trailer line so far
    bool sizeHasDigit = false;
    bool trailerHasColon = false;
};

}  // namespace http1
