#pragma once

#include <cstddef>
#include <memory>
#include <new>

// Blocks the size of one TLS record buffer, kept by the thread that frees them for its next
// allocation of that size. A keep-alive request takes three such buffers (OpenSSL's read and
// write buffers, which it frees whenever they are empty, and the stream's input) and gives them
// back when its connection goes idle; glibc keeps only blocks of up to about 1 KiB per thread,
// so each of these went through the allocator's shared bins, twice per request.
namespace tls::record_blocks {

// Requests of this range are served with a block of kBlock bytes.
constexpr std::size_t kMin = 16384;
constexpr std::size_t kBlock = 16384 + 1024;
// Blocks kept per thread: enough for the connections of one turn, little for an idle server.
constexpr std::size_t kKept = 8;

// A block from malloc of at least `size` bytes; a kept one when `size` is in the range.
void* take(std::size_t size);
// Frees a block from malloc, or keeps it when it is a record block and the thread has room.
void give(void* block) noexcept;
// How many blocks this thread keeps now.
std::size_t keptHere() noexcept;

// Routes OpenSSL's allocations through take and give. Called first thing in main: OpenSSL
// accepts allocation functions only before its first allocation, and refuses them after (then
// it keeps glibc's, which are compatible: every block still comes from malloc).
void installForOpenSsl() noexcept;

struct Giver {
    void operator()(char* block) const noexcept { give(block); }
};
using Buffer = std::unique_ptr<char[], Giver>;
inline Buffer takeBuffer(std::size_t size) {
    void* block = take(size);
    if (block == nullptr) throw std::bad_alloc();
    return Buffer(static_cast<char*>(block));
}

}  // namespace tls::record_blocks
