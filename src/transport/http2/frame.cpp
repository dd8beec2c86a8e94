/*
 * Translates between HTTP/2 frames and their wire bytes in both directions, without keeping any
 * connection state. On the reading side, readFrame decodes the 9-byte header, waits until the
 * whole payload is there, then hands it to the parser for its type, which returns a frame, a fault
 * for the stream or the connection, or a truncation. Parsed frames view the input rather than copy
 * variable-length payloads. On the writing side, each append function reserves room at the end of
 * the output buffer and fills in header and payload there. Header blocks take two steps, begin and
 * finish, because their length is known only after encoding.
 */
#include "transport/http2/frame.h"

// GCC 12 at -O2 takes the nested variants built here for uninitialised (a known false positive).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cstdio>
#include <cstring>

namespace http2 {
namespace {

// Reads big-endian. The bytes are widened to unsigned 32 bits before the shift, since a byte of
// 0x80 or more shifted by 24 as a plain int would run into the sign bit.
std::uint32_t read32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void write32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Writes the 9 header bytes at `p`: 3 of length, then type, flags and 4 of stream ID. The length
// field has 24 bits, so anything above 16777215 would lose its high bits; callers must stay below
// that. The reserved top bit of the stream ID goes out as 0.
void writeHeader(std::uint8_t* p, std::uint32_t length, FrameType type, std::uint8_t flags, std::uint32_t streamId) {
    p[0] = static_cast<std::uint8_t>(length >> 16);
    p[1] = static_cast<std::uint8_t>(length >> 8);
    p[2] = static_cast<std::uint8_t>(length);
    p[3] = static_cast<std::uint8_t>(type);
    p[4] = flags;
    write32(p + 5, streamId & 0x7fffffff);
}

// Needs 5 readable bytes at `p`. The top bit of the first four is the exclusive flag, the rest the
// stream depended on. The weight byte is sent as one less than its meaning, so 255 becomes 256,
// which is why the field is wider than a byte.
PriorityParam readPriority(const std::uint8_t* p) {
    const std::uint32_t v = read32(p);
    return {v & 0x7fffffff, (v >> 31) != 0, static_cast<std::uint16_t>(p[4] + 1)};
}

ConnectionError protocolError() { return {ErrorCode::ProtocolError}; }
ConnectionError frameSizeError() { return {ErrorCode::FrameSizeError}; }

using Outcome = decltype(FrameRead::outcome);

// Each parser sees a whole frame: `p` holds exactly header.length bytes. The checks run in
// the order the frame-format rules list them for each type.
Outcome parseData(const FrameHeader& h, const std::uint8_t* p) {
    // DATA belongs to a stream, so stream 0 ends the connection.
    if (h.streamId == 0) return protocolError();
    std::size_t padding = 0, start = 0;
    if (h.has(flag::Padded)) {
        if (h.length < 1) return TruncatedFrame{};
        padding = p[0];
        start = 1;
        // The pad length byte itself counts in header.length. With length 10 and padding 3, the
        // data is the 6 bytes after the first; padding 9 is the most allowed and leaves the data
        // empty. Without this check the subtraction below would wrap around.
        if (padding > h.length - 1) return protocolError();
    }
    return Frame{DataFrame{h, {p + start, h.length - start - padding}}};
}

// The optional parts come in a fixed order: pad length, priority fields, fragment, padding.
// `start` moves past each one present, so the later checks measure only what is left.
Outcome parseHeaders(const FrameHeader& h, const std::uint8_t* p) {
    if (h.streamId == 0) return protocolError();
    std::size_t padding = 0, start = 0;
    if (h.has(flag::Padded)) {
        if (h.length < 1) return TruncatedFrame{};
        padding = p[0];
        start = 1;
    }
    HeadersFrame f{h, std::nullopt, {}};
    if (h.has(flag::Priority)) {
        // `start` is at most 1 and, when it is 1, the length was checked to be at least 1, so the
        // subtraction cannot wrap.
        if (h.length - start < 5) return TruncatedFrame{};
        f.priority = readPriority(p + start);
        start += 5;
    }
    // Unlike in DATA, too much padding here faults only the stream. With length 20, padding and
    // priority both present, `start` is 6 and up to 14 bytes of padding pass.
    if (padding > h.length - start) return StreamError{h.streamId, ErrorCode::ProtocolError};
    f.fragment = {p + start, h.length - start - padding};
    return Frame{f};
}

Outcome parsePriority(const FrameHeader& h, const std::uint8_t* p) {
    if (h.streamId == 0) return protocolError();
    if (h.length != 5) return frameSizeError();
    return Frame{PriorityFrame{h, readPriority(p)}};
}

// The length is tested before the stream ID, so a frame wrong in both reports FRAME_SIZE_ERROR;
// PRIORITY tests them the other way round. The error code is kept as a raw number because a peer
// may send one outside ErrorCode.
Outcome parseRstStream(const FrameHeader& h, const std::uint8_t* p) {
    if (h.length != 4) return frameSizeError();
    if (h.streamId == 0) return protocolError();
    return Frame{RstStreamFrame{h, read32(p)}};
}

// Of the values, only the initial window size is checked here, against the largest window of
// 2147483647. Other settings, unknown identifiers included, pass through unchanged. An empty
// payload is valid, with or without ACK.
Outcome parseSettings(const FrameHeader& h, const std::uint8_t* p) {
    if (h.has(flag::Ack) && h.length > 0) return frameSizeError();
    if (h.streamId != 0) return protocolError();
    if (h.length % 6 != 0) return frameSizeError();
    SettingsFrame f{h, {p, h.length}};
    for (std::size_t i = 0; i < f.count(); ++i) {
        const Setting s = f.at(i);
        if (s.id == static_cast<std::uint16_t>(SettingId::InitialWindowSize) && s.value > kMaxWindowSize) {
            return ConnectionError{ErrorCode::FlowControlError};
        }
    }
    return Frame{f};
}

// A client may never send PUSH_PROMISE: every one is a connection error, its format faults
// included, but for a missing pad length, which ends the connection like any other.
Outcome parsePushPromise(const FrameHeader& h) {
    if (h.streamId == 0) return protocolError();
    if (h.has(flag::Padded) && h.length < 1) return TruncatedFrame{};
    return protocolError();
}

Outcome parsePing(const FrameHeader& h, const std::uint8_t* p) {
    if (h.length != 8) return frameSizeError();
    if (h.streamId != 0) return protocolError();
    PingFrame f{h, {}};
    std::memcpy(f.data.data(), p, 8);
    return Frame{f};
}

// The 8 fixed bytes are the last stream ID and the error code; whatever follows is debug data,
// empty when the length is exactly 8.
Outcome parseGoaway(const FrameHeader& h, const std::uint8_t* p) {
    if (h.streamId != 0) return protocolError();
    if (h.length < 8) return frameSizeError();
    return Frame{GoawayFrame{h, read32(p) & 0x7fffffff, read32(p + 4), {p + 8, h.length - 8}}};
}

Outcome parseWindowUpdate(const FrameHeader& h, const std::uint8_t* p) {
    if (h.length != 4) return frameSizeError();
    // The reserved bit is cleared before the test for zero, so a sent value of 0x80000000 counts
    // as a zero increment. That is a connection error on stream 0 and a stream error elsewhere.
    const std::uint32_t increment = read32(p) & 0x7fffffff;
    if (increment == 0) {
        if (h.streamId == 0) return protocolError();
        return StreamError{h.streamId, ErrorCode::ProtocolError};
    }
    return Frame{WindowUpdateFrame{h, increment}};
}

// CONTINUATION has no padding or priority, so the whole payload is fragment. Whether it follows an
// unfinished header block is not checked here.
Outcome parseContinuation(const FrameHeader& h, const std::uint8_t* p) {
    if (h.streamId == 0) return protocolError();
    return Frame{ContinuationFrame{h, {p, h.length}}};
}

// Indexed by the wire value, so the names must stay in FrameType order; returns null for types
// above 9.
const char* typeName(std::uint8_t type) {
    static constexpr const char* kNames[] = {"DATA", "HEADERS", "PRIORITY", "RST_STREAM", "SETTINGS",
                                             "PUSH_PROMISE", "PING", "GOAWAY", "WINDOW_UPDATE", "CONTINUATION"};
    return type < std::size(kNames) ? kNames[type] : nullptr;
}

}  // namespace

// Does no bounds check: `i` must be below count(). The entry 00 04 00 00 ff ff reads as identifier
// 4 with value 65535.
Setting SettingsFrame::at(std::size_t i) const {
    const std::uint8_t* p = entries.data() + i * 6;
    return {static_cast<std::uint16_t>((p[0] << 8) | p[1]), read32(p + 2)};
}

std::optional<FrameHeader> decodeFrameHeader(std::span<const std::uint8_t> input) {
    if (input.size() < kFrameHeaderSize) return std::nullopt;
    const std::uint8_t* p = input.data();
    return FrameHeader{(std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2], p[3], p[4],
                       read32(p + 5) & 0x7fffffff};
}

FrameRead readFrame(std::span<const std::uint8_t> input, std::uint32_t maxPayload) {
    const auto header = decodeFrameHeader(input);
    if (!header) return {0, NeedMore{}};
    const FrameHeader& h = *header;
    // Tested before the payload has arrived, so an oversized frame is refused at once instead of
    // being buffered first.
    if (h.length > maxPayload) return {0, ConnectionError{ErrorCode::FrameSizeError, false}};
    // A decoded header means at least 9 bytes of input, so this subtraction cannot wrap.
    if (input.size() - kFrameHeaderSize < h.length) return {0, NeedMore{}};
    const std::uint8_t* p = input.data() + kFrameHeaderSize;

    Outcome outcome = [&]() -> Outcome {
        switch (static_cast<FrameType>(h.type)) {
        case FrameType::Data: return parseData(h, p);
        case FrameType::Headers: return parseHeaders(h, p);
        case FrameType::Priority: return parsePriority(h, p);
        case FrameType::RstStream: return parseRstStream(h, p);
        case FrameType::Settings: return parseSettings(h, p);
        case FrameType::PushPromise: return parsePushPromise(h);
        case FrameType::Ping: return parsePing(h, p);
        case FrameType::Goaway: return parseGoaway(h, p);
        case FrameType::WindowUpdate: return parseWindowUpdate(h, p);
        case FrameType::Continuation: return parseContinuation(h, p);
        }
        // Types above 9 match no case and arrive here; their payload is not looked at.
        return Frame{UnknownFrame{h}};
    }();
    // A frame refused by its parser is still consumed whole, so after a stream error the next read
    // starts at the next frame header.
    return {kFrameHeaderSize + h.length, std::move(outcome)};
}

std::string frameSummary(const FrameHeader& header) {
    char text[64];
    if (const char* name = typeName(header.type)) {
        std::snprintf(text, sizeof text, "[FrameHeader %s len=%u]", name, header.length);
    } else {
        std::snprintf(text, sizeof text, "[FrameHeader UNKNOWN_FRAME_TYPE_%u len=%u]", header.type, header.length);
    }
    return text;
}

void appendFrameHeader(ByteBuffer& out, std::uint32_t length, FrameType type, std::uint8_t flags,
                       std::uint32_t streamId) {
    writeHeader(out.extend(kFrameHeaderSize), length, type, flags, streamId);
}

void appendSettings(ByteBuffer& out, std::span<const Setting> settings) {
    const auto length = static_cast<std::uint32_t>(settings.size() * 6);
    std::uint8_t* p = out.extend(kFrameHeaderSize + length);
    writeHeader(p, length, FrameType::Settings, 0, 0);
    p += kFrameHeaderSize;
    for (const Setting& s : settings) {
        p[0] = static_cast<std::uint8_t>(s.id >> 8);
        p[1] = static_cast<std::uint8_t>(s.id);
        write32(p + 2, s.value);
        p += 6;
    }
}

void appendSettingsAck(ByteBuffer& out) { appendFrameHeader(out, 0, FrameType::Settings, flag::Ack, 0); }

// Echoes the 8 bytes received, as the peer matches the reply to its PING by them.
void appendPingAck(ByteBuffer& out, const std::array<std::uint8_t, 8>& data) {
    std::uint8_t* p = out.extend(kFrameHeaderSize + 8);
    writeHeader(p, 8, FrameType::Ping, flag::Ack, 0);
    std::memcpy(p + kFrameHeaderSize, data.data(), 8);
}

void appendGoaway(ByteBuffer& out, std::uint32_t lastStreamId, ErrorCode code, std::string_view debugData) {
    const auto length = static_cast<std::uint32_t>(8 + debugData.size());
    std::uint8_t* p = out.extend(kFrameHeaderSize + length);
    writeHeader(p, length, FrameType::Goaway, 0, 0);
    // Offsets 9, 13 and 17 are the frame header's 9 bytes plus 0, 4 and 8 into the payload.
    write32(p + 9, lastStreamId & 0x7fffffff);
    write32(p + 13, static_cast<std::uint32_t>(code));
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!debugData.empty()) std::memcpy(p + 17, debugData.data(), debugData.size());
}

void appendWindowUpdate(ByteBuffer& out, std::uint32_t streamId, std::uint32_t increment) {
    std::uint8_t* p = out.extend(kFrameHeaderSize + 4);
    writeHeader(p, 4, FrameType::WindowUpdate, 0, streamId);
    write32(p + 9, increment & 0x7fffffff);
}

void appendRstStream(ByteBuffer& out, std::uint32_t streamId, ErrorCode code) {
    std::uint8_t* p = out.extend(kFrameHeaderSize + 4);
    writeHeader(p, 4, FrameType::RstStream, 0, streamId);
    write32(p + 9, static_cast<std::uint32_t>(code));
}

void appendData(ByteBuffer& out, std::uint32_t streamId, std::span<const std::uint8_t> data, bool endStream) {
    std::uint8_t* p = out.extend(kFrameHeaderSize + data.size());
    writeHeader(p, static_cast<std::uint32_t>(data.size()), FrameType::Data, endStream ? flag::EndStream : 0,
                streamId);
    if (!data.empty()) std::memcpy(p + kFrameHeaderSize, data.data(), data.size());
}

// The header is complete on return, so the caller must fill exactly `length` bytes. END_STREAM is
// not set, so ending the stream takes another frame.
std::uint8_t* appendDataRoom(ByteBuffer& out, std::uint32_t streamId, std::size_t length) {
    std::uint8_t* p = out.extend(kFrameHeaderSize + length);
    writeHeader(p, static_cast<std::uint32_t>(length), FrameType::Data, 0, streamId);
    return p + kFrameHeaderSize;
}

// The mark is an offset, not a pointer, so it stays valid when the buffer grows while the block is
// encoded.
std::size_t beginHeaderBlock(ByteBuffer& out) {
    const std::size_t mark = out.size();
    out.extend(kFrameHeaderSize);
    return mark;
}

void finishHeaderBlock(ByteBuffer& out, std::size_t mark, std::uint32_t streamId, bool endStream) {
    // Everything after the reserved header counts as the block, so nothing else may be appended
    // between begin and finish. An empty block gives one HEADERS frame of length 0.
    const std::size_t blockLength = out.size() - mark - kFrameHeaderSize;
    const std::uint8_t endStreamFlag = endStream ? flag::EndStream : 0;
    if (blockLength <= kMaxHeaderFragment) {
        writeHeader(out.data() + mark, static_cast<std::uint32_t>(blockLength), FrameType::Headers,
                    endStreamFlag | flag::EndHeaders, streamId);
        return;
    }
    // Make room for a CONTINUATION header before every further piece, moving the pieces
    // from the last to the first so that none is overwritten before it moves.
    const std::size_t pieces = (blockLength + kMaxHeaderFragment - 1) / kMaxHeaderFragment;
    // A block of 40000 bytes makes 3 pieces and needs 18 more bytes. The base pointer is taken
    // only afterwards, as growing may move the storage.
    out.extend((pieces - 1) * kFrameHeaderSize);
    std::uint8_t* base = out.data() + mark;
    for (std::size_t i = pieces; i-- > 0;) {
        // `from` is where the piece lies now, `to` where its frame header goes. For the third
        // piece of 40000 bytes, `from` is 32777, `to` is 32786 and the length is 7232, so its
        // payload moves up 18 bytes to 32795. The first piece is already in place.
        const std::size_t from = kFrameHeaderSize + i * kMaxHeaderFragment;
        const std::size_t to = i * (kFrameHeaderSize + kMaxHeaderFragment);
        const std::size_t length = i + 1 == pieces ? blockLength - i * kMaxHeaderFragment : kMaxHeaderFragment;
        if (i != 0) std::memmove(base + to + kFrameHeaderSize, base + from, length);
        const bool last = i + 1 == pieces;
        writeHeader(base + to, static_cast<std::uint32_t>(length), i == 0 ? FrameType::Headers : FrameType::Continuation,
                    static_cast<std::uint8_t>((i == 0 ? endStreamFlag : 0) | (last ? flag::EndHeaders : 0)), streamId);
    }
}

void appendHeaderBlock(ByteBuffer& out, std::uint32_t streamId, std::span<const std::uint8_t> block,
                       bool endStream) {
    const std::size_t mark = beginHeaderBlock(out);
    out.append(block);
    finishHeaderBlock(out, mark, streamId, endStream);
}

}  // namespace http2
