/*
 * Runs the server side of one HTTP/2 connection on byte buffers alone, with no socket of its own.
 * Input goes through receive(), which cuts it into frames and hands them to the on... methods;
 * these change stream state, store body bytes and queue answers. Output leaves through
 * writeNext(), one queued item per call, chosen by the priority tree among the connection's own
 * queue and the queues of its streams. Handlers are started through `events` and come back through
 * readBody(), submit() and handlerDone(). Stream faults end in a queued RST_STREAM, connection
 * faults in one GOAWAY, and `closeNow` stops both directions at once. Both flow-control windows,
 * the count of queued control frames and the header charges are shared by these paths and must
 * stay in balance.
 */
#include "transport/http2/session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "http/request_target.h"
#include "http/text.h"

namespace http2 {
namespace {

// 24 bytes; receive() consumes nothing until that many have arrived.
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The first WINDOW_UPDATE raises the connection's receive window from the protocol's 65535.
constexpr std::uint32_t kConnectionWindowRaise = kServerInitialWindow - 65535;
// Bounds the pairwise search for duplicates in onSettings(): 100 entries need at most 4950
// comparisons.
constexpr std::size_t kMaxSettingsPerFrame = 100;

// The cipher suites RFC 7540 Appendix A forbids, as ranges of their numbers.
struct SuiteRange {
    // Both ends belong to the range.
    std::uint16_t first, last;
};
// What falls in a gap is accepted: 0xC02B and 0xC02C lie between the ranges ending at 0xC02A and
// starting at 0xC02D. A single suite has equal ends, as 0x00FF does.
constexpr SuiteRange kForbiddenSuites[] = {
    {0x0000, 0x001B}, {0x001E, 0x0046}, {0x0067, 0x006D}, {0x0084, 0x009D}, {0x00A0, 0x00A1},
    {0x00A4, 0x00A9}, {0x00AC, 0x00C5}, {0x00FF, 0x00FF}, {0xC001, 0xC02A}, {0xC02D, 0xC02E},
    {0xC031, 0xC051}, {0xC054, 0xC055}, {0xC058, 0xC05B}, {0xC05E, 0xC05F}, {0xC062, 0xC06B},
    {0xC06E, 0xC07B}, {0xC07E, 0xC07F}, {0xC082, 0xC085}, {0xC088, 0xC089}, {0xC08C, 0xC08F},
    {0xC092, 0xC09D}, {0xC0A0, 0xC0A1}, {0xC0A4, 0xC0A5}, {0xC0A8, 0xC0A9},
};

// Fields a trailer block may not carry when the request declared trailers.
constexpr std::string_view kForbiddenTrailers[] = {
    "Authorization", "Cache-Control", "Connection", "Content-Encoding", "Content-Length", "Content-Range",
    "Content-Type", "Expect", "Host", "Keep-Alive", "Max-Forwards", "Pragma", "Proxy-Authenticate",
    "Proxy-Authorization", "Proxy-Connection", "Range", "Realm", "Te", "Trailer", "Transfer-Encoding",
    "Www-Authenticate",
};

// Request fields that belong to HTTP/1.x connections, checked in this order.
constexpr std::string_view kConnectionSpecific[] = {"Connection", "Keep-Alive", "Proxy-Connection",
                                                    "Transfer-Encoding", "Upgrade"};

// Accepts decimal digits alone: a sign, a space or an empty string gives nullopt. INT64_MAX has 19
// digits, so longer input is refused unread, even when it is padded with zeros.
std::optional<std::int64_t> parseUnsigned63(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::int64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Tests for overflow before multiplying, since signed overflow is undefined. With v =
        // 922337203685477580 a next digit of 7 gives exactly INT64_MAX and passes; for 8 the bound
        // drops to 922337203685477579 and the number is refused.
        if (v > (INT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// What a connection's running handlers hold of request headers past the part it keeps without
// taking from the process's head budget.
std::size_t chargedHeaderBytes(std::uint64_t retained) {
    // The comparison keeps the unsigned subtraction from wrapping: at the allowance the charge is
    // 0, one byte above it the charge is 1.
    return retained > kUnchargedHeaderBytes ? static_cast<std::size_t>(retained - kUnchargedHeaderBytes) : 0;
}

// Statuses are 100 to 999 here: the writer refuses any other.
std::string threeDigits(int status) {
    // 404 gives '4' (404 / 100), '0' (40 % 10) and '4' (404 % 10).
    return {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
            static_cast<char>('0' + status % 10)};
}

}  // namespace

// Both holds draw on the same budget: `blockHold` for a header block still arriving,
// `retainedHold` for the headers of accepted requests.
Session::Session(SessionEvents& events_, std::string remoteAddr, http::HeadBudget& heads)
    : events(events_), remote(std::move(remoteAddr)), blockHold(heads), retainedHold(heads) {}

Session::~Session() = default;

// Gives the reason to refuse the connection, or nullopt to go on. 0x0303 is TLS 1.2. The suites of
// TLS 1.3 (0x1301 and up) match no range and pass.
std::optional<std::string> Session::tlsRejection(std::uint16_t version, std::uint16_t cipherSuite) {
    if (version < 0x0303) return std::string("TLS version too low");
    for (const SuiteRange& r : kForbiddenSuites) {
        if (cipherSuite >= r.first && cipherSuite <= r.last) {
            char text[64];
            // %x does not pad: suite 0x002F is reported as "2f".
            std::snprintf(text, sizeof text, "Prohibited TLS 1.2 Cipher Suite: %x", cipherSuite);
            return std::string(text);
        }
    }
    return std::nullopt;
}

// Last stream ID 0 tells the client that none of its streams was processed.
void Session::writeRejection(ByteBuffer& out, std::string_view reason) {
    appendGoaway(out, 0, ErrorCode::InadequateSecurity, reason);
}

// Writes the server's SETTINGS straight into `out`, ahead of whatever writeNext() produces later.
void Session::writePreface(ByteBuffer& out) {
    const Setting settings[] = {
        {static_cast<std::uint16_t>(SettingId::MaxFrameSize), kServerMaxFrameSize},
        {static_cast<std::uint16_t>(SettingId::MaxConcurrentStreams), kServerMaxConcurrentStreams},
        {static_cast<std::uint16_t>(SettingId::MaxHeaderListSize), kServerMaxHeaderListSize},
        {static_cast<std::uint16_t>(SettingId::InitialWindowSize), kServerInitialWindow},
    };
    appendSettings(out, settings);
    // Counted down by the client's acknowledgement in onSettings(). While it is not 0,
    // openOrTrailers() treats a client that exceeds the stream limit more mildly, as it may not
    // know the limit yet.
    unackedSettings = 1;
}

// ---- Reading -------------------------------------------------------------------------------

std::size_t Session::receive(std::span<const std::uint8_t> input, std::size_t maxFrames) {
    // The return value is the number of bytes used up. Once reading has ended, everything counts
    // as used, so the caller can discard it. Otherwise the rest, often the start of a frame, must
    // be offered again together with what follows it.
    if (closeNow || readStopped) return input.size();
    std::size_t pos = 0;
    std::size_t handled = 0;
    if (!prefaceDone) {
        // A short greeting is not judged early: the comparison waits for its full length.
        if (input.size() < kClientPreface.size()) return 0;
        const std::string_view got(reinterpret_cast<const char*>(input.data()), kClientPreface.size());
        if (got != kClientPreface) {
            events.log("http2: server: error reading preface from client " + remote + ": bogus greeting " +
                       http::quoteText(got));
            closeNow = true;
            return input.size();
        }
        prefaceDone = true;
        pos = kClientPreface.size();
        // The window is raised in the same step that queues the WINDOW_UPDATE, so that DATA sent
        // on the strength of that frame is not taken for a flow-control fault.
        connRecvWindow += kConnectionWindowRaise;
        queueWindowUpdate(0, kConnectionWindowRaise);
        events.prefaceReceived();
        // The greeting counts as one unit of `maxFrames`: a call with a limit of 1 that reads it
        // leaves the first frame for the next call.
        ++handled;
    }
    // The limit can stop the loop with whole frames still in `input`, so the caller may have to
    // call again without having received anything new.
    while (!closeNow && !readStopped && handled < maxFrames) {
        FrameRead r = readFrame(input.subspan(pos));
        if (std::holds_alternative<NeedMore>(r.outcome)) break;
        pos += r.consumed;
        ++handled;
        // Set before the outcome is examined, so the event also comes when the first frame is a
        // faulty one.
        if (!firstFrameSeen) {
            firstFrameSeen = true;
            events.firstFrameHandled();
        }
        if (const auto* e = std::get_if<ConnectionError>(&r.outcome)) {
            connectionError(e->code, e->logged);
            // A frame too large is never read: where the next one starts is unknown.
            if (r.consumed == 0) readStopped = true;
        } else if (std::holds_alternative<TruncatedFrame>(r.outcome)) {
            // No GOAWAY goes out here, as writeNext() writes nothing once `closeNow` is set. The
            // streams are closed so that their handlers and waiting writers are told.
            closeNow = true;
            connectionLost();
        } else if (const auto* s = std::get_if<StreamError>(&r.outcome)) {
            // Between a HEADERS frame and its CONTINUATION frames any other frame breaks the
            // block, whatever else is wrong with it.
            if (blockStream != 0) {
                breakHeaderBlock();
            } else {
                streamError(s->streamId, s->code);
            }
        } else {
            handleFrame(std::get<Frame>(r.outcome));
        }
    }
    return closeNow || readStopped ? input.size() : pos;
}

// Checks what holds across frames, then passes the frame to its method. The header block rule
// comes first, so a stray frame inside a block breaks it whatever its type.
void Session::handleFrame(const Frame& frame) {
    // A header block is one HEADERS frame and its CONTINUATION frames, with nothing between.
    const auto* continuation = std::get_if<ContinuationFrame>(&frame);
    // `blockStream` is the stream whose header block is unfinished, with 0 for none.
    if (blockStream != 0 && (continuation == nullptr || continuation->header.streamId != blockStream)) {
        breakHeaderBlock();
        return;
    }
    if (blockStream == 0 && continuation != nullptr) {
        connectionError(ErrorCode::ProtocolError);
        return;
    }
    // The client's first frame has to be SETTINGS; a frame of an unknown type in that place is a
    // fault too.
    if (!settingsSeen) {
        if (!std::holds_alternative<SettingsFrame>(frame)) {
            connectionError(ErrorCode::ProtocolError);
            return;
        }
        settingsSeen = true;
    }
    // One overload for each frame type: a type added to the variant without one fails to compile
    // instead of being dropped silently.
    struct {
        Session& s;
        void operator()(const DataFrame& f) { s.onData(f); }
        void operator()(const HeadersFrame& f) { s.onHeaders(f); }
        void operator()(const PriorityFrame& f) { s.onPriority(f); }
        void operator()(const RstStreamFrame& f) { s.onRstStream(f); }
        void operator()(const SettingsFrame& f) { s.onSettings(f); }
        void operator()(const PingFrame& f) { s.onPing(f); }
        void operator()(const GoawayFrame& f) { s.onGoaway(f); }
        void operator()(const WindowUpdateFrame& f) { s.onWindowUpdate(f); }
        void operator()(const ContinuationFrame& f) { s.onContinuation(f); }
        // Unknown types are ignored, but only after the checks above: inside a header block, or
        // ahead of SETTINGS, they have already ended in a connection error.
        void operator()(const UnknownFrame&) {}
    } visitor{*this};
    std::visit(visitor, frame);
}

// The rest of the block will not be decoded, so the HPACK table no longer matches the client's,
// and `decoderBroken` stops further decoding. Clearing `blockStream` lets later frames be judged
// on their own.
void Session::breakHeaderBlock() {
    connectionError(ErrorCode::ProtocolError);
    blockStream = 0;
    decoderBroken = true;
}

// END_STREAM and the priority fields come with HEADERS only, so they are kept here until the last
// CONTINUATION has completed the block.
void Session::onHeaders(const HeadersFrame& f) {
    blockStream = f.header.streamId;
    blockEndStream = f.endStream();
    blockPriority = f.priority;
    blockFields = std::make_unique<hpack::HeaderList>();
    decodeFragment(f.fragment, f.endHeaders());
}

// handleFrame() has already matched the stream, so the list made by onHeaders() is there to be
// continued.
void Session::onContinuation(const ContinuationFrame& f) { decodeFragment(f.fragment, f.endHeaders()); }

// Decodes one piece of a block and acts on the block at its end. Blocks that will be refused or
// ignored pass through here too, because the HPACK table is shared by all streams and every block
// may change it.
void Session::decodeFragment(std::span<const std::uint8_t> fragment, bool endOfBlock) {
    // Once a block could not be decoded, the table is unknown: no later block can be either,
    // and the connection is going away.
    if (!decoderBroken) {
        // A block that ends with its HEADERS frame never takes from the shared budget: the hold
        // grows only when more pieces must follow.
        if (!decoder.decode(fragment, endOfBlock, *blockFields)) {
            decoderBroken = true;
            connectionError(ErrorCode::CompressionError);
        } else if (!endOfBlock && !blockHold.growTo(blockFields->cost() + decoder.pendingBytes())) {
            // The unfinished header blocks of all connections hold what the process allows
            // them: this connection ends, as its table can no longer follow the client's.
            decoderBroken = true;
            connectionError(ErrorCode::EnhanceYourCalm);
        }
        if (decoderBroken) {
            // What the block decoded is of no use now; the rest of it is only skipped.
            blockFields = std::make_unique<hpack::HeaderList>();
            decoder.abandon();
            blockHold.release();
        }
    }
    // Even a block that cannot be decoded is followed to its last piece: `blockStream` stays set
    // until then, so its CONTINUATION frames are still recognised.
    if (!endOfBlock) return;
    blockHold.release();
    if (decoderBroken) {
        blockStream = 0;
        blockFields.reset();
        return;
    }
    endHeaderBlock();
}

void Session::endHeaderBlock() {
    const std::uint32_t id = blockStream;
    // The block's state is cleared and its list taken over first, so each way out below leaves the
    // session ready for the next block.
    blockStream = 0;
    std::unique_ptr<hpack::HeaderList> list = std::move(blockFields);
    list->finish();
    // The block decoded, so the table is intact and the fault concerns this stream alone.
    if (list->malformed()) {
        streamError(id, ErrorCode::ProtocolError);
        return;
    }
    openOrTrailers(id, blockEndStream, blockPriority, *list);
}

// Takes a complete block either as the trailers of a stream already open or as a new request. The
// checks run from faults of the connection, through limits that refuse one stream, to the request
// itself; a stream exists in the maps only after the limits have been passed.
void Session::openOrTrailers(std::uint32_t id, bool endStream, const std::optional<PriorityParam>& priority,
                             hpack::HeaderList& list) {
    // The block has been through the decoder by now, so ignoring it leaves the table in step.
    if (goawayDecided) return;
    // Streams opened by a client have odd numbers.
    if (id % 2 == 0) {
        connectionError(ErrorCode::ProtocolError);
        return;
    }
    if (Stream* s = find(id)) {
        // A known stream: this block carries the request's trailers.
        if (s->resetQueued) return;
        if (s->state == StreamState::HalfClosedRemote) {
            streamError(id, ErrorCode::StreamClosed);
            return;
        }
        if (s->trailersReceived) {
            connectionError(ErrorCode::ProtocolError);
            return;
        }
        // Trailers must be the last thing on the stream and carry no pseudo-header fields.
        if (!endStream || list.hasPseudo()) {
            streamError(id, ErrorCode::ProtocolError);
            return;
        }
        // Without a declaration this check is not needed: the filter below then drops every field.
        if (!s->declaredTrailers.empty()) {
            for (const auto& field : list.fields) {
                const std::string name = http::canonicalHeaderKey(field.name);
                if (std::find(std::begin(kForbiddenTrailers), std::end(kForbiddenTrailers), name) !=
                    std::end(kForbiddenTrailers)) {
                    streamError(id, ErrorCode::ProtocolError);
                    return;
                }
            }
        }
        http::Header::Appender kept(s->trailers);
        for (auto& field : list.fields) {
            std::string name = http::canonicalHeaderKey(field.name);
            // Keeps declared names only. With "Trailer: X-Sum", a trailer x-sum is kept and
            // x-other is dropped. The binary search relies on buildRequest() having sorted the
            // names.
            if (std::binary_search(s->declaredTrailers.begin(), s->declaredTrailers.end(), name)) {
                kept.add(name, std::move(field.value));
            }
        }
        kept.finish();
        s->trailersReceived = true;
        // Trailers end the body as END_STREAM on DATA would, including the comparison with the
        // declared length.
        endBody(*s);
        return;
    }
    // The ID is not among the open streams, so it was used or skipped before: after stream 7, a
    // block for stream 5 ends the connection.
    if (id <= highestStreamId) {
        connectionError(ErrorCode::ProtocolError);
        return;
    }
    // Raised before the limits are checked: a refused stream uses up its number as well, and a
    // later GOAWAY names it as seen.
    highestStreamId = id;
    if (openCount >= kServerMaxConcurrentStreams) {
        // A client that has acknowledged the settings knew the limit and broke it. Before that it
        // gets RefusedStream, which tells it that the request was not processed and can be sent
        // again.
        streamError(id, unackedSettings == 0 ? ErrorCode::ProtocolError : ErrorCode::RefusedStream);
        return;
    }
    // An oversized list costs nothing, because buildRequest() keeps none of its fields.
    const std::uint64_t cost = list.tooLarge() ? 0 : list.cost();
    // Counts requests until their handlers are done, not until their streams close, so resetting
    // streams does not make room for more.
    if (retainedHeaderBytes + cost > kMaxRetainedHeaderBytes) {
        streamError(id, ErrorCode::RefusedStream);
        return;
    }

    auto owned = std::make_unique<Stream>();
    // Stays valid when `owned` moves into the map, as the stream itself is on the heap and does
    // not move.
    Stream& s = *owned;
    s.id = id;
    s.state = endStream ? StreamState::HalfClosedRemote : StreamState::Open;
    s.sendWindow = peerInitialWindow;
    s.bodyEnded = endStream;
    streams.emplace(id, std::move(owned));
    // From here on a failure goes through streamError(): the stream stays open and counted until
    // its RST_STREAM has been written and closeStream() undoes these steps.
    ++openCount;
    tree.open(id);
    if (priority) {
        // Checked here because the tree merely ignores a self-dependency, while the protocol makes
        // it an error of the stream.
        if (priority->streamDependency == id) {
            streamError(id, ErrorCode::ProtocolError);
            return;
        }
        tree.reprioritize(id, *priority);
    }
    if (!buildRequest(s, list, endStream)) {
        streamError(id, ErrorCode::ProtocolError);
        return;
    }
    // Each connection's share is bounded above; past a small allowance, which usual requests
    // stay within (and so never touch the shared counter), all of them together take from the
    // budget that unfinished heads use, so that many connections of HPACK bombs cannot exhaust
    // memory.
    if (!retainedHold.growTo(chargedHeaderBytes(retainedHeaderBytes + cost))) {
        // Nothing has been recorded for this ID yet, so there is no charge to take back.
        streamError(id, ErrorCode::RefusedStream);
        return;
    }
    // Kept apart from the stream, which may close while its handler still holds the headers;
    // releaseHeaders() finds the charge by ID.
    headerCost[id] = cost;
    retainedHeaderBytes += cost;
    startOrQueue(s);
}

// Turns the decoded fields into the handler's request. False means a malformed request, which the
// caller answers with a reset. Requests that get a reply from the server itself return true, with
// `r.handler` naming the kind of reply.
bool Session::buildRequest(Stream& s, hpack::HeaderList& list, bool endStream) {
    StreamRequest& r = s.request;
    const bool connect = list.method && *list.method == "CONNECT";
    if (connect) {
        // CONNECT names only an authority; a path or a scheme makes it malformed.
        if (!list.authority || list.path || list.scheme) return false;
    } else {
        if (!list.method || !list.path || !list.scheme || (*list.scheme != "https" && *list.scheme != "http")) {
            return false;
        }
        if (*list.method == "HEAD" && !endStream) return false;
    }
    r.method = *list.method;
    if (connect) {
        r.target = *list.authority;
    } else {
        auto target = http::parseRequestTarget(r.method, *list.path);
        if (!target) return false;
        r.target = *list.path;
        r.url = std::move(target->url);
    }

    std::string cookies;
    bool hasCookie = false;
    http::Header::Appender fields(r.header);
    for (auto& field : list.fields) {
        std::string name = http::canonicalHeaderKey(field.name);
        // A client may split its cookies over several fields. They are joined into one: "a=1" and
        // "b=2" become "a=1; b=2".
        if (name == "Cookie") {
            if (hasCookie) cookies += "; ";
            cookies += field.value;
            hasCookie = true;
            continue;
        }
        fields.add(name, std::move(field.value));
    }
    if (hasCookie) fields.add("Cookie", std::move(cookies));
    fields.finish();
    r.host = list.authority ? *list.authority : std::string();
    // The Host field counts only when the authority is absent or empty.
    if (r.host.empty()) {
        if (const std::string* host = r.header.get("Host")) r.host = *host;
    }
    // The expectation is met by readBody(), which queues the 100 reply when the handler first asks
    // for the body, so the handler never sees the field. A request without a body needs no such
    // reply.
    if (const std::string* expect = r.header.get("Expect"); expect != nullptr && *expect == "100-continue") {
        r.header.erase("Expect");
        s.expectContinue = !endStream;
    }
    if (const auto* declared = r.header.values("Trailer")) {
        for (const std::string& value : *declared) {
            // Splits a comma-separated list: "X-B, Content-Length, X-A" yields X-B and X-A, since
            // names that govern framing cannot be declared. Empty entries are skipped.
            std::string_view rest = value;
            while (!rest.empty()) {
                const std::size_t comma = rest.find(',');
                const std::string name = http::canonicalHeaderKey(http::trimOws(rest.substr(0, comma)));
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                if (name.empty() || name == "Transfer-Encoding" || name == "Trailer" || name == "Content-Length") {
                    continue;
                }
                s.declaredTrailers.push_back(name);
            }
        }
        // Looked up once per trailer field: sorted, so that many names cost no more than a search.
        std::sort(s.declaredTrailers.begin(), s.declaredTrailers.end());
        s.declaredTrailers.erase(std::unique(s.declaredTrailers.begin(), s.declaredTrailers.end()),
                                 s.declaredTrailers.end());
        r.header.erase("Trailer");
    }
    // The handler sees 0 for no body, the declared length if there is one, and -1 for a body of
    // unknown length.
    if (endStream) {
        r.contentLength = 0;
    } else if (const std::string* length = r.header.get("Content-Length")) {
        // A value that does not parse counts as 0, so the first body byte then exceeds it in
        // onData().
        r.contentLength = parseUnsigned63(*length).value_or(0);
    } else {
        r.contentLength = -1;
    }
    // -1 switches off the length checks in onData() and endBody().
    s.declaredLength = endStream ? -1 : r.contentLength;

    if (list.tooLarge()) {
        // The server's own reply needs none of the fields.
        r.handler = StreamHandler::TooLarge;
        r.header = http::Header();
        return true;
    }
    // The first name found decides the message; the others are not looked at.
    for (const std::string_view name : kConnectionSpecific) {
        if (r.header.has(name)) {
            r.handler = StreamHandler::BadRequest;
            r.badRequestMessage = "request header " + http::quoteText(name) + " is not valid in HTTP/2";
            return true;
        }
    }
    if (const auto* te = r.header.values("Te")) {
        // Passes a single field that is empty or exactly "trailers"; two fields are refused even
        // if both say "trailers".
        if (te->size() > 1 || (!te->empty() && (*te)[0] != "trailers" && !(*te)[0].empty())) {
            r.handler = StreamHandler::BadRequest;
            r.badRequestMessage = "request header \"TE\" may only be \"trailers\" in HTTP/2";
        }
    }
    return true;
}

// Starts the handler if a slot is free, else puts the stream in line for handlerDone(). The flags
// and the count are set before the event, so a call back into the session from there finds them
// right.
void Session::startOrQueue(Stream& s) {
    if (runningHandlers < kMaxRunningHandlers) {
        s.handlerStarted = true;
        s.handlerRunning = true;
        ++runningHandlers;
        events.startHandler(s.id);
        return;
    }
    // Holds IDs rather than pointers, as a stream can close while it waits; handlerDone() looks
    // each one up again.
    waitingStreams.push_back(s.id);
    if (waitingStreams.size() > kMaxWaitingStreams) connectionError(ErrorCode::EnhanceYourCalm);
}

// `length` is the frame's full payload, padding included, and is what flow control counts;
// `f.data` is the body part alone, which is what the declared length is compared with.
void Session::onData(const DataFrame& f) {
    const std::uint32_t id = f.header.streamId;
    const std::uint32_t length = f.header.length;
    // After a GOAWAY for an error no DATA matters any more. In a graceful shutdown streams up to
    // the highest one accepted still get theirs.
    if (goawayDecided && (goawayCode != ErrorCode::NoError || id > highestStreamId)) return;
    if (isIdle(id)) {
        connectionError(ErrorCode::ProtocolError);
        return;
    }
    Stream* s = find(id);
    if (s == nullptr || s->state != StreamState::Open || s->trailersReceived || s->resetQueued) {
        // Nobody takes these bytes: the connection's window gets them back at once.
        if (connRecvWindow < length) {
            streamError(id, ErrorCode::FlowControlError);
            return;
        }
        // `connRecvWindow` stays as it is: taking the length off and giving it back would cancel
        // out.
        queueWindowUpdate(0, length);
        // The client may have sent this before it saw the reset, so no second one is queued.
        if (s != nullptr && s->resetQueued) return;
        streamError(id, ErrorCode::StreamClosed);
        return;
    }
    // Checked before anything is stored: with 10 bytes declared and 8 received, a frame of 3 is
    // refused whole. The error is set before the event, so a reader woken by it finds the reason.
    if (s->declaredLength != -1 && s->received + static_cast<std::int64_t>(f.data.size()) > s->declaredLength) {
        s->bodyError = "sender tried to send more than declared Content-Length of " +
                       std::to_string(s->declaredLength) + " bytes";
        events.bodyChanged(id);
        streamError(id, ErrorCode::ProtocolError);
        return;
    }
    if (length > 0) {
        // The frame must fit both windows: with 100 left on the stream and 50 on the connection, a
        // frame of 60 is a fault.
        if (std::min(s->recvWindow, connRecvWindow) < length) {
            streamError(id, ErrorCode::FlowControlError);
            return;
        }
        s->recvWindow -= length;
        connRecvWindow -= length;
        if (!f.data.empty()) {
            s->body.append(reinterpret_cast<const char*>(f.data.data()), f.data.size());
            s->received += static_cast<std::int64_t>(f.data.size());
            events.bodyChanged(id);
        }
        // Padding is never read by anybody: its share of both windows comes back at once.
        const auto padding = static_cast<std::uint32_t>(length - f.data.size());
        // With a payload of 10 and 6 bytes of data, 4 come back here. The 6 come back in
        // readBody() as the handler takes them, or in closeStream() if it never does.
        if (padding > 0) {
            connRecvWindow += padding;
            s->recvWindow += padding;
            queueWindowUpdate(0, padding);
            queueWindowUpdate(id, padding);
        }
    }
    // Outside the length test, since an empty frame may carry END_STREAM as well.
    if (f.endStream()) endBody(*s);
}

// Called when the client has sent its last byte, by DATA or by trailers. With 10 bytes declared
// and 7 received the reader gets an error instead of a normal end. The event comes in both cases,
// as a waiting reader has to wake either way.
void Session::endBody(Stream& s) {
    if (s.declaredLength != -1 && s.declaredLength != s.received) {
        s.bodyError = "request declared a Content-Length of " + std::to_string(s.declaredLength) +
                      " but only wrote " + std::to_string(s.received) + " bytes";
    } else {
        s.bodyEnded = true;
    }
    if (s.state == StreamState::Open) s.state = StreamState::HalfClosedRemote;
    events.bodyChanged(s.id);
}

void Session::onSettings(const SettingsFrame& f) {
    if (f.ack()) {
        // An acknowledgement that answers nothing takes the count from 0 to -1.
        if (--unackedSettings < 0) connectionError(ErrorCode::ProtocolError);
        return;
    }
    if (f.count() > kMaxSettingsPerFrame) {
        connectionError(ErrorCode::ProtocolError);
        return;
    }
    for (std::size_t i = 0; i < f.count(); ++i) {
        // Duplicates are sought before any value is applied, so a frame refused for one changes
        // nothing.
        for (std::size_t k = 0; k < i; ++k) {
            if (f.at(i).id == f.at(k).id) {
                connectionError(ErrorCode::ProtocolError);
                return;
            }
        }
    }
    for (std::size_t i = 0; i < f.count(); ++i) {
        const Setting setting = f.at(i);
        switch (static_cast<SettingId>(setting.id)) {
        case SettingId::EnablePush:
            if (setting.value > 1) {
                connectionError(ErrorCode::ProtocolError);
                return;
            }
            pushEnabled = setting.value == 1;
            break;
        case SettingId::MaxFrameSize:
            // The protocol's range for frame sizes, 2^14 to 2^24 - 1.
            if (setting.value < 16384 || setting.value > 16777215) {
                connectionError(ErrorCode::ProtocolError);
                return;
            }
            peerMaxFrameSize = setting.value;
            break;
        case SettingId::HeaderTableSize:
            encoder.setMaxTableSize(setting.value);
            break;
        case SettingId::MaxConcurrentStreams:
            peerMaxConcurrentStreams = setting.value;
            break;
        case SettingId::InitialWindowSize: {
            // The change applies to what open streams have left and may push a window below zero.
            // Going from 65535 to 16384 is a change of -49151: a stream with 5535 left stands at
            // -43616 and sends no DATA until updates lift it above 0. The connection's window is
            // not affected.
            const std::int64_t delta = static_cast<std::int64_t>(setting.value) - peerInitialWindow;
            for (auto& [id, s] : streams) {
                s->sendWindow += delta;
                if (s->sendWindow > kMaxWindowSize) {
                    connectionError(ErrorCode::FlowControlError);
                    return;
                }
            }
            // Streams opened later start from this value.
            peerInitialWindow = setting.value;
            break;
        }
        case SettingId::MaxHeaderListSize:
            peerMaxHeaderListSize = setting.value;
            break;
        }
    }
    // Acknowledgements are counted, not queued as frames, so that writeNext() can send them before
    // anything in the tree. They still count towards the limit on control frames.
    ++settingsAcksOwed;
    // A client that causes answers faster than it reads them is cut off without a GOAWAY, which
    // would have to wait behind the same unread output.
    if (++queuedControl > kMaxQueuedControlFrames) closeNow = true;
    events.outputReady();
}

void Session::onPing(const PingFrame& f) {
    // Answering an acknowledgement would make pings go back and forth forever; after a GOAWAY for
    // an error the answer would not be written anyway.
    if (f.ack() || goawayWithError()) return;
    OutFrame pong(OutFrame::Kind::PingAck);
    pong.ping = f.data;
    queueControl(std::move(pong));
}

// Whatever the code, the client's GOAWAY starts a graceful shutdown; replies under way go on.
void Session::onGoaway(const GoawayFrame& f) {
    if (f.errorCode != static_cast<std::uint32_t>(ErrorCode::NoError)) {
        events.log("http2: received GOAWAY " + frameSummary(f.header) + ", starting graceful shutdown");
    }
    startGracefulShutdown();
    pushEnabled = false;
}

void Session::onWindowUpdate(const WindowUpdateFrame& f) {
    const std::uint32_t id = f.header.streamId;
    if (id == 0) {
        // The windows are 64-bit, so the sum can pass the limit and be tested afterwards without
        // overflowing.
        connSendWindow += f.increment;
        if (connSendWindow > kMaxWindowSize) {
            connectionError(ErrorCode::FlowControlError, false);
            return;
        }
        events.outputReady();
        return;
    }
    if (isIdle(id)) {
        connectionError(ErrorCode::ProtocolError);
        return;
    }
    Stream* s = find(id);
    // An update can cross with the end of its stream and is then ignored.
    if (s == nullptr) return;
    s->sendWindow += f.increment;
    if (s->sendWindow > kMaxWindowSize) {
        // Too large a window on one stream costs that stream only; on stream 0 it costs the
        // connection.
        streamError(id, ErrorCode::FlowControlError);
        return;
    }
    events.outputReady();
}

void Session::onRstStream(const RstStreamFrame& f) {
    const std::uint32_t id = f.header.streamId;
    if (isIdle(id)) {
        connectionError(ErrorCode::ProtocolError);
        return;
    }
    // A reset for a stream that has already closed is harmless. An open one ends at once, with no
    // reset in return, and its handler is told.
    if (find(id) != nullptr) closeStream(id, true);
}

void Session::onPriority(const PriorityFrame& f) {
    if (goawayDecided) return;
    if (f.priority.streamDependency == f.header.streamId) {
        streamError(f.header.streamId, ErrorCode::ProtocolError);
        return;
    }
    // The stream need not be open: the tree keeps places for idle and closed streams too.
    tree.reprioritize(f.header.streamId, f.priority);
}

void Session::connectionLost() {
    closeNow = true;
    // The IDs are copied first, because closeStream() erases from the map and would break a loop
    // over it.
    std::vector<std::uint32_t> ids;
    ids.reserve(streams.size());
    for (const auto& [id, s] : streams) ids.push_back(id);
    for (const std::uint32_t id : ids) closeStream(id, true);
}

// ---- Faults --------------------------------------------------------------------------------

void Session::connectionError(ErrorCode code, bool logged) {
    // Reading goes on until the connection closes (SETTINGS are still acknowledged); the
    // faults that follow the first one are neither logged nor answered.
    if (goawayDecided && goawayCode != ErrorCode::NoError) return;
    if (logged) {
        events.log("http2: server connection error from " + remote + ": connection error: " + errorCodeName(code));
    }
    decideGoaway(code);
}

// Only marks the GOAWAY as due. writeNext() sends it before anything else, with `highestStreamId`,
// which no longer grows because openOrTrailers() ignores new blocks from now on.
void Session::decideGoaway(ErrorCode code) {
    if (goawayDecided) return;
    goawayDecided = true;
    goawayPending = true;
    goawayCode = code;
    events.outputReady();
}

// Queues one RST_STREAM for an open stream however many faults follow. The stream stays in the
// map, marked by `resetQueued`, until writeNext() has written the reset. For an ID without a
// stream just the frame is queued.
void Session::streamError(std::uint32_t id, ErrorCode code) {
    if (Stream* s = find(id)) {
        if (s->resetQueued) return;
        s->resetQueued = true;
        // Nothing more goes out for a stream being reset, so its RST_STREAM never waits behind
        // reply data that its window may hold back.
        dropSubmitted(*s);
    }
    queueReset(id, code);
}

void Session::resetStream(std::uint32_t id, ErrorCode code) {
    // A stream that has closed (reset by the client, or its reply ended) gets nothing more: above
    // all no reset that answers the client's own.
    if (find(id) == nullptr) return;
    streamError(id, code);
}

// NoError keeps writeNext() serving the streams, so replies under way are completed.
void Session::startGracefulShutdown() { decideGoaway(ErrorCode::NoError); }

// ---- Streams -------------------------------------------------------------------------------

Session::Stream* Session::find(std::uint32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
}

const Session::Stream* Session::find(std::uint32_t id) const {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
}

// The pointer is good only until the stream closes, as the request lives inside it.
StreamRequest* Session::request(std::uint32_t id) {
    Stream* s = find(id);
    return s == nullptr ? nullptr : &s->request;
}

// True once a final header block has been written; an interim 100 does not count. False again
// after the stream has closed.
bool Session::replyStarted(std::uint32_t id) const {
    const Stream* s = find(id);
    return s != nullptr && s->replyWritten;
}

// The frames refer to the submitter's data without owning it, so they are erased before
// writeDone() tells the submitter that it may let go. WINDOW_UPDATE and RST_STREAM frames stay.
void Session::dropSubmitted(Stream& s) {
    const bool waiting = s.submitParts > 0;
    s.queue.eraseIf([](const OutFrame& f) {
        return f.kind == OutFrame::Kind::Headers || f.kind == OutFrame::Kind::Data;
    });
    s.submitParts = 0;
    if (waiting) events.writeDone(s.id);
}

// Removes a stream and settles what it still holds: queued frames, unread body bytes, its place in
// the tree, a waiting writer. `cancelHandler` says whether a running handler is told; its slot and
// header charge last until handlerDone() in either case.
void Session::closeStream(std::uint32_t id, bool cancelHandler) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    // Taken out of the map first, so lookups made from the calls below no longer find the stream,
    // while `s` lives until the return.
    std::unique_ptr<Stream> owned = std::move(it->second);
    streams.erase(it);
    // An idle connection keeps no bucket array.
    if (streams.empty()) decltype(streams)().swap(streams);
    Stream& s = *owned;
    --openCount;
    // Frames still queued vanish with the stream, and those counted as control frames must leave
    // the count, or it would creep up to the limit.
    for (const OutFrame& f : s.queue) {
        if (f.kind == OutFrame::Kind::WindowUpdate || f.kind == OutFrame::Kind::RstStream) --queuedControl;
    }
    // Bytes the handler never read still occupy the connection's window. With 5000 received and
    // 2000 read, 3000 go back; otherwise each abandoned upload would shrink the window for good.
    const std::size_t unread = s.body.size() - s.bodyRead;
    if (unread > 0) {
        connRecvWindow += static_cast<std::int64_t>(unread);
        queueWindowUpdate(0, static_cast<std::uint32_t>(unread));
    }
    tree.close(id);
    // A waiting stream that ends stays counted among the waiting until a slot frees up: a
    // client that opens and resets streams faster than handlers end is the one to stop.
    if (s.submitParts > 0) events.writeDone(id);
    if (s.handlerRunning && cancelHandler) events.streamCancelled(id);
    events.outputReady();
}

// Hands out stored bytes before reporting an error or the end, so the handler gets all that
// arrived before the failure. Wait means that a later bodyChanged() is worth another call.
BodyRead Session::readBody(std::uint32_t id, std::span<char> into) {
    Stream* s = find(id);
    if (s == nullptr) return {BodyRead::Kind::Failed, 0, "client disconnected"};
    // Sent at most once, and only when the handler really wants the body: one that replies without
    // reading never invites the client to send it.
    if (s->expectContinue && !s->continueSent && !s->replyWritten && !s->resetQueued) {
        s->continueSent = true;
        OutFrame interim(OutFrame::Kind::Headers, id);
        interim.head = std::make_unique<ReplyHead>();
        interim.head->status = 100;
        // Not marked `ofSubmit`, so writing it does not count as progress of a reply.
        s->queue.push_back(std::move(interim));
        events.outputReady();
    }
    const std::size_t unread = s->body.size() - s->bodyRead;
    if (unread > 0 && !into.empty()) {
        const std::size_t n = std::min(unread, into.size());
        std::memcpy(into.data(), s->body.data() + s->bodyRead, n);
        s->bodyRead += n;
        // The storage is reused from the start once everything has been read; until then
        // `bodyRead` marks how far the reader has come.
        if (s->bodyRead == s->body.size()) {
            s->body.clear();
            s->bodyRead = 0;
        }
        // Every consumed byte goes back to the client at once, no batching.
        connRecvWindow += static_cast<std::int64_t>(n);
        queueWindowUpdate(0, static_cast<std::uint32_t>(n));
        // A client that has finished sending has no use for more window on this stream, whereas
        // the connection's window serves the others.
        if (s->state != StreamState::HalfClosedRemote) {
            s->recvWindow += static_cast<std::int64_t>(n);
            queueWindowUpdate(id, static_cast<std::uint32_t>(n));
        }
        return {BodyRead::Kind::Data, n, {}};
    }
    if (!s->bodyError.empty()) return {BodyRead::Kind::Failed, 0, s->bodyError};
    if (s->bodyEnded) return {BodyRead::Kind::End, 0, {}};
    if (s->resetQueued) return {BodyRead::Kind::Failed, 0, "client disconnected"};
    return {BodyRead::Kind::Wait, 0, {}};
}

// Queues a reply part without copying `data`, which must stay untouched until writeDone(). False
// means that nothing was queued and `head` was not moved from. With no head, no data and no
// `endStream` it returns true, but no writeDone() follows.
bool Session::submit(std::uint32_t id, ReplyHead* head, std::span<const std::uint8_t> data, bool endStream,
                     DataRefill* refill) {
    Stream* s = find(id);
    if (closeNow || goawayWithError() || s == nullptr || s->resetQueued || s->state == StreamState::HalfClosedLocal) {
        return false;
    }
    std::size_t parts = 0;
    if (head != nullptr) {
        OutFrame frame(OutFrame::Kind::Headers, id);
        frame.head = std::make_unique<ReplyHead>(std::move(*head));
        // END_STREAM goes on the last frame: on the header block if no data follows, else on the
        // DATA frame.
        frame.endStream = endStream && data.empty();
        frame.ofSubmit = true;
        s->queue.push_back(std::move(frame));
        ++parts;
    }
    // An empty DATA frame is queued only to carry END_STREAM when there is no header block to do
    // so.
    if (!data.empty() || (endStream && head == nullptr)) {
        OutFrame frame(OutFrame::Kind::Data, id);
        frame.data = data;
        frame.endStream = endStream;
        frame.ofSubmit = true;
        if (!data.empty() && !endStream) frame.refill = refill;
        s->queue.push_back(std::move(frame));
        ++parts;
    }
    // A head with data counts 2. Each frame written takes one off, and writeDone() comes at 0.
    s->submitParts += parts;
    if (parts > 0) events.outputReady();
    return true;
}

void Session::releaseHeaders(std::uint32_t id) {
    auto it = headerCost.find(id);
    // A stream refused before its charge was recorded, or released already, has no entry.
    if (it == headerCost.end()) return;
    retainedHeaderBytes -= it->second;
    retainedHold.shrinkTo(chargedHeaderBytes(retainedHeaderBytes));
    headerCost.erase(it);
    if (headerCost.empty()) decltype(headerCost)().swap(headerCost);
}

// Frees the slot of a handler that has ended and gives it to the next waiting stream. The stream
// may have closed long before, so it is looked up and may be missing.
void Session::handlerDone(std::uint32_t id) {
    if (runningHandlers > 0) --runningHandlers;
    releaseHeaders(id);
    if (Stream* s = find(id)) s->handlerRunning = false;
    // Loops because streams that ended while waiting are passed over without using the slot: if
    // the first two are gone, the third starts.
    while (runningHandlers < kMaxRunningHandlers && !waitingStreams.empty()) {
        const std::uint32_t next = waitingStreams.front();
        waitingStreams.pop_front();
        Stream* s = find(next);
        if (s == nullptr || s->resetQueued) {
            // No handler will ever run for this stream, so its header charge has to be given back
            // here.
            releaseHeaders(next);
            continue;
        }
        s->handlerStarted = true;
        s->handlerRunning = true;
        ++runningHandlers;
        events.startHandler(next);
    }
}

// ---- Writing -------------------------------------------------------------------------------

void Session::queueControl(OutFrame frame) {
    // The tree offers stream 0 first, so this queue goes ahead of all stream data.
    rootQueue.push_back(std::move(frame));
    if (++queuedControl > kMaxQueuedControlFrames) closeNow = true;
    events.outputReady();
}

void Session::queueWindowUpdate(std::uint32_t streamId, std::uint32_t increment) {
    // The protocol forbids an increment of 0.
    if (increment == 0) return;
    OutFrame frame(OutFrame::Kind::WindowUpdate, streamId);
    frame.value = increment;
    if (streamId == 0) {
        queueControl(std::move(frame));
        return;
    }
    Stream* s = find(streamId);
    if (s == nullptr) return;
    // Waits in the stream's own queue, so it disappears with the stream if that closes first.
    s->queue.push_back(std::move(frame));
    if (++queuedControl > kMaxQueuedControlFrames) closeNow = true;
    events.outputReady();
}

void Session::queueReset(std::uint32_t id, ErrorCode code) {
    OutFrame frame(OutFrame::Kind::RstStream, id);
    frame.value = static_cast<std::uint32_t>(code);
    Stream* s = find(id);
    // Without a stream, or without a node in the tree, a stream queue would never be offered for
    // writing; the connection's queue carries the reset instead.
    if (s == nullptr || !tree.contains(id)) {
        queueControl(std::move(frame));
        return;
    }
    s->queue.push_back(std::move(frame));
    if (++queuedControl > kMaxQueuedControlFrames) closeNow = true;
    events.outputReady();
}

// Writes at most one item per call: first a GOAWAY, then owed SETTINGS acknowledgements, then what
// the tree picks. False means that nothing can go now. True can come without new bytes, when a
// refill had nothing more to give.
bool Session::writeNext(ByteBuffer& out) {
    if (closeNow) return false;
    if (goawayPending) {
        appendGoaway(out, highestStreamId, goawayCode);
        goawayPending = false;
        goawaySent = true;
        return true;
    }
    if (settingsAcksOwed > 0) {
        appendSettingsAck(out);
        --settingsAcksOwed;
        --queuedControl;
        return true;
    }
    // After an error only the GOAWAY and acknowledgements go out; stream frames stay where they
    // are.
    if (goawayWithError()) return false;
    const bool wrote = tree.pick([&](std::uint32_t id) { return offer(id, out); });
    // Stream state changes wait until the walk is over: they reshape the tree.
    if (deferredReset != 0) {
        const std::uint32_t id = std::exchange(deferredReset, 0);
        closeStream(id, deferredResetCancels);
    }
    // Ending a reply can close its stream, which changes the tree, so this waits for the end of
    // the walk as well.
    if (deferredEnd != 0) afterEndStream(std::exchange(deferredEnd, 0));
    return wrote;
}

// Answers the tree for one node; -1 sends it on to the next. Nodes the tree keeps for idle or
// closed streams have no entry in the map and so offer nothing.
std::int64_t Session::offer(std::uint32_t nodeId, ByteBuffer& out) {
    if (nodeId == 0) return rootQueue.empty() ? -1 : writeFrame(rootQueue, nullptr, out);
    Stream* s = find(nodeId);
    if (s == nullptr || s->queue.empty()) return -1;
    return writeFrame(s->queue, s, out);
}

// Writes the front frame, or as much of it as the windows allow, and returns the DATA bytes sent:
// 0 for other frames, -1 if nothing could go. A frame not `done` stays in front.
std::int64_t Session::writeFrame(Fifo<OutFrame>& queue, Stream* s, ByteBuffer& out) {
    OutFrame& f = queue.front();
    std::int64_t sent = 0;
    bool done = true;
    switch (f.kind) {
    case OutFrame::Kind::Headers:
        writeHeaderBlock(out, f.streamId, *f.head, f.endStream);
        if (f.head->status >= 200) s->replyWritten = true;
        break;
    case OutFrame::Kind::Data: {
        // The smallest of the three limits: 16384, 5000 and 70000 allow 5000. It can be negative
        // after the client has lowered its initial window.
        const std::int64_t allowed =
            std::min({static_cast<std::int64_t>(peerMaxFrameSize), s->sendWindow, connSendWindow});
        if (f.refill != nullptr && f.data.empty()) {
            // The refill's next piece: straight into its frame when the windows take it whole,
            // else into the refill's buffer, from which it leaves as any data does (or not yet,
            // with the windows shut).
            const std::size_t whole = f.refill->nextLength();
            if (whole > 0 && static_cast<std::int64_t>(whole) <= allowed) {
                std::uint8_t* room = appendDataRoom(out, f.streamId, whole);
                if (f.refill->readInto(room)) {
                    s->sendWindow -= static_cast<std::int64_t>(whole);
                    connSendWindow -= static_cast<std::int64_t>(whole);
                    return static_cast<std::int64_t>(whole);
                }
                // Takes back the frame header and the room reserved for it. A piece that was read
                // is now in the refill's buffer, where next() finds it.
                out.shrink(kFrameHeaderSize + whole);
            }
            f.data = f.refill->next();
            // Nothing more: the frame is done without another byte.
            if (f.data.empty()) break;
        }
        if (!f.data.empty()) {
            // Passing lets the tree try other streams, which may have window left or a header
            // block that needs none.
            if (allowed <= 0) return -1;
            // 40000 bytes with 16384 allowed each time leave as 16384, 16384 and 7232, and only
            // the last frame can carry END_STREAM.
            const std::size_t n = std::min(f.data.size(), static_cast<std::size_t>(allowed));
            done = n == f.data.size();
            appendData(out, f.streamId, f.data.first(n), f.endStream && done);
            s->sendWindow -= static_cast<std::int64_t>(n);
            connSendWindow -= static_cast<std::int64_t>(n);
            f.data = f.data.subspan(n);
            sent = static_cast<std::int64_t>(n);
            // Never with END_STREAM (see submit): the flag above was not needed. A refill
            // keeps the frame queued, with its data sent, until it gives no more.
            if (done && f.refill != nullptr) done = false;
        } else {
            // An empty frame uses no window, so it goes out even when both are shut.
            appendData(out, f.streamId, {}, f.endStream);
        }
        break;
    }
    case OutFrame::Kind::WindowUpdate:
        appendWindowUpdate(out, f.streamId, f.value);
        --queuedControl;
        break;
    case OutFrame::Kind::RstStream:
        appendRstStream(out, f.streamId, static_cast<ErrorCode>(f.value));
        --queuedControl;
        // The stream closes once its reset is out; a reset of our own after a finished reply
        // leaves its handler alone.
        if (find(f.streamId) != nullptr) {
            deferredReset = f.streamId;
            deferredResetCancels = f.value != static_cast<std::uint32_t>(ErrorCode::NoError);
        }
        break;
    case OutFrame::Kind::PingAck:
        appendPingAck(out, f.ping);
        --queuedControl;
        break;
    }
    if (!done) return sent;
    // Read before pop_front(), which ends the life of `f`.
    const bool endStream = f.endStream && (f.kind == OutFrame::Kind::Headers || f.kind == OutFrame::Kind::Data);
    const bool ofSubmit = f.ofSubmit;
    const std::uint32_t id = f.streamId;
    queue.pop_front();
    if (ofSubmit && s != nullptr && s->submitParts > 0 && --s->submitParts == 0) events.writeDone(id);
    // Only noted here; writeNext() acts on it after the walk.
    if (endStream) deferredEnd = id;
    return sent;
}

// The server's side is complete. If the client's is too, the stream closes; otherwise it is reset
// with NoError and closes once that frame is out. Neither way cancels the handler, which may still
// be finishing.
void Session::afterEndStream(std::uint32_t id) {
    Stream* s = find(id);
    if (s == nullptr) return;
    if (s->state == StreamState::Open) {
        // The reply is complete while the client still sends: tell it to stop.
        s->state = StreamState::HalfClosedLocal;
        // Set directly rather than through streamError(): DATA still arriving is now only credited
        // back to the connection.
        s->resetQueued = true;
        queueReset(id, ErrorCode::NoError);
    } else if (s->state == StreamState::HalfClosedRemote) {
        closeStream(id, false);
    }
}

// Fields are encoded when the block is written, not when it is submitted. The encoder's table must
// change in the order in which the client receives the blocks, while the tree may reorder replies
// and a reset may drop them.
void Session::writeHeaderBlock(ByteBuffer& out, std::uint32_t streamId, const ReplyHead& head, bool endStream) {
    const std::size_t mark = beginHeaderBlock(out);
    encoder.beginBlock(out);
    // Pseudo-header fields must come before the others.
    encoder.encodeField(out, ":status", threeDigits(head.status));
    head.forEach([&](std::string_view name, std::string_view value) { encoder.encodeField(out, name, value); });
    finishHeaderBlock(out, mark, streamId, endStream);
}

}  // namespace http2
