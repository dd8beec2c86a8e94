#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tls {

// This thread's spare I/O buffers. A connection that goes idle gives its buffers back here
// instead of to malloc, and the next connection that gets busy takes one: idle connections
// hold no buffer, and busy ones do not pay for growing one each time. Single-threaded per
// worker, so no lock; a few buffers of bounded size are kept.
template <class Buffer>
class SpareBuffers {
public:
    static constexpr std::size_t kKept = 8;
    static constexpr std::size_t kLargest = 256 * 1024;

    // Leaves `b` empty and without storage.
    static void give(Buffer& b) {
        auto& spares = list();
        if (b.capacity() != 0 && b.capacity() <= kLargest && spares.size() < kKept) {
            b.clear();
            spares.push_back(std::move(b));
        }
        b = Buffer();
    }
    // Gives `b` a spare's storage when it has none of its own.
    static void take(Buffer& b) {
        auto& spares = list();
        if (b.capacity() == 0 && !spares.empty()) {
            b = std::move(spares.back());
            spares.pop_back();
        }
    }

private:
    static std::vector<Buffer>& list() {
        thread_local std::vector<Buffer> spares;
        return spares;
    }
};

}  // namespace tls
