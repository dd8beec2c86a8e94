/*
 * Pins down how a Range header value becomes a list of start and length pairs, and how those pairs
 * become Content-Range values and a multipart/byteranges body. Parsing is checked with a table and
 * with generated values whose accepted results must lie inside the file. The multipart tests
 * assemble a body from the part headers, file bytes and closing delimiter, then compare it byte
 * for byte or compare its length with the size computed beforehand. Boundaries are drawn from a
 * fixed byte source, a failing one and the default one.
 */
#include "fileserver/byte_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using fileserver::ByteRange;
using fileserver::kFailedToOverlap;
using fileserver::kInvalidRange;
using Ranges = std::vector<ByteRange>;

struct RangeCase {
    std::string_view name;
    std::string_view value;
    std::int64_t size;
    Ranges want;               // checked when `error` is empty
    std::string_view error;
};

// The largest std::int64_t. The table accepts this number as a position and refuses the next one
// up.
constexpr std::int64_t kMax = 9223372036854775807;

// A range is {start, length}, not {first, last}: bytes=5-100 of a 10-byte file becomes {5, 5}. An
// empty list without an error means the value asked for nothing, which differs from
// kFailedToOverlap, where ranges were asked for but none touched the file. kInvalidRange wins over
// both, even when good elements come before the bad one.
const RangeCase kRangeCases[] = {
    {"empty value selects nothing", "", 10, {}, ""},
    {"bytes= alone selects nothing", "bytes=", 10, {}, ""},
    {"only empty elements", "bytes= , ,\t,", 10, {}, ""},
    {"first byte", "bytes=0-0", 10, {{0, 1}}, ""},
    {"suffix", "bytes=-3", 10, {{7, 3}}, ""},
    {"open range", "bytes=5-", 10, {{5, 5}}, ""},
    {"last position cut to the end", "bytes=5-100", 10, {{5, 5}}, ""},
    {"whole file", "bytes=0-9", 10, {{0, 10}}, ""},
    {"suffix longer than the file", "bytes=-100", 10, {{0, 10}}, ""},
    {"start at the end does not overlap", "bytes=10-", 10, {}, kFailedToOverlap},
    {"start beyond the end does not overlap", "bytes=11-20", 10, {}, kFailedToOverlap},
    {"non-overlapping element is dropped", "bytes=10-,0-1", 10, {{0, 2}}, ""},
    {"suffix of zero does not overlap", "bytes=-0", 10, {}, kFailedToOverlap},
    {"suffix of zero beside a range", "bytes=-0,3-4", 10, {{3, 2}}, ""},
    {"empty file, open range", "bytes=0-", 0, {}, kFailedToOverlap},
    {"empty file, suffix", "bytes=-5", 0, {}, kFailedToOverlap},
    {"last position of a skipped element is not examined", "bytes=10-x", 10, {}, kFailedToOverlap},
    {"but a later invalid element still counts", "bytes=10-,x", 10, {}, kInvalidRange},
    {"order kept, repeats kept", "bytes=5-6,0-1,5-6", 10, {{5, 2}, {0, 2}, {5, 2}}, ""},
    {"overlaps not merged", "bytes=0-5,3-8", 10, {{0, 6}, {3, 6}}, ""},
    {"white space around elements and positions", "bytes= 1 - 2 ,\t-2\r\n", 10, {{1, 2}, {8, 2}}, ""},
    {"empty elements between ranges", "bytes=,0-0,,1-1,", 10, {{0, 1}, {1, 1}}, ""},
    {"plus sign on positions", "bytes=+1-+2", 10, {{1, 2}}, ""},
    {"plus sign on a suffix", "bytes=-+3", 10, {{7, 3}}, ""},
    {"leading zeros", "bytes=0002-0003", 10, {{2, 2}}, ""},
    {"start equal to last", "bytes=4-4", 10, {{4, 1}}, ""},
    {"largest 64-bit last position", "bytes=0-9223372036854775807", 10, {{0, 10}}, ""},
    {"largest 64-bit suffix", "bytes=-9223372036854775807", 10, {{0, 10}}, ""},
    {"largest 64-bit start does not overlap", "bytes=9223372036854775807-", 10, {}, kFailedToOverlap},
    {"huge file, last byte", "bytes=-1", kMax, {{kMax - 1, 1}}, ""},
    {"huge file, open range from 0", "bytes=0-", kMax, {{0, kMax}}, ""},
    {"last position past 64 bits", "bytes=0-9223372036854775808", 10, {}, kInvalidRange},
    {"start past 64 bits", "bytes=9223372036854775808-", 10, {}, kInvalidRange},
    {"suffix past 64 bits", "bytes=-9223372036854775808", 10, {}, kInvalidRange},
    {"twenty digits", "bytes=0-99999999999999999999", 10, {}, kInvalidRange},
    {"other unit", "items=0-1", 10, {}, kInvalidRange},
    {"unit in upper case", "Bytes=0-1", 10, {}, kInvalidRange},
    {"space before =", "bytes =0-1", 10, {}, kInvalidRange},
    {"space before the unit", " bytes=0-1", 10, {}, kInvalidRange},
    {"no = at all", "bytes", 10, {}, kInvalidRange},
    {"element without -", "bytes=5", 10, {}, kInvalidRange},
    {"last before first", "bytes=5-4", 10, {}, kInvalidRange},
    {"negative last position", "bytes=0--1", 10, {}, kInvalidRange},
    {"suffix beginning with -", "bytes=--1", 10, {}, kInvalidRange},
    {"empty suffix", "bytes=-", 10, {}, kInvalidRange},
    {"sign without digits", "bytes=+-1", 10, {}, kInvalidRange},
    {"letters in a position", "bytes=1a-2", 10, {}, kInvalidRange},
    {"space inside a number", "bytes=1 0-20", 100, {}, kInvalidRange},
    {"second dash", "bytes=1-2-3", 10, {}, kInvalidRange},
    {"an invalid element spoils good ones before it", "bytes=0-1,2-1", 10, {}, kInvalidRange},
    {"multiple ranges forms are not nested", "bytes=0-1;2-3", 10, {}, kInvalidRange},
};

TEST(ParseRange, Table) {
    for (const auto& c : kRangeCases) {
        SCOPED_TRACE(c.name);
        const auto got = fileserver::parseRange(c.value, c.size);
        if (c.error.empty()) {
            // The message is evaluated only when the assertion fails, so error() is asked for only
            // when there is one; the ASSERT also keeps the next line from dereferencing a failed
            // result.
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

// Whatever is selected obeys the bounds the file reply relies on.
TEST(ParseRange, SelectedRangesLieInsideTheFile) {
    // The fixed seed repeats the same generator output on each run, though standard libraries may
    // map it to different picks.
    std::mt19937 gen(7);
    // Joined in pairs around a dash, these make plain ranges, open ranges, suffixes and malformed
    // elements: "" and "5" give the suffix -5, "5" and "1" an inverted range, and "" twice a bare
    // dash.
    const std::string_view positions[] = {"", "0", "1", "5", "9", "10", "11", "+3", "100"};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(positions) - 1);
    for (int i = 0; i < 2000; ++i) {
        std::string value = "bytes=";
        const int elements = 1 + i % 4;
        for (int e = 0; e < elements; ++e) {
            if (e > 0) value += ',';
            value += positions[pick(gen)];
            value += '-';
            value += positions[pick(gen)];
        }
        // Sizes run from 0 to 11. With size 0 no start can pass the checks below, so a value
        // accepted for an empty file has to select nothing.
        const std::int64_t size = i % 12;
        const auto got = fileserver::parseRange(value, size);
        // Refused values are passed over here; the table above says which values are refused and
        // with what error.
        if (!got) continue;
        for (const ByteRange& r : *got) {
            SCOPED_TRACE(value + " size " + std::to_string(size));
            EXPECT_GE(r.start, 0);
            EXPECT_LT(r.start, size);
            EXPECT_GE(r.length, 1);
            // Together with the checks above, this puts the end, start + length, at or before the
            // end of the file.
            EXPECT_LE(r.length, size - r.start);
        }
    }
}

TEST(RangesExceedSize, Table) {
    struct Case {
        std::string_view name;
        Ranges ranges;
        std::int64_t size;
        bool want;
    };
    // Lengths are added up without regard to overlap: {0, 6} and {3, 6} cover 9 bytes but count as
    // 12, more than 10. In the overflow case a wrapping 64-bit sum would go from kMax to -2 and
    // then to kMax - 2, which looks smaller than the size, so the expected true needs a sum that
    // can't wrap.
    const Case cases[] = {
        {"none", {}, 10, false},
        {"one range of the whole file", {{0, 10}}, 10, false},
        {"two ranges adding up to the size", {{0, 5}, {0, 5}}, 10, false},
        {"overlapping ranges adding up to more", {{0, 6}, {3, 6}}, 10, true},
        {"sum would overflow 64 bits", {{0, kMax}, {0, kMax}, {0, kMax}}, kMax, true},
        {"exactly the largest size", {{0, kMax - 1}, {kMax - 1, 1}}, kMax, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileserver::rangesExceedSize(c.ranges, c.size), c.want);
    }
}

TEST(ContentRange, Values) {
    // The last position is inclusive: start 0 and length 500 end at 0 + 500 - 1 = 499.
    EXPECT_EQ(fileserver::contentRange({0, 500}, 1234), "bytes 0-499/1234");
    EXPECT_EQ(fileserver::contentRange({7, 3}, 10), "bytes 7-9/10");
    EXPECT_EQ(fileserver::contentRange({0, 1}, 1), "bytes 0-0/1");
    EXPECT_EQ(fileserver::contentRange({kMax - 1, 1}, kMax),
              "bytes 9223372036854775806-9223372036854775806/9223372036854775807");
    EXPECT_EQ(fileserver::unsatisfiedContentRange(10), "bytes */10");
    EXPECT_EQ(fileserver::unsatisfiedContentRange(0), "bytes */0");
}

// Reports failure and leaves the buffer as it was.
bool failingSource(std::span<unsigned char>) { return false; }

// Byte i is i * 9 modulo 256: 0, 9, 18 and on to 252 for byte 28, then 261 wraps to 5 for byte 29.
bool countingSource(std::span<unsigned char> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 9);
    return true;
}

TEST(RandomBoundary, SixtyHexDigitsFromThirtyBytes) {
    const auto fixed = fileserver::randomBoundary(countingSource);
    ASSERT_TRUE(fixed.has_value());
    std::string want;
    for (int i = 0; i < 30; ++i) {
        char hex[3];
        // The mask wraps as the source's cast does, and %02x keeps the leading zero: i = 29 gives
        // 261 & 0xff = 5, written "05". Dropping such zeros would make the boundary shorter than
        // 60 digits.
        std::snprintf(hex, sizeof hex, "%02x", (i * 9) & 0xff);
        want += hex;
    }
    EXPECT_EQ(*fixed, want);

    const auto a = fileserver::randomBoundary();
    const auto b = fileserver::randomBoundary();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->size(), 60u);
    EXPECT_TRUE(std::all_of(a->begin(), a->end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    // Two draws of 30 random bytes are as good as certain to differ, so equal strings would point
    // to a source that repeats itself.
    EXPECT_NE(*a, *b);
}

TEST(RandomBoundary, AFailedDrawIsAnError) {
    EXPECT_FALSE(fileserver::randomBoundary(failingSource).has_value());
}

// Sixty characters, as many as randomBoundary gives, but fixed so that whole bodies can be written
// out in the tests.
const std::string kBoundary(60, 'b');
constexpr std::string_view kText = "text/plain; charset=utf-8";

// Builds the body the way the file reply sends it, from a file whose byte i is 'a' + i % 26.
std::string produceBody(std::string_view boundary, std::string_view type, const Ranges& ranges,
                        std::int64_t size) {
    std::string body;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // The flag marks the first part, whose delimiter starts the body directly. Later
        // delimiters begin with a CRLF that separates them from the data before.
        body += fileserver::partHeader(boundary, type, ranges[i], size, i == 0);
        for (std::int64_t j = 0; j < ranges[i].length; ++j) {
            body += static_cast<char>('a' + (ranges[i].start + j) % 26);
        }
    }
    return body + fileserver::closingDelimiter(boundary);
}

TEST(Multipart, ExactBytesOfTwoParts) {
    // A 26-byte file is the alphabet once, so {0, 2} holds "ab" and {24, 2} holds "yz". The CRLF
    // after "ab" belongs to the next delimiter, not to the part's data, and the Content-Range
    // still counts two bytes.
    const std::string want = "--" + kBoundary + "\r\n"
                             "Content-Range: bytes 0-1/26\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n"
                             "\r\n"
                             "ab"
                             "\r\n--" + kBoundary + "\r\n"
                             "Content-Range: bytes 24-25/26\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n"
                             "\r\n"
                             "yz"
                             "\r\n--" + kBoundary + "--\r\n";
    EXPECT_EQ(produceBody(kBoundary, kText, {{0, 2}, {24, 2}}, 26), want);
    EXPECT_EQ(fileserver::multipartContentType(kBoundary), "multipart/byteranges; boundary=" + kBoundary);
}

TEST(Multipart, SizeOfTwoTenByteRangesOfAHundredByteFile) {
    const auto ranges = fileserver::parseRange("bytes=0-9,50-59", 100);
    ASSERT_TRUE(ranges.has_value());
    // The first header takes 64 bytes of delimiter line, 30 of Content-Range, 41 of Content-Type
    // and 2 for the blank line: 137. The second takes 141, with a leading CRLF and two more
    // position digits. Adding 20 bytes of data and 68 of closing delimiter gives 366.
    EXPECT_EQ(fileserver::multipartSize(kBoundary, kText, *ranges, 100), 366);
}

TEST(Multipart, SizeEqualsTheBytesProduced) {
    std::mt19937 gen(11);
    const std::string_view types[] = {"", "text/plain; charset=utf-8", "application/octet-stream",
                                      "image/svg+xml"};
    for (int i = 0; i < 300; ++i) {
        const std::int64_t size = std::uniform_int_distribution<std::int64_t>(1, 200000)(gen);
        // Offsets stop at size - 1, so size - start is at least 1 and the length distribution
        // below gets a valid interval.
        std::uniform_int_distribution<std::int64_t> offset(0, size - 1);
        Ranges ranges;
        const int count = 2 + i % 5;
        for (int k = 0; k < count; ++k) {
            const std::int64_t start = offset(gen);
            // Data stays at 64 bytes or less per range, while positions run from one to six digits
            // and so vary the length of the headers that the computed size must match.
            const std::int64_t longest = std::min<std::int64_t>(64, size - start);
            ranges.push_back({start, std::uniform_int_distribution<std::int64_t>(1, longest)(gen)});
        }
        const auto boundary = fileserver::randomBoundary();
        ASSERT_TRUE(boundary.has_value());
        const std::string_view type = types[i % std::size(types)];
        SCOPED_TRACE("size " + std::to_string(size) + ", " + std::to_string(count) + " ranges");
        EXPECT_EQ(fileserver::multipartSize(*boundary, type, ranges, size),
                  static_cast<std::int64_t>(produceBody(*boundary, type, ranges, size).size()));
    }
}

}  // namespace
