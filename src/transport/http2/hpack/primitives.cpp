/*
 * Reads HPACK's prefixed integers and appends its string literals. readInteger() keeps no state,
 * so after NeedMore the caller starts again from the same first octet with more input.
 * appendString() reserves the longest possible result, writes in place and gives back the unused
 * end.
 */
#include "transport/http2/hpack/primitives.h"

#include <cstring>

#include "transport/http2/hpack/huffman.h"

namespace http2::hpack {

IntegerRead readInteger(std::span<const std::uint8_t> input, int prefixBits) {
    using Status = IntegerRead::Status;
    if (input.empty()) return {Status::NeedMore};
    const std::uint32_t max = (1u << prefixBits) - 1;
    std::uint64_t value = input[0] & max;
    // A prefix of all ones means that continuation octets follow, lowest seven bits first: with a
    // 7-bit prefix, ff 80 01 gives 127 + 0 + 128 = 255.
    if (value < max) return {Status::Ok, static_cast<std::uint32_t>(value), 1};
    for (std::size_t i = 1; i <= 5; ++i) {
        if (i >= input.size()) return {Status::NeedMore};
        value += std::uint64_t{input[i] & 0x7fu} << (7 * (i - 1));
        // The sum is kept in 64 bits so that a value past 32 bits is seen here rather than
        // wrapping.
        if (value > 0xffffffffu) return {Status::Overflow};
        if ((input[i] & 0x80) == 0) return {Status::Ok, static_cast<std::uint32_t>(value), i + 1};
    }
    return {Status::Overflow};
}

namespace {

std::size_t integerLength(std::uint32_t value, int prefixBits) {
    std::uint8_t scratch[6];
    return static_cast<std::size_t>(writeInteger(scratch, 0, prefixBits, value) - scratch);
}

}  // namespace

void appendString(ByteBuffer& out, std::string_view text, bool huffman) {
    const auto rawLength = static_cast<std::uint32_t>(text.size());
    std::uint8_t* start = out.extend(6 + text.size());
    if (huffman) {
        // Coded in place after the raw length's prefix, which is never shorter than the coded
        // length's; the rare shorter prefix moves the code down.
        const std::size_t prefix = integerLength(rawLength, 7);
        if (const std::size_t coded = huffmanEncodeIfShorter(text, start + prefix); coded != 0) {
            std::uint8_t* p = writeInteger(start, 0x80, 7, static_cast<std::uint32_t>(coded));
            // A raw length of 127 needs a two-octet prefix; if the code takes 100 octets, its
            // prefix is one octet and the code moves down by one.
            if (p != start + prefix) std::memmove(p, start + prefix, coded);
            out.shrink(6 + text.size() - static_cast<std::size_t>(p - start) - coded);
            return;
        }
    }
    // The raw form overwrites whatever an abandoned Huffman attempt left in the reserved space.
    std::uint8_t* p = writeInteger(start, 0x00, 7, rawLength);
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    out.shrink(6 - static_cast<std::size_t>(p - start));
}

}  // namespace http2::hpack
