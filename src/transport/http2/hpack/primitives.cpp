#include "transport/http2/hpack/primitives.h"

#include <cstring>

#include "transport/http2/hpack/huffman.h"

namespace http2::hpack {

IntegerRead readInteger(std::span<const std::uint8_t> input, int prefixBits) {
    using Status = IntegerRead::Status;
    if (input.empty()) return {Status::NeedMore};
    const std::uint32_t max = (1u << prefixBits) - 1;
    std::uint64_t value = input[0] & max;
    if (value < max) return {Status::Ok, static_cast<std::uint32_t>(value), 1};
    for (std::size_t i = 1; i <= 5; ++i) {
        if (i >= input.size()) return {Status::NeedMore};
        value += std::uint64_t{input[i] & 0x7fu} << (7 * (i - 1));
        if (value > 0xffffffffu) return {Status::Overflow};
        if ((input[i] & 0x80) == 0) return {Status::Ok, static_cast<std::uint32_t>(value), i + 1};
    }
    return {Status::Overflow};
}

void appendString(ByteBuffer& out, std::string_view text, bool huffman) {
    const std::size_t coded = huffman ? huffmanEncodedLength(text) : text.size();
    const bool useHuffman = coded < text.size();
    const std::size_t length = useHuffman ? coded : text.size();
    std::uint8_t* start = out.extend(6 + length);
    std::uint8_t* p = writeInteger(start, useHuffman ? 0x80 : 0x00, 7, static_cast<std::uint32_t>(length));
    if (useHuffman) {
        huffmanEncode(text, p);
    } else if (length != 0) {
        std::memcpy(p, text.data(), length);
    }
    out.shrink(6 - static_cast<std::size_t>(p - start));
}

}  // namespace http2::hpack
