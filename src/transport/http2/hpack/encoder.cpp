/*
 * Writes header fields as HPACK octets and keeps the dynamic table in step with the one the peer
 * builds from them. beginBlock() has to come first in each block, because it announces the size
 * changes made by setMaxTableSize(). encodeField() then looks a field up, writes it and stores it
 * if it was sent for indexing.
 */
#include "transport/http2/hpack/encoder.h"

#include <algorithm>

#include "transport/http2/hpack/primitives.h"

namespace http2::hpack {

void HpackEncoder::setMaxTableSize(std::uint32_t clientSetting) {
    const std::uint32_t size = std::min(clientSetting, kMaxTableSize);
    smallestSince = std::min(smallestSince, size);
    dynamic.setMaxSize(size);
}

void HpackEncoder::beginBlock(ByteBuffer& out) {
    if (smallestSince == kNoUpdate) return;
    // Setting 100 and then 4096 between two blocks writes 100 followed by 4096, so the peer evicts
    // the entries already given up here.
    if (smallestSince < dynamic.maxSize()) appendInteger(out, 0x20, 5, smallestSince);
    appendInteger(out, 0x20, 5, dynamic.maxSize());
    smallestSince = kNoUpdate;
}

void HpackEncoder::encodeField(ByteBuffer& out, std::string_view name, std::string_view value) {
    TableMatch match = findStatic(name, value);
    if (match.valueMatches) {
        appendInteger(out, 0x80, 7, match.index);
        return;
    }
    const std::uint32_t nameHash = hashName(name);
    const std::uint32_t fieldHash = hashField(nameHash, value);
    const TableMatch dynamicMatch = dynamic.find(name, value, nameHash, fieldHash, match.index == 0);
    if (dynamicMatch.valueMatches) {
        appendInteger(out, 0x80, 7, kStaticTableLength + dynamicMatch.index);
        return;
    }
    // A name found in the static table keeps its static index.
    if (match.index == 0 && dynamicMatch.index != 0) match.index = kStaticTableLength + dynamicMatch.index;

    // Adding a field larger than the table would only empty it, so such a field is sent without
    // indexing.
    const bool indexing = name.size() + value.size() + kEntryOverhead <= dynamic.maxSize();
    if (indexing) {
        appendInteger(out, 0x40, 6, match.index);
    } else {
        appendInteger(out, 0x00, 4, match.index);
    }
    if (match.index == 0) appendString(out, name, huffman);
    appendString(out, value, huffman);
    if (indexing) dynamic.add(name, value, nameHash, fieldHash);
}

}  // namespace http2::hpack
