#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tls {

// The byte buffers of finished requests and of connections gone idle, kept by the thread for
// its next requests. A keep-alive request over HTTP/1.x takes four (input, output and reply
// buffer, and the stream's encrypted output) of 1 to 4 KiB, sizes that glibc serves from its
// shared bins rather than from the thread's own cache, and an idle connection holds none, so
// each request allocated and freed all of them.
class SpareBuffers {
public:
    static constexpr std::size_t kKept = 16;
    // Larger ones (a big file's output) go back to the allocator: idle memory stays small.
    static constexpr std::size_t kLargestKept = 16 * 1024 + 64;

    // An empty string with room for at least `capacity` bytes.
    static std::string take(std::size_t capacity) {
        auto& kept = spares();
        for (std::size_t i = kept.size(); i-- > 0;) {
            if (kept[i].capacity() >= capacity) {
                std::string s = std::move(kept[i]);
                if (i + 1 != kept.size()) kept[i] = std::move(kept.back());
                kept.pop_back();
                return s;
            }
        }
        std::string s;
        s.reserve(capacity);
        return s;
    }

    // Keeps the string's buffer for a later take, or frees it; `s` is left empty.
    static void give(std::string& s) {
        auto& kept = spares();
        if (s.capacity() > std::string().capacity() && s.capacity() <= kLargestKept && kept.size() < kKept) {
            s.clear();
            kept.push_back(std::move(s));
        }
        std::string().swap(s);
    }

    static std::size_t keptHere() { return spares().size(); }

private:
    static std::vector<std::string>& spares() {
        thread_local std::vector<std::string> kept = [] {
            std::vector<std::string> v;
            v.reserve(kKept);
            return v;
        }();
        return kept;
    }
};

}  // namespace tls
