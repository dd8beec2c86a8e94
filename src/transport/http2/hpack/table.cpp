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

// Static entries with the same name are neighbours; a name maps to its first index. The
// names are distinct enough that their length and two letters pick at most a few entries.
struct StaticIndex {
    // By name length (at most 27), the first entries with that length.
    std::array<std::array<std::uint8_t, 8>, 28> byLength{};
    StaticIndex() {
        for (std::uint32_t i = 1; i <= kStaticTableLength; ++i) {
            const HeaderField& f = kStatic[i - 1];
            if (i > 1 && kStatic[i - 2].name == f.name) continue;
            auto& row = byLength[f.name.size()];
            for (auto& cell : row) {
                if (cell == 0) {
                    cell = static_cast<std::uint8_t>(i);
                    break;
                }
                assert(&cell != &row.back());
            }
        }
    }
};
const StaticIndex kStaticIndex;

}  // namespace

HeaderField staticEntry(std::uint32_t index) { return kStatic[index - 1]; }

TableMatch findStatic(std::string_view name, std::string_view value) {
    if (name.size() >= kStaticIndex.byLength.size()) return {};
    for (const std::uint8_t first : kStaticIndex.byLength[name.size()]) {
        if (first == 0) break;
        if (std::memcmp(kStatic[first - 1].name.data(), name.data(), name.size()) != 0) continue;
        for (std::uint32_t i = first; i <= kStaticTableLength && kStatic[i - 1].name == name; ++i) {
            if (kStatic[i - 1].value == value) return {i, true};
        }
        return {first, false};
    }
    return {};
}

std::uint32_t hashName(std::string_view name) {
    // FNV-1a: good enough to skip most entries before comparing bytes.
    std::uint32_t h = 2166136261u;
    for (const char c : name) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    return h;
}

std::uint32_t hashField(std::uint32_t nameHash, std::string_view value) {
    std::uint32_t h = nameHash ^ 0x9e3779b9u;
    for (const char c : value) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    return h;
}

DynamicTable::DynamicTable(std::uint32_t maxSize) : limit(maxSize) { assert(maxSize <= kMaxTableSize); }

HeaderField DynamicTable::at(std::size_t i) const {
    const Slot& s = slot(i);
    const char* p = arena.get() + s.offset;
    return {{p, s.nameLength}, {p + s.nameLength, s.valueLength}};
}

void DynamicTable::evictOldest() {
    const Slot& s = slot(entries - 1);
    bytes -= s.nameLength + s.valueLength + kEntryOverhead;
    --entries;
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
    for (std::size_t i = 0; i < entries; ++i) grown[entries - 1 - i] = slot(i);
    slots = std::move(grown);
    slotCapacity = capacity;
    newest = entries == 0 ? capacity - 1 : entries - 1;
}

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
    for (std::size_t i = 0; i < entries; ++i) slot(i).offset -= static_cast<std::uint32_t>(oldest);
    arenaEnd = live;
}

void DynamicTable::add(std::string_view name, std::string_view value, std::uint32_t nameHash,
                       std::uint32_t fieldHash) {
    const std::size_t size = name.size() + value.size() + kEntryOverhead;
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
    if (entries == slotCapacity) growSlots();

    const std::size_t length = name.size() + value.size();
    makeRoom(length);
    char* p = arena.get() + arenaEnd;
    if (!name.empty()) std::memcpy(p, name.data(), name.size());
    if (!value.empty()) std::memcpy(p + name.size(), value.data(), value.size());
    newest = (newest + 1) & (slotCapacity - 1);
    slots[newest] = {static_cast<std::uint32_t>(arenaEnd), static_cast<std::uint16_t>(name.size()),
                     static_cast<std::uint16_t>(value.size()), nameHash, fieldHash};
    arenaEnd += length;
    ++entries;
    bytes += static_cast<std::uint32_t>(size);
}

TableMatch DynamicTable::find(std::string_view name, std::string_view value, std::uint32_t nameHash,
                              std::uint32_t fieldHash) const {
    TableMatch match;
    for (std::size_t i = 0; i < entries; ++i) {
        const Slot& s = slot(i);
        if (s.nameHash != nameHash || s.nameLength != name.size()) continue;
        const char* p = arena.get() + s.offset;
        if (!name.empty() && std::memcmp(p, name.data(), name.size()) != 0) continue;
        if (s.fieldHash == fieldHash && s.valueLength == value.size() &&
            (value.empty() || std::memcmp(p + s.nameLength, value.data(), value.size()) == 0)) {
            return {static_cast<std::uint32_t>(i + 1), true};
        }
        if (match.index == 0) match.index = static_cast<std::uint32_t>(i + 1);
    }
    return match;
}

}  // namespace http2::hpack
