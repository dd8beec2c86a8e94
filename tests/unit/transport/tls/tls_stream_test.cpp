#include "transport/tls/tls_stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "transport/tls/key_pair.h"
#include "transport/tls/task_group.h"
#include "transport/tls/tls_context.h"

namespace tls {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Safety bounds only: a hang fails the test instead of blocking the run.
constexpr auto kServerBound = 30s;
constexpr int kClientSocketTimeoutSeconds = 20;
// close() may spend 5 seconds on close_notify; the rest is slack for a loaded machine.
constexpr auto kCloseBound = 8s;

// Loopback's receive buffer would grow to 32 MiB; a fixed one keeps what the kernel holds in
// flight (with a send buffer of at most 4 MiB) well below the payloads below, so a writer
// that outruns the client has to wait.
constexpr int kClientReceiveBuffer = 256 << 10;
constexpr std::size_t kBulkSize = 4 << 20;
constexpr std::size_t kLongBulkSize = 16 << 20;
constexpr std::size_t kBeforeMessage = 1 << 20;
constexpr std::string_view kMessage = "a short message from the client";

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A fresh P-256 key with a self-signed certificate, made in memory.
KeyPair makeKeyPair() {
    KeyPair pair;
    pair.key.reset(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    if (!pair.key || !cert) return pair;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), pair.key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), pair.key.get(), EVP_sha256()) == 0) return pair;
    pair.chain.push_back(std::move(cert));
    return pair;
}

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

// ---- The client: blocking OpenSSL on its own thread ----

using ClientBody = std::function<void(SSL*, int fd)>;

std::string sslFailure(SSL* ssl, int ret) {
    int err = SSL_get_error(ssl, ret);
    int savedErrno = errno;
    ERR_clear_error();
    return "SSL error " + std::to_string(err) + ", errno " + std::to_string(savedErrno);
}

// Reads until `size` bytes have come; fewer only on a failure, which is reported.
std::string clientRead(SSL* ssl, std::size_t size) {
    std::string got(size, '\0');
    std::size_t have = 0;
    while (have < size) {
        std::size_t n = 0;
        int r = SSL_read_ex(ssl, got.data() + have, size - have, &n);
        if (r != 1) {
            ADD_FAILURE() << "client read ended after " << have << " of " << size << " bytes: " << sslFailure(ssl, r);
            break;
        }
        have += n;
    }
    got.resize(have);
    return got;
}

void expectSameBytes(const std::string& got, const std::string& want) {
    ASSERT_EQ(got.size(), want.size());
    auto diff = std::mismatch(got.begin(), got.end(), want.begin());
    EXPECT_TRUE(diff.first == got.end()) << "first differing byte at offset " << (diff.first - got.begin());
}

void clientWrite(SSL* ssl, std::string_view bytes) {
    std::size_t n = 0;
    int r = SSL_write_ex(ssl, bytes.data(), bytes.size(), &n);
    EXPECT_EQ(r, 1) << sslFailure(ssl, r);
}

// The server's close_notify, and nothing before it.
void expectCloseNotify(SSL* ssl) {
    char byte = 0;
    std::size_t n = 0;
    int r = SSL_read_ex(ssl, &byte, 1, &n);
    EXPECT_EQ(r, 0) << "the client read " << n << " more bytes";
    EXPECT_EQ(SSL_get_error(ssl, r), SSL_ERROR_ZERO_RETURN);
    ERR_clear_error();
}

// Connects, handshakes, runs `body`, and keeps the socket open until `released` is ready
// (or the bound has passed), so that its own close never races the server's checks.
void runClient(std::uint16_t port, int maxVersion, const ClientBody& body, std::shared_future<void> released) {
    // A write to a socket the server has already closed must fail here, not end the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    timeval timeout{kClientSocketTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kClientReceiveBuffer, sizeof kClientReceiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "connect: errno " << errno;
    } else {
        SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
        static constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";
        SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn - 1);
        SslPtr ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd);
        int r = SSL_connect(ssl.get());
        if (r == 1) {
            body(ssl.get(), fd);
        } else {
            ADD_FAILURE() << "client handshake: " << sslFailure(ssl.get(), r);
        }
        released.wait_for(kServerBound);
    }
    ::close(fd);
}

// ---- The server: a TlsStream on this thread's io_context ----

using ServerBody = std::function<asio::awaitable<void>(TlsStream&)>;

asio::awaitable<void> serve(tcp::acceptor& acceptor, const TlsContext& context, int wantVersion,
                            const ServerBody& body, bool& finished) {
    auto accepting = acceptor.async_accept(kTuple);
    auto [ec, socket] = co_await std::move(accepting);
    if (ec) {
        ADD_FAILURE() << "accept: " << ec.message();
        co_return;
    }
    socket.non_blocking(true);   // as accept4 hands sockets to the server
    TlsStream stream(std::move(socket), context, "127.0.0.1:1");
    auto handshaking = stream.handshake();
    auto shaken = co_await std::move(handshaking);
    if (!shaken) {
        ADD_FAILURE() << "server handshake: " << shaken.error().text;
        co_return;
    }
    EXPECT_EQ(stream.version(), wantVersion);
    auto running = body(stream);
    co_await std::move(running);
    finished = true;
}

// One loopback connection: `client` on its own thread, `server` here once the handshake
// has completed. Both sides are bounded.
void runConnection(const ClientBody& client, const ServerBody& server, int version = TLS1_3_VERSION) {
    KeyPair pair = makeKeyPair();
    ASSERT_FALSE(pair.chain.empty());
    auto context = TlsContext::create(pair, {"h2", "http/1.1"});
    ASSERT_TRUE(context.has_value()) << context.error().text;

    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::promise<void> serverEnded;
    std::shared_future<void> released = serverEnded.get_future().share();
    std::thread clientThread(runClient, acceptor.local_endpoint().port(), version, std::cref(client), released);

    bool finished = false;
    auto serving = serve(acceptor, **context, version, server, finished);
    asio::co_spawn(io, std::move(serving), [](std::exception_ptr e) {
        if (e) ADD_FAILURE() << "the server side threw";
    });
    io.run_for(kServerBound);
    EXPECT_TRUE(finished) << "the server side did not finish within its bound";
    serverEnded.set_value();
    clientThread.join();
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
