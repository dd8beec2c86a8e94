/*
 * Checks HpackDecoder against RFC 7541 Appendix C blocks, against broken blocks, and at the edges
 * of its table-size and string-length rules. Hex text becomes octets, decode() hands each field to
 * a RecordingSink, and describeTable() turns the dynamic table into text, so a test can compare
 * both the fields and the table left behind. The table outlives a block, so blocks that share a
 * decoder must run in order: later ones refer to entries added by earlier ones. The boolean given
 * to decode() marks the last fragment of a block.
 */
#include "transport/http2/hpack/decoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../frame_builder.h"
#include "hpack_test_util.h"
#include "transport/http2/hpack/primitives.h"

namespace {

using namespace http2::hpack;
using namespace http2::hpack::test;
using http2::ByteBuffer;
using http2::test::Bytes;
using http2::test::fromHex;

// One header block of an RFC 7541 Appendix C example: its bytes, the decoded list and the
// dynamic table after it.
struct Block {
    std::string_view hex;
    Fields fields;
    // Compared as text with describeTable(), so the newest entry comes first and the total last;
    // an empty table reads "size 0".
    std::string table;
};
struct Example {
    std::string_view name;
    // A value other than 4096 reaches the decoder as a size update put in front of the first
    // block.
    std::uint32_t tableSize;
    // Run in order on one decoder, because indexes in a later block count from the table the
    // earlier ones left.
    std::vector<Block> blocks;
};

// The plain and the Huffman examples share these lists and tables: Huffman coding changes the
// octets sent, not the fields, and entry sizes count the decoded lengths.
const Fields kRequest1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Fields kRequest2 = {{":method", "GET"},
                          {":scheme", "http"},
                          {":path", "/"},
                          {":authority", "www.example.com"},
                          {"cache-control", "no-cache"}};
const Fields kRequest3 = {{":method", "GET"},
                          {":scheme", "https"},
                          {":path", "/index.html"},
                          {":authority", "www.example.com"},
                          {"custom-key", "custom-value"}};
// Only :authority is added, since the other three fields are complete static entries. Its size is
// 10 for the name, 15 for the value and 32 of overhead: 57.
const std::string kRequestTable1 = "[57] :authority: www.example.com\nsize 57";
const std::string kRequestTable2 = "[53] cache-control: no-cache\n[57] :authority: www.example.com\nsize 110";
const std::string kRequestTable3 =
    "[54] custom-key: custom-value\n[53] cache-control: no-cache\n[57] :authority: www.example.com\nsize 164";

const Fields kResponse1 = {{":status", "302"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                           {"location", "https://www.example.com"}};
const Fields kResponse2 = {{":status", "307"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                           {"location", "https://www.example.com"}};
const Fields kResponse3 = {{":status", "200"},
                           {"cache-control", "private"},
                           {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
                           {"location", "https://www.example.com"},
                           {"content-encoding", "gzip"},
                           {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};
const std::string kResponseTable1 =
    "[63] location: https://www.example.com\n[65] date: Mon, 21 Oct 2013 20:13:21 GMT\n"
    "[52] cache-control: private\n[42] :status: 302\nsize 222";
// The 307 entry needs 42 bytes and 222 + 42 = 264 passes 256, so the oldest entry, :status: 302,
// goes and the total is 222 again.
const std::string kResponseTable2 =
    "[42] :status: 307\n[63] location: https://www.example.com\n[65] date: Mon, 21 Oct 2013 20:13:21 GMT\n"
    "[52] cache-control: private\nsize 222";
// Three insertions evict here. The new date pushes out cache-control (222 + 65 - 52 = 235),
// content-encoding pushes out the old date (235 + 52 - 65 = 222), and set-cookie first drops
// location (222 + 98 - 63 = 257), which is still one over, so :status: 307 goes too, leaving 215.
const std::string kResponseTable3 =
    "[98] set-cookie: foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1\n[52] content-encoding: gzip\n"
    "[65] date: Mon, 21 Oct 2013 20:13:22 GMT\nsize 215";

// Indexes from 62 up name dynamic entries, newest first, so an entry's index moves as others are
// added. In C.3 the second block reaches :authority with be (62); after cache-control is inserted,
// the third block needs bf (63) for the same entry.
const Example kExamples[] = {
    {"C.2.1 literal with indexing", 4096,
     {{"400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572", {{"custom-key", "custom-header"}},
       "[55] custom-key: custom-header\nsize 55"}}},
    {"C.2.2 literal without indexing", 4096,
     {{"040c 2f73 616d 706c 652f 7061 7468", {{":path", "/sample/path"}}, "size 0"}}},
    {"C.2.3 literal never indexed", 4096,
     {{"1008 7061 7373 776f 7264 0673 6563 7265 74", {{"password", "secret"}}, "size 0"}}},
    {"C.2.4 indexed", 4096, {{"82", {{":method", "GET"}}, "size 0"}}},
    {"C.3 requests", 4096,
     {{"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", kRequest1, kRequestTable1},
      {"8286 84be 5808 6e6f 2d63 6163 6865", kRequest2, kRequestTable2},
      {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", kRequest3, kRequestTable3}}},
    {"C.4 requests with Huffman", 4096,
     {{"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", kRequest1, kRequestTable1},
      {"8286 84be 5886 a8eb 1064 9cbf", kRequest2, kRequestTable2},
      {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", kRequest3, kRequestTable3}}},
    {"C.5 responses", 256,
     {{"4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 "
       "3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
       kResponse1, kResponseTable1},
      {"4803 3330 37c1 c0bf", kResponse2, kResponseTable2},
      {"88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 5a04 677a 6970 "
       "7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 5745 4f49 553b 206d 6178 2d61 "
       "6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31",
       kResponse3, kResponseTable3}}},
    {"C.6 responses with Huffman", 256,
     {{"4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b ff6e 919d 29ad "
       "1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
       kResponse1, kResponseTable1},
      {"4883 640e ffc1 c0bf", kResponse2, kResponseTable2},
      {"88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad 94e7 821d d7f2 "
       "e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 3d50 07",
       kResponse3, kResponseTable3}}},
};

// The decoder's table starts at 4096; the response examples run with 256, which a size
// update at the start of the first block sets.
Bytes withSizeUpdate(std::uint32_t size, Bytes block) {
    if (size == 4096) return block;
    ByteBuffer update;
    // 256 does not fit the 5-bit prefix: 31 goes there and the remaining 225 follows as e1 01,
    // giving 3f e1 01.
    appendInteger(update, 0x20, 5, size);
    Bytes out(update.data(), update.data() + update.size());
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

TEST(HpackDecoder, DecodesTheRfcExamples) {
    for (const auto& example : kExamples) {
        SCOPED_TRACE(example.name);
        // One decoder for the whole example, so that its table carries over from block to block.
        HpackDecoder decoder;
        for (std::size_t i = 0; i < example.blocks.size(); ++i) {
            SCOPED_TRACE(i + 1);
            const Block& block = example.blocks[i];
            Bytes bytes = fromHex(block.hex);
            // The update goes before the first block only; the size then holds for the blocks
            // after it.
            if (i == 0) bytes = withSizeUpdate(example.tableSize, bytes);
            RecordingSink sink;
            // A failed block ends the test here, as the blocks after it would be read against the
            // wrong table.
            ASSERT_TRUE(decoder.decode(bytes, true, sink).has_value());
            EXPECT_EQ(sink.fields, block.fields);
            EXPECT_EQ(describeTable(decoder.table()), block.table);
        }
    }
}

TEST(HpackDecoder, DecodesTheSameWhateverTheFragments) {
    // Each example's blocks cut into two fragments at every position, and into single octets.
    for (const auto& example : kExamples) {
        SCOPED_TRACE(example.name);
        const Bytes first = withSizeUpdate(example.tableSize, fromHex(example.blocks[0].hex));
        // Both ends are included, so an empty first fragment and an empty last fragment must work
        // as well.
        for (std::size_t cut = 0; cut <= first.size(); ++cut) {
            // Each cut needs a new decoder: entries left from the previous cut would show up in
            // the table comparison.
            HpackDecoder decoder;
            RecordingSink sink;
            // The cut may fall inside an integer or a string. With the flag false that is no
            // error; the decoder has to keep the unfinished octets until the next call.
            ASSERT_TRUE(decoder.decode(std::span(first).first(cut), false, sink).has_value());
            ASSERT_TRUE(decoder.decode(std::span(first).subspan(cut), true, sink).has_value());
            ASSERT_EQ(sink.fields, example.blocks[0].fields) << cut;
            ASSERT_EQ(describeTable(decoder.table()), example.blocks[0].table) << cut;
        }
        HpackDecoder decoder;
        for (std::size_t i = 0; i < example.blocks.size(); ++i) {
            // The first block already carries its size update; the later ones are used as they
            // are.
            const Bytes bytes = i == 0 ? first : fromHex(example.blocks[i].hex);
            RecordingSink sink;
            for (std::size_t k = 0; k < bytes.size(); ++k) {
                // The flag is true for the final octet alone, so the decoder resumes after every
                // single octet before it.
                ASSERT_TRUE(decoder.decode(std::span(bytes).subspan(k, 1), k + 1 == bytes.size(), sink).has_value());
            }
            EXPECT_EQ(sink.fields, example.blocks[i].fields);
            EXPECT_EQ(describeTable(decoder.table()), example.blocks[i].table);
        }
    }
}

struct ErrorCase {
    std::string_view name;
    std::string_view hex;
    DecodeError want;
};
// Each block breaks one rule. With an empty table, be asks for index 62, one past the static
// entries. In ff ffffffff0f the continuation octets alone make 0xffffffff, and adding the prefix's
// 127 overflows. 3fe21f is 31 + 98 + 31 * 128 = 4097, one above the limit. In 40 8100 the octet 00
// is a '0' followed by three zero bits, where padding must be ones.
const ErrorCase kErrorCases[] = {
    {"index 0", "80", DecodeError::BadIndex},
    {"index past the static table", "be", DecodeError::BadIndex},
    {"literal name index past the table", "7e 0161", DecodeError::BadIndex},
    {"index overflow", "ff ffffffff0f", DecodeError::IntegerOverflow},
    {"string length overflow", "40 7f ffffffff0f", DecodeError::IntegerOverflow},
    {"size update above 4096", "3fe21f", DecodeError::TableSizeTooLarge},
    {"size update after a field", "82 3f00", DecodeError::LateTableSizeUpdate},
    {"bad huffman padding", "40 8100 0161", DecodeError::BadHuffman},
    {"huffman EOS", "40 84ffffffff 0161", DecodeError::BadHuffman},
    {"block ends inside an integer", "ff", DecodeError::Truncated},
    {"block ends inside a name", "40 0561", DecodeError::Truncated},
    {"block ends before the value", "41", DecodeError::Truncated},
    {"block ends inside a value", "41 03 6162", DecodeError::Truncated},
};

TEST(HpackDecoder, RefusesBrokenBlocks) {
    for (const auto& c : kErrorCases) {
        SCOPED_TRACE(c.name);
        // A new decoder per case keeps the dynamic table empty, which the two cases using index 62
        // depend on.
        HpackDecoder decoder;
        RecordingSink sink;
        // Passing true is what makes an unfinished block an error; the same octets with false
        // would just wait for more.
        const auto r = decoder.decode(fromHex(c.hex), true, sink);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.want);
    }
}

TEST(HpackDecoder, KeepsSizeUpdatesToTheStartOfABlock) {
    HpackDecoder decoder;
    RecordingSink sink;
    // Two updates at the start are fine, also across fragments; 4096 is the largest.
    ASSERT_TRUE(decoder.decode(fromHex("20"), false, sink).has_value());
    // 3fe11f is 31 + 97 + 31 * 128 = 4096. The update to 0 came in the fragment before, and no
    // field has been seen yet, so this one is still at the start.
    ASSERT_TRUE(decoder.decode(fromHex("3fe11f 4001610162"), true, sink).has_value());
    EXPECT_EQ(describeTable(decoder.table()), "[34] a: b\nsize 34");
    // The next block may start with one again; a shrink evicts.
    ASSERT_TRUE(decoder.decode(fromHex("3f03 82"), true, sink).has_value());
    // 3f03 sets 31 + 3 = 34, exactly the size of the entry, so it stays. The 82 after it is a
    // static field and adds nothing.
    EXPECT_EQ(describeTable(decoder.table()), "[34] a: b\nsize 34");
    // 3f02 sets 33, one byte less than the entry needs.
    ASSERT_TRUE(decoder.decode(fromHex("3f02 82"), true, sink).has_value());
    EXPECT_EQ(describeTable(decoder.table()), "size 0");
    EXPECT_EQ(decoder.table().maxSize(), 33u);
    // Not after a field in an earlier fragment of the same block.
    ASSERT_TRUE(decoder.decode(fromHex("82"), false, sink).has_value());
    // The earlier fragment left the block open, so its field still counts and the update comes too
    // late.
    EXPECT_EQ(decoder.decode(fromHex("20"), true, sink).error(), DecodeError::LateTableSizeUpdate);
}

TEST(HpackDecoder, LimitsStringLiterals) {
    // A raw name and a raw value of exactly the limit pass; one octet more does not.
    const auto literal = [](std::size_t length) {
        ByteBuffer b;
        b.push(0x00);   // without indexing, new name
        // The zero flags leave the Huffman bit clear, so the length counts raw octets.
        appendInteger(b, 0x00, 7, static_cast<std::uint32_t>(length));
        b.append(std::string(length, 'n'));
        b.append(std::string_view("\x01v", 2));
        return Bytes(b.data(), b.data() + b.size());
    };
    HpackDecoder decoder;
    RecordingSink sink;
    ASSERT_TRUE(decoder.decode(literal(HpackDecoder::kMaxStringLength), true, sink).has_value());
    // Checked before the second decode, which uses the same sink.
    ASSERT_EQ(sink.fields.size(), 1u);
    EXPECT_EQ(sink.fields[0].first.size(), HpackDecoder::kMaxStringLength);
    EXPECT_EQ(decoder.decode(literal(HpackDecoder::kMaxStringLength + 1), true, sink).error(),
              DecodeError::StringTooLong);

    // A Huffman string whose decoded form passes the limit.
    HpackDecoder small(8);
    // Nine characters pass the limit of 8 given to the constructor, while their coded form of six
    // octets does not. A check of the coded length alone would let this string through.
    const std::string text(9, 'a');
    ByteBuffer huffman;
    huffman.push(0x00);
    appendString(huffman, text, true);
    appendString(huffman, "v", false);
    // Makes sure the string really is Huffman-coded: sent raw, its length of 9 would already fail
    // and the decoded length would go untested.
    ASSERT_EQ(huffman[1], 0x86);   // 45 bits: six octets, Huffman-coded
    EXPECT_EQ(small.decode(huffman.bytes(), true, sink).error(), DecodeError::StringTooLong);
}

TEST(HpackDecoder, KeepsANameThatItsOwnEntryEvicts) {
    // Table of 64 bytes holding "aaaa: b" (37); a new entry using that name (index 62) with
    // a longer value evicts it while adding.
    HpackDecoder decoder;
    RecordingSink sink;
    // 3f21 sets the table to 31 + 33 = 64, and the entry takes 4 + 1 + 32 = 37.
    ASSERT_TRUE(decoder.decode(fromHex("3f21 4004616161610162"), true, sink).has_value());
    // The new entry needs 4 + 10 + 32 = 46, and 37 + 46 = 83 does not fit in 64. The name is read
    // from the very entry that has to go, so it must survive the eviction.
    ASSERT_TRUE(decoder.decode(fromHex("7e 0a 30313233343536373839"), true, sink).has_value());
    // The sink has gathered both blocks, so the field of the second one is the last.
    EXPECT_EQ(sink.fields.back(), (std::pair<std::string, std::string>{"aaaa", "0123456789"}));
    EXPECT_EQ(describeTable(decoder.table()), "[46] aaaa: 0123456789\nsize 46");
}

}  // namespace
