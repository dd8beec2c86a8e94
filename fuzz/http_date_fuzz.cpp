// libFuzzer target for the HTTP-date parser: whatever parses must come back unchanged through
// the IMF-fixdate writer and the parser again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto t = http::parseHttpDate(text)) {
        auto again = http::parseHttpDate(http::formatHttpDate(*t));
        if (!again || *again != *t) __builtin_trap();
    }
    return 0;
}
