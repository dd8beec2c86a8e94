#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace http2::hpack {

struct HeaderField {
    std::string_view name;
    std::string_view value;
};

inline constexpr std::uint32_t kStaticTableLength = 61;
// The most a dynamic table holds here: the default the server keeps for its decoder, and
// the cap of the encoder's table whatever the client allows.
inline constexpr std::uint32_t kMaxTableSize = 4096;
inline constexpr std::uint32_t kEntryOverhead = 32;

// A table search: `index` is 0 when no entry has the name; `valueMatches` when the entry at
// `index` also has the value.
struct TableMatch {
    std::uint32_t index = 0;
    bool valueMatches = false;
};

// Static table entry 1..61.
HeaderField staticEntry(std::uint32_t index);
TableMatch findStatic(std::string_view name, std::string_view value);

// Eight octets a step: searches compare hashes first and bytes only when they agree, so a
// fast, decent mix is all they need.
inline std::uint64_t mixBytes(std::uint64_t h, std::string_view s) {
    constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
    const char* p = s.data();
    const std::size_t size = s.size();
    h ^= size * kMul;
    std::uint64_t w = 0;
    if (size >= 8) {
        for (std::size_t at = 0; at + 8 <= size; at += 8) {
            std::memcpy(&w, p + at, 8);
            h = (h ^ w) * kMul;
            h ^= h >> 29;
        }
        // The last eight octets, overlapping what came before: no short copy.
        std::memcpy(&w, p + size - 8, 8);
    } else {
        for (std::size_t i = 0; i < size; ++i) w = (w << 8) | static_cast<std::uint8_t>(p[i]);
    }
    h = (h ^ w) * kMul;
    return h ^ (h >> 32);
}

// A hash of a name, and of a name with its value, for dynamic-table searches.
inline std::uint32_t hashName(std::string_view name) { return static_cast<std::uint32_t>(mixBytes(0x51ed27ull, name)); }
inline std::uint32_t hashField(std::uint32_t nameHash, std::string_view value) {
    return static_cast<std::uint32_t>(mixBytes(nameHash, value));
}

// The dynamic table of RFC 7541 section 2.3.2, at most kMaxTableSize bytes. Entry 0 is the
// newest. Names and values live in one arena; views from `at` live until the next add or
// size change.
class DynamicTable {
public:
    // `searchable`: `find` is used (the encoder's table), so entries are also kept in hash
    // chains by field and by name.
    explicit DynamicTable(std::uint32_t maxSize = kMaxTableSize, bool searchable = false);
    DynamicTable(const DynamicTable&) = delete;
    DynamicTable& operator=(const DynamicTable&) = delete;

    std::uint32_t size() const { return bytes; }
    std::uint32_t maxSize() const { return limit; }
    std::size_t count() const { return entries; }
    HeaderField at(std::size_t i) const;

    // Evicts the oldest entries until the table fits (maxSize <= kMaxTableSize).
    void setMaxSize(std::uint32_t maxSize);
    // Adds an entry, evicting the oldest as needed; an entry larger than the whole table
    // empties it and is not added. `name` or `value` may point into this table. The hashes
    // are kept for `find` and may be 0 when nobody searches.
    void add(std::string_view name, std::string_view value, std::uint32_t nameHash = 0, std::uint32_t fieldHash = 0);
    // Searches newest first; `index` counts from 1 for the newest entry. A name alone is
    // looked for only when `wantName`.
    TableMatch find(std::string_view name, std::string_view value, std::uint32_t nameHash, std::uint32_t fieldHash,
                    bool wantName = true) const;

private:
    // At most this many entries fit a table of kMaxTableSize bytes.
    static constexpr std::size_t kMaxSlots = kMaxTableSize / kEntryOverhead;
    static constexpr std::size_t kMaxArena = 2 * kMaxTableSize;
    static constexpr std::size_t kBuckets = 64;
    struct Slot {
        std::uint32_t offset;
        std::uint16_t nameLength;
        std::uint16_t valueLength;
        std::uint32_t nameHash;
        std::uint32_t fieldHash;
        std::int16_t nextByField;   // the next older entry in the same chain, -1 for none
        std::int16_t nextByName;
    };
    const Slot& slot(std::size_t i) const { return slots[(newest + slotCapacity - i) & (slotCapacity - 1)]; }
    Slot& slot(std::size_t i) { return slots[(newest + slotCapacity - i) & (slotCapacity - 1)]; }
    void evictOldest();
    void growSlots();
    void link(std::size_t position);
    void unlink(std::size_t position);
    std::uint32_t indexOf(std::size_t position) const {
        return static_cast<std::uint32_t>(((newest + slotCapacity - position) & (slotCapacity - 1)) + 1);
    }
    // Makes room for `length` more entry bytes at `arenaEnd`.
    void makeRoom(std::size_t length);

    // Both stores start empty and grow with what the table holds, so that a connection whose
    // tables hold little costs little: a ring of slots (a power of two) and an arena.
    std::unique_ptr<Slot[]> slots;
    // Chain heads by field hash and by name hash, slot positions or -1; null unless searchable.
    std::unique_ptr<std::int16_t[]> chains;
    std::size_t slotCapacity = 0;
    std::size_t newest = 0;   // slot of entry 0
    std::size_t entries = 0;
    std::uint32_t bytes = 0;
    std::uint32_t limit;
    // Entry bytes are appended at `arenaEnd`; the live ones are contiguous, so when the end is
    // reached they move back to the start in one piece, into a larger arena if need be.
    std::unique_ptr<char[]> arena;
    std::size_t arenaCapacity = 0;
    std::size_t arenaEnd = 0;
};

}  // namespace http2::hpack
