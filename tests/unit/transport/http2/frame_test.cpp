/*
 * Checks the frame reader and the frame writers against literal expectations. On the reading side,
 * built octets go through readFrame, and describe() flattens the resulting variant into one line
 * of text, so a table row can state a whole outcome as a string. On the writing side, the append
 * functions fill a ByteBuffer whose content is compared as hex. The header block test joins the
 * two sides by reading back what was written, so a failure there can come from either.
 */
#include "transport/http2/frame.h"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "frame_builder.h"

namespace {

using namespace http2;
using namespace http2::test;

std::string hex(std::span<const std::uint8_t> s) { return toHex(s.data(), s.size()); }

// Uses a visitor with one overload for each kind of frame; std::visit does not compile if an
// alternative has no matching overload, so a new frame type needs a line here. Padding is not
// printed, so a padded row passes only if the reader has already cut the padding from the data or
// fragment.
std::string describe(const Frame& f) {
    struct {
        std::string operator()(const DataFrame& d) {
            return "DATA " + std::to_string(d.header.streamId) + " [" + hex(d.data) + "]" + (d.endStream() ? " end" : "");
        }
        std::string operator()(const HeadersFrame& h) {
            std::string s = "HEADERS " + std::to_string(h.header.streamId) + " [" + hex(h.fragment) + "]";
            // The priority part is printed only when the frame carried one, which keeps an absent
            // priority distinct from a dependency on stream 0. An exclamation mark stands for the
            // exclusive bit.
            if (h.priority) {
                s += " dep=" + std::to_string(h.priority->streamDependency) + (h.priority->exclusive ? "!" : "") +
                     " w=" + std::to_string(h.priority->weight);
            }
            return s + (h.endStream() ? " end" : "") + (h.endHeaders() ? " eoh" : "");
        }
        std::string operator()(const PriorityFrame& p) {
            return "PRIORITY " + std::to_string(p.header.streamId) + " dep=" + std::to_string(p.priority.streamDependency) +
                   (p.priority.exclusive ? "!" : "") + " w=" + std::to_string(p.priority.weight);
        }
        // The code may be one without a name: errorCodeName then gives text such as "unknown error
        // code 0x1f", and the frame still counts as valid.
        std::string operator()(const RstStreamFrame& r) {
            return "RST_STREAM " + std::to_string(r.header.streamId) + " " + errorCodeName(r.errorCode);
        }
        // Settings are printed in payload order with their numeric ids, so unknown ids such as 99
        // show up as well.
        std::string operator()(const SettingsFrame& s) {
            std::string out = s.ack() ? "SETTINGS ack" : "SETTINGS";
            for (std::size_t i = 0; i < s.count(); ++i) {
                out += " " + std::to_string(s.at(i).id) + "=" + std::to_string(s.at(i).value);
            }
            return out;
        }
        std::string operator()(const PingFrame& p) {
            return std::string("PING") + (p.ack() ? " ack" : "") + " [" + hex(p.data) + "]";
        }
        std::string operator()(const GoawayFrame& g) {
            return "GOAWAY last=" + std::to_string(g.lastStreamId) + " " + errorCodeName(g.errorCode) + " [" +
                   hex(g.debugData) + "]";
        }
        // The increment is printed without the reserved top bit: 0xffffffff on the wire becomes
        // 2147483647, while 0x80000000 becomes 0 and is refused before it gets here.
        std::string operator()(const WindowUpdateFrame& w) {
            return "WINDOW_UPDATE " + std::to_string(w.header.streamId) + " +" + std::to_string(w.increment);
        }
        std::string operator()(const ContinuationFrame& c) {
            return "CONTINUATION " + std::to_string(c.header.streamId) + " [" + hex(c.fragment) + "]" +
                   (c.endHeaders() ? " eoh" : "");
        }
        std::string operator()(const UnknownFrame& u) { return "unknown type " + std::to_string(u.header.type); }
    } visitor;
    return std::visit(visitor, f);
}

// Gives each outcome its own wording, so comparing strings also compares the kind of outcome. A
// connection error says " unlogged" when its logged flag is false; a row without that word
// therefore also requires the flag to be set. The last branch takes whatever is left as a stream
// error, and std::get throws if it is something else.
std::string describe(const FrameRead& r) {
    if (const auto* f = std::get_if<Frame>(&r.outcome)) return describe(*f);
    if (std::holds_alternative<NeedMore>(r.outcome)) return "need more";
    if (std::holds_alternative<TruncatedFrame>(r.outcome)) return "truncated";
    if (const auto* c = std::get_if<ConnectionError>(&r.outcome)) {
        return "conn " + errorCodeName(c->code) + (c->logged ? "" : " unlogged");
    }
    const auto& s = std::get<StreamError>(r.outcome);
    return "stream " + std::to_string(s.streamId) + " " + errorCodeName(s.code);
}

constexpr std::uint8_t DATA = 0, HEADERS = 1, PRIORITY = 2, RST = 3, SETTINGS = 4, PUSH = 5, PING = 6, GOAWAY = 7,
                       WINDOW = 8, CONT = 9;

// The bytes must be exactly one complete frame, since the test expects the reader to consume all
// of them and to ask for more on anything shorter. want is the text describe() gives for the
// outcome.
struct FrameCase {
    std::string_view name;
    Bytes bytes;
    std::string want;
};

// Must stay above kFrameCases: objects at namespace scope in one file are initialised in order of
// definition, and the table copies these octets into its ping frames.
const Bytes kPing8 = fromHex("0102030405060708");

// In "headers padded with priority", 01 is the pad length, 80000001 the exclusive bit with stream
// 1, ff the weight less one (so 256), 82 the fragment and 00 the padding. Rows that break two
// rules pin down which check comes first, and this differs by type: a short PRIORITY on stream 0
// gives PROTOCOL_ERROR, but a long RST_STREAM on stream 0 gives FRAME_SIZE_ERROR. Padding that is
// too long is a connection error for DATA but a stream error for HEADERS.
const FrameCase kFrameCases[] = {
    // DATA
    {"data", frame(DATA, 0x1, 1, fromHex("abcd")), "DATA 1 [abcd] end"},
    {"data padded", frame(DATA, 0x8, 3, fromHex("02 abcd 0000")), "DATA 3 [abcd]"},
    {"data all padding", frame(DATA, 0x8, 3, fromHex("03 000000")), "DATA 3 []"},
    {"data empty", frame(DATA, 0, 5, {}), "DATA 5 []"},
    {"data reserved bit cleared", frame(DATA, 0, 0x80000001u, fromHex("aa")), "DATA 1 [aa]"},
    {"data on stream 0", frame(DATA, 0, 0, fromHex("aa")), "conn PROTOCOL_ERROR"},
    {"data padding past payload", frame(DATA, 0x8, 1, fromHex("04 000000")), "conn PROTOCOL_ERROR"},
    {"data without pad length", frame(DATA, 0x8, 1, {}), "truncated"},
    // HEADERS
    {"headers", frame(HEADERS, 0x5, 1, fromHex("8286")), "HEADERS 1 [8286] end eoh"},
    {"headers padded with priority", frame(HEADERS, 0x2c, 3, fromHex("01 80000001 ff 82 00")),
     "HEADERS 3 [82] dep=1! w=256 eoh"},
    {"headers priority weight 1", frame(HEADERS, 0x20, 3, fromHex("00000005 00 84")), "HEADERS 3 [84] dep=5 w=1"},
    {"headers on stream 0", frame(HEADERS, 0x4, 0, fromHex("82")), "conn PROTOCOL_ERROR"},
    {"headers padding past payload", frame(HEADERS, 0xc, 7, fromHex("03 8286")), "stream 7 PROTOCOL_ERROR"},
    {"headers padding past payload after priority", frame(HEADERS, 0x2c, 7, fromHex("01 00000000 0f")),
     "stream 7 PROTOCOL_ERROR"},
    {"headers padding equal to rest", frame(HEADERS, 0x8, 7, fromHex("02 0000")), "HEADERS 7 []"},
    {"headers without pad length", frame(HEADERS, 0x8, 1, {}), "truncated"},
    {"headers with short priority", frame(HEADERS, 0x20, 1, fromHex("00000000")), "truncated"},
    {"headers padded with short priority", frame(HEADERS, 0x28, 1, fromHex("00 00000000")), "truncated"},
    // PRIORITY
    {"priority", frame(PRIORITY, 0, 5, fromHex("80000003 0f")), "PRIORITY 5 dep=3! w=16"},
    {"priority on stream 0", frame(PRIORITY, 0, 0, fromHex("00000003 0f")), "conn PROTOCOL_ERROR"},
    {"priority too short", frame(PRIORITY, 0, 5, fromHex("00000003")), "conn FRAME_SIZE_ERROR"},
    {"priority too long", frame(PRIORITY, 0, 5, fromHex("00000003 0f 00")), "conn FRAME_SIZE_ERROR"},
    {"priority on stream 0 and too short", frame(PRIORITY, 0, 0, fromHex("00")), "conn PROTOCOL_ERROR"},
    // RST_STREAM
    {"rst_stream", frame(RST, 0, 1, u32(8)), "RST_STREAM 1 CANCEL"},
    {"rst_stream unknown code", frame(RST, 0, 1, u32(0x1f)), "RST_STREAM 1 unknown error code 0x1f"},
    {"rst_stream too short", frame(RST, 0, 1, fromHex("000000")), "conn FRAME_SIZE_ERROR"},
    {"rst_stream on stream 0", frame(RST, 0, 0, u32(0)), "conn PROTOCOL_ERROR"},
    {"rst_stream on stream 0 and too long", frame(RST, 0, 0, fromHex("0000000000")), "conn FRAME_SIZE_ERROR"},
    // SETTINGS
    {"settings", frame(SETTINGS, 0, 0, settingsPayload({{4, 2147483647}, {1, 0}, {99, 7}})), "SETTINGS 4=2147483647 1=0 99=7"},
    {"settings empty", frame(SETTINGS, 0, 0, {}), "SETTINGS"},
    {"settings ack", frame(SETTINGS, 1, 0, {}), "SETTINGS ack"},
    {"settings ack with payload", frame(SETTINGS, 1, 0, settingsPayload({{1, 0}})), "conn FRAME_SIZE_ERROR"},
    {"settings on stream 1", frame(SETTINGS, 0, 1, {}), "conn PROTOCOL_ERROR"},
    {"settings ack on stream 1 with payload", frame(SETTINGS, 1, 1, fromHex("00")), "conn FRAME_SIZE_ERROR"},
    {"settings length not a multiple of 6", frame(SETTINGS, 0, 0, fromHex("0001000000")), "conn FRAME_SIZE_ERROR"},
    {"settings window 2^31", frame(SETTINGS, 0, 0, settingsPayload({{1, 0}, {4, 2147483648u}})),
     "conn FLOW_CONTROL_ERROR"},
    // PUSH_PROMISE
    {"push_promise", frame(PUSH, 0x4, 1, fromHex("00000002 82")), "conn PROTOCOL_ERROR"},
    {"push_promise on stream 0", frame(PUSH, 0x8, 0, {}), "conn PROTOCOL_ERROR"},
    {"push_promise without pad length", frame(PUSH, 0x8, 1, {}), "truncated"},
    {"push_promise without promised stream", frame(PUSH, 0x8, 1, fromHex("00 0000")), "conn PROTOCOL_ERROR"},
    {"push_promise padding past payload", frame(PUSH, 0x8, 1, fromHex("09 00000002")), "conn PROTOCOL_ERROR"},
    // PING
    {"ping", frame(PING, 0, 0, kPing8), "PING [0102030405060708]"},
    {"ping ack", frame(PING, 1, 0, kPing8), "PING ack [0102030405060708]"},
    {"ping on stream 1", frame(PING, 0, 1, kPing8), "conn PROTOCOL_ERROR"},
    {"ping too short", frame(PING, 0, 0, fromHex("01020304050607")), "conn FRAME_SIZE_ERROR"},
    {"ping too long on stream 1", frame(PING, 0, 1, fromHex("010203040506070809")), "conn FRAME_SIZE_ERROR"},
    // GOAWAY
    {"goaway", frame(GOAWAY, 0, 0, fromHex("80000005 00000002 6869")), "GOAWAY last=5 INTERNAL_ERROR [6869]"},
    {"goaway on stream 1", frame(GOAWAY, 0, 1, fromHex("00000005 00000002")), "conn PROTOCOL_ERROR"},
    {"goaway too short", frame(GOAWAY, 0, 0, fromHex("00000005 000000")), "conn FRAME_SIZE_ERROR"},
    {"goaway on stream 1 and too short", frame(GOAWAY, 0, 1, {}), "conn PROTOCOL_ERROR"},
    // WINDOW_UPDATE
    {"window_update", frame(WINDOW, 0, 0, u32(983041)), "WINDOW_UPDATE 0 +983041"},
    {"window_update largest", frame(WINDOW, 0, 3, u32(0xffffffffu)), "WINDOW_UPDATE 3 +2147483647"},
    {"window_update 0 on stream 0", frame(WINDOW, 0, 0, u32(0)), "conn PROTOCOL_ERROR"},
    {"window_update 0 on stream 3", frame(WINDOW, 0, 3, u32(0x80000000u)), "stream 3 PROTOCOL_ERROR"},
    {"window_update too long", frame(WINDOW, 0, 3, fromHex("0000000100")), "conn FRAME_SIZE_ERROR"},
    // CONTINUATION
    {"continuation", frame(CONT, 0x4, 1, fromHex("84")), "CONTINUATION 1 [84] eoh"},
    {"continuation on stream 0", frame(CONT, 0x4, 0, fromHex("84")), "conn PROTOCOL_ERROR"},
    // Unknown types are read whole and ignored.
    {"unknown type", frame(0x0a, 0xff, 0, fromHex("00112233")), "unknown type 10"},
    {"unknown type 255", frame(0xff, 0, 7, {}), "unknown type 255"},
};

TEST(FrameReader, ChecksEveryFormatRule) {
    for (const auto& c : kFrameCases) {
        SCOPED_TRACE(c.name);
        const FrameRead whole = readFrame(c.bytes);
        EXPECT_EQ(describe(whole), c.want);
        // Holds for refused frames too: the reader reports the whole frame as consumed, so after a
        // stream error a caller can go on at the next frame.
        EXPECT_EQ(whole.consumed, c.bytes.size());

        // Any prefix needs more; bytes after the frame are left alone.
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            // Starts at n = 0, so empty input is covered. A frame whose header already breaks a
            // rule, such as DATA on stream 0, is still not refused until its last payload octet
            // has arrived.
            ASSERT_EQ(describe(readFrame(std::span(c.bytes).first(n))), "need more") << n;
        }
        // The extra PING is valid, so a reader that took in too much would show a different
        // consumed count or outcome.
        Bytes longer = concat({c.bytes, frame(PING, 0, 0, kPing8)});
        const FrameRead again = readFrame(longer);
        EXPECT_EQ(describe(again), c.want);
        EXPECT_EQ(again.consumed, whole.consumed);
    }
}

TEST(FrameReader, RefusesPayloadsOverTheLimitFromTheHeaderAlone) {
    Bytes largest = frame(DATA, 0, 1, Bytes(kMaxReadPayload, 0x61));
    // A payload of exactly the limit is accepted; the 9 header octets do not count towards it.
    EXPECT_EQ(readFrame(largest).consumed, 9 + kMaxReadPayload);
    EXPECT_EQ(describe(readFrame(std::span(largest).first(100))), "need more");

    // 1048577 octets: refused once the 9 header octets are there, without a log line.
    const Bytes tooLarge = frame(DATA, 0, 1, {}, kMaxReadPayload + 1);
    EXPECT_EQ(describe(readFrame(tooLarge)), "conn FRAME_SIZE_ERROR unlogged");
    // With 8 octets the length is already present, but the header is not complete, so no verdict
    // is given yet.
    EXPECT_EQ(describe(readFrame(std::span(tooLarge).first(8))), "need more");
    // 0xffffff is the largest length 24 bits can hold. An unknown type is otherwise skipped, but
    // the limit applies to it as well.
    EXPECT_EQ(describe(readFrame(frame(0x0a, 0, 0, {}, 0xffffff))), "conn FRAME_SIZE_ERROR unlogged");
    // The second argument replaces the default limit. A PING of 17 octets has a wrong size anyway,
    // so it is the word "unlogged", and an answer despite the absent payload, that show the limit
    // was what refused it.
    EXPECT_EQ(describe(readFrame(frame(PING, 0, 0, {}, 17), 16)), "conn FRAME_SIZE_ERROR unlogged");
}

TEST(FrameWriter, WritesEachFrameTheServerSends) {
    // The lambdas capture nothing, which lets them convert to the plain function pointer in write.
    // In want, the adjacent literals join into one string: the 9 header octets first, then the
    // payload.
    struct WriteCase {
        std::string_view name;
        void (*write)(ByteBuffer&);
        std::string want;
    };
    // The lengths can be checked by hand: four settings of 6 octets give 24, or 0x18, and the
    // GOAWAY with text has 8 fixed octets plus 35 characters, 43 or 0x2b. In the header block row,
    // flags 05 combine END_STREAM (1) and END_HEADERS (4), as the whole block fits in one frame.
    const WriteCase cases[] = {
        {"settings in the given order",
         [](ByteBuffer& b) {
             const Setting s[] = {{5, 1048576}, {3, 250}, {6, 1048896}, {4, 1048576}};
             appendSettings(b, s);
         },
         "000018040000000000" "000500100000" "0003000000fa" "000600100140" "000400100000"},
        {"settings ack", [](ByteBuffer& b) { appendSettingsAck(b); }, "000000040100000000"},
        {"ping ack", [](ByteBuffer& b) { appendPingAck(b, {1, 2, 3, 4, 5, 6, 7, 8}); },
         "000008060100000000" "0102030405060708"},
        {"goaway with debug data",
         [](ByteBuffer& b) { appendGoaway(b, 0, ErrorCode::InadequateSecurity, "Prohibited TLS 1.2 Cipher Suite: 9c"); },
         "00002b070000000000" "00000000" "0000000c"
         "50726f6869626974656420544c5320312e32204369706865722053756974653a203963"},
        {"goaway", [](ByteBuffer& b) { appendGoaway(b, 7, ErrorCode::ProtocolError); },
         "000008070000000000" "00000007" "00000001"},
        {"window_update", [](ByteBuffer& b) { appendWindowUpdate(b, 0, 983041); }, "000004080000000000" "000f0001"},
        {"rst_stream", [](ByteBuffer& b) { appendRstStream(b, 3, ErrorCode::NoError); }, "000004030000000003" "00000000"},
        {"data with end_stream",
         [](ByteBuffer& b) {
             const std::uint8_t d[] = {0x68, 0x69};
             appendData(b, 5, d, true);
         },
         "000002000100000005" "6869"},
        {"empty data", [](ByteBuffer& b) { appendData(b, 5, {}, false); }, "000000000000000005"},
        {"header block", [](ByteBuffer& b) { appendHeaderBlock(b, 1, fromHex("8861"), true); },
         "000002010500000001" "8861"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer out;
        out.append(std::string_view("xy"));   // frames append after what is there
        c.write(out);
        // The two letters are 78 and 79 in hex; a writer that cleared the buffer or wrote from its
        // start would fail here.
        EXPECT_EQ(hex(out.bytes()), "7879" + c.want);
    }
}

TEST(FrameWriter, CutsHeaderBlocksAt16384Octets) {
    // The lengths sit around the cut: exactly one full piece, one octet more, exactly two full
    // pieces with no empty frame after them, and two full pieces with 7232 octets left over.
    for (const std::size_t length : {16384ul, 16385ul, 32768ul, 40000ul}) {
        SCOPED_TRACE(length);
        Bytes block(length);
        // The term i * 7 repeats every 256 octets, so i / 256 is added to tell the pieces apart:
        // octets 16384 places apart differ by 64. Swapped or repeated pieces then cannot pass the
        // final comparison.
        for (std::size_t i = 0; i < length; ++i) block[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
        ByteBuffer out;
        appendHeaderBlock(out, 9, block, true);

        // Read the frames back: HEADERS then CONTINUATIONs, END_HEADERS only on the last,
        // END_STREAM only on the first, the pieces adding up to the block.
        Bytes joined;
        std::span<const std::uint8_t> rest = out.bytes();
        std::size_t frames = 0;
        while (!rest.empty()) {
            const FrameRead r = readFrame(rest);
            // Without this the loop would never end when the reader consumes nothing, because rest
            // would not shrink.
            ASSERT_NE(r.consumed, 0u);
            const Frame& f = std::get<Frame>(r.outcome);
            // Has to come before the flag checks below, which use rest.empty() to know whether
            // this frame was the last one.
            rest = rest.subspan(r.consumed);
            if (frames++ == 0) {
                const auto& h = std::get<HeadersFrame>(f);
                EXPECT_TRUE(h.endStream());
                EXPECT_EQ(h.endHeaders(), rest.empty());
                joined.insert(joined.end(), h.fragment.begin(), h.fragment.end());
            } else {
                const auto& cont = std::get<ContinuationFrame>(f);
                EXPECT_EQ(cont.header.streamId, 9u);
                // Compares the whole flags octet, so a stray END_STREAM on a CONTINUATION fails as
                // well as a misplaced END_HEADERS.
                EXPECT_EQ(cont.header.flags, rest.empty() ? flag::EndHeaders : 0);
                joined.insert(joined.end(), cont.fragment.begin(), cont.fragment.end());
            }
            EXPECT_LE(r.consumed - 9, kMaxHeaderFragment);
        }
        // Division rounded up: 16384 octets need (16384 + 16383) / 16384 = 1 frame, 16385 need 2
        // and 40000 need 3.
        EXPECT_EQ(frames, (length + kMaxHeaderFragment - 1) / kMaxHeaderFragment);
        EXPECT_EQ(joined, block);
    }
}

// errorCodeName is called with both the enum and plain numbers, since a peer may send a code the
// enum does not have.
TEST(FrameText, NamesCodesAndSummarisesFrames) {
    EXPECT_EQ(errorCodeName(ErrorCode::NoError), "NO_ERROR");
    EXPECT_EQ(errorCodeName(ErrorCode::FlowControlError), "FLOW_CONTROL_ERROR");
    EXPECT_EQ(errorCodeName(ErrorCode::Http11Required), "HTTP_1_1_REQUIRED");
    // 0xe is the first value after HTTP_1_1_REQUIRED (0xd), so this checks the upper edge of the
    // named codes.
    EXPECT_EQ(errorCodeName(0xe), "unknown error code 0xe");
    EXPECT_EQ(errorCodeName(0xdeadbeef), "unknown error code 0xdeadbeef");
    // The values are length 8 and type 7, with the rest zero; zero flags and stream 0 leave no
    // trace in the text.
    EXPECT_EQ(frameSummary({8, 7, 0, 0}), "[FrameHeader GOAWAY len=8]");
    EXPECT_EQ(frameSummary({26, 7, 0, 0}), "[FrameHeader GOAWAY len=26]");
}

}  // namespace
