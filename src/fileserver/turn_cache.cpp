/*
 * Lets requests of one event-loop turn share opened regular files through a per-thread cache that
 * is emptied when the turn ends.
 */
#include "fileserver/turn_cache.h"

#include "turn.h"

namespace fileserver {

TurnFileCache& TurnFileCache::thisThread() {
    thread_local TurnFileCache cache;
    return cache;
}

std::optional<OpenFile> TurnFileCache::find(std::string_view name) const {
    for (const Entry& e : entries) {
        if (e.name == name) return OpenFile(e.descriptor, e.status);
    }
    return std::nullopt;
}

void TurnFileCache::keep(std::string_view name, OpenFile& file) {
    if (!file.positional() || entries.size() >= kCapacity || !turn::available()) return;
    // One clearing serves the whole turn; clear() lowers the flag so that the next turn's first
    // file asks again.
    if (!clearRequested) {
        turn::atEnd([] { TurnFileCache::thisThread().clear(); });
        clearRequested = true;
    }
    entries.push_back(Entry{std::string(name), file.share(), file.status});
}

void TurnFileCache::clear() {
    entries.clear();
    clearRequested = false;
}

}  // namespace fileserver
