#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "transport/http2/byte_buffer.h"
#include "transport/http2/hpack/table.h"

namespace http2::hpack {

// The connection's HPACK encoder (RFC 7541). Its dynamic table holds at most 4096 bytes, or
// less when the client's SETTINGS_HEADER_TABLE_SIZE is smaller. Each field is sent indexed
// when the static or dynamic table has it with its value; otherwise as a literal with
// incremental indexing when it fits the table (with an indexed name when the name is
// known), else as a literal without indexing. Strings are Huffman-coded when that is
// strictly shorter. Blocks must be written to the wire in the order they are encoded.
class HpackEncoder {
public:
    // `tableSize` is the size both ends start with, never announced.
    explicit HpackEncoder(std::uint32_t tableSize = kMaxTableSize)
        : dynamic(tableSize < kMaxTableSize ? tableSize : kMaxTableSize, true) {}

    // The client's SETTINGS_HEADER_TABLE_SIZE, capped at 4096; the table shrinks at once and
    // the change is announced at the start of the next block.
    void setMaxTableSize(std::uint32_t clientSetting);

    // Starts a block: the size updates owed, the smallest size set since the last block
    // first when that was smaller than the size now.
    void beginBlock(ByteBuffer& out);
    void encodeField(ByteBuffer& out, std::string_view name, std::string_view value);

    // For reproducing the RFC's examples without Huffman coding.
    void setHuffman(bool on) { huffman = on; }
    const DynamicTable& table() const { return dynamic; }

private:
    static constexpr std::uint32_t kNoUpdate = std::numeric_limits<std::uint32_t>::max();

    DynamicTable dynamic;
    std::uint32_t smallestSince = kNoUpdate;   // kNoUpdate: no size update owed
    bool huffman = true;
};

}  // namespace http2::hpack
