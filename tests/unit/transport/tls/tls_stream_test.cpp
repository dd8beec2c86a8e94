#include "transport/tls/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "loopback.h"
#include "transport/tls/task_group.h"

namespace tls {
namespace {

using namespace std::chrono_literals;
using namespace test;

// close() may spend 5 seconds on close_notify; the rest is slack for a loaded machine.
constexpr auto kCloseBound = 8s;

// Well above what loopback holds in flight with the client's fixed receive buffer.
constexpr std::size_t kBulkSize = 4 << 20;
constexpr std::size_t kLongBulkSize = 16 << 20;
constexpr std::size_t kBeforeMessage = 1 << 20;
constexpr std::string_view kMessage = "a short message from the client";

// Bytes without a short period, so that a lost, repeated or reordered record shows.
std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

void expectSameBytes(const std::string& got, const std::string& want) {
    ASSERT_EQ(got.size(), want.size());
    auto diff = std::mismatch(got.begin(), got.end(), want.begin());
    EXPECT_TRUE(diff.first == got.end()) << "first differing byte at offset " << (diff.first - got.begin());
}

// ---- Server tasks ----

struct Outcome {
    bool started = false;
    bool done = false;
    std::string bytes;                 // what a reader received
    std::optional<std::string> error;  // the failure's text
    bool ended = false;                // a reader saw the client's end (0)
};

// Reads until `want` bytes have come, the client ends the stream, or a read fails; appends
// 'r' to `finishOrder` when done.
asio::awaitable<void> readUpTo(TlsStream& stream, std::size_t want, Outcome& out, std::string& finishOrder) {
    out.started = true;
    std::array<char, 4096> buffer{};
    while (out.bytes.size() < want) {
        auto reading = stream.readSome(std::span<char>(buffer));
        auto n = co_await std::move(reading);
        if (!n) {
            out.error = n.error().text;
            break;
        }
        if (*n == 0) {
            out.ended = true;
            break;
        }
        out.bytes.append(buffer.data(), *n);
    }
    out.done = true;
    finishOrder.push_back('r');
}

asio::awaitable<void> writeBytes(TlsStream& stream, std::span<const char> bytes, Outcome& out,
                                 std::string& finishOrder) {
    out.started = true;
    auto writing = stream.writeAll(bytes);
    auto written = co_await std::move(writing);
    if (!written) out.error = written.error().text;
    out.done = true;
    finishOrder.push_back('w');
}

// Lets the other tasks run until `ready` holds.
asio::awaitable<void> yieldUntil(const bool& ready) {
    auto executor = co_await asio::this_coro::executor;
    while (!ready) {
        auto later = asio::post(executor, asio::use_awaitable);
        co_await std::move(later);
    }
}

asio::awaitable<void> join(TaskGroup& tasks) {
    auto joining = tasks.join();
    co_await std::move(joining);
}

// close(), checked to end within its bound.
asio::awaitable<void> timedClose(TlsStream& stream) {
    auto begin = std::chrono::steady_clock::now();
    auto closing = stream.close();
    co_await std::move(closing);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kCloseBound);
}

// After close() every call fails without waiting: a wait here would hold the test until
// its bound, since the client sends nothing.
asio::awaitable<void> expectCallsFailAfterClose(TlsStream& stream) {
    std::array<char, 16> buffer{};
    auto reading = stream.readSome(std::span<char>(buffer));
    auto read = co_await std::move(reading);
    EXPECT_FALSE(read.has_value()) << "readSome after close returned " << *read;
    auto writing = stream.writeAll(std::span<const char>(kMessage));
    auto written = co_await std::move(writing);
    EXPECT_FALSE(written.has_value());
    auto waiting = stream.waitReadable();
    co_await std::move(waiting);
    auto closingAgain = stream.close();
    co_await std::move(closingAgain);
}

// Fills the socket's send buffer with raw bytes, leaving no TLS write pending; the client
// never reads them. True once the kernel refuses more.
bool fillSendBuffer(TlsStream& stream) {
    constexpr int kMaxRounds = 1024;
    std::array<char, 64 << 10> junk{};
    int fd = stream.socket().native_handle();
    for (int i = 0; i < kMaxRounds; ++i) {
        if (::send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return errno == EAGAIN;
    }
    return false;
}

constexpr int kVersions[] = {TLS1_2_VERSION, TLS1_3_VERSION};

TEST(TlsStream, ReaderWaitsWhileAnotherTaskWritesEverything) {
    const std::string payload = patternBytes(kBulkSize);
    for (int version : kVersions) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        auto client = [&](SSL* ssl, int) {
            expectSameBytes(clientRead(ssl, payload.size()), payload);
            clientWrite(ssl, kMessage);
            expectCloseNotify(ssl);
        };
        auto server = [&](TlsStream& stream) -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            TaskGroup tasks(executor);
            Outcome reader, writer;
            std::string finishOrder;
            auto reading = readUpTo(stream, kMessage.size(), reader, finishOrder);
            tasks.spawn(std::move(reading));
            auto waitingForReader = yieldUntil(reader.started);
            co_await std::move(waitingForReader);
            auto writing = writeBytes(stream, payload, writer, finishOrder);
            tasks.spawn(std::move(writing));
            // A writer that finds nothing more to send gives its buffers back, as an idle
            // HTTP/2 connection does, while the read is still waiting to receive.
            auto releasing = [](TlsStream& s, const bool& written) -> asio::awaitable<void> {
                auto waiting = yieldUntil(written);
                co_await std::move(waiting);
                s.releaseBuffers();
            };
            tasks.spawn(releasing(stream, writer.done));
            auto joining = join(tasks);
            co_await std::move(joining);

            // The client answers only once it has every byte: the read was pending all along.
            EXPECT_EQ(finishOrder, "wr");
            EXPECT_FALSE(writer.error) << *writer.error;
            EXPECT_FALSE(reader.error) << *reader.error;
            EXPECT_FALSE(reader.ended);
            EXPECT_EQ(reader.bytes, kMessage);
            auto closing = timedClose(stream);
            co_await std::move(closing);
        };
        runConnection(client, server, version);
    }
}

TEST(TlsStream, ReadCompletesWhileWriteWaitsForTheClient) {
    const std::string payload = patternBytes(kLongBulkSize);
    for (int version : kVersions) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        // The client stops reading after its message until the server has read it, so the
        // writer is left waiting on a full socket meanwhile.
        std::promise<void> messageRead;
        std::shared_future<void> readDone = messageRead.get_future().share();
        auto client = [&](SSL* ssl, int) {
            std::string got = clientRead(ssl, kBeforeMessage);
            clientWrite(ssl, kMessage);
            EXPECT_EQ(readDone.wait_for(kServerBound), std::future_status::ready);
            got += clientRead(ssl, payload.size() - kBeforeMessage);
            expectSameBytes(got, payload);
            expectCloseNotify(ssl);
        };
        auto server = [&](TlsStream& stream) -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            TaskGroup tasks(executor);
            Outcome reader, writer;
            std::string finishOrder;
            auto reading = readUpTo(stream, kMessage.size(), reader, finishOrder);
            tasks.spawn(std::move(reading));
            auto waitingForReader = yieldUntil(reader.started);
            co_await std::move(waitingForReader);
            auto writing = writeBytes(stream, payload, writer, finishOrder);
            tasks.spawn(std::move(writing));
            auto waitingForMessage = yieldUntil(reader.done);
            co_await std::move(waitingForMessage);
            messageRead.set_value();
            auto joining = join(tasks);
            co_await std::move(joining);

            EXPECT_EQ(finishOrder, "rw");
            EXPECT_FALSE(writer.error) << *writer.error;
            EXPECT_FALSE(reader.error) << *reader.error;
            EXPECT_EQ(reader.bytes, kMessage);
            auto closing = timedClose(stream);
            co_await std::move(closing);
        };
        runConnection(client, server, version);
    }
}

TEST(TlsStream, CloseFailsSuspendedReadAndSendsCloseNotify) {
    // The client sends nothing and keeps its socket open; what it sees is the close_notify.
    auto client = [](SSL* ssl, int) { expectCloseNotify(ssl); };
    auto server = [](TlsStream& stream) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        TaskGroup tasks(executor);
        Outcome reader;
        std::string finishOrder;
        auto reading = readUpTo(stream, 1, reader, finishOrder);
        tasks.spawn(std::move(reading));
        // The reader runs without a break until its first wait, so once it has started it is
        // suspended inside readSome.
        auto waitingForReader = yieldUntil(reader.started);
        co_await std::move(waitingForReader);
        EXPECT_FALSE(reader.done);
        auto closing = timedClose(stream);
        co_await std::move(closing);
        auto joining = join(tasks);
        co_await std::move(joining);

        EXPECT_TRUE(reader.error.has_value());
        EXPECT_FALSE(reader.ended) << "the close was reported as the client's end";
        EXPECT_TRUE(reader.bytes.empty());
        auto after = expectCallsFailAfterClose(stream);
        co_await std::move(after);
    };
    runConnection(client, server);
}

TEST(TlsStream, CloseFailsWriteSuspendedOnFullSocket) {
    // The client never reads, so the socket's buffers fill and the writer waits.
    auto client = [](SSL*, int) {};
    const std::string payload = patternBytes(kLongBulkSize);
    auto server = [&](TlsStream& stream) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        TaskGroup tasks(executor);
        Outcome writer;
        std::string finishOrder;
        auto writing = writeBytes(stream, payload, writer, finishOrder);
        tasks.spawn(std::move(writing));
        auto waitingForWriter = yieldUntil(writer.started);
        co_await std::move(waitingForWriter);
        EXPECT_FALSE(writer.done);
        auto closing = timedClose(stream);
        co_await std::move(closing);
        auto joining = join(tasks);
        co_await std::move(joining);

        EXPECT_TRUE(writer.error.has_value());
        auto after = expectCallsFailAfterClose(stream);
        co_await std::move(after);
    };
    runConnection(client, server);
}

TEST(TlsStream, CloseGivesUpOnCloseNotifyWhenTheClientStopsReading) {
    // With the socket full and no write pending, close_notify cannot leave: close() must end
    // after its 5 seconds instead of holding the connection for as long as the client waits.
    auto client = [](SSL*, int) {};
    auto server = [](TlsStream& stream) -> asio::awaitable<void> {
        EXPECT_TRUE(fillSendBuffer(stream));
        auto closing = timedClose(stream);
        co_await std::move(closing);
        auto after = expectCallsFailAfterClose(stream);
        co_await std::move(after);
    };
    runConnection(client, server);
}

// A client that ends its side after the request still gets the reply.
TEST(TlsStream, ClientEndReadsAsZeroAndTheReplyStillGoesOut) {
    struct Case {
        std::string_view name;
        bool closeNotify;  // else the client only shuts down its sending side
    };
    const Case cases[] = {{"close_notify", true}, {"plain TCP close", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = [&](SSL* ssl, int fd) {
            clientWrite(ssl, kMessage);
            if (c.closeNotify) {
                EXPECT_GE(SSL_shutdown(ssl), 0);
            } else {
                // A full close would reset the connection over the unread session ticket.
                EXPECT_EQ(::shutdown(fd, SHUT_WR), 0);
            }
            EXPECT_EQ(clientRead(ssl, kMessage.size()), kMessage);
        };
        auto server = [](TlsStream& stream) -> asio::awaitable<void> {
            Outcome reader;
            std::string finishOrder;
            auto reading = readUpTo(stream, kMessage.size() + 1, reader, finishOrder);
            co_await std::move(reading);
            EXPECT_EQ(reader.bytes, kMessage);
            EXPECT_TRUE(reader.ended);
            EXPECT_FALSE(reader.error) << *reader.error;

            // The end stays an end.
            std::array<char, 16> buffer{};
            auto readingAgain = stream.readSome(std::span<char>(buffer));
            auto again = co_await std::move(readingAgain);
            EXPECT_TRUE(again.has_value() && *again == 0);
            auto replying = stream.writeAll(std::span<const char>(kMessage.data(), kMessage.size()));
            auto replied = co_await std::move(replying);
            EXPECT_TRUE(replied.has_value()) << replied.error().text;
            auto closing = timedClose(stream);
            co_await std::move(closing);
        };
        runConnection(client, server);
    }
}

}  // namespace
}  // namespace tls
