/*
 * Sorts the fields of one decoded block into optional pseudo-headers and a vector of regular
 * fields, checking each as it arrives. finish() has to follow the last field, because unknown,
 * repeated and mixed pseudo-headers are only noted in flags until then.
 */
#include "transport/http2/hpack/header_list.h"

#include <array>

namespace http2::hpack {
namespace {

constexpr std::array<bool, 256> kNameChars = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    // Going through a string_view keeps the literal's terminating NUL out of the table.
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

enum Pseudo : unsigned { Method = 1, Path = 2, Scheme = 4, Authority = 8, Status = 16 };
constexpr unsigned kRequestPseudo = Method | Path | Scheme | Authority;

}  // namespace

bool validFieldValue(std::string_view value) {
    // No early exit: the loop vectorises, which matters when one table entry of kilobytes is
    // named hundreds of times in a block.
    unsigned bad = 0;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Bitwise operators avoid short-circuit branches, and the unsigned type lets octets from
        // 0x80 up pass instead of comparing as negative.
        bad |= static_cast<unsigned>((c < 0x20) & (c != '\t')) | static_cast<unsigned>(c == 0x7f);
    }
    return bad == 0;
}

bool validFieldName(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        if (!kNameChars[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

void HeaderList::onField(std::string_view name, std::string_view value) {
    // The first fault stays the reported one, since nothing after it is looked at.
    if (truncated || malformed()) return;
    // An empty name counts as regular, and validFieldName() then rejects it.
    const bool pseudo = !name.empty() && name[0] == ':';
    if (!validFieldValue(value)) {
        fault = "invalid value";
        return;
    }
    if (pseudo) {
        if (sawRegular) {
            fault = "pseudo after regular";
            return;
        }
    } else {
        sawRegular = true;
        if (!validFieldName(name)) {
            fault = "invalid name";
            return;
        }
    }
    // A :path of "/" costs 5 + 1 + 32 = 38.
    const std::uint64_t cost = name.size() + value.size() + 32;
    if (cost > remaining) {
        truncated = true;
        remaining = 0;
        return;
    }
    remaining -= cost;
    if (!pseudo) {
        fields.push_back({std::string(name), std::string(value)});
        return;
    }
    std::optional<std::string>* slot = nullptr;
    unsigned bit = 0;
    if (name == ":method") slot = &method, bit = Method;
    else if (name == ":path") slot = &path, bit = Path;
    else if (name == ":scheme") slot = &scheme, bit = Scheme;
    else if (name == ":authority") slot = &authority, bit = Authority;
    else if (name == ":status") slot = &status, bit = Status;
    if (slot == nullptr) {
        unknownPseudo = true;
        // 32 is outside the Pseudo bits, so hasPseudo() turns true without affecting the mixed
        // test in finish().
        pseudoSeen |= 32;
        return;
    }
    // A repeat leaves the first value in place.
    if (pseudoSeen & bit) {
        duplicatePseudo = true;
        return;
    }
    pseudoSeen |= bit;
    slot->emplace(value);
}

void HeaderList::finish() {
    if (malformed()) return;
    if (unknownPseudo) fault = "unknown pseudo";
    else if (duplicatePseudo) fault = "duplicate pseudo";
    else if ((pseudoSeen & Status) && (pseudoSeen & kRequestPseudo)) fault = "mixed pseudo";
}

}  // namespace http2::hpack
