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

}  // namespace tls
