#include "transport/http2/connection.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "console.h"
#include "http/error_reply.h"
#include "transport/http2/response_writer.h"
#include "transport/http2/session.h"
#include "transport/tls/task_group.h"

namespace http2 {
namespace {

using namespace std::chrono_literals;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadChunk = 16384;
// Frames gather up to this before they go to the TLS stream, which cuts them into records and
// sends them at once. Five full records rather than four: a download costs a few percent less
// CPU per byte, while a small request sharing the thread waits about a quarter longer.
constexpr std::size_t kWriteGather = 81920;
constexpr std::size_t kWriteStart = 16384;
// Times the writer lets handlers whose data it just took produce more before it sends.
constexpr int kGatherTurns = 4;
constexpr auto kPrefaceTimeout = 10s;
constexpr auto kSettingsTimeout = 2s;
constexpr auto kCloseDelay = 1s;

constexpr std::string_view k431Body = "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>";

// What handlers may throw to abandon a reply without a log line; none of ours does.
struct AbortHandler {};

class Connection;

// A wake-up for one waiting task that costs the reactor nothing: a timer used this way adds
// and removes a timer (and may reprogram the timerfd) at every wait. A notify with nobody
// waiting is lost, so waiters check their condition before they wait and after they wake.
class Wakeup {
public:
    explicit Wakeup(const asio::any_io_executor& ex) : executor(ex) {}

    asio::awaitable<void> wait() {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) { waiter = std::make_unique<Waiter<decltype(handler)>>(std::move(handler)); },
            asio::use_awaitable);
    }
    void notify() {
        if (!waiter) return;
        std::unique_ptr<Base> w = std::move(waiter);
        w->resume(executor);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void resume(const asio::any_io_executor& ex) = 0;
    };
    template <class Handler>
    struct Waiter final : Base {
        explicit Waiter(Handler h) : handler(std::move(h)) {}
        void resume(const asio::any_io_executor& ex) override { asio::post(ex, std::move(handler)); }
        Handler handler;
    };

    asio::any_io_executor executor;
    std::unique_ptr<Base> waiter;
};

// A stream's handler side: the request, the reply writer, the body reader and the wake-up
// the handler waits on. It lives until the handler task has ended.
struct StreamTask final : StreamOutput, http::BodyReader {
    StreamTask(Connection& c, std::uint32_t streamId, const asio::any_io_executor& ex)
        : conn(c), id(streamId), wake(ex) {}

    asio::awaitable<bool> send(ReplyHead* head, std::span<const char> data, bool endStream,
                               DataRefill* refill) override;
    void gracefulShutdown() override;
    asio::awaitable<std::expected<std::size_t, Error>> read(std::span<char> into) override;
    // Suspends until woken (an event of the session, or cancellation).
    asio::awaitable<void> sleep() { return wake.wait(); }
    void wakeUp() { wake.notify(); }

    Connection& conn;
    std::uint32_t id;
    http::Request request;
    std::optional<ResponseWriter> writer;
    http::Cancellation cancellation;
    Wakeup wake;
    StreamHandler kind = StreamHandler::Dispatch;
    std::string badRequestMessage;
    bool writeDone = false;
};

class Connection final : public SessionEvents {
public:
    Connection(tls::TlsStream& stream, http::Handler& handler, const std::string& remoteAddr,
               const http::TlsInfo& tlsInfo, const asio::any_io_executor& ex)
        : tls(stream),
          dispatch(handler),
          remote(remoteAddr),
          tlsState(tlsInfo),
          executor(ex),
          session(*this, remoteAddr),
          tasks(ex),
          timer(ex) {}

    // Serves the connection until it ends; `self` owns this object, which dies with the task.
    asio::awaitable<void> run(std::unique_ptr<Connection> self);

    // SessionEvents
    void log(std::string line) override { console::log(line); }
    void prefaceReceived() override { arm(Deadline::FirstFrame, kSettingsTimeout); }
    void firstFrameHandled() override {
        if (deadline == Deadline::FirstFrame) arm(Deadline::None, {});
    }
    void startHandler(std::uint32_t id) override;
    void bodyChanged(std::uint32_t id) override { wakeStream(id, false); }
    void writeDone(std::uint32_t id) override {
        ++handlersFed;
        wakeStream(id, true);
    }
    void streamCancelled(std::uint32_t id) override;
    void outputReady() override {
        // The writer runs while there is something to write and ends when there is not, so an
        // idle connection keeps no task for it.
        if (writerRunning || ending) return;
        writerRunning = true;
        writerWoken = true;
        tasks.spawn(writer());
    }

private:
    friend struct StreamTask;

    asio::awaitable<void> reader();
    asio::awaitable<void> writer();
    asio::awaitable<void> runStream(StreamTask& task);
    // What the connection's one timer waits for.
    enum class Deadline { None, Preface, FirstFrame, Close };
    void arm(Deadline what, std::chrono::steady_clock::duration delay);
    asio::awaitable<void> timeouts();
    void wakeStream(std::uint32_t id, bool written);
    void checkClose();
    void end();

    tls::TlsStream& tls;
    http::Handler& dispatch;
    std::string remote;
    http::TlsInfo tlsState;
    asio::any_io_executor executor;
    Session session;
    tls::TaskGroup tasks;
    std::unordered_map<std::uint32_t, std::unique_ptr<StreamTask>> streams;
    ByteBuffer out;
    bool writerRunning = false;
    bool writerWoken = false;      // started and not yet running
    bool readerBetweenFrames = false;   // the reader lets the writer go before its next frame
    std::size_t handlersFed = 0;   // writeDone events since the writer last looked
    bool ending = false;
    bool closeArmed = false;
    // One timer for the waits that follow each other: the client preface, the first frame,
    // the close after GOAWAY. Its task runs only while one is armed.
    asio::steady_timer timer;
    Deadline deadline = Deadline::None;
    std::chrono::steady_clock::time_point deadlineAt;
    bool timerRunning = false;
};

asio::awaitable<bool> StreamTask::send(ReplyHead* head, std::span<const char> data, bool endStream,
                                       DataRefill* refill) {
    if (cancellation.raised()) co_return false;
    writeDone = false;
    const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    if (!conn.session.submit(id, head, bytes, endStream, refill)) co_return false;
    if (head == nullptr && data.empty() && !endStream) co_return true;
    // The session may still point into `data`: wait for it, whatever else wakes us.
    while (!writeDone) {
        co_await sleep();
    }
    co_return !cancellation.raised();
}

void StreamTask::gracefulShutdown() { conn.session.startGracefulShutdown(); }

asio::awaitable<std::expected<std::size_t, Error>> StreamTask::read(std::span<char> into) {
    for (;;) {
        if (cancellation.raised()) co_return std::unexpected(Error{"client disconnected", {}});
        const BodyRead r = conn.session.readBody(id, into);
        switch (r.kind) {
        case BodyRead::Kind::Data: co_return r.bytes;
        case BodyRead::Kind::End: co_return std::size_t{0};
        case BodyRead::Kind::Failed: co_return std::unexpected(Error{r.error, {}});
        case BodyRead::Kind::Wait: break;
        }
        co_await sleep();
    }
}

void Connection::wakeStream(std::uint32_t id, bool written) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    if (written) it->second->writeDone = true;
    it->second->wakeUp();
}

void Connection::streamCancelled(std::uint32_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    it->second->writeDone = true;
    it->second->cancellation.raise();
    it->second->wakeUp();
}

void Connection::startHandler(std::uint32_t id) {
    StreamRequest* from = session.request(id);
    auto task = std::make_unique<StreamTask>(*this, id, executor);
    http::Request& r = task->request;
    r.method = std::move(from->method);
    r.target = std::move(from->target);
    r.url = std::move(from->url);
    r.host = std::move(from->host);
    r.header = std::move(from->header);
    r.proto = "HTTP/2.0";
    r.protoMajor = 2;
    r.protoMinor = 0;
    r.contentLength = from->contentLength;
    r.body = task.get();
    r.remoteAddr = remote;
    r.tls = tlsState;
    r.cancellation = &task->cancellation;
    task->kind = from->handler;
    task->badRequestMessage = std::move(from->badRequestMessage);
    task->writer.emplace(*task, r.method);
    StreamTask& ref = *task;
    const asio::cancellation_slot slot = task->cancellation.slot();
    streams.emplace(id, std::move(task));
    tasks.spawn(runStream(ref), slot, [this, id] {
        // The task has ended: its cancellation signal may go now.
        streams.erase(id);
        if (streams.empty()) decltype(streams)().swap(streams);
    });
}

asio::awaitable<void> Connection::runStream(StreamTask& task) {
    const std::uint32_t id = task.id;
    try {
        switch (task.kind) {
        case StreamHandler::Dispatch:
            co_await dispatch.serve(*task.writer, task.request);
            break;
        case StreamHandler::TooLarge: {
            task.writer->writeHeader(431);
            auto wrote = task.writer->write(k431Body);
            (void)co_await std::move(wrote);
            break;
        }
        case StreamHandler::BadRequest: {
            auto reply = http::plainError(*task.writer, task.badRequestMessage, 400);
            co_await std::move(reply);
            break;
        }
        }
        co_await task.writer->finish();
        if (task.writer->endedShort()) session.resetStream(id, ErrorCode::InternalError);
    } catch (const AbortHandler&) {
        session.resetStream(id, ErrorCode::InternalError);
    } catch (const std::exception& e) {
        console::log("http2: panic serving " + remote + ": " + e.what() + "\n" + console::stackTrace());
        session.resetStream(id, ErrorCode::InternalError);
    } catch (...) {
        // A failure without a value is not logged.
        session.resetStream(id, ErrorCode::InternalError);
    }
    session.handlerDone(id);
}

void Connection::arm(Deadline what, std::chrono::steady_clock::duration delay) {
    deadline = what;
    deadlineAt = std::chrono::steady_clock::now() + delay;
    if (timerRunning) {
        timer.cancel();
    } else if (what != Deadline::None && !ending) {
        timerRunning = true;
        tasks.spawn(timeouts());
    }
}

asio::awaitable<void> Connection::timeouts() {
    while (!ending && deadline != Deadline::None) {
        const Deadline waitingFor = deadline;
        timer.expires_at(deadlineAt);
        auto wait = timer.async_wait(kTuple);
        auto [ec] = co_await std::move(wait);
        if (ending) break;
        if (ec || deadline != waitingFor) continue;   // re-armed or disarmed meanwhile
        if (waitingFor == Deadline::FirstFrame) console::log("timeout waiting for SETTINGS frames from " + remote);
        // The preface or the first frame did not come in time, or the close after GOAWAY is due.
        end();
    }
    timerRunning = false;
}

void Connection::end() {
    if (ending) return;
    ending = true;
    timer.cancel();
    // Wakes the reader from its wait on the socket; it sees `ending` and returns.
    asio::error_code ignored;
    tls.socket().cancel(ignored);
}

void Connection::checkClose() {
    if (closeArmed || !session.goawayWritten()) return;
    if (!session.goawayWithError() && session.openStreams() > 0) return;
    closeArmed = true;
    arm(Deadline::Close, kCloseDelay);
}

asio::awaitable<void> Connection::reader() {
    ByteBuffer in;   // grows without zeroing the room a read may not fill
    std::size_t start = 0;
    int readsSinceYield = 0;
    while (!ending) {
        if (start == in.size()) {
            // Nothing pending: an idle connection holds no read buffer.
            in.release();
            start = 0;
            co_await tls.waitReadable();
            if (ending) break;
        }
        std::uint8_t* room = in.extend(kReadChunk);
        auto n = co_await tls.readSome(std::span<char>(reinterpret_cast<char*>(room), kReadChunk));
        in.shrink(kReadChunk - (n ? *n : 0));
        if (ending) break;
        if (!n || *n == 0) {
            session.connectionLost();
            end();
            break;
        }
        // A client that keeps sending must not keep this worker's other connections waiting:
        // a read that may not have suspended is followed, now and then, by a turn for them.
        if (++readsSinceYield == 4) {
            readsSinceYield = 0;
            auto yield = asio::post(executor, asio::use_awaitable);
            co_await std::move(yield);
            if (ending) break;
        }
        // One frame at a time, as the protocol's serving loop reads them: when a frame gives
        // an idle writer something to send, the writer takes its turn before the next frame.
        for (;;) {
            const std::size_t used = session.receive(in.bytes().subspan(start), 1);
            start += used;
            if (used == 0 || start == in.size() || session.mustClose() || ending) break;
            if (writerWoken) {
                readerBetweenFrames = true;
                auto yield = asio::post(executor, asio::use_awaitable);
                co_await std::move(yield);
                readerBetweenFrames = false;
            }
        }
        if (session.mustClose()) {
            end();
            break;
        }
        if (ending) break;
        if (start == in.size()) {
            in.clear();
            start = 0;
        } else if (start > 0 && start * 2 >= in.size()) {
            in.dropFront(start);
            start = 0;
        }
    }
}

asio::awaitable<void> Connection::writer() {
    writerWoken = false;
    // Room for a few small replies at once, rather than growing from nothing each time the
    // connection has been idle.
    out.reserve(kWriteStart);
    while (!ending) {
        for (int turn = 0;; ++turn) {
            handlersFed = 0;
            // While the reader waits between two frames of the client's, one frame goes out
            // before the next is read, which may change what comes next (a PRIORITY, a
            // SETTINGS or PING to answer, an error).
            while (out.size() < kWriteGather && session.writeNext(out) && !readerBetweenFrames) {
            }
            // A handler whose chunk was just taken is about to hand over its next one: a turn
            // for it fills this write instead of the next one.
            if (handlersFed == 0 || out.size() >= kWriteGather || turn == kGatherTurns || ending ||
                readerBetweenFrames) {
                break;
            }
            auto yield = asio::post(executor, asio::use_awaitable);
            co_await std::move(yield);
        }
        if (session.mustClose()) {
            end();
            break;
        }
        checkClose();
        if (out.empty()) break;
        const auto bytes = std::span<const char>(reinterpret_cast<const char*>(out.data()), out.size());
        auto written = co_await tls.writeAll(bytes);
        out.clear();
        if (!written) {
            session.connectionLost();
            end();
            break;
        }
        if (readerBetweenFrames) {
            auto yield = asio::post(executor, asio::use_awaitable);
            co_await std::move(yield);
        }
    }
    // An idle connection holds no write buffers; a busy one keeps them.
    if (session.openStreams() == 0) {
        out.release();
        tls.releaseBuffers();
    }
    writerRunning = false;
}

asio::awaitable<void> Connection::run([[maybe_unused]] std::unique_ptr<Connection> self) {
    if (auto reason = Session::tlsRejection(tlsState.version, tlsState.cipherSuite)) {
        Session::writeRejection(out, *reason);
        const auto bytes = std::span<const char>(reinterpret_cast<const char*>(out.data()), out.size());
        (void)co_await tls.writeAll(bytes);
        co_return;
    }
    session.writePreface(out);
    {
        const auto bytes = std::span<const char>(reinterpret_cast<const char*>(out.data()), out.size());
        auto written = co_await tls.writeAll(bytes);
        out.clear();
        if (!written) co_return;
    }
    arm(Deadline::Preface, kPrefaceTimeout);
    // The reader runs here, for the connection's whole life; the writer and the timer come and
    // go as tasks.
    co_await reader();
    end();
    // Every stream ends with the connection; the socket's close wakes a suspended write.
    session.connectionLost();
    co_await tls.close();
    co_await tasks.join();
}

}  // namespace

asio::awaitable<void> serveConnection(tls::TlsStream& stream, http::Handler& handler, const std::string& remoteAddr,
                                      const http::TlsInfo& tlsInfo) {
    auto conn = std::make_unique<Connection>(stream, handler, remoteAddr, tlsInfo, stream.socket().get_executor());
    Connection& c = *conn;
    return c.run(std::move(conn));
}

}  // namespace http2
