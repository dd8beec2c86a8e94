/*
 * Checks the exact octets HpackEncoder writes and the dynamic table it keeps while writing them.
 * encodeBlock() runs one block and returns it as hex, and hexOf() brings the expected text into
 * the same form. Encoder state carries over between blocks, so within a test the order of calls
 * decides which fields become indexes and when a table-size update appears. The last test feeds
 * the encoder's output to HpackDecoder and requires both tables to agree after each block.
 */
#include "transport/http2/hpack/encoder.h"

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
using http2::test::fromHex;
using http2::test::toHex;

std::string encodeBlock(HpackEncoder& encoder, const Fields& fields) {
    ByteBuffer out;
    // Must come before the fields: a pending table-size update is written here, and it may only
    // stand at the start of a block. With no fields the block is just that update.
    encoder.beginBlock(out);
    for (const auto& [name, value] : fields) encoder.encodeField(out, name, value);
    return toHex(out.data(), out.size());
}

// Going through bytes drops the grouping spaces and gives the same digit form as toHex(), so the
// strings can be compared directly.
std::string hexOf(std::string_view spaced) {
    const auto b = fromHex(spaced);
    return toHex(b.data(), b.size());
}

struct Sequence {
    std::string_view name;
    // Given to the constructor, which announces nothing: the C.5 block starts straight with its
    // first field, 48, and not with a size update.
    std::uint32_t tableSize;
    // Allows Huffman coding but does not force it; a string that would not get shorter is still
    // sent raw.
    bool huffman;
    std::vector<std::pair<Fields, std::string_view>> blocks;   // fields, expected bytes
    std::string_view table;                                    // after the last block
};

// RFC 7541 Appendix C.3 to C.6: where our choices match the examples', so do the bytes.
const Fields kReq1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Fields kReq2 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"},
                      {"cache-control", "no-cache"}};
const Fields kReq3 = {{":method", "GET"}, {":scheme", "https"}, {":path", "/index.html"},
                      {":authority", "www.example.com"}, {"custom-key", "custom-value"}};
const Fields kResp1 = {{":status", "302"}, {"cache-control", "private"}, {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                       {"location", "https://www.example.com"}};
// Only :status differs from kResp1, so the other three fields shrink to one index octet each: c1,
// c0 and bf.
const Fields kResp2 = {{":status", "307"}, {"cache-control", "private"}, {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                       {"location", "https://www.example.com"}};
const Fields kResp3 = {{":status", "200"}, {"cache-control", "private"}, {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
                       {"location", "https://www.example.com"}, {"content-encoding", "gzip"},
                       {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};

// C.3 and C.4 end with the same table, as do C.5 and C.6, because entry sizes count uncoded
// lengths whatever the octets on the wire.
const Sequence kSequences[] = {
    {"C.3", 4096, false,
     {{kReq1, "8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d"},
      {kReq2, "8286 84be 5808 6e6f 2d63 6163 6865"},
      {kReq3, "8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65"}},
     "[54] custom-key: custom-value\n[53] cache-control: no-cache\n[57] :authority: www.example.com\nsize 164"},
    {"C.4", 4096, true,
     {{kReq1, "8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff"},
      {kReq2, "8286 84be 5886 a8eb 1064 9cbf"},
      {kReq3, "8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf"}},
     "[54] custom-key: custom-value\n[53] cache-control: no-cache\n[57] :authority: www.example.com\nsize 164"},
    {"C.5", 256, false,
     {{kResp1, "4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 "
               "3a32 3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d"},
      {kResp2, "4803 3330 37c1 c0bf"},
      {kResp3, "88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 5a04 677a "
               "6970 7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 5745 4f49 553b 206d "
               "6178 2d61 6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31"}},
     "[98] set-cookie: foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1\n[52] content-encoding: gzip\n"
     "[65] date: Mon, 21 Oct 2013 20:13:22 GMT\nsize 215"},
    {"C.6", 256, true,
     {{kResp1, "4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b ff6e 919d "
               "29ad 1718 63c7 8f0b 97c8 e9ae 82ae 43d3"},
      // "307" takes three octets either way: the example Huffman-codes it, we send it raw.
      {kResp2, "4803 3330 37c1 c0bf"},
      {kResp3, "88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad 94e7 821d "
               "d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 "
               "3d50 07"}},
     "[98] set-cookie: foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1\n[52] content-encoding: gzip\n"
     "[65] date: Mon, 21 Oct 2013 20:13:22 GMT\nsize 215"},
};

TEST(HpackEncoder, ReproducesTheRfcExamples) {
    for (const auto& seq : kSequences) {
        SCOPED_TRACE(seq.name);
        // One encoder runs the whole sequence, since the later blocks expect indexes into entries
        // made by the earlier ones.
        HpackEncoder encoder(seq.tableSize);
        encoder.setHuffman(seq.huffman);
        for (const auto& [fields, want] : seq.blocks) EXPECT_EQ(encodeBlock(encoder, fields), hexOf(want));
        EXPECT_EQ(describeTable(encoder.table()), seq.table);
    }
}

TEST(HpackEncoder, ChoosesTheRepresentationBySize) {
    HpackEncoder encoder(64);
    encoder.setHuffman(false);
    // Fits (1 + 1 + 32 = 34 <= 64): incremental indexing with a new name; then indexed.
    EXPECT_EQ(encodeBlock(encoder, {{"x", "y"}}), hexOf("40 0178 0179"));
    // be is index 62, the newest dynamic entry, which the previous block added.
    EXPECT_EQ(encodeBlock(encoder, {{"x", "y"}}), "be");
    // Exactly the table size (1 + 31 + 32): still indexed, with the name of entry 62, which
    // the insertion evicts.
    const std::string v31(31, 'v');
    // 7e is incremental indexing with name index 62, and 1f is the value length 31. The index
    // refers to the table before the insertion, so it is valid although that entry then goes.
    EXPECT_EQ(encodeBlock(encoder, {{"x", v31}}), "7e1f" + toHex(reinterpret_cast<const std::uint8_t*>(v31.data()), 31));
    EXPECT_EQ(describeTable(encoder.table()), "[64] x: " + v31 + "\nsize 64");
    // One byte over: a literal without indexing, its name found in the dynamic table (62).
    const std::string v32(32, 'v');
    // 1 + 32 + 32 = 65 does not fit in 64. Index 62 overflows the 4-bit prefix: 15 in the first
    // octet, then 2f for the other 47; 20 is the value length 32.
    EXPECT_EQ(encodeBlock(encoder, {{"x", v32}}), "0f2f" "20" + toHex(reinterpret_cast<const std::uint8_t*>(v32.data()), 32));
    // A static name without indexing: "content-length" is 28.
    const std::string big(40, '1');
    // 14 + 40 + 32 = 86 is too large for the table. 0f 0d is 15 + 13 = 28 and 28 is the length 40
    // in hex; only these three octets are compared.
    EXPECT_EQ(encodeBlock(encoder, {{"content-length", big}}).substr(0, 6), "0f0d28");
    // Fields too large to index must not evict anything, so the entry from before both literals is
    // still there.
    EXPECT_EQ(describeTable(encoder.table()), "[64] x: " + v31 + "\nsize 64");
}

TEST(HpackEncoder, AnnouncesTableSizeChanges) {
    HpackEncoder encoder;
    encoder.setHuffman(false);
    // A new encoder at its default size sends no update.
    EXPECT_EQ(encodeBlock(encoder, {{":status", "200"}}), "88");
    // Shrunk to 100, then grown to 8192 (capped at 4096): the smallest first, then the size.
    encoder.setMaxTableSize(100);
    encoder.setMaxTableSize(8192);
    // 3f45 is 31 + 69 = 100 and 3fe11f is 4096. The low point has to be sent too, or the decoder
    // would keep entries that the encoder dropped on the way down.
    EXPECT_EQ(encodeBlock(encoder, {{":status", "200"}}), hexOf("3f45 3fe11f 88"));
    // Only the next block carries it.
    EXPECT_EQ(encodeBlock(encoder, {{":status", "200"}}), "88");
    // A smaller size only: one update; entries that do not fit are gone at once.
    EXPECT_EQ(encodeBlock(encoder, {{"a", "b"}}), hexOf("40 0161 0162"));
    encoder.setMaxTableSize(0);
    EXPECT_EQ(describeTable(encoder.table()), "size 0");
    // 20 announces size 0. As no entry can fit any more, the field goes out as a literal without
    // indexing (00) with a new name.
    EXPECT_EQ(encodeBlock(encoder, {{"a", "b"}}), hexOf("20 00 0161 0162"));
    // The same size again is still announced, once.
    encoder.setMaxTableSize(0);
    encoder.setMaxTableSize(0);
    // Two calls before one block merge into a single update.
    EXPECT_EQ(encodeBlock(encoder, {}), "20");
}

TEST(HpackEncoder, BlocksDecodeBackThroughOurDecoder) {
    // A long run of replies through a small table: eviction, arena compaction and names
    // taken from entries that the same insertion evicts.
    HpackEncoder encoder(300);
    HpackDecoder decoder;
    {
        ByteBuffer setup;
        // The encoder does not announce its starting size, so the decoder is told in a block of
        // its own: 300 is 31 + 269, sent as 3f 8d 02.
        appendInteger(setup, 0x20, 5, 300);
        RecordingSink sink;
        ASSERT_TRUE(decoder.decode(setup.bytes(), true, sink).has_value());
    }
    for (int i = 0; i < 2000; ++i) {
        // Both statuses are complete static entries; the other three fields are what keeps the
        // table turning over. The x-long entry takes up to 8 + 199 + 32 = 239 of the 300 bytes, so
        // a long one pushes out most of what was there, and its name returns every fifth reply.
        const Fields fields = {{":status", i % 7 == 0 ? "404" : "200"},
                               {"content-length", std::to_string(i * 37)},
                               {"x-long-" + std::to_string(i % 5), std::string(static_cast<std::size_t>(i % 200), 'a' + i % 26)},
                               {"date", "Mon, 21 Dec 2026 10:00:" + std::to_string(i % 60) + " GMT"}};
        ByteBuffer out;
        encoder.beginBlock(out);
        for (const auto& [name, value] : fields) encoder.encodeField(out, name, value);
        RecordingSink sink;
        ASSERT_TRUE(decoder.decode(out.bytes(), true, sink).has_value()) << i;
        ASSERT_EQ(sink.fields, fields) << i;
        // Compared after every block, so a difference is caught where it starts and not only once
        // a later index picks the wrong entry.
        ASSERT_EQ(describeTable(decoder.table()), describeTable(encoder.table())) << i;
    }
}

}  // namespace
