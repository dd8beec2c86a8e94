#include "transport/http2/hpack/huffman.h"

#include <array>
#include <memory>

namespace http2::hpack {
namespace {

struct Code {
    std::uint32_t bits;   // aligned on the least significant bit
    std::uint8_t length;
};

constexpr Code kCodes[257] = {
#include "transport/http2/hpack/huffman_code.inc"
};

// The decoder is a state machine over whole octets. A state is an inner node of the code
// tree (there are exactly 256 of them); an entry tells, for a state and the next octet, the
// state after it and the 0, 1 or 2 symbols completed on the way (a code is at least 5 bits
// long, so one octet completes at most two).
//   bits 0-7 next state, 8-15 first symbol, 16-23 second symbol, 24-25 symbol count,
//   bit 26: the next state may end the string (padding of at most 7 one-bits),
//   bit 27: EOS was decoded.
constexpr std::uint32_t kCountShift = 24;
constexpr std::uint32_t kAccept = 1u << 26;
constexpr std::uint32_t kFail = 1u << 27;

struct DecodeTable {
    std::array<std::array<std::uint32_t, 256>, 256> next;
};

void buildDecodeTable(DecodeTable& table) {
    // The code tree: inner nodes 0..255 (0 is the root); child[n][bit] is an inner node, or
    // 256 + symbol for a leaf.
    std::array<std::array<std::uint16_t, 2>, 256> child{};
    std::array<std::uint8_t, 256> depth{};
    std::array<bool, 256> allOnes{};
    allOnes[0] = true;
    std::uint16_t nodes = 1;
    for (std::uint16_t symbol = 0; symbol < 257; ++symbol) {
        std::uint16_t node = 0;
        for (int i = kCodes[symbol].length - 1; i >= 0; --i) {
            const int bit = (kCodes[symbol].bits >> i) & 1;
            if (i == 0) {
                child[node][bit] = static_cast<std::uint16_t>(256 + symbol);
            } else {
                if (child[node][bit] == 0) {
                    child[node][bit] = nodes;
                    depth[nodes] = static_cast<std::uint8_t>(depth[node] + 1);
                    allOnes[nodes] = allOnes[node] && bit == 1;
                    ++nodes;
                }
                node = child[node][bit];
            }
        }
    }
    for (std::uint32_t state = 0; state < 256; ++state) {
        for (std::uint32_t octet = 0; octet < 256; ++octet) {
            std::uint32_t node = state, entry = 0, count = 0;
            for (int i = 7; i >= 0; --i) {
                const std::uint32_t to = child[node][(octet >> i) & 1];
                if (to < 256) {
                    node = to;
                    continue;
                }
                if (to == 256 + 256) {
                    entry |= kFail;
                    break;
                }
                entry |= (to - 256) << (8 + 8 * count);
                ++count;
                node = 0;
            }
            entry |= node | (count << kCountShift);
            if (allOnes[node] && depth[node] <= 7) entry |= kAccept;
            table.next[state][octet] = entry;
        }
    }
}

const DecodeTable& decodeTable() {
    // Built once, on the heap: 256 KiB is too much for a worker's stack.
    static const std::unique_ptr<const DecodeTable> table = [] {
        auto t = std::make_unique<DecodeTable>();
        buildDecodeTable(*t);
        return t;
    }();
    return *table;
}

void storeBigEndian(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

}  // namespace

std::size_t huffmanEncodedLength(std::string_view text) {
    std::size_t bits = 0;
    for (const char c : text) bits += kCodes[static_cast<std::uint8_t>(c)].length;
    return (bits + 7) / 8;
}

void huffmanEncode(std::string_view text, std::uint8_t* out) {
    // Codes gather in a 64-bit accumulator, filled from the top; whole accumulators go out
    // eight octets at a time.
    std::uint64_t acc = 0;
    unsigned used = 0;
    for (const char c : text) {
        const Code code = kCodes[static_cast<std::uint8_t>(c)];
        if (used + code.length <= 64) {
            acc |= std::uint64_t{code.bits} << (64 - used - code.length);
            used += code.length;
        } else {
            const unsigned spill = used + code.length - 64;   // 1..29 bits for the next word
            acc |= std::uint64_t{code.bits} >> spill;
            storeBigEndian(out, acc);
            out += 8;
            acc = std::uint64_t{code.bits} << (64 - spill);
            used = spill;
        }
    }
    if (used == 0) return;
    if (used == 64) {
        storeBigEndian(out, acc);
        return;
    }
    acc |= ~std::uint64_t{0} >> used;   // EOS padding: one-bits up to the octet boundary
    for (unsigned i = 0; i < (used + 7) / 8; ++i) out[i] = static_cast<std::uint8_t>(acc >> (56 - 8 * i));
}

std::size_t huffmanEncodeIfShorter(std::string_view text, std::uint8_t* out) {
    if (text.size() < 2) return 0;
    // The length is counted while coding, and coding stops once it cannot be shorter.
    const std::size_t limitBits = (text.size() - 1) * 8;
    std::size_t bits = 0;
    std::uint64_t acc = 0;
    unsigned used = 0;
    std::uint8_t* at = out;
    for (const char c : text) {
        const Code code = kCodes[static_cast<std::uint8_t>(c)];
        bits += code.length;
        if (bits > limitBits) return 0;
        if (used + code.length <= 64) {
            acc |= std::uint64_t{code.bits} << (64 - used - code.length);
            used += code.length;
        } else {
            const unsigned spill = used + code.length - 64;
            acc |= std::uint64_t{code.bits} >> spill;
            storeBigEndian(at, acc);
            at += 8;
            acc = std::uint64_t{code.bits} << (64 - spill);
            used = spill;
        }
    }
    if (used == 64) {
        storeBigEndian(at, acc);
    } else if (used != 0) {
        acc |= ~std::uint64_t{0} >> used;
        for (unsigned i = 0; i < (used + 7) / 8; ++i) at[i] = static_cast<std::uint8_t>(acc >> (56 - 8 * i));
    }
    return (bits + 7) / 8;
}

bool huffmanDecode(std::span<const std::uint8_t> code, std::string& out, std::size_t maxLength) {
    const DecodeTable& table = decodeTable();
    const std::size_t start = out.size();
    // Each octet yields at most two symbols; the loop writes both slots unconditionally.
    const std::size_t room = code.size() * 2 + 2;
    bool ok = true;
    out.resize_and_overwrite(start + room, [&](char* buffer, std::size_t) {
        char* at = buffer + start;
        std::uint32_t state = 0, entry = kAccept;
        for (const std::uint8_t octet : code) {
            entry = table.next[state][octet];
            at[0] = static_cast<char>(entry >> 8);
            at[1] = static_cast<char>(entry >> 16);
            at += (entry >> kCountShift) & 3;
            state = entry & 0xff;
            if (entry & kFail) break;
        }
        ok = (entry & (kFail | kAccept)) == kAccept;
        return static_cast<std::size_t>(at - buffer);
    });
    return ok && out.size() - start <= maxLength;
}

}  // namespace http2::hpack
