#pragma once

#include <cstdint>
#include <string>

namespace http2 {

// The error codes of RFC 7540 section 7, as RST_STREAM and GOAWAY carry them.
enum class ErrorCode : std::uint32_t {
    NoError = 0x0,
    ProtocolError = 0x1,
    InternalError = 0x2,
    FlowControlError = 0x3,
    SettingsTimeout = 0x4,
    StreamClosed = 0x5,
    FrameSizeError = 0x6,
    RefusedStream = 0x7,
    Cancel = 0x8,
    CompressionError = 0x9,
    ConnectError = 0xa,
    EnhanceYourCalm = 0xb,
    InadequateSecurity = 0xc,
    Http11Required = 0xd,
};

// "PROTOCOL_ERROR"; any code without a name reads "unknown error code 0x1f".
std::string errorCodeName(std::uint32_t code);
inline std::string errorCodeName(ErrorCode code) { return errorCodeName(static_cast<std::uint32_t>(code)); }

// A fault that ends the whole connection with GOAWAY. `logged` is false for the faults that
// end it without a log line (a frame too large, a connection window overflow).
struct ConnectionError {
    ErrorCode code;
    bool logged = true;
    bool operator==(const ConnectionError&) const = default;
};

// A fault that ends one stream with RST_STREAM; the connection goes on.
struct StreamError {
    std::uint32_t streamId;
    ErrorCode code;
    bool operator==(const StreamError&) const = default;
};

}  // namespace http2
