#pragma once

// One real TLS connection over loopback for tests: a blocking OpenSSL client on its own
// thread, and a server-side TlsStream on the test thread's io_context.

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

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "transport/tls/address.h"
#include "transport/tls/key_pair.h"
#include "transport/tls/tls_context.h"
#include "transport/tls/tls_stream.h"

namespace tls::test {

using namespace std::chrono_literals;

// Safety bounds only: a hang fails the test instead of blocking the run.
inline constexpr auto kServerBound = 30s;
inline constexpr int kClientSocketTimeoutSeconds = 20;

// Loopback's receive buffer would grow to 32 MiB; a fixed one keeps what the kernel holds in
// flight (with a send buffer of at most 4 MiB) small, so a writer that outruns the client has
// to wait.
inline constexpr int kClientReceiveBuffer = 256 << 10;

// The client's ALPN offers, in wire form.
inline constexpr std::string_view kOfferH2AndHttp11{"\x02h2\x08http/1.1", 12};
inline constexpr std::string_view kOfferH2{"\x02h2", 3};
inline constexpr std::string_view kOfferHttp11{"\x08http/1.1", 9};
inline constexpr std::string_view kOfferNone{};

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A fresh P-256 key with a self-signed certificate, made in memory.
inline KeyPair makeKeyPair() {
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

// ---- The client: blocking OpenSSL on its own thread ----

using ClientBody = std::function<void(SSL*, int fd)>;

inline std::string sslFailure(SSL* ssl, int ret) {
    int err = SSL_get_error(ssl, ret);
    int savedErrno = errno;
    ERR_clear_error();
    return "SSL error " + std::to_string(err) + ", errno " + std::to_string(savedErrno);
}

// Reads until `size` bytes have come; fewer only on a failure, which is reported.
inline std::string clientRead(SSL* ssl, std::size_t size) {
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

inline void clientWrite(SSL* ssl, std::string_view bytes) {
    std::size_t n = 0;
    int r = SSL_write_ex(ssl, bytes.data(), bytes.size(), &n);
    EXPECT_EQ(r, 1) << sslFailure(ssl, r);
}

// The server's close_notify, and nothing before it.
inline void expectCloseNotify(SSL* ssl) {
    char byte = 0;
    std::size_t n = 0;
    int r = SSL_read_ex(ssl, &byte, 1, &n);
    EXPECT_EQ(r, 0) << "the client read " << n << " more bytes";
    EXPECT_EQ(SSL_get_error(ssl, r), SSL_ERROR_ZERO_RETURN);
    ERR_clear_error();
}

// Connects, handshakes offering `alpn` (none when empty), runs `body`, and keeps the socket
// open until `released` is ready (or the bound has passed), so that its own close never races
// the server's checks.
inline void runClient(std::uint16_t port, int maxVersion, std::string_view alpn, const ClientBody& body,
                      std::shared_future<void> released) {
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
        if (!alpn.empty()) {
            SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                                    static_cast<unsigned>(alpn.size()));
        }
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

inline asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, const TlsContext& context, int wantVersion,
                                   const ServerBody& body, bool& finished) {
    auto accepting = acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    auto [ec, socket] = co_await std::move(accepting);
    if (ec) {
        ADD_FAILURE() << "accept: " << ec.message();
        co_return;
    }
    socket.non_blocking(true);   // as accept4 hands sockets to the server
    asio::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    TlsStream stream(std::move(socket), context, addressText(peer));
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
// has completed. Both sides are bounded; the server offers "h2" and "http/1.1".
inline void runConnection(const ClientBody& client, const ServerBody& server, int version = TLS1_3_VERSION,
                          std::string_view clientAlpn = kOfferH2AndHttp11) {
    KeyPair pair = makeKeyPair();
    ASSERT_FALSE(pair.chain.empty());
    auto context = TlsContext::create(pair, {"h2", "http/1.1"});
    ASSERT_TRUE(context.has_value()) << context.error().text;

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::promise<void> serverEnded;
    std::shared_future<void> released = serverEnded.get_future().share();
    std::thread clientThread(runClient, acceptor.local_endpoint().port(), version, clientAlpn, std::cref(client),
                             released);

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

}  // namespace tls::test
