// libFuzzer target for content sniffing: never an empty type, and nothing past 512 bytes counts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/body_sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string_view type = http::sniffContentType(bytes);
    if (type.empty()) __builtin_trap();
    if (size > http::kSniffLength && http::sniffContentType(bytes.substr(0, http::kSniffLength)) != type) {
        __builtin_trap();
    }
    return 0;
}
