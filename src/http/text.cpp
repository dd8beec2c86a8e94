#include "http/text.h"

#include <algorithm>
#include <limits>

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
        if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

bool listHolds(std::string_view value, std::string_view token) {
    for (;;) {
        std::size_t comma = value.find(',');
        if (equalsIgnoreCase(trimOws(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace http
