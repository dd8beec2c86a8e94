#pragma once

namespace tls {

// True when the processor has instructions for AES and for carry-less multiplication, which
// make AES-GCM faster than ChaCha20-Poly1305. Asked once, then cached.
[[nodiscard]] bool hasAesHardware();

}  // namespace tls
