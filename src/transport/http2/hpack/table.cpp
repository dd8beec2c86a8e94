/*
 * Provides the lookups behind HPACK indexing: a static table searched by name length and key, and
 * a dynamic table kept as a ring of slots pointing into one byte arena. add() evicts from the old
 * end, makes room for a slot and its bytes, then writes after the newest entry, so live bytes stay
 * contiguous and in order of age. A searchable table also threads its slots onto hash chains,
 * which link() and unlink() keep in step with the ring for find(); without chains, find() scans
 * the slots. Indexes start at 1, leaving 0 to mean no match.
 */
#include "transport/http2/hpack/table.h"

#include <cassert>
#include <algorithm>
#include <array>
#include <cstring>

namespace http2::hpack {
namespace {

constexpr HeaderField kStatic[kStaticTableLength] = {
#include "transport/http2/hpack/static_table.inc"
};

// A name's first and last eight octets (overlapping when shorter than 16, zero-padded when
// shorter than 8): equal keys and lengths mean equal names up to 16 octets.
struct NameKey {
    std::uint64_t head = 0, tail = 0;
    bool operator==(const NameKey&) const = default;
};

// The two branches may order octets differently, which is harmless because keys are compared only
// between names of equal length, and those take the same branch.
NameKey keyOf(std::string_view name) {
    NameKey k;
    if (name.size() >= 8) {
        std::memcpy(&k.head, name.data(), 8);
        std::memcpy(&k.tail, name.data() + name.size() - 8, 8);
    } else {
        for (std::size_t i = 0; i < name.size(); ++i) k.head |= std::uint64_t{static_cast<std::uint8_t>(name[i])} << (8 * i);
    }
    return k;
}

// Static entries with the same name are neighbours; a name maps to its first index. By name
// length (at most 27), the distinct names of that length with their keys.
struct StaticIndex {
    struct Candidate {
        std::uint8_t first = 0;
        NameKey key;
    };
    // Rows fill from the front and a zero `first` marks a free place, so findStatic() can stop at
    // the first one it meets.
    std::array<std::array<Candidate, 8>, 28> byLength{};
    StaticIndex() {
        for (std::uint32_t i = 1; i <= kStaticTableLength; ++i) {
            const HeaderField& f = kStatic[i - 1];
            if (i > 1 && kStatic[i - 2].name == f.name) continue;
            auto& row = byLength[f.name.size()];
            auto free = std::find_if(row.begin(), row.end(), [](const Candidate& c) { return c.first == 0; });
            assert(free != row.end());
            *free = {static_cast<std::uint8_t>(i), keyOf(f.name)};
        }
    }
};
// Built during static initialisation; kStatic is constexpr and therefore ready before this
// constructor reads it.
const StaticIndex kStaticIndex;

// Short strings compare faster in line than through a call.
bool sameBytes(const char* a, const char* b, std::size_t n) {
    if (n > 24) return std::memcmp(a, b, n) == 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

}  // namespace

// `index` must be from 1 to kStaticTableLength; it is not checked here.
HeaderField staticEntry(std::uint32_t index) { return kStatic[index - 1]; }

// Finds the name's first entry, then walks its neighbours for the value. When no value fits, the
// first entry's index is returned as a name match: :method with PUT passes GET and POST and yields
// the index of GET.
TableMatch findStatic(std::string_view name, std::string_view value) {
    if (name.empty() || name.size() >= kStaticIndex.byLength.size()) return {};
    const NameKey key = keyOf(name);
    for (const auto& candidate : kStaticIndex.byLength[name.size()]) {
        if (candidate.first == 0) break;
        if (candidate.key != key) continue;
        if (name.size() > 16 && std::memcmp(kStatic[candidate.first - 1].name.data(), name.data(), name.size()) != 0) {
            continue;
        }
        for (std::uint32_t i = candidate.first; i <= kStaticTableLength && kStatic[i - 1].name.size() == name.size() &&
                                                 keyOf(kStatic[i - 1].name) == key;
             ++i) {
            if (kStatic[i - 1].value == value) return {i, true};
        }
        return {candidate.first, false};
    }
    return {};
}

DynamicTable::DynamicTable(std::uint32_t maxSize, bool searchable) : limit(maxSize) {
    assert(maxSize <= kMaxTableSize);
    if (searchable) {
        chains = std::make_unique<std::int16_t[]>(2 * kBuckets);
        std::fill_n(chains.get(), 2 * kBuckets, std::int16_t{-1});
    }
}

// Puts the slot at the head of its field chain and its name chain, which keeps both newest first.
// The slot's hashes must be set already, as they choose the buckets.
void DynamicTable::link(std::size_t position) {
    if (!chains) return;
    Slot& s = slots[position];
    std::int16_t& byField = chains[s.fieldHash & (kBuckets - 1)];
    std::int16_t& byName = chains[kBuckets + (s.nameHash & (kBuckets - 1))];
    s.nextByField = byField;
    s.nextByName = byName;
    byField = static_cast<std::int16_t>(position);
    byName = static_cast<std::int16_t>(position);
}

// `at` points to the link that holds the position, not to the slot, so removing a chain's head
// needs no special case.
void DynamicTable::unlink(std::size_t position) {
    if (!chains) return;
    const Slot& s = slots[position];
    // The oldest entry is the last of both its chains.
    std::int16_t* at = &chains[s.fieldHash & (kBuckets - 1)];
    while (*at != static_cast<std::int16_t>(position)) at = &slots[static_cast<std::size_t>(*at)].nextByField;
    *at = s.nextByField;
    at = &chains[kBuckets + (s.nameHash & (kBuckets - 1))];
    while (*at != static_cast<std::int16_t>(position)) at = &slots[static_cast<std::size_t>(*at)].nextByName;
    *at = s.nextByName;
}

// Entry 0 is the newest. The views point into the arena, so a later add() can move or overwrite
// their bytes.
HeaderField DynamicTable::at(std::size_t i) const {
    const Slot& s = slot(i);
    const char* p = arena.get() + s.offset;
    return {{p, s.nameLength}, {p + s.nameLength, s.valueLength}};
}

void DynamicTable::evictOldest() {
    // Steps back from the newest slot around the ring: with 8 slots, newest 1 and 4 entries, the
    // oldest is (1 + 8 - 3) & 7 = 6. This needs at least one entry, and `entries` must not drop
    // until the slot has been read.
    unlink((newest + slotCapacity - (entries - 1)) & (slotCapacity - 1));
    const Slot& s = slot(entries - 1);
    bytes -= s.nameLength + s.valueLength + kEntryOverhead;
    --entries;
    // With nothing live, the next entry can start at the front of the arena again.
    if (entries == 0) arenaEnd = 0;
}

void DynamicTable::setMaxSize(std::uint32_t maxSize) {
    assert(maxSize <= kMaxTableSize);
    limit = maxSize;
    while (bytes > limit) evictOldest();
}

void DynamicTable::growSlots() {
    const std::size_t capacity = std::min(kMaxSlots, std::max<std::size_t>(8, slotCapacity * 2));
    auto grown = std::make_unique<Slot[]>(capacity);
    // Unrolls the ring so that the oldest entry lands at position 0 and the newest at entries - 1.
    for (std::size_t i = 0; i < entries; ++i) grown[entries - 1 - i] = slot(i);
    slots = std::move(grown);
    slotCapacity = capacity;
    // For an empty table this is the last position, so the first add() wraps round to 0.
    newest = entries == 0 ? capacity - 1 : entries - 1;
    // Positions moved: chain them anew, oldest first, so that chains run newest first.
    if (chains) {
        std::fill_n(chains.get(), 2 * kBuckets, std::int16_t{-1});
        for (std::size_t position = 0; position < entries; ++position) link(position);
    }
}

// Ensures `length` free octets after arenaEnd. In an arena of 256 with arenaEnd 200 and the oldest
// entry at 150, a request for 60 leaves 50 live; 50 + 60 is within 128, so they move to the front.
// With 100 live, 160 passes 128 and the arena grows to 512.
void DynamicTable::makeRoom(std::size_t length) {
    if (arenaEnd + length <= arenaCapacity) return;
    const std::size_t oldest = entries == 0 ? arenaEnd : slot(entries - 1).offset;
    const std::size_t live = arenaEnd - oldest;
    // Compact in place while that leaves at least half the arena free afterwards; grow
    // otherwise. Live bytes never pass kMaxTableSize, so the largest arena always suffices.
    if (live + length > arenaCapacity / 2 && arenaCapacity < kMaxArena) {
        const std::size_t capacity = std::min(kMaxArena, std::max({arenaCapacity * 2, 2 * (live + length), std::size_t{256}}));
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        if (live != 0) std::memcpy(grown.get(), arena.get() + oldest, live);
        arena = std::move(grown);
        arenaCapacity = capacity;
    } else if (live != 0) {
        std::memmove(arena.get(), arena.get() + oldest, live);
    }
    // Both branches moved the oldest entry to offset 0, so every offset drops by the same amount.
    for (std::size_t i = 0; i < entries; ++i) slot(i).offset -= static_cast<std::uint32_t>(oldest);
    arenaEnd = live;
}

void DynamicTable::add(std::string_view name, std::string_view value, std::uint32_t nameHash,
                       std::uint32_t fieldHash) {
    const std::size_t size = name.size() + value.size() + kEntryOverhead;
    // An entry that can never fit empties the table and is not stored. Returning here also bounds
    // the copy into `kept`, since name and value together are now below the limit.
    if (size > limit) {
        while (entries > 0) evictOldest();
        return;
    }
    // The name (or value) may be an entry that the eviction below gives up, or bytes that
    // making room moves: keep a copy.
    char kept[kMaxTableSize];
    const char* begin = arena.get();
    const auto inArena = [&](std::string_view s) {
        return begin != nullptr && s.data() >= begin && s.data() < begin + arenaCapacity;
    };
    if (inArena(name) || inArena(value)) {
        if (!name.empty()) std::memcpy(kept, name.data(), name.size());
        if (!value.empty()) std::memcpy(kept + name.size(), value.data(), value.size());
        name = std::string_view(kept, name.size());
        value = std::string_view(kept + name.size(), value.size());
    }
    while (bytes + size > limit) evictOldest();
    // Eviction has run by now, so the ring grows only if no slot was freed.
    if (entries == slotCapacity) growSlots();

    const std::size_t length = name.size() + value.size();
    makeRoom(length);
    char* p = arena.get() + arenaEnd;
    if (!name.empty()) std::memcpy(p, name.data(), name.size());
    if (!value.empty()) std::memcpy(p + name.size(), value.data(), value.size());
    newest = (newest + 1) & (slotCapacity - 1);
    // Both lengths fit in 16 bits because the entry is within the limit. The -1 links end a chain
    // until link() sets them.
    slots[newest] = {static_cast<std::uint32_t>(arenaEnd), static_cast<std::uint16_t>(name.size()),
                     static_cast<std::uint16_t>(value.size()), nameHash, fieldHash, -1, -1};
    // Comes after the slot is filled, because link() reads its hashes.
    link(newest);
    arenaEnd += length;
    ++entries;
    bytes += static_cast<std::uint32_t>(size);
}

// Prefers a full match over a newer entry that shares only the name. `wantName` is false when the
// caller already has a name index, which spares the second search.
TableMatch DynamicTable::find(std::string_view name, std::string_view value, std::uint32_t nameHash,
                              std::uint32_t fieldHash, bool wantName) const {
    const auto sameName = [&](const Slot& s) {
        return s.nameLength == name.size() && sameBytes(arena.get() + s.offset, name.data(), name.size());
    };
    const auto sameField = [&](const Slot& s) {
        // Different fields can share a bucket or even a hash, so the lengths and octets decide.
        return s.fieldHash == fieldHash && s.valueLength == value.size() && sameName(s) &&
               sameBytes(arena.get() + s.offset + s.nameLength, value.data(), value.size());
    };
    if (chains) {
        for (std::int16_t p = chains[fieldHash & (kBuckets - 1)]; p >= 0; p = slots[static_cast<std::size_t>(p)].nextByField) {
            if (sameField(slots[static_cast<std::size_t>(p)])) return {indexOf(static_cast<std::size_t>(p)), true};
        }
        if (!wantName) return {};
        for (std::int16_t p = chains[kBuckets + (nameHash & (kBuckets - 1))]; p >= 0;
             p = slots[static_cast<std::size_t>(p)].nextByName) {
            const Slot& s = slots[static_cast<std::size_t>(p)];
            if (s.nameHash == nameHash && sameName(s)) return {indexOf(static_cast<std::size_t>(p)), false};
        }
        return {};
    }
    TableMatch match;
    for (std::size_t i = 0; i < entries; ++i) {
        const Slot& s = slot(i);
        if (sameField(s)) return {static_cast<std::uint32_t>(i + 1), true};
        // The scan runs from the newest entry, so the first name match is kept while the search
        // for a full match goes on.
        if (wantName && match.index == 0 && s.nameHash == nameHash && sameName(s)) {
            match.index = static_cast<std::uint32_t>(i + 1);
        }
    }
    return match;
}

}  // namespace http2::hpack
