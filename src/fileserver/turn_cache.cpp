#include "fileserver/turn_cache.h"

#include <utility>

#include <asio/post.hpp>

namespace fileserver {
namespace {

// Clears the cache when it runs, or when it is dropped unrun (a loop stopped or destroyed
// before the turn ended), so that a cache is never left waiting for a clear that will not
// come. Holds the cache weakly: the loop may outlive the thread and its cache.
class ClearAtTurnEnd {
public:
    explicit ClearAtTurnEnd(std::weak_ptr<TurnFileCache> cache_) : cache(std::move(cache_)) {}
    ClearAtTurnEnd(ClearAtTurnEnd&&) noexcept = default;
    ClearAtTurnEnd& operator=(ClearAtTurnEnd&&) = delete;
    ~ClearAtTurnEnd() { run(); }
    void operator()() { run(); }

private:
    void run() {
        if (auto c = std::exchange(cache, {}).lock()) c->clear();
    }
    std::weak_ptr<TurnFileCache> cache;
};

}  // namespace

TurnFileCache& TurnFileCache::thisThread() {
    thread_local const std::shared_ptr<TurnFileCache> cache = std::make_shared<TurnFileCache>();
    return *cache;
}

std::optional<OpenFile> TurnFileCache::find(std::string_view name) const {
    for (const Entry& e : entries) {
        if (e.name == name) return OpenFile(e.descriptor, e.status);
    }
    return std::nullopt;
}

void TurnFileCache::keep(std::string_view name, OpenFile& file, const asio::any_io_executor& loop) {
    if (!file.positional() || entries.size() >= kCapacity) return;
    if (!clearPosted) {
        // Posted now, it runs after the handlers already waiting to run in this turn.
        asio::post(loop, ClearAtTurnEnd(weak_from_this()));
        clearPosted = true;
    }
    entries.push_back(Entry{std::string(name), file.share(), file.status});
}

void TurnFileCache::clear() {
    entries.clear();
    clearPosted = false;
}

}  // namespace fileserver
