// libFuzzer target for the HPACK decoder and encoder. The input is four bytes of choices, the
// lengths of all header blocks but the last (one byte each), then the blocks:
//   byte 0: the fragment length the blocks are cut into (0: each block in one piece);
//   byte 1: bits 0-2 how many block lengths follow, bits 3-7 the header list budget in steps
//           of 64 bytes (0: the server's);
//   byte 2: bits 0-2 a table size the encoder is given, bits 3-5 before which block, bit 6 a
//           string limit of 64 for the decoders, bit 7 no Huffman coding;
//   byte 3: bits 0-2 a second table size given right after the first (a shrink and a growth
//           between two blocks must both reach the decoder).
// Two long-lived decoders read every block, one whole and one in fragments, and must agree on
// everything. The fields of each block that decodes then go through one long-lived encoder and
// a third decoder, and must come back unchanged, with the tables of both ends alike.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/http2/byte_buffer.h"
#include "transport/http2/hpack/decoder.h"
#include "transport/http2/hpack/encoder.h"
#include "transport/http2/hpack/header_list.h"

namespace {

using namespace http2::hpack;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Keeps every field as decoded, and hands it to a HeaderList as the server does.
struct Collector final : FieldSink {
    explicit Collector(std::uint64_t budget) : list(budget) {}
    void onField(std::string_view name, std::string_view value) override {
        all.emplace_back(name, value);
        list.onField(name, value);
    }
    std::vector<std::pair<std::string, std::string>> all;
    HeaderList list;
};

bool sameList(const HeaderList& a, const HeaderList& b) {
    return std::ranges::equal(a.fields, b.fields,
                              [](const auto& x, const auto& y) { return x.name == y.name && x.value == y.value; }) &&
           a.method == b.method && a.path == b.path && a.scheme == b.scheme && a.authority == b.authority &&
           a.status == b.status && a.why() == b.why() && a.tooLarge() == b.tooLarge() && a.hasPseudo() == b.hasPseudo();
}

// Both tables hold the same entries, and their sizes add up within the limit.
bool sameTables(const DynamicTable& a, const DynamicTable& b) {
    if (a.count() != b.count() || a.size() != b.size() || a.maxSize() != b.maxSize()) return false;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < a.count(); ++i) {
        const HeaderField x = a.at(i), y = b.at(i);
        if (x.name != y.name || x.value != y.value) return false;
        bytes += x.name.size() + x.value.size() + kEntryOverhead;
    }
    return bytes == a.size() && a.size() <= a.maxSize() && a.maxSize() <= kMaxTableSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t piece = data[0];
    const std::size_t listed = data[1] & 7;
    const std::uint64_t budget = (data[1] >> 3) == 0 ? HeaderList::kBudget : (data[1] >> 3) * 64u;
    static constexpr std::uint32_t kSizes[] = {4096, 0, 1, 32, 100, 256, 4095, 1u << 20};
    const std::uint32_t firstSize = kSizes[data[2] & 7], secondSize = kSizes[data[3] & 7];
    const std::size_t resizeBefore = (data[2] >> 3) & 7;
    const std::size_t maxString = (data[2] & 0x40) != 0 ? 64 : HpackDecoder::kMaxStringLength;
    if (size < 4 + listed) return 0;
    const std::uint8_t* lengths = data + 4;
    std::span<const std::uint8_t> rest(data + 4 + listed, size - 4 - listed);

    HpackDecoder whole(maxString), pieces(maxString), mirror;
    HpackEncoder encoder;
    encoder.setHuffman((data[2] & 0x80) == 0);
    for (std::size_t b = 0; b <= listed; ++b) {
        const auto block = rest.first(b < listed ? std::min<std::size_t>(lengths[b], rest.size()) : rest.size());
        rest = rest.subspan(block.size());

        Collector one(budget), cut(budget);
        const auto r1 = whole.decode(block, true, one);
        std::expected<void, DecodeError> r2;
        std::size_t at = 0;
        do {
            const std::size_t n = piece == 0 ? block.size() : std::min(piece, block.size() - at);
            r2 = pieces.decode(block.subspan(at, n), at + n == block.size(), cut);
            at += n;
        } while (r2 && at < block.size());
        one.list.finish();
        cut.list.finish();
        check(r1.has_value() == r2.has_value() && (r1 || r1.error() == r2.error()));
        check(one.all == cut.all && sameList(one.list, cut.list) && sameTables(whole.table(), pieces.table()));
        if (!r1) return 0;   // the connection would end here

        if (b == resizeBefore) {
            encoder.setMaxTableSize(firstSize);
            encoder.setMaxTableSize(secondSize);
        }
        http2::ByteBuffer out;
        encoder.beginBlock(out);
        for (const auto& [name, value] : one.all) encoder.encodeField(out, name, value);
        Collector back(HeaderList::kBudget);
        check(mirror.decode(out.bytes(), true, back).has_value() && back.all == one.all &&
              sameTables(encoder.table(), mirror.table()));
    }
    return 0;
}
