#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fileserver/open_file.h"

namespace fileserver {

// The regular files this thread opened during the current turn of its event loop, kept for
// the other requests of the same turn. Under load the requests for one file arrive together,
// and each would otherwise cost open(2), fstat(2) and close(2). Everything is forgotten once
// the handlers that were ready in this turn have run, so a file that is changed, replaced or
// made unreadable is seen by the next request just as without the cache, and no descriptor
// outlives the replies reading it. A thread without turns keeps nothing. Each thread runs its
// own event loop, so no locking.
class TurnFileCache {
public:
    static TurnFileCache& thisThread();

    // The file opened under `name` earlier in this turn, at its start.
    std::optional<OpenFile> find(std::string_view name) const;
    // Shares `file`, a regular file just opened under `name`, with the rest of the turn; a
    // full cache keeps nothing.
    void keep(std::string_view name, OpenFile& file);
    void clear();
    std::size_t size() const { return entries.size(); }

    static constexpr std::size_t kCapacity = 32;

private:
    struct Entry {
        std::string name;
        std::shared_ptr<SharedDescriptor> descriptor;
        struct stat status;
    };
    std::vector<Entry> entries;
    bool clearRequested = false;
};

}  // namespace fileserver
