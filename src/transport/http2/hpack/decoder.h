#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/http2/hpack/table.h"

namespace http2::hpack {

// Why a header block could not be decoded. Every one is a COMPRESSION_ERROR on the wire; the
// kinds tell tests and fuzzers apart.
enum class DecodeError {
    BadIndex,            // index 0, or past the static and dynamic tables
    IntegerOverflow,
    StringTooLong,       // a literal, raw or decoded, over the string limit
    BadHuffman,
    TableSizeTooLarge,   // a size update above the table size the server allows
    LateTableSizeUpdate, // a size update after the first field of the block
    Truncated,           // the block ends inside a representation
};

// Receives each decoded field in block order. The views live only for the call.
class FieldSink {
public:
    virtual ~FieldSink() = default;
    virtual void onField(std::string_view name, std::string_view value) = 0;
};

// The connection's HPACK decoder (RFC 7541) with its dynamic table of at most 4096 bytes.
// A header block arrives in fragments (HEADERS, then CONTINUATION); a representation cut by
// the end of a fragment is kept and finished with the next, so memory stays bounded by one
// representation whatever the block's length. After a failure the decoder is unusable: the
// connection ends.
class HpackDecoder {
public:
    static constexpr std::size_t kMaxStringLength = 1048896;

    explicit HpackDecoder(std::size_t maxStringLength = kMaxStringLength) : maxString(maxStringLength) {}

    // Decodes one fragment; `endOfBlock` marks the last one (END_HEADERS).
    [[nodiscard]] std::expected<void, DecodeError> decode(std::span<const std::uint8_t> fragment, bool endOfBlock,
                                                          FieldSink& sink);

    const DynamicTable& table() const { return dynamic; }
    // The bytes of a representation cut by the end of a fragment, held for the next one.
    std::size_t pendingBytes() const { return partial.size(); }
    // Frees what the current block holds; decoding cannot go on after it.
    void abandon() {
        std::vector<std::uint8_t>().swap(partial);
        std::string().swap(nameScratch);
        std::string().swap(valueScratch);
    }

private:
    // Decodes representations from the front of `input`; returns what was consumed. A
    // representation that is not whole is left unconsumed.
    std::expected<std::size_t, DecodeError> decodeSome(std::span<const std::uint8_t> input, FieldSink& sink);
    std::expected<HeaderField, DecodeError> indexed(std::uint32_t index) const;

    DynamicTable dynamic;
    std::size_t maxString;
    bool fieldSeen = false;            // a field of the current block was decoded
    std::vector<std::uint8_t> partial; // the cut representation waiting for the next fragment
    std::string nameScratch, valueScratch;
};

}  // namespace http2::hpack
