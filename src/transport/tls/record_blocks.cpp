#include "transport/tls/record_blocks.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdlib>

namespace tls::record_blocks {
namespace {

// Trivially destructible, so usable by OpenSSL's frees at any point of a thread's life; what a
// thread keeps when it ends is not given back (workers live as long as the process).
struct Kept {
    void* blocks[kKept];
    std::size_t count;
};
thread_local constinit Kept kept{};

// A block is a record block by its usable size: blocks of kBlock bytes, and the few others
// malloc makes as large, which serve as well.
bool isRecordBlock(void* block) noexcept {
    const std::size_t usable = ::malloc_usable_size(block);
    return usable >= kBlock && usable < kBlock + 64;
}

void* cryptoMalloc(std::size_t size, const char*, int) { return take(size); }
void* cryptoRealloc(void* block, std::size_t size, const char*, int) { return std::realloc(block, size); }
void cryptoFree(void* block, const char*, int) { give(block); }

}  // namespace

void* take(std::size_t size) {
    if (size < kMin || size > kBlock) return std::malloc(size);
    if (kept.count > 0) return kept.blocks[--kept.count];
    return std::malloc(kBlock);
}

void give(void* block) noexcept {
    if (block == nullptr) return;
    if (kept.count < kKept && isRecordBlock(block)) {
        kept.blocks[kept.count++] = block;
        return;
    }
    std::free(block);
}

std::size_t keptHere() noexcept { return kept.count; }

void installForOpenSsl() noexcept { (void)CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree); }

}  // namespace tls::record_blocks
