#include "http/body_sniff.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace http {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

enum class SignatureKind {
    HtmlTag,   // `pattern` from the content start, letters in either case, then a space or ">"
    Prefix,    // `pattern` under `mask` from byte 0, or from the content start with `skipWhitespace`
    Mp4Box,    // an ISO base media "ftyp" box naming an "mp4" brand
    Text,      // no binary byte from the content start on
};

struct Signature {
    SignatureKind kind;
    std::string_view pattern;
    // One byte per pattern byte: 0xFF compares the input byte, 0x00 makes it a wildcard.
    // Empty compares every byte.
    std::string_view mask;
    bool skipWhitespace;
    std::string_view type;
};

constexpr Signature html(std::string_view tag) { return {SignatureKind::HtmlTag, tag, {}, false, kHtml}; }

constexpr Signature prefix(std::string_view pattern, std::string_view type) {
    return {SignatureKind::Prefix, pattern, {}, false, type};
}

constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type) {
    return {SignatureKind::Prefix, pattern, mask, false, type};
}

// Wildcard bytes are written as 0x00 in the pattern, and 0x00 in the mask.
constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv;
constexpr std::string_view kEotPattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;
static_assert(kEotPattern.size() == 36, "34 wildcard bytes, then \"LP\"");
constexpr std::string_view kEotMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;

// Tried in this order; the first match decides. Most patterns follow the WHATWG MIME Sniffing
// standard, but the list and its order are canopy's own.
constexpr std::array kSignatures = {
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    Signature{SignatureKind::Prefix, "<?xml", {}, true, "text/xml; charset=utf-8"},
    prefix("%PDF-", "application/pdf"),
    prefix("%!PS-Adobe-", "application/postscript"),
    // A byte-order mark needs the bytes after it too: a bare mark is not enough.
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"),
    prefix("\x00\x00\x01\x00"sv, "image/x-icon"),
    prefix("\x00\x00\x02\x00"sv, "image/x-icon"),
    prefix("BM", "image/bmp"),
    prefix("GIF87a", "image/gif"),
    prefix("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv, kRiffMask, "image/webp"),
    prefix("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    prefix("\xFF\xD8\xFF"sv, "image/jpeg"),
    prefix(".snd", "audio/basic"),
    masked("FORM\x00\x00\x00\x00" "AIFF"sv, kRiffMask.substr(0, 12), "audio/aiff"),
    prefix("ID3", "audio/mpeg"),
    prefix("OggS\x00"sv, "application/ogg"),
    prefix("MThd\x00\x00\x00\x06"sv, "audio/midi"),
    masked("RIFF\x00\x00\x00\x00" "AVI "sv, kRiffMask.substr(0, 12), "video/avi"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, kRiffMask.substr(0, 12), "audio/wave"),
    Signature{SignatureKind::Mp4Box, {}, {}, false, "video/mp4"},
    prefix("\x1A\x45\xDF\xA3"sv, "video/webm"),
    masked(kEotPattern, kEotMask, "application/vnd.ms-fontobject"),
    prefix("\x00\x01\x00\x00"sv, "font/ttf"),
    prefix("OTTO", "font/otf"),
    prefix("ttcf", "font/collection"),
    prefix("wOFF", "font/woff"),
    prefix("wOF2", "font/woff2"),
    prefix("\x1F\x8B\x08"sv, "application/x-gzip"),
    prefix("PK\x03\x04"sv, "application/zip"),
    prefix("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    prefix("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    prefix("\x00" "asm"sv, "application/wasm"),
    Signature{SignatureKind::Text, {}, {}, false, kPlainText},
};

static_assert(kSignatures.size() == 52);

constexpr bool checkMasks() {
    for (const Signature& s : kSignatures) {
        if (!s.mask.empty() && s.mask.size() != s.pattern.size()) return false;
    }
    return true;
}
static_assert(checkMasks(), "every mask covers its pattern byte for byte");

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// ESC (0x1B) is allowed in text: terminal output is text.
bool isBinary(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool matchesHtmlTag(std::string_view tag, std::string_view data) {
    if (data.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        auto t = static_cast<unsigned char>(tag[i]);
        auto b = static_cast<unsigned char>(data[i]);
        if (t >= 'A' && t <= 'Z') b &= 0xDF;
        if (b != t) return false;
    }
    const char next = data[tag.size()];
    return next == ' ' || next == '>';
}

bool matchesPrefix(const Signature& s, std::string_view data) {
    if (data.size() < s.pattern.size()) return false;
    for (std::size_t i = 0; i < s.pattern.size(); ++i) {
        auto b = static_cast<unsigned char>(data[i]);
        if (!s.mask.empty()) b &= static_cast<unsigned char>(s.mask[i]);
        if (b != static_cast<unsigned char>(s.pattern[i])) return false;
    }
    return true;
}

bool matchesMp4(std::string_view data) {
    if (data.size() < 12) return false;
    std::uint32_t boxSize = 0;
    for (std::size_t i = 0; i < 4; ++i) boxSize = boxSize << 8 | static_cast<unsigned char>(data[i]);
    if (boxSize > data.size() || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    // The major brand sits at 8, the minor version at 12, the compatible brands from 16 on.
    for (std::size_t offset = 8; offset < boxSize; offset += 4) {
        if (offset == 12) continue;
        if (data.substr(offset, 3) == "mp4") return true;
    }
    return false;
}

bool isText(std::string_view data) {
    for (char c : data) {
        if (isBinary(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
    data = data.substr(0, kSniffLength);
    std::size_t start = 0;
    while (start < data.size() && isWhitespace(static_cast<unsigned char>(data[start]))) ++start;
    const std::string_view content = data.substr(start);

    for (const Signature& s : kSignatures) {
        bool match = false;
        switch (s.kind) {
        case SignatureKind::HtmlTag: match = matchesHtmlTag(s.pattern, content); break;
        case SignatureKind::Prefix: match = matchesPrefix(s, s.skipWhitespace ? content : data); break;
        case SignatureKind::Mp4Box: match = matchesMp4(data); break;
        case SignatureKind::Text: match = isText(content); break;
        }
        if (match) return s.type;
    }
    return kOctetStream;
}

}  // namespace http
