/*
 * Feeds chunked bodies to http1::ChunkedDecoder and checks the data, the way decoding ends and the
 * bytes left unread. decodeInPieces plays the part of a connection: it adds input to a buffer,
 * calls decode until more input is needed or the body ends, and removes what was consumed. The
 * tables run through it with different cuts and data limits, and the outcome must stay the same,
 * so the decoder has to keep its state between calls. Separate tests cover the limit on line
 * length and the views that decode returns.
 */
#include "transport/http1/chunked_decoder.h"

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using http1::ChunkedDecoder;
using http1::kMaxChunkLineBytes;
using Status = ChunkedDecoder::Status;

std::string_view statusName(Status s) {
    switch (s) {
        case Status::Data: return "data";
        case Status::NeedMore: return "need more";
        case Status::Done: return "done";
        case Status::Malformed: return "malformed";
    }
    return "?";
}

// What a connection sees when it feeds `input` in the given pieces into a buffer that it
// consumes from the front: the body, how the decoding ended, and the bytes left unread.
struct Outcome {
    std::string body;
    std::string end;   // "done", "malformed" or "need more"
    std::string left;  // unconsumed input after Done
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{body \"" << o.body << "\", " << o.end << ", left \"" << o.left << "\"}";
}

// A cut is an offset at which one piece ends and the next begins, in ascending order. maxData
// bounds the data returned by a single call, so "hello" with a limit of 3 needs at least two
// steps.
Outcome decodeInPieces(std::string_view input, const std::vector<std::size_t>& cuts, std::size_t maxData) {
    ChunkedDecoder decoder;
    Outcome out;
    std::string buffer;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    // The end of the input closes the last piece, so an empty list of cuts delivers everything at
    // once.
    ends.push_back(input.size());
    for (std::size_t to : ends) {
        buffer += input.substr(from, to - from);
        from = to;
        while (true) {
            auto step = decoder.decode(buffer, maxData);
            EXPECT_LE(step.consumed, buffer.size());
            EXPECT_LE(step.data.size(), maxData);
            if (step.status == Status::Data) {
                EXPECT_FALSE(step.data.empty());
                // Data must end exactly where the consumed bytes end. The decoder may swallow a
                // size line in front of the data, but the line end behind it belongs to a later
                // call.
                EXPECT_EQ(step.data.data() + step.data.size(), buffer.data() + step.consumed);
                out.body += step.data;
            } else {
                EXPECT_TRUE(step.data.empty());
            }
            if (step.status == Status::NeedMore) {
                // Asking for more implies that nothing is left over: an unfinished line is
                // remembered by the decoder, not by the buffer.
                EXPECT_EQ(step.consumed, buffer.size());
            }
            // step.data points into buffer, so the bytes have to be checked and copied to the body
            // before this erase.
            buffer.erase(0, step.consumed);
            if (step.status == Status::Done || step.status == Status::Malformed) {
                out.end = statusName(step.status);
                // A finished decoder stays finished and takes nothing more.
                auto again = decoder.decode(buffer + "0\r\n\r\n", maxData);
                // The argument of that call was a temporary string which is gone by now, so only
                // the status and the count may be read from again, not its data.
                EXPECT_EQ(again.status, step.status);
                EXPECT_EQ(again.consumed, 0u);
                // Unread bytes are those still in the buffer plus the pieces not yet delivered,
                // which makes the result independent of where the input was cut. After Malformed,
                // left stays empty.
                if (step.status == Status::Done) out.left = buffer + std::string(input.substr(from));
                return out;
            }
            if (step.status == Status::NeedMore) break;
        }
    }
    out.end = "need more";
    return out;
}

struct ChunkedCase {
    std::string_view name;
    std::string input;
    Outcome want;
};

// Sizes are bare hex digits and must fit 63 bits: 7fffffffffffffff is accepted and its data handed
// out as it comes, 8000000000000000 is refused. A line may end in CRLF or LF, but CR needs its LF.
// Data delivered before a fault still counts, so "3\r\nabcd" yields abc and then malformed, as the
// d stands where a line end is due.
const ChunkedCase kChunkedCases[] = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", {"hello", "done", ""}},
    {"several chunks", "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", {"abcd", "done", ""}},
    {"only the last chunk", "0\r\n\r\n", {"", "done", ""}},
    {"upper and lower hex",
     "A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n\r\n",
     {"01234567890123456789a", "done", ""}},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", {"hello", "done", ""}},
    {"next request left unread",
     "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n",
     {"x", "done", "GET / HTTP/1.1\r\n"}},
    {"bare line feeds", "5\nhello\n0\n\n", {"hello", "done", ""}},
    {"mixed line ends", "5\r\nhello\n0\n\r\n", {"hello", "done", ""}},
    {"data holding line ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n", {"\r\n\r\n", "done", ""}},
    {"data holding NUL", "3\r\na\0b\r\n0\r\n\r\n"s, {"a\0b"s, "done", ""}},
    {"extension", "5;name=value\r\nhello\r\n0;last\r\n\r\n", {"hello", "done", ""}},
    {"quoted extension", "5;n=\"a;b\\\"c\"\r\nhello\r\n0\r\n\r\n", {"hello", "done", ""}},
    {"blanks after size", "5 \t\r\nhello\r\n0\r\n\r\n", {"hello", "done", ""}},
    {"blanks before extension", "5 ;x\r\nhello\r\n0\r\n\r\n", {"hello", "done", ""}},
    {"trailer fields", "1\r\nx\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\nnext", {"x", "done", "next"}},
    {"folded trailer", "0\r\nX: 1\r\n 2\r\n\r\n", {"", "done", ""}},
    {"trailer with bare line feeds", "0\nX: 1\n\n", {"", "done", ""}},
    {"largest size", "7fffffffffffffff\r\nab", {"ab", "need more", ""}},
    {"cut in the data", "5\r\nhel", {"hel", "need more", ""}},
    {"cut in the trailer", "0\r\nX: 1\r\n", {"", "need more", ""}},
    {"size past 63 bits", "8000000000000000\r\n", {"", "malformed", ""}},
    {"size far past 64 bits", "1ffffffffffffffff\r\n", {"", "malformed", ""}},
    {"no size", "\r\nhello\r\n0\r\n\r\n", {"", "malformed", ""}},
    {"extension without size", ";x\r\n", {"", "malformed", ""}},
    {"non-hex size", "g\r\n", {"", "malformed", ""}},
    {"signed size", "+5\r\nhello\r\n", {"", "malformed", ""}},
    {"hex prefix", "0x5\r\nhello\r\n", {"", "malformed", ""}},
    {"space inside size", "1 0\r\n", {"", "malformed", ""}},
    {"blank before size", " 5\r\nhello\r\n", {"", "malformed", ""}},
    {"CR without LF after size", "5\rhello\r\n", {"", "malformed", ""}},
    {"control byte in extension", "5;a\x01\r\nhello\r\n", {"", "malformed", ""}},
    {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", {"abc", "malformed", ""}},
    {"CR without LF after data", "3\r\nabc\rx", {"abc", "malformed", ""}},
    {"second chunk broken", "3\r\nabc\r\nz\r\n", {"abc", "malformed", ""}},
    {"trailer line without colon", "0\r\nbogus\r\n\r\n", {"", "malformed", ""}},
    {"control byte in trailer", "0\r\nX: \x01\r\n\r\n", {"", "malformed", ""}},
    {"CR without LF ending the trailer", "0\r\n\rx", {"", "malformed", ""}},
};

TEST(ChunkedDecoder, DecodesTable) {
    for (const auto& c : kChunkedCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeInPieces(c.input, {}, std::numeric_limits<std::size_t>::max()), c.want);
        EXPECT_EQ(decodeInPieces(c.input, {}, 1), c.want);
        EXPECT_EQ(decodeInPieces(c.input, {}, 3), c.want);
        std::vector<std::size_t> everyByte;
        // Cuts after each byte but the last deliver the input one byte at a time, so that lines
        // and their CRLF are torn apart.
        for (std::size_t k = 1; k < c.input.size(); ++k) everyByte.push_back(k);
        EXPECT_EQ(decodeInPieces(c.input, everyByte, 2), c.want);
        // Splits at 0 and at the full size add an empty piece, which must not disturb the
        // decoding.
        for (std::size_t k = 0; k <= c.input.size(); ++k) {
            ASSERT_EQ(decodeInPieces(c.input, {k}, std::numeric_limits<std::size_t>::max()), c.want)
                << "split at " << k;
        }
    }
}

TEST(ChunkedDecoder, LimitsLineLength) {
    // Each line is padded with an extension (or a trailer value) to exactly `lineBytes`
    // bytes, its CRLF included.
    auto sizeLine = [](std::size_t lineBytes, std::string_view lineEnd = "\r\n") {
        std::string line = "1;x=";
        // "1;x=" takes 4 bytes, so a line of 100 bytes with CRLF gets 94 bytes of padding. With
        // CRLF lineBytes must be at least 6, or the unsigned subtraction wraps around.
        line.append(lineBytes - line.size() - lineEnd.size(), 'v');
        return line + std::string(lineEnd);
    };
    auto trailerLine = [](std::size_t lineBytes) {
        std::string line = "X: ";
        line.append(lineBytes - line.size() - 2, 'v');
        return line + "\r\n";
    };
    struct Case {
        std::string_view name;
        std::string input;
        Outcome want;
    };
    // The limit covers the line end and applies to each line by itself. Three trailer lines of
    // 1000, 100 and kMaxChunkLineBytes bytes pass, though their sum is larger, and the 0x2000,
    // that is 8192, bytes of chunk data do not count as a line. Leading zeros do count, and an
    // overlong line is refused without waiting for its end.
    const Case cases[] = {
        {"size line at the limit", sizeLine(kMaxChunkLineBytes) + "z\r\n0\r\n\r\n", {"z", "done", ""}},
        {"size line over the limit",
         sizeLine(kMaxChunkLineBytes + 1) + "z\r\n0\r\n\r\n",
         {"", "malformed", ""}},
        {"bare LF size line at the limit",
         sizeLine(kMaxChunkLineBytes, "\n") + "z\n0\n\n",
         {"z", "done", ""}},
        {"bare LF size line over the limit",
         sizeLine(kMaxChunkLineBytes + 1, "\n") + "z\n0\n\n",
         {"", "malformed", ""}},
        {"refused before its end arrives",
         "1;" + std::string(2 * kMaxChunkLineBytes, 'v'),
         {"", "malformed", ""}},
        {"many zeros", std::string(kMaxChunkLineBytes + 1, '0') + "\r\n\r\n", {"", "malformed", ""}},
        {"trailer line at the limit", "0\r\n" + trailerLine(kMaxChunkLineBytes) + "\r\n", {"", "done", ""}},
        {"trailer line over the limit",
         "0\r\n" + trailerLine(kMaxChunkLineBytes + 1) + "\r\n",
         {"", "malformed", ""}},
        {"many trailer lines",
         "0\r\n" + trailerLine(1000) + trailerLine(100) + trailerLine(kMaxChunkLineBytes) + "\r\n",
         {"", "done", ""}},
        {"chunk data is not a line",
         "2000\r\n" + std::string(0x2000, 'd') + "\r\n0\r\n\r\n",
         {std::string(0x2000, 'd'), "done", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeInPieces(c.input, {}, std::numeric_limits<std::size_t>::max()), c.want);
        EXPECT_EQ(decodeInPieces(c.input, {c.input.size() / 2}, 100), c.want);
    }
}

TEST(ChunkedDecoder, YieldsViewsIntoTheInput) {
    ChunkedDecoder decoder;
    const std::string input = "4\r\nabcd\r\n0\r\n\r\n";
    auto step = decoder.decode(input, 3);
    ASSERT_EQ(step.status, Status::Data);
    EXPECT_EQ(step.data, "abc");
    // "4\r\n" is 3 bytes long, so the data must start right there in the caller's own input, not
    // in a copy.
    EXPECT_EQ(step.data.data(), input.data() + 3);
    EXPECT_EQ(step.consumed, 6u);
    step = decoder.decode(std::string_view(input).substr(6));
    ASSERT_EQ(step.status, Status::Data);
    EXPECT_EQ(step.data, "d");
    EXPECT_EQ(step.consumed, 1u);
    step = decoder.decode(std::string_view(input).substr(7));
    EXPECT_EQ(step.status, Status::Done);
    // Of 14 bytes 7 remain: the line end behind the data, the last chunk's size line and the blank
    // line, all taken in one call.
    EXPECT_EQ(step.consumed, input.size() - 7);
}

}  // namespace
