#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/head_budget.h"
#include "http/header.h"
#include "http/url.h"
#include "transport/http2/byte_buffer.h"
#include "transport/http2/fifo.h"
#include "transport/http2/frame.h"
#include "transport/http2/hpack/decoder.h"
#include "transport/http2/hpack/encoder.h"
#include "transport/http2/hpack/header_list.h"
#include "transport/http2/priority_tree.h"

namespace http2 {

// The settings the server announces in its first SETTINGS frame, in this order.
inline constexpr std::uint32_t kServerMaxFrameSize = 1048576;
inline constexpr std::uint32_t kServerMaxConcurrentStreams = 250;
inline constexpr std::uint32_t kServerMaxHeaderListSize = 1048896;
inline constexpr std::uint32_t kServerInitialWindow = 1048576;
// Queued control frames past this close the connection: a client that never reads must not
// make the server buffer without bound.
inline constexpr std::size_t kMaxQueuedControlFrames = 10000;
// Handlers of one connection that run at once; streams opened beyond that wait for a slot,
// and a client that keeps more than kMaxWaitingStreams waiting (opening and resetting
// streams faster than their handlers end) is told to calm down.
inline constexpr std::size_t kMaxRunningHandlers = 250;
inline constexpr std::size_t kMaxWaitingStreams = 500;
// The request header fields that the handlers of one connection hold at once. A header list
// may cost 1 MiB, and HPACK lets a client send one for a few bytes: past this, new streams
// are refused until handlers end.
inline constexpr std::uint64_t kMaxRetainedHeaderBytes = 8 * 1048576;
// Of those, what a connection holds without taking from the process's head budget.
inline constexpr std::uint64_t kUnchargedHeaderBytes = 32 * 1024;

// Which handler a new stream gets.
enum class StreamHandler {
    Dispatch,        // the request dispatch and the handler chain
    TooLarge,        // the server's own 431: the header list was over budget
    BadRequest,      // the server's own 400 with `badRequestMessage`
};

// A request as decoded from its header block, for the owner to turn into an http::Request.
struct StreamRequest {
    std::string method;
    std::string target;           // ":path"
    http::Url url;
    std::string host;
    http::Header header;          // canonical names, Cookie joined, Expect: 100-continue removed
    std::int64_t contentLength = -1;
    StreamHandler handler = StreamHandler::Dispatch;
    std::string badRequestMessage;
};

// The reply's header block before encoding: ":status" and the fields, in the order sent. The
// fields sit back to back in one string, so that a reply head costs two allocations.
class ReplyHead {
public:
    int status = 200;

    void add(std::string_view name, std::string_view value) {
        // Room for a typical file reply at once instead of growing through every size.
        if (lengths.empty()) {
            text.reserve(256);
            lengths.reserve(8);
        }
        text.append(name).append(value);
        lengths.emplace_back(static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(value.size()));
    }
    // Calls f(name, value) for each field in order.
    template <class F>
    void forEach(F&& f) const {
        std::size_t at = 0;
        for (const auto& [nameLength, valueLength] : lengths) {
            const std::string_view name(text.data() + at, nameLength);
            const std::string_view value(text.data() + at + nameLength, valueLength);
            f(name, value);
            at += nameLength + valueLength;
        }
    }

private:
    std::string text;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lengths;
};

// A body read's outcome.
struct BodyRead {
    enum class Kind { Data, End, Failed, Wait };
    Kind kind;
    std::size_t bytes = 0;
    std::string error;
};

// More of a reply's body, produced while its frames go out: asked for once everything before
// it has been written, so it may reuse that memory. Empty when there is no more.
class DataRefill {
public:
    virtual ~DataRefill() = default;
    virtual std::span<const std::uint8_t> next() = 0;
    // The length of the next piece as it would be read whole; 0 when no more will come.
    virtual std::size_t nextLength() const = 0;
    // Reads the next piece, nextLength() bytes, straight into `into` and returns true when
    // it goes out whole as it is; otherwise false, and next() gives what was read.
    virtual bool readInto(std::uint8_t* into) = 0;
};

// What the session asks of its owner, which runs the tasks: handlers, timers, the socket.
class SessionEvents {
public:
    virtual ~SessionEvents() = default;
    virtual void log(std::string line) = 0;
    // The client preface arrived: the wait for the first frame starts.
    virtual void prefaceReceived() = 0;
    // The first frame has been handled: that wait ends.
    virtual void firstFrameHandled() = 0;
    // A stream's handler may start; its request is `Session::request(id)`.
    virtual void startHandler(std::uint32_t id) = 0;
    // Body bytes, the body's end or its failure arrived for a handler waiting to read.
    virtual void bodyChanged(std::uint32_t id) = 0;
    // What the handler of `id` submitted has been written or will never be.
    virtual void writeDone(std::uint32_t id) = 0;
    // The stream ended before its handler did (reset, or the connection ending): the handler
    // is cancelled and its writes fail from now on.
    virtual void streamCancelled(std::uint32_t id) = 0;
    // Frames wait to be written.
    virtual void outputReady() = 0;
};

// The server's side of one HTTP/2 connection (RFC 7540, RFC 7541) as a state machine: the
// client's bytes go in, frames for the client come out through `writeNext`, and the owner
// hears through SessionEvents what its tasks must do. No I/O and no clock: the owner keeps
// the timers (client preface, first SETTINGS, the close after GOAWAY) and asks the state.
//
// Connection: waiting for the client preface; waiting for the first frame, which must be
// SETTINGS; serving; going away once a GOAWAY is decided; closed.
class Session {
public:
    // `heads` bounds what unfinished header blocks, and the headers of running handlers, hold
    // across connections.
    Session(SessionEvents& events, std::string remoteAddr, http::HeadBudget& heads = http::HeadBudget::process());
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Why a connection's TLS state rules out HTTP/2, or nullopt: "TLS version too low",
    // "Prohibited TLS 1.2 Cipher Suite: 9c".
    static std::optional<std::string> tlsRejection(std::uint16_t version, std::uint16_t cipherSuite);
    // The reply to a rejected TLS state: GOAWAY INADEQUATE_SECURITY with the reason.
    static void writeRejection(ByteBuffer& out, std::string_view reason);

    // The server preface, written and flushed before anything is read.
    void writePreface(ByteBuffer& out);

    // Handles the client preface and then whole frames from the front of `input`, one at a
    // time and at most `maxFrames` of them (the preface counts as one); returns the bytes
    // consumed. Input that arrives once the connection must close, or after a fault that makes
    // the rest unreadable, is consumed and ignored.
    std::size_t receive(std::span<const std::uint8_t> input, std::size_t maxFrames = SIZE_MAX);
    // The client ended the connection, or reading failed: every stream ends.
    void connectionLost();

    // Appends the next frame to write to `out`, in the order of GOAWAY, SETTINGS ACK, the
    // priority tree; false when none can go now.
    bool writeNext(ByteBuffer& out);

    // The connection must close at once, without anything further.
    bool mustClose() const { return closeNow; }
    // A GOAWAY has been written: with an error code the connection closes a second later;
    // with NO_ERROR a second after the last stream has closed.
    bool goawayWritten() const { return goawaySent; }
    bool goawayWithError() const { return goawayDecided && goawayCode != ErrorCode::NoError; }
    std::size_t openStreams() const { return openCount; }

    // For the owner of a started stream's handler.
    // The owner may move the request's parts out.
    StreamRequest* request(std::uint32_t id);
    // Reads body bytes; Wait means none yet (bodyChanged follows).
    BodyRead readBody(std::uint32_t id, std::span<char> into);
    // Queues the reply header block (when `head` is set; it is moved from) and `data`, and
    // END_STREAM after them when `endStream`; false, queuing nothing, when the stream can no
    // longer be written to. writeDone follows once all of it has been written. `data` must
    // stay valid until then. A `refill` (with data and without `endStream`) continues `data`
    // with what it gives, before writeDone; it too must live until then.
    bool submit(std::uint32_t id, ReplyHead* head, std::span<const std::uint8_t> data, bool endStream,
                DataRefill* refill = nullptr);
    // Whether the stream's reply header block has been written (an interim 100 counts not).
    bool replyStarted(std::uint32_t id) const;
    // A stream's handler returned; the next waiting stream may start.
    void handlerDone(std::uint32_t id);
    // The handler failed: RST_STREAM with `code`, unless the stream has closed already.
    void resetStream(std::uint32_t id, ErrorCode code);
    // A reply asked for "Connection: close".
    void startGracefulShutdown();

private:
    enum class StreamState { Open, HalfClosedLocal, HalfClosedRemote };
    struct OutFrame {
        enum class Kind { Headers, Data, WindowUpdate, RstStream, PingAck };
        explicit OutFrame(Kind k, std::uint32_t id = 0) : kind(k), streamId(id) {}
        Kind kind;
        std::uint32_t streamId = 0;
        std::span<const std::uint8_t> data;   // Data: what is left to send
        DataRefill* refill = nullptr;         // Data: where more comes from once `data` is sent
        std::uint32_t value = 0;              // WindowUpdate increment, RstStream code
        std::array<std::uint8_t, 8> ping{};
        bool endStream = false;
        bool ofSubmit = false;                // completes part of a handler's submit
        std::unique_ptr<ReplyHead> head;      // Headers
    };
    struct Stream {
        std::uint32_t id;
        StreamState state = StreamState::Open;
        std::int64_t sendWindow = 0;
        std::int64_t recvWindow = kServerInitialWindow;
        std::int64_t declaredLength = -1;
        std::int64_t received = 0;
        std::string body;              // received, not yet read
        std::size_t bodyRead = 0;      // offset of the unread part
        bool bodyEnded = false;
        std::string bodyError;
        bool resetQueued = false;
        bool trailersReceived = false;
        bool replyWritten = false;     // the final reply's header block went out
        bool expectContinue = false;
        bool continueSent = false;
        bool handlerRunning = false;
        bool handlerStarted = false;
        std::size_t submitParts = 0;   // queued frames of the handler's last submit
        std::vector<std::string> declaredTrailers;
        http::Header trailers;
        StreamRequest request;
        Fifo<OutFrame> queue;
    };

    // Reading.
    void handleFrame(const Frame& frame);
    // A frame other than the open block's CONTINUATION arrived: a connection error.
    void breakHeaderBlock();
    void onHeaders(const HeadersFrame& f);
    void onContinuation(const ContinuationFrame& f);
    void decodeFragment(std::span<const std::uint8_t> fragment, bool endOfBlock);
    void endHeaderBlock();
    void openOrTrailers(std::uint32_t id, bool endStream, const std::optional<PriorityParam>& priority,
                        hpack::HeaderList& list);
    void onData(const DataFrame& f);
    void onSettings(const SettingsFrame& f);
    void onPing(const PingFrame& f);
    void onGoaway(const GoawayFrame& f);
    void onWindowUpdate(const WindowUpdateFrame& f);
    void onRstStream(const RstStreamFrame& f);
    void onPriority(const PriorityFrame& f);
    void endBody(Stream& s);
    bool buildRequest(Stream& s, hpack::HeaderList& list, bool endStream);
    void startOrQueue(Stream& s);
    void releaseHeaders(std::uint32_t id);

    // Faults.
    void connectionError(ErrorCode code, bool logged = true);
    void streamError(std::uint32_t id, ErrorCode code);
    void decideGoaway(ErrorCode code);

    // Streams.
    Stream* find(std::uint32_t id);
    const Stream* find(std::uint32_t id) const;
    bool isIdle(std::uint32_t id) const { return id > highestStreamId; }
    void closeStream(std::uint32_t id, bool cancelHandler);
    void dropSubmitted(Stream& s);

    // Writing.
    void queueControl(OutFrame frame);
    void queueWindowUpdate(std::uint32_t streamId, std::uint32_t increment);
    void queueReset(std::uint32_t id, ErrorCode code);
    std::int64_t offer(std::uint32_t nodeId, ByteBuffer& out);
    std::int64_t writeFrame(Fifo<OutFrame>& queue, Stream* s, ByteBuffer& out);
    void afterEndStream(std::uint32_t id);
    void writeHeaderBlock(ByteBuffer& out, std::uint32_t streamId, const ReplyHead& head, bool endStream);

    SessionEvents& events;
    std::string remote;

    bool prefaceDone = false;
    bool firstFrameSeen = false;
    bool settingsSeen = false;   // the first frame must be SETTINGS
    bool readStopped = false;    // a frame too large left the rest of the input unreadable
    bool decoderBroken = false;  // a header block failed to decode
    bool closeNow = false;

    // The client's settings in force.
    std::uint32_t peerMaxFrameSize = 16384;
    std::int64_t peerInitialWindow = 65535;
    std::uint32_t peerMaxHeaderListSize = 0;
    std::uint32_t peerMaxConcurrentStreams = 0;
    bool pushEnabled = true;

    std::int64_t connSendWindow = 65535;
    std::int64_t connRecvWindow = 65535;
    std::uint32_t highestStreamId = 0;
    std::size_t openCount = 0;
    int unackedSettings = 0;
    std::size_t settingsAcksOwed = 0;
    std::size_t queuedControl = 0;

    bool goawayDecided = false;
    bool goawayPending = false;
    bool goawaySent = false;
    ErrorCode goawayCode = ErrorCode::NoError;

    // The header block being read: HEADERS without END_HEADERS, then CONTINUATION frames.
    std::uint32_t blockStream = 0;
    bool blockEndStream = false;
    std::optional<PriorityParam> blockPriority;
    std::unique_ptr<hpack::HeaderList> blockFields;
    http::HeadHold blockHold;      // what the unfinished block holds of the budget
    http::HeadHold retainedHold;   // what running handlers' headers hold of it

    std::unordered_map<std::uint32_t, std::unique_ptr<Stream>> streams;
    Fifo<OutFrame> rootQueue;
    PriorityTree tree;
    Fifo<std::uint32_t> waitingStreams;
    std::size_t runningHandlers = 0;
    std::uint64_t retainedHeaderBytes = 0;
    std::unordered_map<std::uint32_t, std::uint64_t> headerCost;   // by stream, until its handler ends
    // Set while the tree is walked, acted on after it.
    std::uint32_t deferredReset = 0;
    bool deferredResetCancels = false;
    std::uint32_t deferredEnd = 0;
    hpack::HpackDecoder decoder;
    hpack::HpackEncoder encoder;
};

}  // namespace http2
