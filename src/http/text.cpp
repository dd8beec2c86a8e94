/*
 * Byte-level text helpers that trim, compare, parse, search and quote without consulting the
 * locale. The trimming calls share one loop and return views into their argument, so the result
 * lives only as long as the caller's text. List search builds on trimming and case-blind
 * comparison. Quoting walks its input once, validating each UTF-8 sequence and asking a table of
 * hidden code points whether it may appear as it is. No state is kept between calls.
 */
#include "http/text.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace http {
namespace {

std::string_view trimIf(std::string_view s, bool (*drop)(char)) {
    while (!s.empty() && drop(s.front())) s.remove_prefix(1);
    while (!s.empty() && drop(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string_view trimOws(std::string_view s) {
    return trimIf(s, [](char c) { return c == ' ' || c == '\t'; });
}

std::string_view trimWhite(std::string_view s) {
    return trimIf(s, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// Only A to Z are folded; bytes above 0x7F must match exactly, and views of different length are
// never equal.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

std::optional<std::int64_t> parseDecimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With n =
        // 922337203685477580, the digit 7 gives the limit 922337203685477580 and passes, reaching
        // the 63-bit maximum; the digit 8 gives ...579 and is refused.
        if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

bool listHolds(std::string_view value, std::string_view token) {
    for (;;) {
        std::size_t comma = value.find(',');
        // Without a comma, `comma` is npos and substr takes the whole rest, so the last element is
        // compared before the loop gives up.
        if (equalsIgnoreCase(trimOws(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

namespace {

// Code points that a log line must not carry as they are: controls, invisible format
// characters (among them the bidirectional overrides that reorder what a reader sees), space
// and line separators other than the ASCII space, private use and noncharacters. Unassigned
// code points are not told apart: they show as themselves.
bool printable(char32_t cp) {
    // Must stay sorted and free of overlaps for the binary search below. ASCII needs no entry, as
    // quoteText asks only about multi-byte sequences.
    static constexpr std::pair<char32_t, char32_t> kHidden[] = {
        {0x80, 0xa0},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},
        {0x70f, 0x70f},     {0x890, 0x891},     {0x8e2, 0x8e2},     {0x1680, 0x1680},   {0x180e, 0x180e},
        {0x2000, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},
        {0xe000, 0xf8ff},   {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
        {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe007f},
        {0xf0000, 0x10ffff},
    };
    if ((cp & 0xfffe) == 0xfffe) return false;   // the two noncharacters that end every plane
    // Finds the first range starting above `cp`; only the one before it can hold `cp`. For 0x200b
    // that is 0x2000-0x200f, so it is hidden; 0x2010 lies past its end and prints.
    const auto* it = std::upper_bound(std::begin(kHidden), std::end(kHidden), cp,
                                      [](char32_t c, const auto& range) { return c < range.first; });
    return it == std::begin(kHidden) || cp > std::prev(it)->second;
}

}  // namespace

std::string quoteText(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // A whole, shortest-form UTF-8 sequence is kept; any other byte is escaped.
            const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
            // The length test also keeps the reads of `s[i + k]` inside the view.
            bool whole = length != 0 && c < 0xf5 && i + length <= s.size();
            for (std::size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
            if (whole && length == 3) {
                const auto second = static_cast<unsigned char>(s[i + 1]);
                // 0xe0 with a low second byte would be an overlong form; 0xed with a high one
                // would encode a surrogate.
                whole = !(c == 0xe0 && second < 0xa0) && !(c == 0xed && second >= 0xa0);
            }
            if (whole && length == 4) {
                const auto second = static_cast<unsigned char>(s[i + 1]);
                // Likewise for overlong forms after 0xf0, and values past 0x10ffff after 0xf4.
                whole = !(c == 0xf0 && second < 0x90) && !(c == 0xf4 && second >= 0x90);
            }
            if (whole) {
                // The mask keeps the lead byte's payload: e2 82 ac starts with 2 and ends as
                // 0x20ac.
                char32_t cp = c & (0x7f >> length);
                for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
                if (printable(cp)) {
                    out.append(s.substr(i, length));
                } else {
                    const int digits = cp > 0xffff ? 8 : 4;
                    out += cp > 0xffff ? "\\U" : "\\u";
                    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
                }
                i += length;
                continue;
            }
        }
        // A rejected lead byte is escaped alone, and the bytes after it are examined afresh.
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

}  // namespace http
