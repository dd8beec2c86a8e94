#include "transport/server/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "console.h"
#include "transport/http1/connection.h"
#include "transport/http2/connection.h"
#include "transport/server/dispatch.h"
#include "transport/server/listener.h"
#include "transport/tls/address.h"
#include "transport/tls/tls_stream.h"
#include "turn.h"

namespace server {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One worker per CPU the process may run on: a process confined to fewer CPUs than the
// machine has (taskset, a cpuset) gains nothing from more threads, only switches between them.
unsigned usableCpus() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::thread::hardware_concurrency();
}

// One thread with its own io_context; a connection stays on the worker it was handed to.
// When its last connection has been gone for a second, the worker gives the allocator's free
// memory back to the system: glibc keeps what a burst of connections took, and a desktop
// server spends most of its life idle after such bursts.
class Worker {
public:
    explicit Worker(const tls::TlsContext& shared) : idleTimer(context), sharedTls(shared) {}
    asio::io_context& io() { return context; }
    // This worker's own TLS context, made on its thread for its first connection (it takes
    // milliseconds, which would otherwise delay the start); the shared one if that failed.
    const tls::TlsContext& tls() {
        if (!ownTlsTried) {
            ownTlsTried = true;
            if (auto own = sharedTls.forThread()) ownTls = std::move(*own);
        }
        return ownTls ? *ownTls : sharedTls;
    }
    void connectionOpened() { ++connections; }
    void connectionClosed() {
        if (--connections > 0 || trimPending) return;
        trimPending = true;
        idleTimer.expires_after(1s);
        idleTimer.async_wait([this](const asio::error_code&) {
            trimPending = false;
            if (connections == 0) ::malloc_trim(0);
        });
    }

private:
    // One thread runs the context: a hint that saves Asio's locking.
    asio::io_context context{1};
    // Also makes the context's reactor (three descriptors) at start, so that running out of
    // descriptors later can only fail single connections.
    asio::steady_timer idleTimer;
    std::size_t connections = 0;
    bool trimPending = false;
    const tls::TlsContext& sharedTls;
    std::unique_ptr<tls::TlsContext> ownTls;
    bool ownTlsTried = false;
};

class Workers {
public:
    Workers(unsigned count, const tls::TlsContext& tls) {
        if (count == 0) count = 1;
        for (unsigned i = 0; i < count; ++i) {
            workers.push_back(std::make_unique<Worker>(tls));
            guards.emplace_back(workers.back()->io().get_executor());
        }
        for (auto& w : workers) threads.emplace_back([c = &w->io()] { runForever(*c); });
    }
    ~Workers() {
        for (auto& w : workers) w->io().stop();
        for (auto& t : threads) t.join();
    }
    Worker& next() { return *workers[turn++ % workers.size()]; }
    std::size_t count() const { return workers.size(); }

private:
    static void runForever(asio::io_context& ctx) {
        // Posted work runs after the handlers that are ready now: the end of the loop's turn,
        // when this thread's gathered log lines go out and its kept files are let go.
        turn::install([&ctx](std::function<void()> task) { asio::post(ctx, std::move(task)); });
        for (;;) {
            try {
                ctx.run();
                return;
            } catch (const std::exception&) {
                // A failed handler (out of memory, out of descriptors) must not end the thread
                // that serves every other connection on this worker.
                console::flushThreadLog();
            }
        }
    }

    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    std::size_t turn = 0;
};

// Set once on the listener: Linux copies these options to every connection it accepts,
// which saves four system calls on the accepting thread per connection.
void tuneListener(int fd) {
    int on = 1;
    int idle = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

asio::awaitable<void> serveConnection(tcp::socket socket, tcp::endpoint peer, const tls::TlsContext& tlsContext,
                                      http::Handler& dispatch) {
    std::string remote = tls::addressText(peer);
    tls::TlsStream stream(std::move(socket), tlsContext, remote);
    try {
        auto handshake = co_await stream.handshake();
        if (!handshake) {
            if (handshake.error().kind == tls::HandshakeFailure::Kind::Failed) {
                console::log("http: TLS handshake error from " + remote + ": " + handshake.error().text);
            }
        } else {
            http::TlsInfo info{stream.version(), stream.cipherSuite(), stream.alpn(), stream.serverName()};
            if (info.alpn == "h2") {
                co_await http2::serveConnection(stream, dispatch, remote, info);
            } else {
                // "http/1.1" or no protocol at all: HTTP/1.x.
                co_await http1::serveConnection(stream, dispatch, remote, info);
            }
        }
    } catch (const std::exception&) {
        // A broken invariant in this connection ends only this connection.
    }
    co_await stream.close();
}

std::string acceptErrorText(const Listener& listener, int errnum) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    std::string local;
    if (::getsockname(listener.native(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET6) {
            local = "[::]:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port));
        } else {
            local = "0.0.0.0:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
        }
    }
    return "accept tcp " + local + ": accept4: " + systemMessage(errnum);
}

}  // namespace

std::string durationText(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0 && ms != 0) return std::to_string(ms / 1000) + "s";
    if (ms < 1000) return std::to_string(ms) + "ms";
    std::string whole = std::to_string(ms / 1000);
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return whole + "." + frac + "s";
}

std::chrono::milliseconds nextAcceptPause(std::chrono::milliseconds previous) {
    if (previous <= 0ms) return 5ms;
    return std::min<std::chrono::milliseconds>(previous * 2, 1s);
}

AcceptFailure classifyAcceptFailure(int errnum) {
    switch (errnum) {
    case EINTR:
    case ECONNABORTED:
    // Linux hands errors already pending on the new connection back from accept; they belong
    // to that one client, which is gone, and must not end serving (accept(2), "Error handling").
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return AcceptFailure::RetryAtOnce;
    case EMFILE:
    case ENFILE:
    case ETIMEDOUT:
    case ECONNRESET:
        return AcceptFailure::Pause;
    default:
        return AcceptFailure::Fatal;
    }
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

// Hands an accepted descriptor to `worker`: its connection runs there from now on.
void startConnection(Worker& worker, int fd, tcp::endpoint peer, bool dual, Dispatch& dispatch) {
    asio::error_code ec;
    tcp::socket socket(worker.io());
    socket.assign(dual ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    worker.connectionOpened();
    try {
        asio::co_spawn(worker.io(), serveConnection(std::move(socket), peer, worker.tls(), dispatch),
                       [&worker](const std::exception_ptr&) { worker.connectionClosed(); });
    } catch (const std::exception&) {
        // The socket closes as it goes out of scope: only this connection is lost.
        worker.connectionClosed();
    }
}

// Accepts until a failure that ends serving, which it returns. It runs in `home`'s loop and
// waits there for pending connections; each one goes to the next worker, straight away when
// that worker's loop is `home`.
asio::awaitable<Error> acceptLoop(const Listener& listener, Workers& workers, Dispatch& dispatch, bool dual,
                                  asio::io_context& home) {
    // Asio waits on the listener's own descriptor, which it gives back on every way out
    // instead of closing: the listener owns it.
    struct Borrowed {
        asio::posix::stream_descriptor descriptor;
        ~Borrowed() { (void)descriptor.release(); }
    } pending{asio::posix::stream_descriptor(home, listener.native())};
    asio::steady_timer pauseTimer(home);
    std::chrono::milliseconds pause{0};
    // A burst of connections is taken in slices, so that the loop's other connections get
    // their turns in between.
    constexpr int kAcceptSlice = 64;
    int accepted = 0;
    for (;;) {
        if (accepted == kAcceptSlice) {
            accepted = 0;
            auto later = asio::post(home, asio::use_awaitable);
            co_await std::move(later);
        }
        sockaddr_storage peerAddress{};
        socklen_t peerLength = sizeof peerAddress;
        int fd = ::accept4(listener.native(), reinterpret_cast<sockaddr*>(&peerAddress), &peerLength,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) {
                accepted = 0;
                auto readable = pending.descriptor.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
                auto [waitError] = co_await std::move(readable);
                if (waitError) co_return Error{"accept tcp: waiting for connections: " + waitError.message(), waitError};
                continue;
            }
            switch (classifyAcceptFailure(e)) {
            case AcceptFailure::RetryAtOnce:
                continue;
            case AcceptFailure::Pause: {
                pause = nextAcceptPause(pause);
                console::log("http: Accept error: " + acceptErrorText(listener, e) + "; retrying in " +
                             durationText(pause));
                pauseTimer.expires_after(pause);
                auto paused = pauseTimer.async_wait(kTuple);
                (void)co_await std::move(paused);
                continue;
            }
            case AcceptFailure::Fatal:
                co_return Error{acceptErrorText(listener, e), std::error_code(e, std::generic_category())};
            }
        }
        pause = 0ms;
        ++accepted;
        tcp::endpoint peer;
        if (peerLength <= peer.capacity()) {
            std::memcpy(peer.data(), &peerAddress, peerLength);
            peer.resize(peerLength);
        }
        Worker& worker = workers.next();
        if (&worker.io() == &home) {
            startConnection(worker, fd, peer, dual, dispatch);
        } else {
            asio::post(worker.io(), [fd, peer, dual, &worker, &dispatch] { startConnection(worker, fd, peer, dual, dispatch); });
        }
    }
}

}  // namespace

Error serve(int port, http::Handler& handler, const tls::TlsContext& tls) {
    Dispatch dispatch(handler);   // outlives the workers, whose connections use it
    // The event loops and their descriptors exist before the port opens: from then on the
    // process holds only what its connections add.
    Workers workers(usableCpus(), tls);
    std::optional<asio::io_context> home;
    if (workers.count() > 1) home.emplace(1);
    auto opened = openListener(port);
    if (!opened) return opened.error();
    Listener listener = std::move(*opened);
    tuneListener(listener.native());
    // Accepting waits in an event loop rather than in accept(2).
    ::fcntl(listener.native(), F_SETFL, ::fcntl(listener.native(), F_GETFL) | O_NONBLOCK);
    const bool dual = listenDualStack();
    // With one worker, accepting runs in its loop: a thread of its own would only take turns
    // with the worker on their one CPU, a switch each way per connection. With more, this
    // thread runs a loop for accepting and the workers only serve.
    asio::io_context& loop = home ? *home : workers.next().io();
    std::promise<Error> ended;
    auto result = ended.get_future();
    asio::co_spawn(loop, acceptLoop(listener, workers, dispatch, dual, loop),
                   [&ended](const std::exception_ptr& failure, Error error) {
                       if (failure) ended.set_exception(failure);
                       else ended.set_value(std::move(error));
                   });
    if (home) home->run();
    return result.get();
}

}  // namespace server
