#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "transport/http2/byte_buffer.h"
#include "transport/http2/error_code.h"

namespace http2 {

inline constexpr std::size_t kFrameHeaderSize = 9;
// The largest payload read: the SETTINGS_MAX_FRAME_SIZE the server announces.
inline constexpr std::uint32_t kMaxReadPayload = 1048576;
// Header blocks go out in pieces of at most this, whatever frame size the client allows.
inline constexpr std::size_t kMaxHeaderFragment = 16384;
inline constexpr std::uint32_t kMaxWindowSize = 2147483647;

// The ten frame types of RFC 7540 section 6.
enum class FrameType : std::uint8_t {
    Data = 0x0,
    Headers = 0x1,
    Priority = 0x2,
    RstStream = 0x3,
    Settings = 0x4,
    PushPromise = 0x5,
    Ping = 0x6,
    Goaway = 0x7,
    WindowUpdate = 0x8,
    Continuation = 0x9,
};

namespace flag {
inline constexpr std::uint8_t EndStream = 0x1;
inline constexpr std::uint8_t Ack = 0x1;
inline constexpr std::uint8_t EndHeaders = 0x4;
inline constexpr std::uint8_t Padded = 0x8;
inline constexpr std::uint8_t Priority = 0x20;
}  // namespace flag

enum class SettingId : std::uint16_t {
    HeaderTableSize = 0x1,
    EnablePush = 0x2,
    MaxConcurrentStreams = 0x3,
    InitialWindowSize = 0x4,
    MaxFrameSize = 0x5,
    MaxHeaderListSize = 0x6,
};

struct Setting {
    std::uint16_t id;
    std::uint32_t value;
    bool operator==(const Setting&) const = default;
};

// The 9-octet frame header. `type` is kept as sent: unknown types are read and ignored.
struct FrameHeader {
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t streamId = 0;   // reserved bit cleared

    bool has(std::uint8_t f) const { return (flags & f) != 0; }
    bool is(FrameType t) const { return type == static_cast<std::uint8_t>(t); }
};

// Priority fields of PRIORITY and HEADERS frames; weight on its full scale 1 to 256.
struct PriorityParam {
    std::uint32_t streamDependency = 0;
    bool exclusive = false;
    std::uint16_t weight = 16;
    bool operator==(const PriorityParam&) const = default;
};

// Parsed frames. Their spans point into the buffer given to readFrame and die with it.
struct DataFrame {
    FrameHeader header;
    std::span<const std::uint8_t> data;   // without padding; header.length counts for flow control
    bool endStream() const { return header.has(flag::EndStream); }
};
struct HeadersFrame {
    FrameHeader header;
    std::optional<PriorityParam> priority;
    std::span<const std::uint8_t> fragment;
    bool endStream() const { return header.has(flag::EndStream); }
    bool endHeaders() const { return header.has(flag::EndHeaders); }
};
struct PriorityFrame {
    FrameHeader header;
    PriorityParam priority;
};
struct RstStreamFrame {
    FrameHeader header;
    std::uint32_t errorCode = 0;
};
struct SettingsFrame {
    FrameHeader header;
    std::span<const std::uint8_t> entries;   // 6 octets each
    bool ack() const { return header.has(flag::Ack); }
    std::size_t count() const { return entries.size() / 6; }
    Setting at(std::size_t i) const;
};
struct PingFrame {
    FrameHeader header;
    std::array<std::uint8_t, 8> data{};
    bool ack() const { return header.has(flag::Ack); }
};
struct GoawayFrame {
    FrameHeader header;
    std::uint32_t lastStreamId = 0;
    std::uint32_t errorCode = 0;
    std::span<const std::uint8_t> debugData;
};
struct WindowUpdateFrame {
    FrameHeader header;
    std::uint32_t increment = 0;   // reserved bit cleared, never 0
};
struct ContinuationFrame {
    FrameHeader header;
    std::span<const std::uint8_t> fragment;
    bool endHeaders() const { return header.has(flag::EndHeaders); }
};
struct UnknownFrame {
    FrameHeader header;
};

// PUSH_PROMISE has no type of its own here: a client may never send it (RFC 7540 section
// 8.2), so reading one is always a connection error.
using Frame = std::variant<DataFrame, HeadersFrame, PriorityFrame, RstStreamFrame, SettingsFrame, PingFrame,
                           GoawayFrame, WindowUpdateFrame, ContinuationFrame, UnknownFrame>;

// Not a whole frame yet: read more and call again with all the bytes.
struct NeedMore {};
// The frame ends inside a field it must hold (a pad length, priority fields, a promised
// stream ID): the connection ends at once, without GOAWAY and without a log line.
struct TruncatedFrame {};

struct FrameRead {
    // What the caller consumes: the whole frame (9 + length), but nothing for NeedMore and for
    // a frame too large to be read, after which nothing more can be read.
    std::size_t consumed = 0;
    std::variant<Frame, NeedMore, ConnectionError, StreamError, TruncatedFrame> outcome;
};

// The frame header at the front of `input`; nullopt while fewer than 9 bytes are there.
std::optional<FrameHeader> decodeFrameHeader(std::span<const std::uint8_t> input);

// Reads the frame at the front of `input` and applies the checks a frame's format allows
// without connection state. A payload over `maxPayload` is refused as soon as its header is
// there, with FRAME_SIZE_ERROR and no log line.
FrameRead readFrame(std::span<const std::uint8_t> input, std::uint32_t maxPayload = kMaxReadPayload);

// "[FrameHeader GOAWAY len=8]", the frame summary of the log lines.
std::string frameSummary(const FrameHeader& header);

// Serializers: each appends one whole frame (or a header block's frames) to `out`.
void appendFrameHeader(ByteBuffer& out, std::uint32_t length, FrameType type, std::uint8_t flags,
                       std::uint32_t streamId);
void appendSettings(ByteBuffer& out, std::span<const Setting> settings);
void appendSettingsAck(ByteBuffer& out);
void appendPingAck(ByteBuffer& out, const std::array<std::uint8_t, 8>& data);
void appendGoaway(ByteBuffer& out, std::uint32_t lastStreamId, ErrorCode code, std::string_view debugData = {});
void appendWindowUpdate(ByteBuffer& out, std::uint32_t streamId, std::uint32_t increment);
void appendRstStream(ByteBuffer& out, std::uint32_t streamId, ErrorCode code);
void appendData(ByteBuffer& out, std::uint32_t streamId, std::span<const std::uint8_t> data, bool endStream);
// A DATA frame without flags whose `length` payload bytes the caller writes at the pointer
// returned (valid until `out` grows again); out.shrink(kFrameHeaderSize + length) takes it back.
std::uint8_t* appendDataRoom(ByteBuffer& out, std::uint32_t streamId, std::size_t length);
// A header block written in place: beginHeaderBlock reserves the HEADERS frame header and
// returns a mark; the caller appends the encoded block; finishHeaderBlock cuts it into one
// HEADERS frame and as many CONTINUATION frames as needed, each fragment at most 16384
// bytes, END_HEADERS on the last and END_STREAM (when asked) on the HEADERS frame.
std::size_t beginHeaderBlock(ByteBuffer& out);
void finishHeaderBlock(ByteBuffer& out, std::size_t mark, std::uint32_t streamId, bool endStream);
// The same for a block already encoded elsewhere.
void appendHeaderBlock(ByteBuffer& out, std::uint32_t streamId, std::span<const std::uint8_t> block,
                       bool endStream);

}  // namespace http2
