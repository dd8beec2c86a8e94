#pragma once

namespace tls {

// True when the processor has instructions for AES and for carry-less multiplication, which
// make AES-GCM faster than ChaCha20-Poly1305. Asked once, then cached.
[[nodiscard]] bool hasAesHardware();

// True when large memcpy calls may run many times slower for some relative alignments of
// source and destination: AMD processors with fast string copies, where glibc copies with
// `rep movsb` and a destination 1 to 31 bytes past the source modulo 64 copies at a
// twentieth of the usual rate (measured on an EPYC: 1.7 against 30 GB/s for 16 KiB). Other
// EPYC hosts copy at every alignment alike, so the first call times a few copies to find out.
[[nodiscard]] bool hasSlowMisalignedStringCopy();

}  // namespace tls
