#include "transport/tls/cpu_features.h"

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

bool hasSlowMisalignedStringCopy() {
    static const bool has = [] {
#if defined(__x86_64__) || defined(__i386__)
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(0, &a, &b, &c, &d) == 0) return false;
        // "AuthenticAMD"
        const bool amd = b == 0x68747541 && d == 0x69746e65 && c == 0x444d4163;
        if (!amd || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
        return (b & (1u << 9)) != 0;   // ERMS: enhanced rep movsb
#else
        return false;
#endif
    }();
    return has;
}

}  // namespace tls
