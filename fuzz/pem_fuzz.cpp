// libFuzzer target for the PEM scanner: any text, no crash, and every block it returns has a
// label without line ends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/tls/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const tls::PemBlock& block : tls::scanPem(text)) {
        if (block.label.find('\n') != std::string::npos || block.bytes.size() > size) __builtin_trap();
    }
    return 0;
}
