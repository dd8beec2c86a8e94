/*
 * Drives an HTTP/2 server session without a socket, from the client's side. `Client` feeds bytes
 * to `Session::receive`, collects the callbacks the session makes, and turns the frames it writes
 * into short text lines that the tests compare. A test opens with `start()`, sends request frames,
 * plays the handler through `submit` and `handlerDone`, and then calls `read()` to pull the
 * output. Because output is produced only when pulled, flow control, refusals and queue limits can
 * be checked step by step. The HPACK state on both sides lasts for the whole connection, so blocks
 * must be sent, and replies read, in order.
 */
#include "transport/http2/session.h"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_builder.h"
#include "transport/http2/hpack/header_list.h"

namespace {

using namespace http2;
using namespace http2::test;

constexpr std::uint8_t DATA = 0, HEADERS = 1, PRIORITY = 2, RST = 3, SETTINGS = 4, PING = 6, GOAWAY = 7,
                       WINDOW = 8, CONT = 9;
// END_STREAM and ACK share a bit because a flag's meaning depends on the frame type: the first
// applies to DATA and HEADERS, the second to SETTINGS and PING.
constexpr std::uint8_t END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4, PADDED = 0x8;

const Bytes kPreface = [] {
    const std::string_view p = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    return Bytes(p.begin(), p.end());
}();

// A client against the pure session: it feeds bytes and reads back what the session writes,
// one compact line per frame.
class Client final : public SessionEvents {
public:
    // The server's own opening SETTINGS goes to a buffer that is dropped, so later `read()` calls
    // return only answers to what the client sent. Tests that measure header memory pass a budget
    // of their own instead of sharing the one for the process.
    explicit Client(http::HeadBudget& heads = http::HeadBudget::process()) : session(*this, "192.0.2.7:4000", heads) {
        ByteBuffer preface;
        session.writePreface(preface);
    }

    void log(std::string line) override { logs.push_back(std::move(line)); }
    void prefaceReceived() override {}
    void firstFrameHandled() override {}
    void startHandler(std::uint32_t id) override { started.push_back(id); }
    void bodyChanged(std::uint32_t) override {}
    void writeDone(std::uint32_t id) override { written.push_back(id); }
    void streamCancelled(std::uint32_t id) override { cancelled.push_back(id); }
    void outputReady() override {}

    // The session may use less than it is given, for example when a frame is incomplete. The
    // unused tail stays in `pending` and goes in front of the next bytes sent.
    void send(const Bytes& bytes) {
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        const std::size_t used = session.receive(pending);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    }
    // The preface and an empty SETTINGS, with what the server answers read away.
    void start(const Bytes& settings = {}) {
        send(concat({kPreface, frame(SETTINGS, 0, 0, settings)}));
        read();
    }
    // All blocks come from the one encoder, whose table changes as it encodes. A block that was
    // built but not sent, or sent out of order, could leave the session's decoder out of step with
    // it.
    Bytes requestBlock(std::vector<std::pair<std::string, std::string>> fields) {
        ByteBuffer block;
        encoder.beginBlock(block);
        for (const auto& [n, v] : fields) encoder.encodeField(block, n, v);
        return Bytes(block.data(), block.data() + block.size());
    }
    Bytes get(std::uint32_t id, std::string path = "/", std::uint8_t flags = END_STREAM | END_HEADERS,
              std::vector<std::pair<std::string, std::string>> extra = {}) {
        // Without END_STREAM a body is to follow, so the method becomes POST. The extra fields go
        // last because pseudo-header fields must come before all regular ones.
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", flags & END_STREAM ? "GET" : "POST"}, {":scheme", "https"}, {":path", path},
            {":authority", "example.test"}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        return headerFrames(id, flags, requestBlock(fields));
    }
    // A header block as HEADERS and CONTINUATION frames of at most 16384 octets.
    static Bytes headerFrames(std::uint32_t id, std::uint8_t flags, const Bytes& block) {
        // A block that fits goes out with exactly the flags given, so leaving out END_HEADERS
        // keeps it open. A longer block always gets END_HEADERS on its last piece, whatever the
        // flags say.
        if (block.size() <= 16384) return frame(HEADERS, flags, id, block);
        Bytes out;
        for (std::size_t at = 0; at < block.size(); at += 16384) {
            const Bytes piece(block.begin() + static_cast<std::ptrdiff_t>(at),
                              block.begin() + static_cast<std::ptrdiff_t>(std::min(block.size(), at + 16384)));
            const bool last = at + 16384 >= block.size();
            // END_STREAM stays on the first frame, since CONTINUATION has no such flag. A block of
            // 40000 octets becomes HEADERS with 16384, CONTINUATION with 16384, and CONTINUATION
            // with 7232 that carries END_HEADERS.
            const std::uint8_t f = at == 0 ? static_cast<std::uint8_t>(flags & ~END_HEADERS) : 0;
            const Bytes fr = frame(at == 0 ? HEADERS : CONT, static_cast<std::uint8_t>(f | (last ? END_HEADERS : 0)), id, piece);
            out.insert(out.end(), fr.begin(), fr.end());
        }
        return out;
    }

    // Everything the session writes now, one line per frame.
    std::vector<std::string> read() {
        ByteBuffer out;
        // Runs until the session has nothing it may send now. Data held back by a window stays
        // inside and shows up in a later `read()`.
        while (session.writeNext(out)) {
        }
        std::vector<std::string> lines;
        std::span<const std::uint8_t> rest = out.bytes();
        while (!rest.empty()) {
            // The limit lies above the largest length a frame's 24 bits can state, so no frame is
            // refused for its size here; the tests check sizes through the lines.
            const FrameRead r = readFrame(rest, 1 << 24);
            const Frame& f = std::get<Frame>(r.outcome);
            rest = rest.subspan(r.consumed);
            if (const auto* d = std::get_if<DataFrame>(&f)) received.append(d->data.begin(), d->data.end());
            // Describing a HEADERS frame advances the decoder's table, so each frame must be
            // described exactly once and in the order written.
            lines.push_back(describe(f));
        }
        return lines;
    }

    std::string describe(const Frame& f) {
        if (const auto* d = std::get_if<DataFrame>(&f)) {
            return "DATA " + std::to_string(d->header.streamId) + " " + std::to_string(d->data.size()) +
                   (d->endStream() ? " end" : "");
        }
        if (const auto* h = std::get_if<HeadersFrame>(&f)) {
            hpack::HeaderList fields;
            EXPECT_TRUE(decoder.decode(h->fragment, true, fields).has_value());
            std::string s = "HEADERS " + std::to_string(h->header.streamId) + " :status=" + fields.status.value_or("");
            for (const auto& field : fields.fields) {
                // The date is left out so that the expected lines do not depend on when the test
                // runs.
                if (field.name != "date") s += " " + field.name + "=" + field.value;
            }
            return s + (h->endStream() ? " end" : "");
        }
        if (const auto* s = std::get_if<SettingsFrame>(&f)) return s->ack() ? "SETTINGS ACK" : "SETTINGS";
        if (const auto* p = std::get_if<PingFrame>(&f)) return "PING ACK " + toHex(p->data.data(), 8);
        if (const auto* w = std::get_if<WindowUpdateFrame>(&f)) {
            return "WINDOW_UPDATE " + std::to_string(w->header.streamId) + " " + std::to_string(w->increment);
        }
        if (const auto* r = std::get_if<RstStreamFrame>(&f)) {
            return "RST_STREAM " + std::to_string(r->header.streamId) + " " + errorCodeName(r->errorCode);
        }
        if (const auto* g = std::get_if<GoawayFrame>(&f)) {
            return "GOAWAY " + std::to_string(g->lastStreamId) + " " + errorCodeName(g->errorCode);
        }
        return "other";
    }

    // The handler of `id` replies with `status` and `body` in one go and returns.
    void reply(std::uint32_t id, int status, std::string_view body, std::vector<std::pair<std::string, std::string>> fields = {}) {
        ReplyHead head;
        head.status = status;
        for (const auto& [name, value] : fields) head.add(name, value);
        // The session is given only a span over the body, which must stay valid until a later
        // `read()` writes it out. Growing a deque at its end leaves the strings already in it
        // where they are; a vector could move them.
        bodies.emplace_back(body);
        const std::string& kept = bodies.back();
        ASSERT_TRUE(session.submit(id, &head,
                                   std::span(reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()), true));
        // The handler returns before anything has been read, so the session has to send the queued
        // reply on its own afterwards.
        session.handlerDone(id);
    }

    Session session;
    hpack::HpackEncoder encoder;
    hpack::HpackDecoder decoder;
    Bytes pending;
    std::vector<std::string> logs;
    std::vector<std::uint32_t> started, written, cancelled;
    std::deque<std::string> bodies;
    std::string received;   // the payloads of the DATA frames read
};

using Lines = std::vector<std::string>;

TEST(Session, StartsWithItsSettingsThenWindowUpdateAfterThePreface) {
    Client c;
    ByteBuffer preface;
    Session fresh(c, "x");
    fresh.writePreface(preface);
    // The frame header states 24 octets, which is four settings of six: largest frame 1048576, at
    // most 250 concurrent streams, header list 1048896, and initial stream window 1048576. Later
    // tests build their limits from these numbers.
    EXPECT_EQ(toHex(preface.data(), preface.size()),
              "000018040000000000" "000500100000" "0003000000fa" "000600100140" "000400100000");
    c.send(kPreface);
    // The connection's window starts at 65535 whatever SETTINGS says, so it is raised separately:
    // 1048576 - 65535 = 983041.
    EXPECT_EQ(c.read(), (Lines{"WINDOW_UPDATE 0 983041"}));
    c.send(frame(SETTINGS, 0, 0, settingsPayload({{4, 100}})));
    EXPECT_EQ(c.read(), (Lines{"SETTINGS ACK"}));
    EXPECT_TRUE(c.logs.empty());
}

TEST(Session, RefusesABogusPreface) {
    Client c;
    const std::string_view request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    c.send(Bytes(request.begin(), request.end()));
    EXPECT_TRUE(c.session.mustClose());
    // Stops the test before `logs[0]` is read from an empty vector.
    ASSERT_EQ(c.logs.size(), 1u);
    // Exactly the 24 octets a preface takes.
    EXPECT_EQ(c.logs[0], "http2: server: error reading preface from client 192.0.2.7:4000: bogus greeting "
                         "\"GET / HTTP/1.1\\r\\nHost: x\\r\"");
}

struct ConnectionCase {
    std::string_view name;
    Bytes after;             // sent after the preface and (unless `noSettings`) an empty SETTINGS
    Lines want;              // what the server writes in answer
    std::string log = "";    // the one log line wanted, if any
    bool noSettings = false;
};

// Must stand above the table: both are built at start-up in the order they appear, and the rows
// copy this text.
const std::string kErr = "http2: server connection error from 192.0.2.7:4000: connection error: ";

// A fault of the connection is answered with GOAWAY and, except in the two rows that say so, one
// log line; a fault of one stream gets RST_STREAM and no log. Several rows sit right at a limit.
// 1048577 is one past the announced frame size, and the window increment brings 65535 to exactly
// 2^31, one above the maximum. The first SETTINGS ACK answers the server's own SETTINGS, so only
// the second is unexpected. GOAWAY names stream 0 because no request has been taken up.
const ConnectionCase kConnectionCases[] = {
    {"first frame not SETTINGS", frame(PING, 0, 0, Bytes(8, 1)), {"GOAWAY 0 PROTOCOL_ERROR"}, kErr + "PROTOCOL_ERROR", true},
    {"ping", frame(PING, 0, 0, fromHex("0102030405060708")), {"PING ACK 0102030405060708"}},
    {"ping ack is ignored", frame(PING, ACK, 0, Bytes(8, 0)), {}},
    {"ping on stream 1", frame(PING, 0, 1, Bytes(8, 0)), {"GOAWAY 0 PROTOCOL_ERROR"}, kErr + "PROTOCOL_ERROR"},
    {"after a connection error only SETTINGS are answered, and no fault is logged again",
     concat({frame(PING, 0, 1, Bytes(8, 0)), frame(PING, 0, 0, Bytes(8, 0)), frame(PING, 0, 3, Bytes(8, 0)),
             frame(SETTINGS, 0, 0, {})}),
     {"GOAWAY 0 PROTOCOL_ERROR", "SETTINGS ACK"}, kErr + "PROTOCOL_ERROR"},
    {"unexpected settings ack", concat({frame(SETTINGS, ACK, 0, {}), frame(SETTINGS, ACK, 0, {})}),
     {"GOAWAY 0 PROTOCOL_ERROR"}, kErr + "PROTOCOL_ERROR"},
    {"enable_push 2", frame(SETTINGS, 0, 0, settingsPayload({{2, 2}})), {"GOAWAY 0 PROTOCOL_ERROR"}, kErr + "PROTOCOL_ERROR"},
    {"max_frame_size too small", frame(SETTINGS, 0, 0, settingsPayload({{5, 16383}})), {"GOAWAY 0 PROTOCOL_ERROR"},
     kErr + "PROTOCOL_ERROR"},
    {"max_frame_size largest", frame(SETTINGS, 0, 0, settingsPayload({{5, 16777215}})), {"SETTINGS ACK"}},
    {"a setting twice", frame(SETTINGS, 0, 0, settingsPayload({{3, 1}, {3, 2}})), {"GOAWAY 0 PROTOCOL_ERROR"},
     kErr + "PROTOCOL_ERROR"},
    {"window 2^31", frame(SETTINGS, 0, 0, settingsPayload({{4, 2147483648u}})), {"GOAWAY 0 FLOW_CONTROL_ERROR"},
     kErr + "FLOW_CONTROL_ERROR"},
    {"frame too large: no log line", frame(DATA, 0, 1, {}, 1048577), {"GOAWAY 0 FRAME_SIZE_ERROR"}},
    {"connection window overflow: no log line", frame(WINDOW, 0, 0, u32(2147483647u - 65535 + 1)),
     {"GOAWAY 0 FLOW_CONTROL_ERROR"}},
    {"window update on an idle stream", frame(WINDOW, 0, 5, u32(1)), {"GOAWAY 0 PROTOCOL_ERROR"}, kErr + "PROTOCOL_ERROR"},
    {"rst_stream on an idle stream", frame(RST, 0, 5, u32(8)), {"GOAWAY 0 PROTOCOL_ERROR"}, kErr + "PROTOCOL_ERROR"},
    {"data on an idle stream", frame(DATA, 0, 5, fromHex("00")), {"GOAWAY 0 PROTOCOL_ERROR"}, kErr + "PROTOCOL_ERROR"},
    {"continuation without a block", frame(CONT, END_HEADERS, 1, {}), {"GOAWAY 0 PROTOCOL_ERROR"}, kErr + "PROTOCOL_ERROR"},
    {"a frame inside a header block", concat({frame(HEADERS, 0, 1, fromHex("8286")), frame(PING, 0, 0, Bytes(8, 0))}),
     {"GOAWAY 0 PROTOCOL_ERROR"}, kErr + "PROTOCOL_ERROR"},
    {"continuation of another stream",
     concat({frame(HEADERS, 0, 1, fromHex("8286")), frame(CONT, END_HEADERS, 3, fromHex("84"))}),
     {"GOAWAY 0 PROTOCOL_ERROR"}, kErr + "PROTOCOL_ERROR"},
    {"broken header block", frame(HEADERS, END_HEADERS | END_STREAM, 1, fromHex("80")), {"GOAWAY 0 COMPRESSION_ERROR"},
     kErr + "COMPRESSION_ERROR"},
    {"even stream", frame(HEADERS, END_HEADERS | END_STREAM, 2, fromHex("828487")), {"GOAWAY 0 PROTOCOL_ERROR"},
     kErr + "PROTOCOL_ERROR"},
    {"header padding past payload: stream error", frame(HEADERS, END_HEADERS | PADDED, 3, fromHex("05 82")),
     {"RST_STREAM 3 PROTOCOL_ERROR"}},
    {"window update 0 on stream 0", frame(WINDOW, 0, 0, u32(0)), {"GOAWAY 0 PROTOCOL_ERROR"}, kErr + "PROTOCOL_ERROR"},
    {"window update 0 on a stream: stream error", frame(WINDOW, 0, 3, u32(0)), {"RST_STREAM 3 PROTOCOL_ERROR"}},
    {"priority on itself", frame(PRIORITY, 0, 5, fromHex("00000005 10")), {"RST_STREAM 5 PROTOCOL_ERROR"}},
    {"priority is only a tree change", frame(PRIORITY, 0, 5, fromHex("00000003 10")), {}},
    {"unknown frame types are ignored", frame(0x20, 0, 0, fromHex("ff")), {}},
    {"goaway with an error", frame(GOAWAY, 0, 0, fromHex("00000000 00000002")), {"GOAWAY 0 NO_ERROR"},
     "http2: received GOAWAY [FrameHeader GOAWAY len=8], starting graceful shutdown"},
    {"goaway without an error", frame(GOAWAY, 0, 0, fromHex("00000000 00000000 6869")), {"GOAWAY 0 NO_ERROR"}},
    {"truncated pad length: closed without a word", frame(DATA, PADDED, 1, {}), {}},
};

TEST(Session, HandlesConnectionFrames) {
    for (const auto& c : kConnectionCases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.send(kPreface);
        if (!c.noSettings) client.send(frame(SETTINGS, 0, 0, {}));
        // Drops the answers to the preface and SETTINGS, so that `want` covers only what the
        // frames under test cause.
        client.read();
        client.send(c.after);
        EXPECT_EQ(client.read(), c.want);
        if (c.log.empty()) {
            // The message is evaluated only when the expectation fails, and then there is a first
            // line to print.
            EXPECT_TRUE(client.logs.empty()) << client.logs.front();
        } else {
            EXPECT_EQ(client.logs, Lines{c.log});
        }
    }
    // The table sees no output and no log for this frame, which would also be true if it had been
    // ignored. `mustClose()` tells the two apart.
    Client truncated;
    truncated.start();
    truncated.send(frame(DATA, PADDED, 1, {}));
    EXPECT_TRUE(truncated.session.mustClose());
}

TEST(Session, ServesAStreamAndClosesIt) {
    Client c;
    c.start();
    // This request covers the rewriting done before a handler sees it: the two cookie fields are
    // joined with "; ", "expect" is removed, and the path is decoded while the raw target is kept.
    // The END_STREAM flag makes the content length 0 although no such field was sent.
    c.send(c.get(1, "/a%20b?x=1", END_STREAM | END_HEADERS,
                 {{"cookie", "a=1"}, {"user-agent", "t"}, {"cookie", "b=2"}, {"expect", "100-continue"}}));
    ASSERT_EQ(c.started, std::vector<std::uint32_t>{1});
    const StreamRequest* r = c.session.request(1);
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->target, "/a%20b?x=1");
    EXPECT_EQ(r->url.path, "/a b");
    EXPECT_EQ(r->url.rawQuery, "x=1");
    EXPECT_EQ(r->host, "example.test");
    EXPECT_EQ(*r->header.get("Cookie"), "a=1; b=2");
    EXPECT_EQ(*r->header.get("User-Agent"), "t");
    EXPECT_FALSE(r->header.has("Expect"));
    EXPECT_EQ(r->contentLength, 0);
    EXPECT_EQ(r->handler, StreamHandler::Dispatch);

    c.reply(1, 200, "hello", {{"content-length", "5"}});
    EXPECT_EQ(c.read(), (Lines{"HEADERS 1 :status=200 content-length=5", "DATA 1 5 end"}));
    EXPECT_EQ(c.written, std::vector<std::uint32_t>{1});
    // Both directions have ended and the handler is done, so the stream no longer counts. An
    // ordinary end like this must not be reported as a cancellation.
    EXPECT_EQ(c.session.openStreams(), 0u);
    EXPECT_TRUE(c.cancelled.empty());
}

TEST(Session, ResetsAStreamWhoseReplyEndedFirst) {
    Client c;
    c.start();
    c.send(c.get(1, "/upload", END_HEADERS, {{"content-length", "10"}}));
    // Only 4 of the 10 declared bytes arrive and the handler reads none of them, so the request is
    // still open when the reply ends.
    c.send(frame(DATA, 0, 1, Bytes(4, 'x')));
    c.reply(1, 200, "ok");
    // Once the reset is out the stream closes, and its unread body goes back to the connection.
    EXPECT_EQ(c.read(), (Lines{"HEADERS 1 :status=200", "DATA 1 2 end", "RST_STREAM 1 NO_ERROR", "WINDOW_UPDATE 0 4"}));
    // Later DATA is refunded and refused.
    c.send(frame(DATA, 0, 1, Bytes(3, 'y')));
    EXPECT_EQ(c.read(), (Lines{"WINDOW_UPDATE 0 3", "RST_STREAM 1 STREAM_CLOSED"}));
}

TEST(Session, SendsNothingForAFailedHandlerOnceItsStreamHasClosed) {
    Client c;
    c.start();
    // Reset by the client before the handler gave up: no reset answers the client's own.
    c.send(c.get(1, "/a", END_STREAM | END_HEADERS));
    c.send(frame(RST, 0, 1, {0, 0, 0, 8}));
    // The handler's failure arrives after the client's reset has closed the stream, so it has to
    // be dropped without output.
    c.session.resetStream(1, ErrorCode::InternalError);
    c.session.handlerDone(1);
    EXPECT_EQ(c.read(), Lines{});
    // Its reply ended first: the stream is closed, and a late failure sends nothing either.
    c.send(c.get(3, "/b", END_STREAM | END_HEADERS));
    c.reply(3, 200, "ok");
    EXPECT_EQ(c.read(), (Lines{"HEADERS 3 :status=200", "DATA 3 2 end"}));
    c.session.resetStream(3, ErrorCode::InternalError);
    EXPECT_EQ(c.read(), Lines{});
    // A stream still open gets the reset.
    c.send(c.get(5, "/c", END_STREAM | END_HEADERS));
    c.session.resetStream(5, ErrorCode::InternalError);
    c.session.handlerDone(5);
    EXPECT_EQ(c.read(), (Lines{"RST_STREAM 5 INTERNAL_ERROR"}));
}

TEST(Session, LimitsConcurrentStreams) {
    // Until the client acknowledges the SETTINGS it may not know the limit, so the extra stream is
    // refused with a code that allows a retry. After the acknowledgement, going over the limit is
    // a protocol error. Either way only that stream is reset.
    for (const bool acked : {false, true}) {
        SCOPED_TRACE(acked);
        Client c;
        c.start();
        if (acked) c.send(frame(SETTINGS, ACK, 0, {}));
        // Uses the ids 1, 3 and so on to 499. Leaving out END_STREAM keeps all 250 requests open,
        // so 501 is the first one over the limit.
        for (std::uint32_t i = 0; i < 250; ++i) c.send(c.get(1 + 2 * i, "/", END_HEADERS));
        EXPECT_EQ(c.session.openStreams(), 250u);
        c.send(c.get(501));
        EXPECT_EQ(c.read(), Lines{acked ? "RST_STREAM 501 PROTOCOL_ERROR" : "RST_STREAM 501 REFUSED_STREAM"});
        // A stream that ends, and whose handler ends, makes room.
        c.send(frame(RST, 0, 1, u32(8)));
        c.session.handlerDone(1);
        c.send(c.get(503));
        EXPECT_EQ(c.started.back(), 503u);
    }
}

TEST(Session, KeepsDataWithinTheWindowsAndFrameSize) {
    Client c;
    c.start(settingsPayload({{4, 10000}}));
    c.send(c.get(1));
    const std::string body(70000, 'b');
    c.reply(1, 200, body);
    // Stream window 10000 of the connection's 65535.
    EXPECT_EQ(c.read(), (Lines{"HEADERS 1 :status=200", "DATA 1 10000"}));
    c.send(frame(WINDOW, 0, 1, u32(100000)));
    // The first 10000 bytes left 55535 in the connection's window, which is now smaller than the
    // stream's: three full frames take 49152 and the last one gets 6383.
    EXPECT_EQ(c.read(), (Lines{"DATA 1 16384", "DATA 1 16384", "DATA 1 16384", "DATA 1 6383"}));
    c.send(frame(WINDOW, 0, 0, u32(1)));
    EXPECT_EQ(c.read(), (Lines{"DATA 1 1"}));
    // A bigger frame size takes the rest in one frame; a larger initial window adds to it.
    c.send(frame(SETTINGS, 0, 0, settingsPayload({{5, 65536}})));
    c.send(frame(WINDOW, 0, 0, u32(100000)));
    // 10000 + 55535 + 1 bytes have gone out, so 4464 of the 70000 remain, and the last frame ends
    // the stream.
    EXPECT_EQ(c.read(), (Lines{"SETTINGS ACK", "DATA 1 4464 end"}));
    // The handler is told once, when the whole body is out, and not after each partial write.
    EXPECT_TRUE(c.written == std::vector<std::uint32_t>{1});
}

// The rest of a text in pieces of at most 16384 bytes; `refused` pieces (by number) decline
// to be read straight into a frame.
class TextRefill final : public DataRefill {
public:
    TextRefill(std::string_view text_, std::vector<int> refused_) : text(text_), refused(std::move(refused_)) {}
    std::span<const std::uint8_t> next() override {
        // At the end of the text this is 0, so the span returned is empty and the position stays
        // put.
        const std::size_t n = nextLength();
        const auto* at = reinterpret_cast<const std::uint8_t*>(text.data()) + pos;
        pos += n;
        ++pieces;
        return {at, n};
    }
    // Tells the size of the coming piece without using it up, so a caller can check that it fits
    // before choosing between `readInto` and `next`.
    std::size_t nextLength() const override { return std::min<std::size_t>(16384, text.size() - pos); }
    bool readInto(std::uint8_t* into) override {
        // Declining changes neither the position nor the piece number, so a following `next()`
        // still returns this same piece and nothing is lost or sent twice.
        if (std::ranges::find(refused, pieces) != refused.end()) return false;
        // Writes `nextLength()` bytes, so the caller must have at least that much room at `into`.
        // Going through `next()` keeps the position and piece count the same on both routes.
        std::ranges::copy(next(), into);
        ++direct;
        return true;
    }
    int direct = 0;

private:
    std::string_view text;
    std::vector<int> refused;
    std::size_t pos = 0;
    int pieces = 0;
};

TEST(Session, SendsRefilledPiecesWithinTheWindows) {
    std::string text;
    // Counting numbers instead of one repeated byte make a lost, repeated or swapped piece change
    // the text, which the comparison with `received` then shows.
    for (int i = 0; text.size() < 60000; ++i) text += std::to_string(i) + ",";
    text.resize(60000);
    const std::string_view first = std::string_view(text).substr(0, 16384);
    struct Case {
        std::string_view name;
        std::vector<int> refused;   // refill pieces, counted from 0
        int direct;                 // pieces read straight into their frames
    };
    // After the first 16384 bytes the refill has pieces of 16384, 16384 and 10848. Piece 0 is
    // split by the window and so never goes straight into a frame, which leaves pieces 1 and 2.
    // Declining piece 1 leaves only piece 2.
    const Case cases[] = {{"every piece that fits goes straight into its frame", {}, 2},
                          {"a piece declined is sent from the refill's buffer", {1}, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        c.start(settingsPayload({{4, 20000}}));
        c.send(c.get(1));
        TextRefill refill(std::string_view(text).substr(first.size()), k.refused);
        ReplyHead head;
        head.status = 200;
        ASSERT_TRUE(c.session.submit(1, &head, std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()),
                                     false, &refill));
        // The stream's window leaves 3616 bytes for the first refill piece: it cannot go whole.
        EXPECT_EQ(c.read(), (Lines{"HEADERS 1 :status=200", "DATA 1 16384", "DATA 1 3616"}));
        EXPECT_TRUE(c.written.empty());
        c.send(frame(WINDOW, 0, 1, u32(100000)));
        // The first frame is the rest of the split piece, 16384 - 3616 = 12768; it goes out alone
        // and is not filled up from the next piece. No line says "end", because `submit` was told
        // that the reply goes on.
        EXPECT_EQ(c.read(), (Lines{"DATA 1 12768", "DATA 1 16384", "DATA 1 10848"}));
        EXPECT_EQ(c.received, text);
        EXPECT_EQ(refill.direct, k.direct);
        EXPECT_EQ(c.written, std::vector<std::uint32_t>{1});
    }
}

TEST(Session, EndsARefilledReplyThatUsesUpTheWindow) {
    // 65535 bytes, the connection's whole window: the last piece takes what is left of it, and
    // the handler must still hear that everything went out.
    const std::string text(65535, 'w');
    const std::string_view first = std::string_view(text).substr(0, 16384);
    Client c;
    c.start();
    c.send(c.get(1));
    TextRefill refill(std::string_view(text).substr(first.size()), {});
    ReplyHead head;
    head.status = 200;
    ASSERT_TRUE(c.session.submit(1, &head, std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()),
                                 false, &refill));
    // Three frames of 16384 and one of 16383 add up to 65535. Both the stream's and the
    // connection's window are then at zero.
    EXPECT_EQ(c.read(), (Lines{"HEADERS 1 :status=200", "DATA 1 16384", "DATA 1 16384", "DATA 1 16384", "DATA 1 16383"}));
    EXPECT_EQ(c.written, std::vector<std::uint32_t>{1});
}

TEST(Session, ReceivesBodiesWithinTheWindows) {
    Client c;
    c.start();
    c.send(c.get(1, "/", END_HEADERS, {{"content-length", "6"}}));
    // Padding comes back at once, on the connection and the stream.
    c.send(frame(DATA, PADDED, 1, fromHex("03 616263 000000")));
    EXPECT_EQ(c.read(), (Lines{"WINDOW_UPDATE 0 4", "WINDOW_UPDATE 1 4"}));
    std::array<char, 2> into{};
    BodyRead r = c.session.readBody(1, into);
    EXPECT_EQ(r.kind, BodyRead::Kind::Data);
    EXPECT_EQ(r.bytes, 2u);
    // Data is given back only as the handler takes it, so a slow handler holds the client back.
    EXPECT_EQ(c.read(), (Lines{"WINDOW_UPDATE 0 2", "WINDOW_UPDATE 1 2"}));
    EXPECT_EQ(c.session.readBody(1, into).bytes, 1u);
    // Nothing is buffered, but the body has not ended, so the answer is to wait rather than to
    // report an end.
    EXPECT_EQ(c.session.readBody(1, into).kind, BodyRead::Kind::Wait);
    c.read();
    // The body ends short of its declared length.
    c.send(frame(DATA, END_STREAM, 1, fromHex("6465")));
    // Delivers the two bytes that did arrive. The shortfall, 5 of 6, is reported only by the read
    // after them, so no data is lost to the error.
    c.session.readBody(1, into);
    r = c.session.readBody(1, into);
    EXPECT_EQ(r.kind, BodyRead::Kind::Failed);
    EXPECT_EQ(r.error, "request declared a Content-Length of 6 but only wrote 5 bytes");
    // After END_STREAM only the connection's window is given back.
    EXPECT_EQ(c.read(), (Lines{"WINDOW_UPDATE 0 2"}));

    Client over;
    over.start();
    over.send(over.get(1, "/", END_HEADERS, {{"content-length", "2"}}));
    over.send(frame(DATA, 0, 1, fromHex("616263")));
    std::array<char, 8> all{};
    r = over.session.readBody(1, all);
    EXPECT_EQ(r.error, "sender tried to send more than declared Content-Length of 2 bytes");
    EXPECT_EQ(over.read(), (Lines{"RST_STREAM 1 PROTOCOL_ERROR"}));

    Client flood;
    flood.start();
    flood.send(flood.get(1, "/", END_HEADERS));
    flood.send(frame(DATA, 0, 1, Bytes(16384, 'z')));
    // With the frame before the loop this makes 64 × 16384 = 1048576 bytes, exactly the announced
    // stream window. Nothing has been read, so no window is given back yet.
    for (int i = 0; i < 63; ++i) flood.send(frame(DATA, 0, 1, Bytes(16384, 'z')));
    EXPECT_EQ(flood.read(), Lines{});
    // One byte too many. The connection's window is used up as well, yet only the stream is reset
    // and the connection goes on.
    flood.send(frame(DATA, 0, 1, Bytes(1, 'z')));
    // Once reset, the stream's unread megabyte goes back to the connection.
    EXPECT_EQ(flood.read(), (Lines{"RST_STREAM 1 FLOW_CONTROL_ERROR", "WINDOW_UPDATE 0 1048576"}));
}

TEST(Session, ChoosesTheServersOwnRepliesForBadRequests) {
    struct Case {
        std::string_view name;
        std::vector<std::pair<std::string, std::string>> fields;
        StreamHandler want;
        std::string message = "";
    };
    // In the second row "upgrade" comes first but the message names "Keep-Alive", so the fields
    // are not reported in the order they arrived. The oversized field costs 1048796 with its name
    // and 32 octets of overhead, leaving 100 of the limit. The four pseudo-header fields cost 178,
    // so the whole list is over by 78.
    const Case cases[] = {
        {"connection", {{"connection", "close"}}, StreamHandler::BadRequest,
         "request header \"Connection\" is not valid in HTTP/2"},
        {"keep-alive before upgrade", {{"upgrade", "h2c"}, {"keep-alive", "5"}}, StreamHandler::BadRequest,
         "request header \"Keep-Alive\" is not valid in HTTP/2"},
        {"te trailers", {{"te", "trailers"}}, StreamHandler::Dispatch},
        {"te empty", {{"te", ""}}, StreamHandler::Dispatch},
        {"te gzip", {{"te", "gzip"}}, StreamHandler::BadRequest, "request header \"TE\" may only be \"trailers\" in HTTP/2"},
        {"te twice", {{"te", "trailers"}, {"te", "trailers"}}, StreamHandler::BadRequest,
         "request header \"TE\" may only be \"trailers\" in HTTP/2"},
                // Over the budget by less than the pseudo-header fields cost: only the field is dropped.
        {"too large", {{"x", std::string(1048896 - 32 - 1 - 100, 'v')}}, StreamHandler::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.start();
        client.send(client.get(1, "/", END_STREAM | END_HEADERS, c.fields));
        // Even a bad request starts a handler. What differs is its kind, which selects a reply
        // made by the server instead of a dispatch to the application.
        ASSERT_EQ(client.started, std::vector<std::uint32_t>{1});
        EXPECT_EQ(client.session.request(1)->handler, c.want);
        EXPECT_EQ(client.session.request(1)->badRequestMessage, c.message);
    }
}

TEST(Session, RefusesMalformedRequests) {
    struct Case {
        std::string_view name;
        std::vector<std::pair<std::string, std::string>> fields;
        std::uint8_t flags = END_STREAM | END_HEADERS;
    };
    const Case cases[] = {
        {"no :path", {{":method", "GET"}, {":scheme", "https"}}},
        {"no :method", {{":path", "/"}, {":scheme", "https"}}},
        {"scheme ftp", {{":method", "GET"}, {":scheme", "ftp"}, {":path", "/"}}},
        {"bad path", {{":method", "GET"}, {":scheme", "https"}, {":path", "nope"}}},
        {"HEAD with a body", {{":method", "HEAD"}, {":scheme", "https"}, {":path", "/"}}, END_HEADERS},
        {"CONNECT with a path", {{":method", "CONNECT"}, {":authority", "h:1"}, {":path", "/"}}},
        {"upper-case name", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"Accept", "x"}}},
        {"pseudo after regular", {{":method", "GET"}, {"accept", "x"}, {":scheme", "https"}, {":path", "/"}}},
        {"response pseudo", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":status", "200"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.start();
        // Built directly, because `get()` would add a correct set of pseudo-header fields and hide
        // the fault under test.
        client.send(frame(HEADERS, c.flags, 1, client.requestBlock(c.fields)));
        EXPECT_TRUE(client.started.empty());
        EXPECT_EQ(client.read(), Lines{"RST_STREAM 1 PROTOCOL_ERROR"});
    }
}

TEST(Session, TakesTrailersOnce) {
    Client c;
    c.start();
    c.send(c.get(1, "/", END_HEADERS, {{"trailer", "x-sum, content-length"}}));
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, c.requestBlock({{"x-sum", "7"}})));
    std::array<char, 4> into{};
    // The trailers ended the request without any DATA, so the body reads as empty and complete
    // rather than as waiting for more.
    EXPECT_EQ(c.session.readBody(1, into).kind, BodyRead::Kind::End);
    // The stream is half-closed now: another block is a stream error.
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, c.requestBlock({{"x-sum", "8"}})));
    EXPECT_EQ(c.read(), Lines{"RST_STREAM 1 STREAM_CLOSED"});

    Client bad;
    bad.start();
    bad.send(bad.get(1, "/", END_HEADERS, {{"trailer", "x-sum"}}));
    // The trailer field sent here is not the one that was announced, and it resets the stream.
    bad.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, bad.requestBlock({{"host", "x"}})));
    EXPECT_EQ(bad.read(), Lines{"RST_STREAM 1 PROTOCOL_ERROR"});
}

TEST(Session, GoesAwayGracefully) {
    Client c;
    c.start();
    c.send(c.get(1, "/", END_HEADERS));
    c.send(frame(GOAWAY, 0, 0, fromHex("00000000 00000000")));
    // Stream 1 is named as the last one taken up, which tells the client that a later stream can
    // be tried on another connection.
    EXPECT_EQ(c.read(), Lines{"GOAWAY 1 NO_ERROR"});
    EXPECT_TRUE(c.session.goawayWritten());
    EXPECT_FALSE(c.session.goawayWithError());
    // New streams are ignored; the open one is served to its end.
    c.send(c.get(3));
    EXPECT_EQ(c.started, std::vector<std::uint32_t>{1});
    // Ends the request body first. Otherwise the finished reply would be followed by a reset with
    // NO_ERROR, as for an upload whose reply ends early.
    c.send(frame(DATA, END_STREAM, 1, {}));
    c.reply(1, 204, "");
    // With no body to send, the HEADERS frame itself ends the stream and no empty DATA frame
    // follows.
    EXPECT_EQ(c.read(), Lines{"HEADERS 1 :status=204 end"});
    EXPECT_EQ(c.session.openStreams(), 0u);
}

TEST(Session, BoundsHandlersOfResetStreams) {
    // Streams opened and reset while their handlers keep running: at most 250 handlers run,
    // later streams wait for a slot, and a client that keeps more than 500 waiting must stop.
    Client c;
    c.start();
    std::uint32_t id = 1;
    for (int i = 0; i < 250; ++i, id += 2) {
        // Each reset closes the stream, so the limit on open streams is never reached. What fills
        // up is the set of handlers, none of which has been reported done.
        c.send(c.get(id));
        c.send(frame(RST, 0, id, u32(8)));
    }
    EXPECT_EQ(c.started.size(), 250u);
    const std::uint32_t live = id;
    c.send(c.get(live));
    id += 2;
    // Stream 501 was queued behind 250 running handlers. One of them ending is enough to start it,
    // without another frame from the client.
    c.session.handlerDone(1);
    EXPECT_EQ(c.started.back(), live);
    // These 500 fill the waiting list exactly. Their resets do not take them off it, or the next
    // stream could not go over the bound.
    for (int i = 0; i < 500; ++i, id += 2) {
        c.send(c.get(id));
        c.send(frame(RST, 0, id, u32(8)));
    }
    EXPECT_EQ(c.started.size(), 251u);
    EXPECT_EQ(c.read(), Lines{});
    c.send(c.get(id));
    // Here the id is 1503. The whole connection is ended rather than the one stream, since
    // refusing single streams would not slow such a client.
    EXPECT_EQ(c.read(), Lines{"GOAWAY " + std::to_string(id) + " ENHANCE_YOUR_CALM"});
    EXPECT_EQ(c.logs, Lines{kErr + "ENHANCE_YOUR_CALM"});
}

TEST(Session, BoundsTheHeadersThatRunningHandlersHold) {
    // An HPACK bomb: one 4000-byte table entry named 250 times per block costs the client a
    // few hundred bytes a stream and the server a megabyte while the stream's handler runs.
    Client c;
    c.start();
    std::vector<std::pair<std::string, std::string>> bomb(250, {"x-bomb", std::string(4000, 'v')});
    // The ids 1 to 15 are eight streams, each with 250 × (6 + 4000) = 1001500 bytes of names and
    // values. All eight are taken, and the ninth is the first to be refused.
    for (std::uint32_t id = 1; id <= 15; id += 2) c.send(c.get(id, "/", END_STREAM | END_HEADERS, bomb));
    EXPECT_EQ(c.started.size(), 8u);
    EXPECT_EQ(c.read(), Lines{});
    // Only this stream is refused. Its block still has to be decoded, because HPACK tables belong
    // to the connection and later blocks may refer to entries it added.
    c.send(c.get(17, "/", END_STREAM | END_HEADERS, bomb));
    EXPECT_EQ(c.read(), Lines{"RST_STREAM 17 REFUSED_STREAM"});
    // Small requests still pass, and a handler that ends frees its share.
    c.send(c.get(19));
    EXPECT_EQ(c.started.back(), 19u);
    c.session.handlerDone(1);
    c.send(c.get(21, "/", END_STREAM | END_HEADERS, bomb));
    EXPECT_EQ(c.started.back(), 21u);
}

TEST(Session, BoundsTheHeadersThatRunningHandlersHoldAcrossConnections) {
    // The bomb of the test above, from several connections: their handlers' headers share
    // the budget that unfinished heads take from.
    http::HeadBudget budget(1536 << 10);
    std::vector<std::pair<std::string, std::string>> bomb(250, {"x-bomb", std::string(4000, 'v')});
    // The budget is declared before both clients, so it is destroyed after the sessions that take
    // from it. At 1572864 bytes it has room for one bomb of about a million bytes, but not for
    // two.
    Client first(budget), second(budget);
    first.start();
    second.start();
    first.send(first.get(1, "/", END_STREAM | END_HEADERS, bomb));
    EXPECT_EQ(first.started, std::vector<std::uint32_t>{1});
    second.send(second.get(1, "/", END_STREAM | END_HEADERS, bomb));
    EXPECT_EQ(second.read(), Lines{"RST_STREAM 1 REFUSED_STREAM"});
    EXPECT_TRUE(second.started.empty());
    first.session.handlerDone(1);
    // Uses stream 3, since a refused stream's id cannot be used again. It is accepted only because
    // the first connection's handler has just given back its share.
    second.send(second.get(3, "/", END_STREAM | END_HEADERS, bomb));
    EXPECT_EQ(second.started, std::vector<std::uint32_t>{3});
    second.session.handlerDone(3);
    EXPECT_EQ(budget.inUse(), 0u);
}

TEST(Session, BoundsWhatUnfinishedHeaderBlocksHoldAcrossConnections) {
    // Header blocks held open by CONTINUATION frames that never end them: each connection's
    // share counts against one budget.
    http::HeadBudget budget(64 << 10);
    std::vector<std::pair<std::string, std::string>> fields(100, {"x-filler", std::string(200, 'f')});
    Client first(budget), second(budget);
    first.start();
    second.start();
    const Bytes block = first.requestBlock({{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}});
    first.send(frame(HEADERS, 0, 1, block));
    // Neither frame sets END_HEADERS, so the block stays open and goes on holding memory. The
    // names and values alone come to 100 × (8 + 200) = 20800 bytes, hence the check against 20000.
    first.send(frame(CONT, 0, 1, first.requestBlock(fields)));
    EXPECT_EQ(first.read(), Lines{});
    const std::size_t held = budget.inUse();
    EXPECT_GT(held, 20000u);
    // The second connection's block would pass the bound: it ends, and gives back its share.
    second.send(frame(HEADERS, 0, 1, second.requestBlock({{":method", "GET"}, {":path", "/"}})));
    // Three rounds would add 62400 bytes to the more than 20000 already held, which is past the
    // budget of 65536. The frames sent after the refusal must not add a second GOAWAY or log line.
    for (int i = 0; i < 3; ++i) second.send(frame(CONT, 0, 1, second.requestBlock(fields)));
    EXPECT_EQ(second.read(), Lines{"GOAWAY 0 ENHANCE_YOUR_CALM"});
    EXPECT_EQ(second.logs, std::vector<std::string>{
        "http2: server connection error from 192.0.2.7:4000: connection error: ENHANCE_YOUR_CALM"});
    // Equal to the earlier figure, so the failed connection returned all of its share and took
    // nothing from the first one's.
    EXPECT_EQ(budget.inUse(), held);
    // The first one's block ends within the bound: its request starts, and its fields count as
    // its handler's until that ends.
    first.send(frame(CONT, END_HEADERS, 1, first.requestBlock({{"x-last", "1"}})));
    EXPECT_EQ(first.started, std::vector<std::uint32_t>{1});
    first.session.handlerDone(1);
    EXPECT_EQ(budget.inUse(), 0u);
}

TEST(Session, ClosesWhenControlFramesPileUp) {
    Client c;
    c.start();
    Bytes pings;
    for (int i = 0; i < 10000; ++i) {
        const Bytes ping = frame(PING, 0, 0, Bytes(8, 0));
        pings.insert(pings.end(), ping.begin(), ping.end());
    }
    // Nothing is read in between, so all 10000 answers are queued at once. That many are still
    // allowed; the next one is too many. A `read()` here would empty the queue and hide the limit.
    c.send(pings);
    EXPECT_FALSE(c.session.mustClose());
    c.send(frame(PING, 0, 0, Bytes(8, 0)));
    EXPECT_TRUE(c.session.mustClose());
}

TEST(Session, RejectsForbiddenTlsStates) {
    // The first row has a suite that is fine for TLS 1.3, so the version alone rejects it. The two
    // prohibited suites lack an ephemeral key exchange, and their numbers appear in hex without
    // leading zeros. An empty result means the connection may go on.
    EXPECT_EQ(Session::tlsRejection(0x0301, 0x1301), "TLS version too low");
    EXPECT_EQ(Session::tlsRejection(0x0303, 0x009c), "Prohibited TLS 1.2 Cipher Suite: 9c");
    EXPECT_EQ(Session::tlsRejection(0x0303, 0xc0a9), "Prohibited TLS 1.2 Cipher Suite: c0a9");
    EXPECT_EQ(Session::tlsRejection(0x0303, 0xc02b), std::nullopt);   // ECDHE-ECDSA-AES128-GCM-SHA256
    EXPECT_EQ(Session::tlsRejection(0x0303, 0xcca8), std::nullopt);   // ECDHE-RSA-CHACHA20-POLY1305
    EXPECT_EQ(Session::tlsRejection(0x0304, 0x1301), std::nullopt);
}

}  // namespace
