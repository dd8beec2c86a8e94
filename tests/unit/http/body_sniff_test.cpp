/*
 * Checks http::sniffContentType, which picks a media type from the leading bytes of a body,
 * against tables of inputs and exact expected strings. Each test builds a local array of SniffCase
 * rows and hands both ends to expectSniffs, which calls the function once per row. The tests go
 * from one row per signature to the edges: how a tag ends, leading white space, inputs cut short,
 * MP4 box sizes, and the choice between text and binary when no signature fits. They share no
 * mutable state, so the tests can run in any order.
 */
#include "http/body_sniff.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
// The fallback when no signature fits and the examined bytes hold a binary control byte; without
// such a byte the fallback is kText, for an empty body too.
constexpr std::string_view kBinary = "application/octet-stream";
constexpr std::string_view kMp4 = "video/mp4";

// The input is a std::string because many rows hold NUL bytes. With the s suffix, "\xFE\xFF\x00h"s
// keeps all four bytes; without it the literal would convert through const char* and end after
// two.
struct SniffCase {
    std::string_view name;
    std::string input;
    std::string_view want;
};

// Takes a pointer range so that tables of different lengths share one loop. EXPECT_EQ records a
// mismatch and goes on, and the trace adds the row's name, so one run reports each failing row.
void expectSniffs(const SniffCase* begin, const SniffCase* end) {
    for (const SniffCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->name);
        EXPECT_EQ(http::sniffContentType(c->input), c->want);
    }
}

// A big-endian box size, "ftyp", then `brands` (major brand, minor version, compatible brands).
std::string ftypBox(std::uint32_t size, const std::string& brands) {
    std::string box;
    // The shift binds tighter than the mask, so each pass emits one byte, highest first: 24
    // becomes 00 00 00 18. The size is written as passed, not computed from brands, which lets
    // Mp4Box declare sizes that disagree with the bytes present.
    for (int shift = 24; shift >= 0; shift -= 8) box.push_back(static_cast<char>(size >> shift & 0xFF));
    // Size and "ftyp" take 8 bytes, so the major brand lands at offset 8, the minor version at 12
    // and the compatible brands from 16 on.
    return box + "ftyp" + brands;
}

// Some literals are split because a hex escape takes as many hex digits as follow: written in one
// piece, \x00 before AIFF would swallow the A. Row 41 puts 34 filler bytes before "LP" because its
// signature is matched at that offset. Row 23 ends in a NUL yet is text, so the byte order mark
// has to win over the check for binary bytes.
TEST(SniffContentType, OneRowPerSignature) {
    // Each input matches its own signature and, where it could, one that comes later; a wrong
    // order or a lost signature changes the result.
    const SniffCase cases[] = {
        {"1 doctype", "<!DOCTYPE HTML><p>", kHtml},
        {"1 doctype lower case", "<!doctype html>", kHtml},
        {"2 html", "<HTML><body>", kHtml},
        {"3 head", "<head>", kHtml},
        {"4 script", "<script src=x>", kHtml},
        {"5 iframe", "<iframe>", kHtml},
        {"6 h1", "<h1>Title</h1>", kHtml},
        {"7 div", "<div class=a>", kHtml},
        {"8 font", "<font>", kHtml},
        {"9 table", "<TaBlE>", kHtml},
        {"10 a", "<a href=x>", kHtml},
        {"11 style", "<style>", kHtml},
        {"12 title", "<title>", kHtml},
        {"13 b", "<b>bold", kHtml},
        {"14 body", "<body>", kHtml},
        {"15 br", "<br>", kHtml},
        {"16 p", "<p>", kHtml},
        {"17 comment", "<!-- x -->", kHtml},
        {"18 xml", "<?xml version=\"1.0\"?>", kXml},
        {"19 pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n\x01", "application/pdf"},
        {"20 postscript", "%!PS-Adobe-3.0\n\x01", "application/postscript"},
        {"21 utf-16be", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"22 utf-16le", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"23 utf-8 bom", "\xEF\xBB\xBF\x00"s, kText},
        {"24 icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"25 cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        {"26 bmp, even if it reads as text", "BMP file", "image/bmp"},
        {"27 gif87a", "GIF87a\x01\x00"s, "image/gif"},
        {"28 gif89a", "GIF89a\x01\x00"s, "image/gif"},
        {"29 webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"30 png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
        {"31 jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
        {"32 snd", ".snd\x00\x00\x00\x18"s, "audio/basic"},
        {"33 aiff", "FORM\x00\x00\x10\x00" "AIFFCOMM"s, "audio/aiff"},
        {"34 id3", "ID3\x03\x00"s, "audio/mpeg"},
        {"35 ogg", "OggS\x00\x02"s, "application/ogg"},
        {"36 midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"37 avi", "RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
        {"38 wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"39 mp4", ftypBox(24, "mp42\x00\x00\x00\x00isomavc1"s), kMp4},
        {"40 webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, "video/webm"},
        {"41 embedded opentype", std::string(34, '\x00') + "LP\x00\x00"s, "application/vnd.ms-fontobject"},
        {"42 ttf", "\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
        {"43 otf", "OTTO\x00\x0B"s, "font/otf"},
        {"44 collection", "ttcf\x00\x01"s, "font/collection"},
        {"45 woff", "wOFF\x00\x01"s, "font/woff"},
        {"46 woff2", "wOF2\x00\x01"s, "font/woff2"},
        {"47 gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"48 zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        {"49 rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        {"50 rar 5", "Rar!\x1A\x07\x01\x00\x33"s, "application/x-rar-compressed"},
        {"51 wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
        {"52 text", "hello, world\n", kText},
        {"no signature", "\x00\x01\x02\x03"s, kBinary},
    };
    expectSniffs(std::begin(cases), std::end(cases));
}

// A tag counts when a space or > follows it, so a line feed or slash there leaves plain text. The
// window rows count bytes: 508 spaces leave room for "<htm" in 512 bytes, while 506 spaces plus
// the 6 bytes of "<html>" fill them exactly. In the row with \x01, '!' is 0x21 and clearing 0x20
// gives 0x01, so folding case by mask alone would wrongly match.
TEST(SniffContentType, HtmlTagNeedsSpaceOrCloseAfterIt) {
    const SniffCase cases[] = {
        {"closed by >", "<HTML>", kHtml},
        {"followed by a space", "<html lang=en>", kHtml},
        {"leading white space", "  <html>", kHtml},
        {"every white space byte", "\t\n\f\r <html>", kHtml},
        {"vertical tab is not white space", "\v<html>", kBinary},
        {"followed by a letter", "  <htmlx>", kText},
        {"followed by a slash", "<br/>", kText},
        {"followed by a line feed", "<html\n>", kText},
        {"tag at the very end", "<html", kText},
        {"longer tag name", "<pre>", kText},
        {"comment then space", "<!-- note", kHtml},
        {"comment then letter", "<!--note-->", kText},
        // Clearing bit 0x20 turns "!" into 0x01 and a space into 0x00: only letters fold.
        {"exclamation mark compares exactly", "<\x01" "DOCTYPE HTML>"s, kBinary},
        {"space in a tag compares exactly", "<!DOCTYPE\x00HTML>"s, kBinary},
        {"cut off by the 512-byte window", std::string(508, ' ') + "<html>", kText},
        {"just inside the window", std::string(506, ' ') + "<html>", kHtml},
    };
    expectSniffs(std::begin(cases), std::end(cases));
}

// Sets the XML signature, which may follow white space, against signatures tied to byte 0. The
// misplaced ones hold printable bytes and white space, so they come out as text and not as binary.
TEST(SniffContentType, OnlyXmlSkipsLeadingWhiteSpace) {
    const SniffCase cases[] = {
        {"xml after white space", " \r\n\t<?xml version=\"1.0\"?>", kXml},
        {"xml is case-sensitive", "<?XML version=\"1.0\"?>", kText},
        {"pdf at byte 0", "%PDF-1.4\n\x01", "application/pdf"},
        {"pdf after white space", " %PDF-1.4\n", kText},
        {"postscript after white space", "\n%!PS-Adobe-3.0", kText},
        {"gif after white space", " GIF89a", kText},
    };
    expectSniffs(std::begin(cases), std::end(cases));
}

// A signature fits only if the input covers its full length, including positions where any byte
// will do. The UTF-16 marks need four bytes: two alone fall through to text, and a third byte of
// NUL makes the result binary. The RIFF row stops after "WEBP", 12 bytes in, whereas row 29 above
// goes on with "VP". The font row has 35 of its 36 bytes.
TEST(SniffContentType, WildcardsCountTowardsTheLength) {
    const SniffCase cases[] = {
        {"bare utf-16be mark", "\xFE\xFF", kText},
        {"utf-16be mark and one byte", "\xFE\xFF\x00"s, kBinary},
        {"utf-16be mark and two bytes", "\xFE\xFF\x00\x00"s, "text/plain; charset=utf-16be"},
        {"bare utf-16le mark", "\xFF\xFE", kText},
        {"utf-16le mark and one byte", "\xFF\xFE\x00"s, kBinary},
        {"bare utf-8 mark", "\xEF\xBB\xBF", kText},
        {"riff without its form type", "RIFF\x00\x00\x00\x00WEBP"s, kBinary},
        {"eot one byte short", std::string(34, '\x00') + "L", kBinary},
        {"rar with a wrong version byte", "Rar!\x1A\x07\x02\x00"s, kBinary},
    };
    expectSniffs(std::begin(cases), std::end(cases));
}

// A box counts when its size is a multiple of 4 that fits the bytes examined and a brand starting
// with "mp4" lies inside it. Offset 12 is skipped as the minor version, so "isom" then "mp4x"
// fails, while "mp41" at offset 20 of a 24-byte box passes. With size 508 the brand fills bytes
// 504 to 507. The rejected boxes come out binary because their size fields contain NULs.
TEST(SniffContentType, Mp4Box) {
    const SniffCase cases[] = {
        {"major brand", ftypBox(16, "mp41\x00\x00\x00\x00"s), kMp4},
        {"compatible brand", ftypBox(24, "isom\x00\x00\x02\x00iso2mp41"s), kMp4},
        {"mp4 only as minor version", ftypBox(16, "isommp4x"), kBinary},
        {"brand past the box size", ftypBox(16, "isom\x00\x00\x00\x00mp41"s), kBinary},
        {"size not a multiple of 4", ftypBox(18, "mp41\x00\x00\x00\x00\x00\x00"s), kBinary},
        {"not an ftyp box", "\x00\x00\x00\x10moovmp41\x00\x00\x00\x00"s, kBinary},
        {"shorter than 12 bytes", ftypBox(12, "mp4"), kBinary},
        {"brand at the end of a large box", ftypBox(508, std::string(496, '\x00') + "mp41"), kMp4},
        // A size of 512 is 00 00 02 00, which the icon signature claims first.
        {"box as large as the window", ftypBox(512, std::string(500, '\x00') + "mp41"), "image/x-icon"},
        {"box larger than the window", ftypBox(516, std::string(504, '\x00') + "mp41"), kBinary},
        {"box larger than the input", ftypBox(32, "isom\x00\x00\x00\x00mp41"s), kBinary},
        {"zero size", ftypBox(0, "mp41\x00\x00\x00\x00"s), kBinary},
    };
    expectSniffs(std::begin(cases), std::end(cases));
}

// The rows sit on both sides of the edges of the binary ranges: 0x08 is binary and tab is not,
// 0x1A is binary and escape (0x1B) is not, 0x1C is binary again. Bytes from 0x7F up count as text.
// The last two rows fix the window: a control byte at index 511 is seen, one at 512 is not.
TEST(SniffContentType, BinaryBytes) {
    const SniffCase cases[] = {
        {"nul", "ab\x00"s, kBinary},
        {"0x08", "ab\x08", kBinary},
        {"tab", "a\tb", kText},
        {"line feed", "a\nb", kText},
        {"0x0b", "a\vb", kBinary},
        {"form feed", "a\fb", kText},
        {"carriage return", "a\rb", kText},
        {"0x0e", "a\x0E", kBinary},
        {"0x1a", "a\x1A", kBinary},
        {"escape", "a\x1B[0m", kText},
        {"0x1c", "a\x1C", kBinary},
        {"0x1f", "a\x1F", kBinary},
        {"delete", "a\x7F", kText},
        {"high bytes", "caf\xC3\xA9 \xFF", kText},
        {"empty", "", kText},
        {"only white space", " \t\r\n\f", kText},
        {"binary byte at 511", std::string(511, 'a') + "\x01", kBinary},
        {"binary byte at 512", std::string(512, 'a') + "\x01", kText},
    };
    expectSniffs(std::begin(cases), std::end(cases));
}

}  // namespace
