#include "transport/tls/cpu_features.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tls {

bool hasAesHardware() {
    static const bool has = [] {
#if defined(__x86_64__) || defined(__i386__)
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
        return (c & bit_AES) != 0 && (c & bit_PCLMUL) != 0;
#else
        // Elsewhere there is no cheap way to ask; ChaCha20 is the safe choice without AES units.
        return false;
#endif
    }();
    return has;
}

namespace {

// The best of a few timings of 16 copies of 16 KiB from `from` to `to`.
std::chrono::nanoseconds bestCopyTime(char* to, const char* from, std::size_t len) {
    auto best = std::chrono::nanoseconds::max();
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 16; ++i) {
            std::memcpy(to, from, len);
            // The copies are never read: keep the compiler from dropping them.
            asm volatile("" : : "r"(to) : "memory");
        }
        best = std::min(best, std::chrono::steady_clock::now() - start);
    }
    return best;
}

// Whether a copy to a destination 16 bytes past the source modulo 64 is much slower here than
// an aligned one. Processors of the same family differ in this (and so do the hosts of virtual
// machines), so the answer comes from timing rather than from the model.
bool misalignedCopyMeasuredSlow() {
    constexpr std::size_t kLen = 16384;
    auto buffer = std::make_unique<char[]>(3 * kLen + 256);
    const auto base = reinterpret_cast<std::uintptr_t>(buffer.get());
    char* from = buffer.get() + ((64 - (base & 63)) & 63);
    char* aligned = from + kLen + 64;
    char* skewed = aligned + kLen + 64 + 16;
    std::memset(buffer.get(), 1, 3 * kLen + 256);
    volatile std::size_t len = kLen;   // a length the compiler cannot see: glibc's memcpy, as OpenSSL calls it
    (void)bestCopyTime(aligned, from, len);
    const auto fast = bestCopyTime(aligned, from, len);
    const auto slow = bestCopyTime(skewed, from, len);
    return slow > 3 * fast;
}

}  // namespace

bool hasSlowMisalignedStringCopy() {
    static const bool has = [] {
#if defined(__x86_64__) || defined(__i386__)
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(0, &a, &b, &c, &d) == 0) return false;
        // "AuthenticAMD"
        const bool amd = b == 0x68747541 && d == 0x69746e65 && c == 0x444d4163;
        if (!amd || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
        if ((b & (1u << 9)) == 0) return false;   // ERMS: enhanced rep movsb
        return misalignedCopyMeasuredSlow();
#else
        return false;
#endif
    }();
    return has;
}

}  // namespace tls
