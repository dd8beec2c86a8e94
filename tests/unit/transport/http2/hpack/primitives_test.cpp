/*
 * Tests the layers under the HPACK encoder and decoder: prefixed integers, the Huffman code, and
 * string literals that choose between raw and Huffman form. Tables with known octets fix the
 * format, and round trips cover the boundaries and bit alignments that a table would miss.
 * Refusals matter as much as results: unfinished or overflowing integers, bad padding, and decoded
 * text over a limit.
 */
#include "transport/http2/hpack/primitives.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../frame_builder.h"
#include "transport/http2/hpack/huffman.h"

namespace {

using namespace http2::hpack;
using http2::ByteBuffer;
using http2::test::fromHex;
using http2::test::toHex;
using Status = IntegerRead::Status;

struct IntegerCase {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    int prefixBits;
    Status status;
    // Compared for Ok only, so the other cases leave it out.
    std::uint32_t want = 0;
};
// 1f 9a 0a is 31 + 26 + 10 * 128 = 1337. A full prefix means that more octets follow, so 31 itself
// needs a trailing 00. The six-octet case adds only zeros and would be 31; it is refused for its
// length, not its value.
const IntegerCase kIntegerCases[] = {
    {"fits in prefix", {0x0a}, 5, Status::Ok, 10},
    {"one continuation", {0x1f, 0x9a, 0x0a}, 5, Status::Ok, 1337},
    {"whole-octet prefix", {0x2a}, 8, Status::Ok, 42},
    {"prefix bits above are ignored", {0xea}, 5, Status::Ok, 10},
    {"prefix exactly full", {0x1f, 0x00}, 5, Status::Ok, 31},
    {"largest 32-bit value", {0x7f, 0x80, 0xff, 0xff, 0xff, 0x0f}, 7, Status::Ok, 0xffffffffu},
    {"empty", {}, 5, Status::NeedMore},
    {"cut short", {0x1f, 0x9a}, 5, Status::NeedMore},
    {"cut after prefix", {0x7f}, 7, Status::NeedMore},
    {"one past 32 bits", {0x7f, 0x81, 0xff, 0xff, 0xff, 0x0f}, 7, Status::Overflow},
    {"wider than 32 bits", {0x1f, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f}, 5, Status::Overflow},
    {"six continuation octets", {0x1f, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 5, Status::Overflow},
};

TEST(HpackInteger, DecodesTable) {
    for (const auto& c : kIntegerCases) {
        SCOPED_TRACE(c.name);
        const IntegerRead r = readInteger(c.bytes, c.prefixBits);
        EXPECT_EQ(r.status, c.status);
        if (c.status == Status::Ok) {
            EXPECT_EQ(r.value, c.want);
            // The Ok cases have no octets after the integer, so all of the input must be consumed.
            EXPECT_EQ(r.consumed, c.bytes.size());
        }
    }
}

TEST(HpackInteger, RoundTripsAcrossPrefixBoundaries) {
    for (const int prefix : {4, 5, 6, 7, 8}) {
        const std::uint32_t max = (1u << prefix) - 1;
        // The values sit where the length changes: max - 1 is the last to fit in the prefix, max
        // needs one more octet, max + 127 is the last with one continuation octet and max + 128
        // the first with two.
        for (const std::uint32_t v : {0u, max - 1, max, max + 1, max + 127, max + 128, 16384u, 1048896u, 0xffffffffu}) {
            SCOPED_TRACE(std::to_string(prefix) + "/" + std::to_string(v));
            ByteBuffer out;
            // All bits above the prefix are set, so the reader has to mask them out and the writer
            // has to leave them alone.
            appendInteger(out, prefix == 8 ? 0 : static_cast<std::uint8_t>(0xff << prefix), prefix, v);
            const IntegerRead r = readInteger(out.bytes(), prefix);
            EXPECT_EQ(r.status, Status::Ok);
            EXPECT_EQ(r.value, v);
            EXPECT_EQ(r.consumed, out.size());
            if (prefix < 8) {
                EXPECT_EQ(out[0] >> prefix, 0xff >> prefix);
            }
        }
    }
}

TEST(HpackHuffman, EncodesTheRfcExamples) {
    // RFC 7541 Appendix C.4 and C.6 literals.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
        {"no-cache", "a8eb10649cbf"},
        {"custom-key", "25a849e95ba97d7f"},
        {"custom-value", "25a849e95bb8e8b4bf"},
        {"302", "6402"},
        {"private", "aec3771a4b"},
        {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
        {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
        {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
         "94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"},
    };
    for (const auto& [text, code] : cases) {
        SCOPED_TRACE(text);
        // huffmanEncode() gets a bare pointer and no size, so the buffer must be sized by
        // huffmanEncodedLength() first.
        std::vector<std::uint8_t> out(huffmanEncodedLength(text));
        huffmanEncode(text, out.data());
        EXPECT_EQ(toHex(out.data(), out.size()), code);
        std::string back;
        ASSERT_TRUE(huffmanDecode(out, back, 1000));
        EXPECT_EQ(back, text);
    }
}

TEST(HpackHuffman, RoundTripsEveryOctetAndLength) {
    // Every octet value, at every alignment the 64-bit accumulator can meet.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // '0' has a 5-bit code. As 5 and 64 share no factor, 64 different shifts put the octets after
    // them at every bit offset from 0 to 63.
    for (std::size_t shift = 0; shift < 64; ++shift) {
        const std::string text = std::string(shift, '0') + all + all;
        std::vector<std::uint8_t> out(huffmanEncodedLength(text));
        huffmanEncode(text, out.data());
        std::string back = "kept";
        // Decoding appends to the string. The limit is the exact text length although four
        // characters are already there, so it counts only what this call adds.
        ASSERT_TRUE(huffmanDecode(out, back, text.size()));
        ASSERT_EQ(back, "kept" + text) << shift;
    }
}

TEST(HpackHuffman, RefusesBadCodes) {
    struct Case {
        std::string_view name;
        std::string_view hex;
        bool ok;
        // Compared only when ok is true; the output of a refused code is left unchecked.
        std::string_view want = "";
    };
    // '0' is 00000 and ' ' is 010100 in the code.
    const Case cases[] = {
        {"empty", "", true, ""},
        {"three padding bits", "07", true, "0"},
        {"seven padding bits", "028a7f", true, "0  "},
        {"padding longer than 7 bits", "07ff", false},
        {"padding alone, all ones", "ff", false},
        {"padding not all ones", "00", false},
        {"padding with a zero bit", "06", false},
        {"EOS in the string", "ffffffff", false},
        {"EOS after a symbol", "07ffffffff", false},
    };
    // Padding must be ones and at most 7 bits. 07 is 00000 then 111, which is fine; 07ff has 3 + 8
    // = 11 ones, too many; 06 ends in 110, so it contains a zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(huffmanDecode(fromHex(c.hex), out, 100), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.want);
        }
    }
}

TEST(HpackHuffman, KeepsToTheDecodedLengthLimit) {
    std::vector<std::uint8_t> code(huffmanEncodedLength("aaaaaaaa"));
    huffmanEncode("aaaaaaaa", code.data());
    std::string out;
    // Eight times 5 bits is 40 bits, five octets, so a limit of 7 can only fail on the decoded
    // length.
    EXPECT_TRUE(huffmanDecode(code, out, 8));
    out.clear();
    EXPECT_FALSE(huffmanDecode(code, out, 7));
}

TEST(HpackString, UsesHuffmanOnlyWhenStrictlyShorter) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    // "aaa" is three times 00011 and a single padding one, which gives 18c7. The leading 82 is the
    // Huffman bit with length 2.
    const Case cases[] = {
        {"", "00"},
        {"a", "0161"},           // 5 bits take a whole octet: not shorter
        {"aa", "026161"},        // 10 bits, two octets: equal, so raw
        {"aaa", "8218c7"},       // 15 bits, two octets
        {"302", "826402"},
        {"\xff\xfe", "02fffe"},  // rare octets grow under Huffman
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ByteBuffer out;
        appendString(out, c.text, true);
        EXPECT_EQ(toHex(out.data(), out.size()), toHex(fromHex(c.want).data(), fromHex(c.want).size()));
    }
    ByteBuffer raw;
    // With Huffman off the text goes out raw, although the table above shows that its coded form
    // is one octet shorter.
    appendString(raw, "302", false);
    EXPECT_EQ(toHex(raw.data(), raw.size()), "03333032");
}

}  // namespace
