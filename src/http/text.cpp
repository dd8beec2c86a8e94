/*
 * Text helpers for header fields and log lines, without state and independent of the locale.
 * Trimming and list lookup work on views into the caller's text, while quoteText builds a new
 * string.
 */
#include "http/text.h"

#include <algorithm>
#include <limits>

namespace http {
namespace {

// The result points into the storage of `s` and is empty when every character is dropped. The
// emptiness test has to come first, as front() and back() need a character.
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
        // Tested before multiplying, because signed overflow is undefined. For 9223372036854775807
        // the last digit 7 gives the limit 922337203685477580, which n just meets; a last digit 8
        // lowers it by one and is refused.
        if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

bool listHolds(std::string_view value, std::string_view token) {
    for (;;) {
        std::size_t comma = value.find(',');
        // Without a comma substr takes the whole rest, so the last element is compared before the
        // loop ends.
        if (equalsIgnoreCase(trimOws(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

std::string quoteText(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // A whole, shortest-form UTF-8 sequence is kept; any other byte is escaped.
            const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
            // Length 0 covers stray continuation bytes and 0xC0 and 0xC1, which could only start
            // overlong forms. The size test keeps the next loop inside the text.
            bool whole = length != 0 && c < 0xf5 && i + length <= s.size();
            for (std::size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
            // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one from 0xA0 up
            // would encode a surrogate.
            if (whole && length == 3) {
                const auto second = static_cast<unsigned char>(s[i + 1]);
                whole = !(c == 0xe0 && second < 0xa0) && !(c == 0xed && second >= 0xa0);
            }
            // Likewise 0xF0 needs at least 0x90 to be shortest form, and 0xF4 with 0x90 or more
            // would pass U+10FFFF.
            if (whole && length == 4) {
                const auto second = static_cast<unsigned char>(s[i + 1]);
                whole = !(c == 0xf0 && second < 0x90) && !(c == 0xf4 && second >= 0x90);
            }
            if (whole) {
                out.append(s.substr(i, length));
                i += length;
                continue;
            }
        }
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
        // Moves on by a single byte even after a broken sequence, so the bytes behind it are tried
        // again as possible starts.
        ++i;
    }
    out += '"';
    return out;
}

}  // namespace http
