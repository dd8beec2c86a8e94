#include "http/header.h"

#include <array>

namespace http {
namespace {

constexpr bool tokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

}  // namespace

bool isTokenChar(unsigned char c) { return tokenChar(c); }

std::string canonicalHeaderKey(std::string_view name) {
    for (unsigned char c : name) {
        if (!isTokenChar(c)) return std::string(name);
    }
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        upper = c == '-';
    }
    return out;
}

namespace {

// Byte classes for isCanonical, which runs on every lookup that misses.
enum : unsigned char { kNotToken, kLower, kUpper, kOtherToken };
constexpr auto kByteClass = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const auto b = static_cast<unsigned char>(c);
        if (!tokenChar(b)) table[b] = kNotToken;
        else if (b >= 'a' && b <= 'z') table[b] = kLower;
        else if (b >= 'A' && b <= 'Z') table[b] = kUpper;
        else table[b] = kOtherToken;
    }
    return table;
}();

// Whether canonicalHeaderKey would return `name` unchanged: lookups with the names handlers
// and transports use then need no copy.
bool isCanonical(std::string_view name) {
    bool upper = true;
    for (const unsigned char c : name) {
        const unsigned char k = kByteClass[c];
        if (k == kNotToken) return true;
        if (k == (upper ? kLower : kUpper)) return false;
        upper = c == '-';
    }
    return true;
}

}  // namespace

Header::Map::iterator Header::find(std::string_view name) {
    auto it = fields.find(name);
    if (it != fields.end() || isCanonical(name)) return it;
    return fields.find(canonicalHeaderKey(name));
}

Header::Map::const_iterator Header::find(std::string_view name) const {
    auto it = fields.find(name);
    if (it != fields.end() || isCanonical(name)) return it;
    return fields.find(canonicalHeaderKey(name));
}

Header::Values& Header::slot(std::string_view name) {
    if (!isCanonical(name)) return fields[canonicalHeaderKey(name)];
    auto it = fields.find(name);
    if (it == fields.end()) it = fields.emplace(std::string(name), Values{}).first;
    return it->second;
}

void Header::set(std::string_view name, std::string value) {
    Values& v = slot(name);
    v.clear();
    v.push_back(std::move(value));
}

void Header::add(std::string_view name, std::string value) { slot(name).push_back(std::move(value)); }

void Header::erase(std::string_view name) {
    auto it = find(name);
    if (it != fields.end()) fields.erase(it);
}

bool Header::has(std::string_view name) const { return find(name) != fields.end(); }

const std::string* Header::get(std::string_view name) const {
    auto it = find(name);
    if (it == fields.end() || it->second.empty()) return nullptr;
    return &it->second.front();
}

const Header::Values* Header::values(std::string_view name) const {
    auto it = find(name);
    return it == fields.end() ? nullptr : &it->second;
}

}  // namespace http
