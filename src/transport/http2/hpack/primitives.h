#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "transport/http2/byte_buffer.h"

namespace http2::hpack {

// An integer with an N-bit prefix (RFC 7541 section 5.1), read from the front of `input`.
// Values past 2^32-1, or more than five continuation octets, are an overflow.
struct IntegerRead {
    enum class Status { Ok, NeedMore, Overflow };
    Status status;
    std::uint32_t value = 0;
    std::size_t consumed = 0;
};
IntegerRead readInteger(std::span<const std::uint8_t> input, int prefixBits);

// Writes `value` with a `prefixBits`-bit prefix; `pattern` holds the first octet's bits above
// the prefix. At most 6 octets; returns the end.
inline std::uint8_t* writeInteger(std::uint8_t* out, std::uint8_t pattern, int prefixBits, std::uint32_t value) {
    const std::uint32_t max = (1u << prefixBits) - 1;
    if (value < max) {
        *out++ = static_cast<std::uint8_t>(pattern | value);
        return out;
    }
    *out++ = static_cast<std::uint8_t>(pattern | max);
    value -= max;
    while (value >= 0x80) {
        *out++ = static_cast<std::uint8_t>(0x80 | (value & 0x7f));
        value >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(value);
    return out;
}

inline void appendInteger(ByteBuffer& out, std::uint8_t pattern, int prefixBits, std::uint32_t value) {
    std::uint8_t* start = out.extend(6);
    out.shrink(6 - static_cast<std::size_t>(writeInteger(start, pattern, prefixBits, value) - start));
}

// A string literal (RFC 7541 section 5.2): Huffman-coded when `huffman` allows it and that is
// strictly shorter than the raw octets.
void appendString(ByteBuffer& out, std::string_view text, bool huffman);

}  // namespace http2::hpack
