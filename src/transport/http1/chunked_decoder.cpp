/*
 * Splits chunked input between two paths: feed() takes the framing byte by byte through a state
 * machine, while decode() hands out chunk data in bulk as views into the input. Both share
 * `remaining`, which grows as the size digits arrive and is then counted down by the data. Done
 * and Malformed are final, as no transition leaves them.
 */
#include "transport/http1/chunked_decoder.h"

#include <algorithm>
#include <cassert>

namespace http1 {

namespace {

constexpr std::uint64_t kMaxChunkSize = std::numeric_limits<std::int64_t>::max();

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
}

bool isForbiddenControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

}  // namespace

// `remaining` needs no reset here: it is already 0, either because the chunk's data is used up or
// because the size read was 0.
void ChunkedDecoder::startLine(State next) {
    state = next;
    lineBytes = 0;
    sizeHasDigit = false;
    trailerHasColon = false;
}

bool ChunkedDecoder::endSizeLine() {
    if (remaining == 0) {
        startLine(State::TrailerStart);
    } else {
        state = State::Data;
    }
    return true;
}

// Returns false when the byte breaks the coding, which decode() turns into Malformed. The first
// switch settles the line end after chunk data; the other framing states count the byte towards
// the line limit and go on to the second.
bool ChunkedDecoder::feed(unsigned char c) {
    switch (state) {
    case State::Data:
    case State::Done:
    case State::Malformed:
        break;
    case State::DataCr:
        if (c == '\n') startLine(State::Size);
        else if (c == '\r') state = State::DataLf;
        else return false;
        return true;
    case State::DataLf:
        if (c != '\n') return false;
        startLine(State::Size);
        return true;
    default:
        if (++lineBytes > kMaxChunkLineBytes) return false;
        break;
    }

    switch (state) {
    case State::Size:
        if (int d = hexValue(c); d >= 0) {
            // Checked before the shift so the size cannot pass 2^63-1: "7fffffffffffffff" just
            // fits, while the last digit of "8000000000000000" is refused.
            if (remaining > (kMaxChunkSize - static_cast<std::uint64_t>(d)) / 16) return false;
            remaining = remaining * 16 + static_cast<std::uint64_t>(d);
            sizeHasDigit = true;
            return true;
        }
        if (!sizeHasDigit) return false;
        [[fallthrough]];
    case State::SizeSpace:
        // No digit is accepted once a space was seen, so "1 2" is malformed.
        if (c == ' ' || c == '\t') state = State::SizeSpace;
        else if (c == ';') state = State::Extension;
        else if (c == '\r') state = State::SizeLf;
        else if (c == '\n') return endSizeLine();
        else return false;
        return true;
    case State::Extension:
        if (c == '\r') state = State::SizeLf;
        else if (c == '\n') return endSizeLine();
        else if (isForbiddenControl(c)) return false;
        return true;
    case State::SizeLf:
        return c == '\n' && endSizeLine();
    case State::TrailerStart:
        if (c == '\r') {
            state = State::TrailerEndLf;
            return true;
        }
        if (c == '\n') {
            state = State::Done;
            return true;
        }
        // A leading space or tab continues the previous field (obsolete line folding).
        trailerHasColon = c == ' ' || c == '\t';
        state = State::TrailerLine;
        // The first byte goes through the same checks as the rest of the line, as it may itself be
        // a colon or a forbidden control byte.
        [[fallthrough]];
    case State::TrailerLine:
        if (c == '\r') {
            state = State::TrailerLineLf;
            return true;
        }
        if (c != '\n') {
            if (isForbiddenControl(c)) return false;
            trailerHasColon = trailerHasColon || c == ':';
            return true;
        }
        // A bare LF ends the line here and shares the colon check with CRLF.
        [[fallthrough]];
    case State::TrailerLineLf:
        if (c != '\n' || !trailerHasColon) return false;
        startLine(State::TrailerStart);
        return true;
    case State::TrailerEndLf:
        if (c != '\n') return false;
        state = State::Done;
        return true;
    default:
        return false;
    }
}

ChunkedDecoder::Step ChunkedDecoder::decode(std::string_view input, std::size_t maxData) {
    // With 0 a Data step could use no input, and the caller's loop would stand still.
    assert(maxData > 0);
    std::size_t used = 0;
    while (used < input.size()) {
        if (state == State::Done) return {Status::Done, used, {}};
        if (state == State::Malformed) break;
        if (state == State::Data) {
            // With maxData 3, "5\r\nhello" gives "hel" with 6 bytes consumed, and the next call
            // gives "lo" with 2.
            std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>({remaining, input.size() - used, maxData}));
            remaining -= n;
            if (remaining == 0) state = State::DataCr;
            return {Status::Data, used + n, input.substr(used, n)};
        }
        if (!feed(static_cast<unsigned char>(input[used++]))) state = State::Malformed;
    }
    // Needed when the final line's LF was also the last input byte, since the loop then ends
    // before its own Done test.
    if (state == State::Done) return {Status::Done, used, {}};
    if (state == State::Malformed) return {Status::Malformed, 0, {}};
    return {Status::NeedMore, used, {}};
}

}  // namespace http1
