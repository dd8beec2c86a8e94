/*
 * Turns HTTP/2 error codes into readable names by indexing a table whose order must match the
 * numeric values.
 */
#include "transport/http2/error_code.h"

#include <array>
#include <cstdio>

namespace http2 {

std::string errorCodeName(std::uint32_t code) {
    static constexpr std::array<const char*, 14> kNames = {
        "NO_ERROR",       "PROTOCOL_ERROR", "INTERNAL_ERROR",    "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
        "STREAM_CLOSED",  "FRAME_SIZE_ERROR", "REFUSED_STREAM",  "CANCEL",             "COMPRESSION_ERROR",
        "CONNECT_ERROR",  "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED",
    };
    // Code 0xd gives the last name; 0xe and above fall through to the hexadecimal text.
    if (code < kNames.size()) return kNames[code];
    char text[40];
    std::snprintf(text, sizeof text, "unknown error code 0x%x", code);
    return text;
}

}  // namespace http2
