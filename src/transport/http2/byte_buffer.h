#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace http2 {

// A growable byte buffer that encoders append to without initialising the bytes first: the
// connection's output buffer and the HPACK encoder's scratch. Pointers from `extend` live
// until the next call that grows the buffer.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&&) noexcept = default;
    ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

    // Appends `n` uninitialised bytes and returns where they start.
    std::uint8_t* extend(std::size_t n) {
        if (allocated - length < n) grow(n);
        std::uint8_t* at = storage.get() + length;
        length += n;
        return at;
    }
    // Drops the last `n` bytes (n <= size()).
    void shrink(std::size_t n) { length -= n; }
    // Drops the first `n` bytes (n <= size()), moving the rest to the front.
    void dropFront(std::size_t n) {
        if (n < length) std::memmove(storage.get(), storage.get() + n, length - n);
        length -= n;
    }
    void append(std::span<const std::uint8_t> bytes) {
        if (!bytes.empty()) std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
    }
    void append(std::string_view text) {
        if (!text.empty()) std::memcpy(extend(text.size()), text.data(), text.size());
    }
    void push(std::uint8_t byte) { *extend(1) = byte; }
    void clear() { length = 0; }
    // Gives the storage back.
    void release() {
        storage.reset();
        length = allocated = 0;
    }
    void reserve(std::size_t n) {
        if (allocated < n) grow(n - length);
    }

    std::uint8_t* data() { return storage.get(); }
    const std::uint8_t* data() const { return storage.get(); }
    std::size_t size() const { return length; }
    std::size_t capacity() const { return allocated; }
    bool empty() const { return length == 0; }
    std::span<const std::uint8_t> bytes() const { return {storage.get(), length}; }
    std::uint8_t& operator[](std::size_t i) { return storage[i]; }

private:
    void grow(std::size_t n) {
        std::size_t want = allocated < 256 ? 256 : allocated * 2;
        if (want - length < n) want = length + n;
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(want);
        if (length != 0) std::memcpy(bigger.get(), storage.get(), length);
        storage = std::move(bigger);
        allocated = want;
    }

    std::unique_ptr<std::uint8_t[]> storage;
    std::size_t length = 0;
    std::size_t allocated = 0;
};

}  // namespace http2
