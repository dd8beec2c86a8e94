#include "http/header.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace http {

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

// Byte classes for isCanonical, which runs on every change of a field and on lookups that
// miss a field of the same length.
enum : unsigned char { kNotToken, kLower, kUpper, kOtherToken };
constexpr auto kByteClass = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const auto b = static_cast<unsigned char>(c);
        if (!isTokenChar(b)) table[b] = kNotToken;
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
        // A wrongly cased letter ahead of a non-token byte also gives false here; that costs the
        // caller one copy, since canonicalHeaderKey still returns the name unchanged.
        if (k == (upper ? kLower : kUpper)) return false;
        upper = c == '-';
    }
    return true;
}

}  // namespace

void Header::Values::push_back(std::string value) {
    if (more.empty()) {
        if (!hasOne) {
            one = std::move(value);
            hasOne = true;
            return;
        }
        // The second value moves the first into the vector, so order is kept and begin() can hand
        // out one contiguous range. From here on `one` is unused until clear().
        more.reserve(2);
        more.push_back(std::move(one));
        one.clear();
        hasOne = false;
    }
    more.push_back(std::move(value));
}

void Header::Values::clear() {
    one.clear();
    hasOne = false;
    more.clear();
}

bool Header::Values::operator==(const Values& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
}

namespace {

Header::Fields::const_iterator lowerBound(const Header::Fields& fields, std::string_view name) {
    return std::lower_bound(fields.begin(), fields.end(), name,
                            [](const Header::Field& f, std::string_view n) { return std::string_view(f.name) < n; });
}

}  // namespace

Header::Fields::const_iterator Header::find(std::string_view name) const {
    // Most headers hold a handful of fields, and most lookups miss: comparing lengths first
    // settles nearly every field without reading its name, and as the canonical form keeps a
    // name's length, a miss with no field of that length needs no canonical form either.
    constexpr std::size_t kScanned = 16;
    if (fields.size() <= kScanned) {
        bool sameLength = false;
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            if (it->name.size() != name.size()) continue;
            if (std::string_view(it->name) == name) return it;
            sameLength = true;
        }
        if (!sameLength || isCanonical(name)) return fields.end();
    } else {
        auto it = lowerBound(fields, name);
        if (it != fields.end() && it->name == name) return it;
        if (isCanonical(name)) return fields.end();
    }
    const std::string canonical = canonicalHeaderKey(name);
    auto it = lowerBound(fields, canonical);
    return it != fields.end() && it->name == canonical ? it : fields.end();
}

Header::Values& Header::at(std::string_view name) {
    // A reply's fields and most requests' fit without growing again.
    if (fields.capacity() == 0) fields.reserve(8);
    // The subtraction turns the const iterator into a mutable one. It is also the insertion point
    // that keeps the array sorted, and the reserve has to come before it because growing would
    // invalidate it.
    auto it = fields.begin() + (lowerBound(fields, name) - fields.cbegin());
    if (it != fields.end() && it->name == name) return it->values;
    return fields.insert(it, Field{std::string(name), Values{}})->values;
}

Header::Values& Header::slot(std::string_view name) {
    return isCanonical(name) ? at(name) : at(canonicalHeaderKey(name));
}

void Header::set(std::string_view name, std::string value) {
    Values& v = slot(name);
    // Clearing first makes the push land in `one` again, even if the field held several values
    // before.
    v.clear();
    v.push_back(std::move(value));
}

void Header::add(std::string_view name, std::string value) { slot(name).push_back(std::move(value)); }

void Header::addAll(std::vector<std::pair<std::string, std::string>> pairs) {
    for (auto& [name, value] : pairs) {
        if (!isCanonical(name)) name = canonicalHeaderKey(name);
    }
    // Stable: the values of one name keep their order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Fields merged;
    merged.reserve(fields.size() + pairs.size());
    auto old = fields.begin();
    for (auto it = pairs.begin(); it != pairs.end();) {
        while (old != fields.end() && old->name < it->first) merged.push_back(std::move(*old++));
        const bool existing = old != fields.end() && old->name == it->first;
        Field field = existing ? std::move(*old++) : Field{it->first, Values{}};
        for (; it != pairs.end() && it->first == field.name; ++it) field.values.push_back(std::move(it->second));
        merged.push_back(std::move(field));
    }
    std::move(old, fields.end(), std::back_inserter(merged));
    fields = std::move(merged);
}

void Header::erase(std::string_view name) {
    auto it = find(name);
    if (it != fields.end()) fields.erase(it);
}

bool Header::has(std::string_view name) const { return find(name) != fields.end(); }

const std::string* Header::get(std::string_view name) const {
    auto it = find(name);
    if (it == fields.end() || it->values.empty()) return nullptr;
    return &it->values.front();
}

const Header::Values* Header::values(std::string_view name) const {
    auto it = find(name);
    return it == fields.end() ? nullptr : &it->values;
}

}  // namespace http
