// TLS handshake load for bench/handshake.sh: connections that do one handshake each and close,
// from several processes of a few blocking threads, for a fixed time. It reads the server's CPU
// time (utime + stime of the server's process and its descendants, /proc) at the start and the
// end of the counted window, so the figures come out per wall second and per server CPU second.
//
//   handshake_client HOST PORT 1.2|1.3 full|resume SECONDS PROCESSES THREADS SERVER_PID
//
// full:   no session offered; every handshake is a full one (ECDHE + the server's signature).
// resume: each thread first does a full handshake and keeps the session (TLS 1.3: waits for
//         the NewSessionTicket), then offers that one ticket on every connection (a browser
//         would offer the newest; the server decrypts one ticket and issues new ones either
//         way); the server's reply says whether it resumed, and both counts are printed.
// Before the load, one connection prints what was negotiated and one resumption is tried.
// Each thread connects from its own 127.1.x.y so that TIME_WAIT never runs out of ports.
// Offers ALPN h2, http/1.1 and the groups in $HANDSHAKE_GROUPS (default X25519:P-256), like a
// browser; the server's certificate is not verified against a store. Prints one line of
// key=value figures last; asserts nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host;
    int port = 0;
    bool tls13 = true;
    bool resume = false;
    double seconds = 5;
    int processes = 1;
    int threads = 1;
    int serverPid = 0;
};

struct Counts {
    long handshakes = 0;
    long reused = 0;
    long failed = 0;
};

thread_local SSL_SESSION* latestSession = nullptr;

int onNewSession(SSL*, SSL_SESSION* session) {
    if (latestSession != nullptr) return 0;   // the first ticket is enough
    latestSession = session;
    return 1;   // keeps the reference
}

SSL_CTX* makeContext(const Options& o) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    int version = o.tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                 "ECDHE-ECDSA-CHACHA20-POLY1305");
    const char* groups = std::getenv("HANDSHAKE_GROUPS");
    if (SSL_CTX_set1_groups_list(ctx, groups != nullptr && *groups != 0 ? groups : "X25519:P-256") != 1) {
        std::fprintf(stderr, "bad HANDSHAKE_GROUPS\n");
        std::exit(2);
    }
    static const unsigned char alpn[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn - 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, onNewSession);
    return ctx;
}

int connectFrom(const Options& o, int index) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (unsigned(index / 250) << 8) | unsigned(index % 250 + 1));
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(uint16_t(o.port));
    inet_pton(AF_INET, o.host.c_str(), &peer.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One connection: handshake, then (waitTicket) read until a session ticket has come, then close.
// Returns 0 failed, 1 full, 2 resumed; ssl is kept in *keep when asked.
int handshake(SSL_CTX* ctx, const Options& o, int index, SSL_SESSION* offer, bool waitTicket, SSL** keep = nullptr) {
    int fd = connectFrom(o, index);
    if (fd < 0) return 0;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (offer != nullptr) SSL_set_session(ssl, offer);
    int result = 0;
    if (SSL_connect(ssl) == 1) {
        result = SSL_session_reused(ssl) ? 2 : 1;
        if (waitTicket) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            auto deadline = Clock::now() + std::chrono::seconds(1);
            char buf[4096];
            while (latestSession == nullptr && Clock::now() < deadline) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n > 0) continue;
                int e = SSL_get_error(ssl, n);
                if (e != SSL_ERROR_WANT_READ) break;
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 50);
            }
        }
    }
    ERR_clear_error();
    // Closed as if shut down cleanly: otherwise SSL_free marks the session as not resumable.
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    if (keep != nullptr) {
        *keep = ssl;
    } else {
        SSL_free(ssl);
    }
    close(fd);
    return result;
}

SSL_SESSION* takeSession() {
    SSL_SESSION* s = latestSession;
    latestSession = nullptr;
    return s;
}

std::vector<unsigned char> store(SSL_SESSION* session) {
    std::vector<unsigned char> out(size_t(i2d_SSL_SESSION(session, nullptr)));
    unsigned char* p = out.data();
    i2d_SSL_SESSION(session, &p);
    return out;
}

SSL_SESSION* load(const std::vector<unsigned char>& stored) {
    const unsigned char* p = stored.data();
    return d2i_SSL_SESSION(nullptr, &p, long(stored.size()));
}

const char* outcome(int r) { return r == 2 ? "resumed" : r == 1 ? "full handshake" : "failed"; }

void describe(SSL_CTX* ctx, const Options& o) {
    SSL* ssl = nullptr;
    int r = handshake(ctx, o, 0, nullptr, true, &ssl);
    if (r == 0) {
        std::printf("check: handshake failed\n");
        if (ssl != nullptr) SSL_free(ssl);
        return;
    }
    const unsigned char* alpn = nullptr;
    unsigned alpnLen = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
    const char* group = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
    SSL_SESSION* session = takeSession();
    std::printf("check: %s %s, group %s, ALPN %.*s; ticket %s", SSL_get_version(ssl), SSL_get_cipher_name(ssl),
                group != nullptr ? group : "?", int(alpnLen), reinterpret_cast<const char*>(alpn),
                session == nullptr                 ? "none received"
                : SSL_SESSION_has_ticket(session) ? "received"
                                                   : "none (session id only)");
    if (session != nullptr) {
        std::printf(" (lifetime hint %lus)", SSL_SESSION_get_ticket_lifetime_hint(session));
        const std::vector<unsigned char> stored = store(session);
        SSL_SESSION_free(session);
        for (const char* when : {"offered back", "offered again"}) {
            SSL_SESSION* copy = load(stored);
            std::printf("; %s: %s", when, outcome(handshake(ctx, o, 0, copy, false)));
            SSL_SESSION_free(copy);
            if (latestSession != nullptr) SSL_SESSION_free(takeSession());
        }
    }
    std::printf("\n");
    SSL_free(ssl);
}

Counts runThread(SSL_CTX* ctx, const Options& o, int index, Clock::time_point start, Clock::time_point end) {
    Counts c;
    // Kept serialized and decoded afresh for each connection, as a client reading a stored
    // session would: OpenSSL's client does not resume twice from one in-memory TLS 1.3 session.
    std::vector<unsigned char> stored;
    if (o.resume) {
        for (int tries = 0; tries < 2 && stored.empty(); ++tries) {
            handshake(ctx, o, index, nullptr, true);
            if (SSL_SESSION* s = takeSession(); s != nullptr) {
                stored = store(s);
                SSL_SESSION_free(s);
            }
        }
    }
    for (;;) {
        SSL_SESSION* offer = stored.empty() ? nullptr : load(stored);
        int r = handshake(ctx, o, index, offer, false);
        if (offer != nullptr) SSL_SESSION_free(offer);
        if (latestSession != nullptr) SSL_SESSION_free(takeSession());
        auto now = Clock::now();
        if (now >= end) break;
        if (now < start) continue;   // warm-up
        if (r == 0) {
            ++c.failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            ++c.handshakes;
            if (r == 2) ++c.reused;
        }
    }
    return c;
}

// utime + stime in clock ticks of pid and every process under it.
long long serverTicks(int root) {
    std::map<int, std::vector<int>> children;
    std::map<int, long long> ticks;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(entry.path() / "stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string s; rest >> s;) fields.push_back(s);
        if (fields.size() < 13) continue;
        int pid = std::stoi(name);
        children[std::stoi(fields[1])].push_back(pid);   // field 4, ppid
        ticks[pid] = std::stoll(fields[11]) + std::stoll(fields[12]);   // fields 14, 15
    }
    long long total = 0;
    std::vector<int> todo{root};
    while (!todo.empty()) {
        int p = todo.back();
        todo.pop_back();
        total += ticks[p];
        for (int c : children[p]) todo.push_back(c);
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: %s HOST PORT 1.2|1.3 full|resume SECONDS PROCESSES THREADS SERVER_PID\n", argv[0]);
        return 2;
    }
    Options o;
    o.host = argv[1];
    o.port = std::atoi(argv[2]);
    o.tls13 = std::string(argv[3]) == "1.3";
    o.resume = std::string(argv[4]) == "resume";
    o.seconds = std::atof(argv[5]);
    o.processes = std::atoi(argv[6]);
    o.threads = std::atoi(argv[7]);
    o.serverPid = std::atoi(argv[8]);

    SSL_CTX* ctx = makeContext(o);
    describe(ctx, o);
    std::fflush(stdout);
    SSL_CTX_free(ctx);

    // Threads get 0.5 s of warm-up (resume: their first ticket) before the counted window.
    const auto start = Clock::now() + std::chrono::milliseconds(500);
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    std::vector<std::pair<pid_t, int>> kids;
    for (int p = 0; p < o.processes; ++p) {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            SSL_CTX* own = makeContext(o);
            std::vector<Counts> counts(o.threads);
            std::vector<std::thread> pool;
            for (int t = 0; t < o.threads; ++t) {
                pool.emplace_back([&, t] { counts[t] = runThread(own, o, 1 + p * o.threads + t, start, end); });
            }
            Counts sum;
            for (int t = 0; t < o.threads; ++t) {
                pool[t].join();
                sum.handshakes += counts[t].handshakes;
                sum.reused += counts[t].reused;
                sum.failed += counts[t].failed;
            }
            char line[128];
            int n = std::snprintf(line, sizeof line, "%ld %ld %ld\n", sum.handshakes, sum.reused, sum.failed);
            ssize_t ignored = write(fds[1], line, size_t(n));
            (void)ignored;
            _exit(0);
        }
        close(fds[1]);
        kids.emplace_back(pid, fds[0]);
    }

    std::this_thread::sleep_until(start);
    const long long ticksBefore = serverTicks(o.serverPid);
    const auto wallBefore = Clock::now();
    std::this_thread::sleep_until(end);
    const long long ticksAfter = serverTicks(o.serverPid);
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();

    Counts total;
    for (auto [pid, fd] : kids) {
        char buf[128] = {};
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        waitpid(pid, nullptr, 0);
        long h = 0, r = 0, f = 0;
        if (n > 0 && std::sscanf(buf, "%ld %ld %ld", &h, &r, &f) == 3) {
            total.handshakes += h;
            total.reused += r;
            total.failed += f;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const double clientCpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const double serverCpu = double(ticksAfter - ticksBefore) / double(sysconf(_SC_CLK_TCK));
    std::printf("handshakes=%ld reused=%ld failed=%ld wall=%.3f server_cpu=%.2f client_cpu=%.2f\n", total.handshakes,
                total.reused, total.failed, wall, serverCpu, clientCpu);
    return 0;
}
