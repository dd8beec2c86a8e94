#include "transport/http1/connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <utility>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "console.h"
#include "http/http_date.h"
#include "transport/http1/conn.h"
#include "transport/http1/response_writer.h"
#include "transport/tls/spare_buffers.h"
#include "turn.h"

namespace http1 {
namespace {

constexpr std::size_t kReadChunk = 4096;
// Output is gathered up to one full TLS record before it is written.
constexpr std::size_t kWriteGather = 16384;
constexpr std::size_t kInPlaceRoom = 4096;

}  // namespace

void Conn::consume(std::size_t n) {
    inPos += n;
    if (inPos == in.size()) {
        in.clear();
        inPos = 0;
    } else if (inPos > kReadChunk && inPos * 2 > in.size()) {
        in.erase(0, inPos);
        inPos = 0;
    }
}

asio::awaitable<std::expected<std::size_t, Error>> Conn::receive() {
    const std::size_t old = in.size();
    if (old == 0 && in.capacity() < kReadChunk) in = tls::SpareBuffers::take(kReadChunk);
    // The room is left as it is: the read fills what it uses and the rest is cut off.
    in.resize_and_overwrite(old + kReadChunk, [](char*, std::size_t n) { return n; });
    auto n = co_await stream.readSome(std::span<char>(in.data() + old, kReadChunk));
    in.resize(old + (n ? *n : 0));
    co_return n;
}

asio::awaitable<std::expected<std::size_t, Error>> Conn::fill() {
    auto n = co_await receive();
    if (!n || *n == 0) markGone();
    co_return n;
}

void Conn::startWatching() {
    if (!watchAllowed || watching) return;
    watching = true;
    watchStopping = false;
    watcher.spawn(watch(), watchStop.slot());
}

asio::awaitable<void> Conn::watch() {
    // Stopped before it began: the cancellation found no read to end.
    if (watchStopping) co_return;
    auto n = co_await receive();
    if (watchStopping && !n) co_return;   // ended by stopWatching, not by the client
    if (!n || *n == 0) markGone();
}

asio::awaitable<void> Conn::stopWatching() {
    watchAllowed = false;
    if (!watching) co_return;
    watchStopping = true;
    watchStop.emit(asio::cancellation_type::terminal);
    auto joining = watcher.join();
    co_await std::move(joining);
    watching = false;
}

asio::awaitable<std::expected<void, Error>> Conn::writeOut(std::span<const char> bytes) {
    // While the lines of requests served in this turn wait in the thread's log, the reply goes
    // out once the other handlers that are ready now have run: under load one write(2) then
    // carries the lines of many requests, where each reply would otherwise write its own (the
    // stream writes the lines before any reply).
    if (console::threadLogPending() && turn::available()) {
        auto later = asio::post(stream.executor(), asio::use_awaitable);
        co_await std::move(later);
    }
    startWatching();
    auto w = co_await stream.writeAll(bytes);
    if (!w) {
        writeFailed = true;
        markGone();
    }
    co_return w;
}

asio::awaitable<std::expected<void, Error>> Conn::send(std::span<const char> bytes) {
    if (writeFailed) co_return std::unexpected(Error{"http: connection has been closed", {}});
    if (out.size() + bytes.size() <= kWriteGather) {
        out.append(bytes.data(), bytes.size());
        co_return std::expected<void, Error>{};
    }
    // A reply head waiting here goes out in the same records as the body that follows it,
    // instead of taking a small record of its own.
    if (!out.empty() && bytes.size() <= 4 * kWriteGather) {
        out.append(bytes.data(), bytes.size());
        co_return co_await flush();
    }
    auto f = co_await flush();
    if (!f) co_return f;
    if (bytes.size() <= kWriteGather) {
        out.append(bytes.data(), bytes.size());
        co_return std::expected<void, Error>{};
    }
    co_return co_await writeOut(bytes);
}

std::string* Conn::buildInPlace() {
    if (!out.empty()) return nullptr;
    // Room for a head and the short body that usually follows it, in one allocation.
    if (out.capacity() < kInPlaceRoom) out = tls::SpareBuffers::take(kInPlaceRoom);
    return &out;
}

asio::awaitable<std::expected<void, Error>> Conn::sendBuilt() {
    // send() on an empty queue keeps what fits one gather and writes anything longer at once.
    if (out.size() <= kWriteGather) co_return std::expected<void, Error>{};
    co_return co_await flush();
}

asio::awaitable<std::expected<void, Error>> Conn::flush() {
    if (out.empty()) co_return std::expected<void, Error>{};
    if (writeFailed) co_return std::unexpected(Error{"http: connection has been closed", {}});
    auto w = co_await writeOut(std::span<const char>(out.data(), out.size()));
    out.clear();
    co_return w;
}

bool Conn::goIdle() {
    if (inPos < in.size()) return false;
    tls::SpareBuffers::give(in);
    tls::SpareBuffers::give(out);
    stream.releaseBuffers();
    inPos = 0;
    return true;
}

asio::awaitable<void> Conn::lingerClose() {
    (void)co_await flush();
    co_await stream.sendCloseNotify();
    asio::steady_timer timer(stream.executor(), lingerPause);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

Body::Body(Conn& conn_, const RequestHead& head) : conn(conn_) {
    isChunked = head.framing == BodyFraming::Chunked;
    remaining = head.framing == BodyFraming::Length ? head.contentLength : 0;
    done = !isChunked && remaining == 0;
    awaitsContinue = head.expectContinue;
}

asio::awaitable<std::expected<std::size_t, Error>> Body::read(std::span<char> into) {
    if (done || into.empty()) co_return std::size_t{0};
    if (std::exchange(awaitsContinue, false)) {
        // The first read of a body the client holds back until it is asked for.
        if (auto sent = co_await conn.sendText(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")); !sent) {
            co_return std::unexpected(sent.error());
        }
        if (auto flushed = co_await conn.flush(); !flushed) co_return std::unexpected(flushed.error());
    }
    for (;;) {
        std::string_view pending = conn.pending();
        if (!isChunked) {
            if (!pending.empty()) {
                std::size_t n = static_cast<std::size_t>(
                    std::min<std::int64_t>(remaining, static_cast<std::int64_t>(std::min(pending.size(), into.size()))));
                std::copy_n(pending.data(), n, into.data());
                conn.consume(n);
                remaining -= static_cast<std::int64_t>(n);
                done = remaining == 0;
                co_return n;
            }
        } else {
            auto step = decoder.decode(pending, into.size());
            // The data view points into the read buffer: copy it out before consuming.
            std::copy(step.data.begin(), step.data.end(), into.data());
            conn.consume(step.consumed);
            switch (step.status) {
            case ChunkedDecoder::Status::Data:
                co_return step.data.size();
            case ChunkedDecoder::Status::Done:
                done = true;
                co_return std::size_t{0};
            case ChunkedDecoder::Status::Malformed:
                readFailed = true;
                co_return std::unexpected(Error{"http: invalid chunked body", {}});
            case ChunkedDecoder::Status::NeedMore:
                break;
            }
        }
        auto n = co_await conn.fill();
        if (!n || *n == 0) readFailed = true;
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return std::unexpected(Error{"unexpected EOF", {}});
    }
}

asio::awaitable<Body::Discard> Body::discard(std::size_t limit) {
    std::array<char, kReadChunk> sink;
    std::size_t total = 0;
    while (!done && total < limit) {
        auto n = co_await read(std::span<char>(sink.data(), std::min(sink.size(), limit - total)));
        if (!n) co_return Discard::Failed;
        total += *n;
    }
    co_return done ? Discard::Ended : Discard::More;
}

namespace {

// The 417 reply, written by the transport itself: its own field first, then the ones every
// reply gets, in the order of a handler's reply.
std::string expectationFailedReply(const RequestHead& head) {
    return std::string(atLeast11(head) ? "HTTP/1.1" : "HTTP/1.0") + " 417 Expectation Failed\r\nConnection: close\r\nDate: " +
           http::currentHttpDate() + "\r\nContent-Length: 0\r\n\r\n";
}

// Whether `fresh`, the newly read tail of the input, can complete a head.
bool mayEndHead(std::string_view all, std::size_t freshFrom) {
    std::size_t from = freshFrom >= 3 ? freshFrom - 3 : 0;
    std::string_view tail = all.substr(from);
    return tail.find("\n\n") != std::string_view::npos || tail.find("\n\r\n") != std::string_view::npos;
}

// Answers a refused head; the connection ends after it. An over-long head may leave unread
// input behind, so that connection lingers before it closes.
asio::awaitable<void> refuseHead(Conn& conn, const HeadError& error) {
    const std::string reply = headErrorReply(error);
    (void)co_await conn.sendText(reply);
    if (error.status == 431) {
        co_await conn.lingerClose();
    } else {
        (void)co_await conn.flush();
    }
}

http::Request makeRequest(RequestHead& head, const std::string& remoteAddr, const http::TlsInfo& tls) {
    http::Request r;
    r.method = head.method;
    r.target = head.target;
    r.url = std::move(head.url);
    r.host = head.host;
    r.header = std::move(head.header);
    r.proto = head.proto;
    r.protoMajor = head.protoMajor;
    r.protoMinor = head.protoMinor;
    r.contentLength = head.contentLength;
    r.remoteAddr = remoteAddr;
    r.tls = tls;
    return r;
}

enum class After { NextRequest, End };

// One request on the connection: its head (the input may already hold it), the handler and
// the reply. A coroutine of its own, so that a connection waiting for its next request holds
// none of a request's state in its frame.
asio::awaitable<After> serveRequest(Conn& conn, http::HeadHold& headHold, bool& afterPost, http::Handler& handler,
                                    const std::string& remoteAddr, const http::TlsInfo& tlsInfo) {
    ParsedHead parsed;
    for (bool ready = !conn.pending().empty();;) {
        if (ready) {
            auto result = parseRequestHead(conn.pending(), afterPost);
            if (auto* p = std::get_if<ParsedHead>(&result)) {
                parsed = std::move(*p);
                break;
            }
            if (auto* e = std::get_if<HeadError>(&result)) {
                co_await refuseHead(conn, *e);
                co_return After::End;
            }
        }
        std::size_t before = conn.pending().size();
        // A head that has begun holds its bytes while it waits for more, within what all
        // unfinished heads may hold together.
        if (before > 0 && !headHold.growTo(before + kReadChunk)) {
            const HeadError overBudget{431, {}};
            co_await refuseHead(conn, overBudget);
            co_return After::End;
        }
        auto n = co_await conn.fill();
        if (!n) co_return After::End;   // the socket read failed: nothing to answer
        if (*n == 0) {
            // A head cut off by the end of input is malformed; no bytes at all is a quiet end,
            // and so are the line ends a client may leave after a POST body, which are skipped.
            if (before > skippedAfterPost(conn.pending(), afterPost)) {
                const HeadError cutOff{400, {}};
                co_await refuseHead(conn, cutOff);
            }
            co_return After::End;
        }
        ready = mayEndHead(conn.pending(), before) || conn.pending().size() >= kMaxHeadBytes;
    }
    headHold.release();
    conn.consume(parsed.consumed);
    RequestHead& head = parsed.head;
    afterPost = head.method == "POST";

    if (head.expectUnsupported) {
        const std::string reply = expectationFailedReply(head);
        (void)co_await conn.sendText(reply);
        (void)co_await conn.flush();
        co_return After::End;
    }

    Body body(conn, head);
    http::Request request = makeRequest(head, remoteAddr, tlsInfo);
    request.body = &body;
    http::Cancellation cancellation;
    if (conn.clientGone) cancellation.raise();
    conn.cancellation = &cancellation;
    // The connection outlives this frame: it must not point into it afterwards.
    struct Forget {
        Conn& conn;
        ~Forget() { conn.cancellation = nullptr; }
    } forget{conn};
    request.cancellation = &cancellation;
    ResponseWriter writer(conn, head, body);
    conn.allowWatching(body.finished() && !head.isPreface);
    bool failed = false;
    try {
        co_await handler.serve(writer, request);
    } catch (const std::exception& e) {
        // The trace is taken here, on the connection's task, while its frames still say
        // where it was.
        failed = true;
        console::log("http: panic serving " + remoteAddr + ": " + e.what() + "\n" + console::stackTrace());
    } catch (...) {
        failed = true;   // a failure without a value is not logged
    }
    co_await conn.stopWatching();
    if (failed) {
        // What reached the write buffer goes out; the reply is not finished.
        (void)co_await conn.flush();
        co_return After::End;
    }
    co_await writer.finish();
    if (head.isPreface) co_return After::End;
    if (!writer.reusable()) {
        if (writer.mustLinger()) co_await conn.lingerClose();
        co_return After::End;
    }
    co_return After::NextRequest;
}

}  // namespace

asio::awaitable<void> serveConnection(tls::ByteStream& stream, http::Handler& handler, const std::string& remoteAddr,
                                      const http::TlsInfo& tlsInfo, Limits limits) {
    Conn conn(stream, limits.lingerPause);
    http::HeadHold headHold(*limits.heads);
    bool afterPost = false;
    for (;;) {
        // Waits in the stream's own frame, without buffers: all an idle connection holds is
        // this frame and that one.
        if (conn.goIdle()) co_await stream.waitReadable();
        const After next = co_await serveRequest(conn, headHold, afterPost, handler, remoteAddr, tlsInfo);
        if (next == After::End) co_return;
    }
}

}  // namespace http1
