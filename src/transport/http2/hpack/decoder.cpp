/*
 * Decodes HPACK header blocks into fields, fragment by fragment. decode feeds the bytes at hand to
 * decodeSome, which reads one representation after another, passes each field to the sink and
 * updates the dynamic table. It stops before a representation that is not whole, and decode keeps
 * those bytes to put in front of the next fragment. The dynamic table lasts across blocks, so
 * blocks must be decoded in the order they arrive.
 */
#include "transport/http2/hpack/decoder.h"

#include "transport/http2/hpack/huffman.h"
#include "transport/http2/hpack/primitives.h"

namespace http2::hpack {
namespace {

using Status = IntegerRead::Status;

// Where a string literal at the front of `input` lies, found before any of it is decoded, so
// that a representation cut by a fragment's end costs nothing until it is whole.
struct StringSpan {
    // A view into the input, still Huffman coded when `huffman` is set.
    std::span<const std::uint8_t> bytes;
    bool huffman = false;
    std::size_t consumed = 0;   // 0: not whole yet
};

// A whole string takes at least its length byte, so `consumed` of 0 can stand for one still
// incomplete. The limit is tested on the announced length, before the bytes arrive, so an overlong
// string is refused without being collected.
std::expected<StringSpan, DecodeError> locateString(std::span<const std::uint8_t> input, std::size_t maxLength) {
    const IntegerRead length = readInteger(input, 7);
    if (length.status == Status::Overflow) return std::unexpected(DecodeError::IntegerOverflow);
    if (length.status == Status::NeedMore) return StringSpan{};
    if (length.value > maxLength) return std::unexpected(DecodeError::StringTooLong);
    if (input.size() - length.consumed < length.value) return StringSpan{};
    return StringSpan{input.subspan(length.consumed, length.value), (input[0] & 0x80) != 0,
                      length.consumed + length.value};
}

// A raw string is returned as a view into the input, a Huffman one as a view into `scratch`, valid
// until that is next changed. The limit applies again here because decoding can make the string
// longer than its coded form.
std::expected<std::string_view, DecodeError> decodeString(const StringSpan& s, std::string& scratch,
                                                          std::size_t maxLength) {
    if (!s.huffman) return std::string_view(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size());
    scratch.clear();
    if (!huffmanDecode(s.bytes, scratch, maxLength)) {
        return std::unexpected(scratch.size() > maxLength ? DecodeError::StringTooLong : DecodeError::BadHuffman);
    }
    return std::string_view(scratch);
}

}  // namespace

// Indexes run through the static table first, then the dynamic one. With the 61 static entries of
// RFC 7541, index 62 becomes at(0) of the dynamic table.
std::expected<HeaderField, DecodeError> HpackDecoder::indexed(std::uint32_t index) const {
    if (index == 0) return std::unexpected(DecodeError::BadIndex);
    if (index <= kStaticTableLength) return staticEntry(index);
    if (index - kStaticTableLength > dynamic.count()) return std::unexpected(DecodeError::BadIndex);
    return dynamic.at(index - kStaticTableLength - 1);
}

// Every `break` leaves `pos` at the start of the unfinished representation, so it is read again
// from its first byte once more input is there. Fields before a failure have already reached the
// sink.
std::expected<std::size_t, DecodeError> HpackDecoder::decodeSome(std::span<const std::uint8_t> input,
                                                                  FieldSink& sink) {
    std::size_t pos = 0;
    while (pos < input.size()) {
        const auto rest = input.subspan(pos);
        const std::uint8_t first = rest[0];
        if (first & 0x80) {   // indexed field
            const IntegerRead index = readInteger(rest, 7);
            if (index.status == Status::Overflow) return std::unexpected(DecodeError::IntegerOverflow);
            if (index.status == Status::NeedMore) break;
            const auto field = indexed(index.value);
            if (!field) return std::unexpected(field.error());
            fieldSeen = true;
            sink.onField(field->name, field->value);
            pos += index.consumed;
            continue;
        }
        if ((first & 0xe0) == 0x20) {   // dynamic table size update
            const IntegerRead size = readInteger(rest, 5);
            if (size.status == Status::Overflow) return std::unexpected(DecodeError::IntegerOverflow);
            if (size.status == Status::NeedMore) break;
            // `fieldSeen` lasts across the fragments of a block, so an update after a field is
            // caught even in a later CONTINUATION. Several updates in a row at the start are
            // accepted.
            if (fieldSeen) return std::unexpected(DecodeError::LateTableSizeUpdate);
            if (size.value > kMaxTableSize) return std::unexpected(DecodeError::TableSizeTooLarge);
            dynamic.setMaxSize(size.value);
            pos += size.consumed;
            continue;
        }
        // Literals: with incremental indexing (01, 6-bit index), without indexing (0000) and
        // never indexed (0001), both with a 4-bit index.
        const bool indexing = (first & 0xc0) == 0x40;
        // 0x44 is a literal with indexing whose name comes from entry 4; 0x04 and 0x14 name the
        // same entry without indexing. Index 0 means the name follows as a string.
        const IntegerRead index = readInteger(rest, indexing ? 6 : 4);
        if (index.status == Status::Overflow) return std::unexpected(DecodeError::IntegerOverflow);
        if (index.status == Status::NeedMore) break;
        std::size_t used = index.consumed;
        StringSpan nameSpan;
        if (index.value == 0) {
            const auto located = locateString(rest.subspan(used), maxString);
            if (!located) return std::unexpected(located.error());
            if (located->consumed == 0) break;
            nameSpan = *located;
            used += located->consumed;
        }
        const auto valueSpan = locateString(rest.subspan(used), maxString);
        if (!valueSpan) return std::unexpected(valueSpan.error());
        if (valueSpan->consumed == 0) break;
        used += valueSpan->consumed;

        // Both strings are whole from here on, so nothing below can stop for more input. Name and
        // value use separate scratch strings, as the name's view must outlive the decoding of the
        // value.
        std::string_view name;
        if (index.value != 0) {
            const auto field = indexed(index.value);
            if (!field) return std::unexpected(field.error());
            name = field->name;
        } else {
            const auto decoded = decodeString(nameSpan, nameScratch, maxString);
            if (!decoded) return std::unexpected(decoded.error());
            name = *decoded;
        }
        const auto value = decodeString(*valueSpan, valueScratch, maxString);
        if (!value) return std::unexpected(value.error());
        fieldSeen = true;
        sink.onField(name, *value);
        if (indexing) dynamic.add(name, *value);
        pos += used;
    }
    return pos;
}

std::expected<void, DecodeError> HpackDecoder::decode(std::span<const std::uint8_t> fragment, bool endOfBlock,
                                                      FieldSink& sink) {
    // With nothing held over, the fragment is decoded in place and only its unfinished tail is
    // copied.
    if (partial.empty()) {
        const auto used = decodeSome(fragment, sink);
        if (!used) return std::unexpected(used.error());
        partial.assign(fragment.begin() + static_cast<std::ptrdiff_t>(*used), fragment.end());
    } else {
        // The held bytes and the new fragment must be contiguous, so they are joined before
        // decoding; the consumed front is erased only after decodeSome is done with its views.
        partial.insert(partial.end(), fragment.begin(), fragment.end());
        const auto used = decodeSome(partial, sink);
        if (!used) return std::unexpected(used.error());
        partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(*used));
    }
    if (endOfBlock) {
        // Reset so that the next block may again start with a table size update.
        fieldSeen = false;
        if (!partial.empty()) return std::unexpected(DecodeError::Truncated);
        // A long literal may have grown the buffers; an idle connection gives them back.
        if (partial.capacity() > 16384) partial = {};
        if (nameScratch.capacity() > 16384) nameScratch = {};
        if (valueScratch.capacity() > 16384) valueScratch = {};
    }
    return {};
}

}  // namespace http2::hpack
