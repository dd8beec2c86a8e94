#include "transport/tls/ticket_keys.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <latch>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transport/tls/key_pair.h"
#include "transport/tls/openssl_ptr.h"
#include "transport/tls/tls_context.h"

namespace tls {
namespace {

using SystemClock = std::chrono::system_clock;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslDeleter<SSL_free>>;
using SessionPtr = std::unique_ptr<SSL_SESSION, OpenSslDeleter<SSL_SESSION_free>>;
using KeyName = std::array<unsigned char, 16>;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kWeek = 7 * kDay;

// A clock the test sets, in whole seconds since the epoch, read by every thread.
class ManualClock {
public:
    explicit ManualClock(std::int64_t start) : seconds(start) {}
    void set(std::int64_t at) { seconds.store(at); }
    TicketKeys::Clock function() {
        return [this] { return SystemClock::time_point(std::chrono::seconds(seconds.load())); };
    }

private:
    std::atomic<std::int64_t> seconds;
};

KeyName newestName(TicketKeys& keys) {
    auto key = keys.newest();
    EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().text);
    return key ? key->name : KeyName{};
}

// ---- Rotation ----

struct RotationStep {
    std::string_view name;
    std::int64_t at;                   // seconds after the first key
    bool wantNewKey;
    std::vector<std::size_t> wantGone;   // keys, counted from the first one made, that are dropped by now
};

// Keys are made at 0 (key 0), 24 h (1), 7 d - 1 s (2), 8 d - 1 s (3) and 14 d - 1 s (4); each
// rotation is due because the newest key has reached 24 h.
const RotationStep kRotationSteps[] = {
    {"a fresh list makes a key", 0, true, {}},
    {"under 24 h keeps the newest", 24 * kHour - 1, false, {}},
    {"24 h puts a new key first", 24 * kHour, true, {}},
    {"a key under 7 days old stays", 7 * kDay - 1, true, {}},
    {"a key over 7 days old goes", 8 * kDay - 1, true, {0}},
    {"a key exactly 7 days old goes", 14 * kDay - 1, true, {0, 1, 2}},
};

TEST(TicketKeys, RotatesByAgeOfTheNewestKey) {
    const std::int64_t start = 1'700'000'000;
    ManualClock clock(start);
    TicketKeys keys(clock.function());
    std::vector<KeyName> made;
    for (const auto& c : kRotationSteps) {
        SCOPED_TRACE(c.name);
        clock.set(start + c.at);
        KeyName newest = newestName(keys);
        if (c.wantNewKey) {
            for (const KeyName& earlier : made) EXPECT_NE(newest, earlier);
            made.push_back(newest);
        } else {
            ASSERT_FALSE(made.empty());
            EXPECT_EQ(newest, made.back());
        }
        for (std::size_t i = 0; i < made.size(); ++i) {
            SCOPED_TRACE("key " + std::to_string(i));
            auto found = keys.find(made[i]);
            ASSERT_TRUE(found.has_value()) << found.error().text;
            const bool wantGone = std::ranges::find(c.wantGone, i) != c.wantGone.end();
            ASSERT_EQ(found->has_value(), !wantGone);
            if (!wantGone) {
                EXPECT_EQ((*found)->newest, i + 1 == made.size());
            }
        }
    }
    auto unknown = keys.find(KeyName{});
    ASSERT_TRUE(unknown.has_value());
    EXPECT_FALSE(unknown->has_value()) << "a name that was never made";
}

// Many connections find the newest key too old at the same moment: one new key, seen by all.
TEST(TicketKeys, ConcurrentLookupsAtRotationMakeOneKey) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 100;
    const std::int64_t start = 1'700'000'000;
    ManualClock clock(start);
    TicketKeys keys(clock.function());
    KeyName previous = newestName(keys);
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        clock.set(start + round * kDay);
        std::array<KeyName, kThreads> seen{};
        std::latch go(kThreads);
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                go.arrive_and_wait();
                auto key = keys.newest();
                if (key) seen[t] = key->name;
            });
        }
        threads.clear();
        for (const KeyName& name : seen) ASSERT_EQ(name, seen[0]);
        EXPECT_NE(seen[0], previous);
        auto old = keys.find(previous);
        ASSERT_TRUE(old.has_value() && old->has_value());
        EXPECT_FALSE((*old)->newest);
        previous = seen[0];
    }
}

// ---- Handshakes over an in-memory BIO pair ----

// A fresh P-256 key with a self-signed certificate.
struct ServerIdentity {
    EvpPkeyPtr key{EVP_EC_gen("P-256")};
    X509Ptr cert{X509_new()};
    ServerIdentity() {
        if (!key || !cert) return;
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30 * kDay);
        X509_set_pubkey(cert.get(), key.get());
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert.get(), name);
        if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) cert.reset();
    }
};

// The suites of the last ClientHello the server read.
std::vector<std::uint16_t> offeredSuites;

int recordOfferedSuites(SSL* ssl, int*, void*) {
    const unsigned char* ciphers = nullptr;
    const std::size_t len = SSL_client_hello_get0_ciphers(ssl, &ciphers);
    offeredSuites.clear();
    for (std::size_t i = 0; i + 1 < len; i += 2) {
        offeredSuites.push_back(std::uint16_t(ciphers[i] << 8 | ciphers[i + 1]));
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// The server's side as the server sets it up: no session cache, 7-day sessions, one TLS 1.3
// ticket, and our ticket callbacks over `keys`.
SslCtxPtr makeServerContext(const ServerIdentity& identity, TicketKeys& keys,
                            bool (*suiteAcceptable)(SSL*, std::uint16_t)) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate(ctx.get(), identity.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), identity.key.get()) != 1) {
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_timeout(ctx.get(), kWeek);
    SSL_CTX_set_num_tickets(ctx.get(), 1);
    SSL_CTX_set_client_hello_cb(ctx.get(), recordOfferedSuites, nullptr);
    installTicketCallbacks(ctx.get(), &keys, suiteAcceptable);
    return ctx;
}

SslCtxPtr makeClientContext(int version) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), version);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    return ctx;
}

// A NewSessionTicket as the client received it.
struct TicketMessage {
    std::uint32_t lifetime = 0;
    std::optional<std::size_t> extensionBytes;   // TLS 1.3 only
};

struct Received {
    int version = 0;
    std::vector<TicketMessage> tickets;
};

std::uint32_t readU32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Records every NewSessionTicket the client reads, decrypted in TLS 1.3, straight from the wire.
void recordTickets(int writeP, int, int contentType, const void* buf, std::size_t len, SSL*, void* arg) {
    const auto* m = static_cast<const unsigned char*>(buf);
    if (writeP != 0 || contentType != SSL3_RT_HANDSHAKE || len < 8 || m[0] != SSL3_MT_NEWSESSION_TICKET) {
        return;
    }
    auto* received = static_cast<Received*>(arg);
    TicketMessage ticket{readU32(m + 4), std::nullopt};
    if (received->version == TLS1_3_VERSION) {
        // lifetime(4) age_add(4) nonce<1> ticket<2> extensions<2>, after the 4-byte header
        std::size_t at = 4 + 8;
        if (at < len) at += 1 + m[at];
        if (at + 2 <= len) at += 2 + (std::size_t(m[at]) << 8 | m[at + 1]);
        if (at + 2 <= len) ticket.extensionBytes = std::size_t(m[at]) << 8 | m[at + 1];
    }
    received->tickets.push_back(ticket);
}

struct Connection {
    bool completed = false;
    bool resumed = false;
    std::string suite;
    std::vector<TicketMessage> tickets;
    SessionPtr session;         // the client's, to present next time
    long serverSessionTime = 0;
};

// One handshake between fresh client and server objects; `resume` is the session the client
// presents, `clientSuites` what it offers (a TLS 1.2 cipher list or TLS 1.3 suites).
Connection connect(SSL_CTX* server, SSL_CTX* client, int version, SSL_SESSION* resume,
                   const char* clientSuites) {
    Connection out;
    SslPtr c(SSL_new(client));
    SslPtr s(SSL_new(server));
    BIO* clientEnd = nullptr;
    BIO* serverEnd = nullptr;
    if (!c || !s || BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0) != 1) {
        ADD_FAILURE() << "making the connection";
        return out;
    }
    SSL_set_bio(c.get(), clientEnd, clientEnd);
    SSL_set_bio(s.get(), serverEnd, serverEnd);
    SSL_set_connect_state(c.get());
    SSL_set_accept_state(s.get());
    Received received{version, {}};
    SSL_set_msg_callback(c.get(), recordTickets);
    SSL_set_msg_callback_arg(c.get(), &received);
    const int suitesSet = version == TLS1_3_VERSION ? SSL_set_ciphersuites(c.get(), clientSuites)
                                                    : SSL_set_cipher_list(c.get(), clientSuites);
    EXPECT_EQ(suitesSet, 1);
    if (resume != nullptr) {
        EXPECT_EQ(SSL_set_session(c.get(), resume), 1);
    }

    bool clientDone = false;
    bool serverDone = false;
    for (int round = 0; round < 20 && !(clientDone && serverDone); ++round) {
        for (auto [ssl, done] : {std::pair{c.get(), &clientDone}, std::pair{s.get(), &serverDone}}) {
            if (*done) continue;
            const int r = SSL_do_handshake(ssl);
            const int err = SSL_get_error(ssl, r);
            if (r == 1) {
                *done = true;
            } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                ADD_FAILURE() << (ssl == c.get() ? "client" : "server") << " handshake failed: "
                              << ERR_reason_error_string(ERR_peek_last_error());
                ERR_clear_error();
                return out;
            }
        }
    }
    if (!clientDone || !serverDone) {
        ADD_FAILURE() << "the handshake did not finish";
        return out;
    }
    // A TLS 1.3 ticket follows the handshake; the client takes it in with its first read.
    char byte = 0;
    std::size_t n = 0;
    EXPECT_NE(SSL_read_ex(c.get(), &byte, 1, &n), 1) << "no application data was sent";
    ERR_clear_error();

    out.completed = true;
    out.resumed = SSL_session_reused(c.get()) == 1;
    EXPECT_EQ(SSL_session_reused(s.get()) == 1, out.resumed) << "client and server disagree";
    out.suite = SSL_CIPHER_get_name(SSL_get_current_cipher(c.get()));
    out.tickets = received.tickets;
    out.session.reset(SSL_get1_session(c.get()));
    // Without a close_notify, freeing the client marks its session as not resumable.
    SSL_shutdown(c.get());
    out.serverSessionTime = SSL_SESSION_get_time(SSL_get_session(s.get()));
    return out;
}

struct HandshakeStep {
    std::string_view name;
    std::int64_t at;                     // seconds after the first ticket was made
    int present;                         // the ticket to present, counted in order of receipt; -1: none
    bool wantResumed;
    bool wantNewTicket;
    bool restart = false;                // a new process: new keys
    const char* clientSuites = nullptr;  // nullptr: the test's default list
};

// Runs `steps` in order on one server, keeping every ticket the client receives.
void runSteps(int version, std::span<const HandshakeStep> steps, const char* defaultSuites,
              bool (*suiteAcceptable)(SSL*, std::uint16_t), std::vector<Connection>* log = nullptr) {
    ServerIdentity identity;
    ASSERT_TRUE(identity.cert);
    ManualClock clock(std::time(nullptr));
    auto keys = std::make_unique<TicketKeys>(clock.function());
    SslCtxPtr server = makeServerContext(identity, *keys, suiteAcceptable);
    SslCtxPtr client = makeClientContext(version);
    ASSERT_TRUE(server && client);
    std::vector<SessionPtr> tickets;
    std::optional<long> firstTicketTime;
    for (const auto& c : steps) {
        SCOPED_TRACE(c.name);
        if (firstTicketTime) clock.set(*firstTicketTime + c.at);
        if (c.restart) {
            keys = std::make_unique<TicketKeys>(clock.function());
            server = makeServerContext(identity, *keys, suiteAcceptable);
            ASSERT_TRUE(server);
        }
        ASSERT_LT(c.present, static_cast<int>(tickets.size()));
        SSL_SESSION* resume = c.present >= 0 ? tickets[c.present].get() : nullptr;
        Connection got = connect(server.get(), client.get(), version, resume,
                                 c.clientSuites != nullptr ? c.clientSuites : defaultSuites);
        ASSERT_TRUE(got.completed);
        EXPECT_EQ(got.resumed, c.wantResumed);
        ASSERT_EQ(got.tickets.size(), c.wantNewTicket ? 1u : 0u);
        if (c.wantNewTicket) {
            ASSERT_TRUE(got.session && SSL_SESSION_has_ticket(got.session.get()) == 1);
            const std::uint32_t want = version == TLS1_3_VERSION ? kWeek : 0;
            EXPECT_EQ(got.tickets[0].lifetime, want);
            EXPECT_EQ(SSL_SESSION_get_ticket_lifetime_hint(got.session.get()), want);
            if (version == TLS1_3_VERSION) {
                EXPECT_EQ(got.tickets[0].extensionBytes, 0u) << "no early_data extension";
                EXPECT_EQ(SSL_SESSION_get_max_early_data(got.session.get()), 0u);
            }
            if (!firstTicketTime) firstTicketTime = got.serverSessionTime;
            tickets.push_back(std::move(got.session));
        }
        if (log != nullptr) log->push_back(std::move(got));
    }
}

// Tickets: 0 from the full handshake; 1 renewed at 25 h under the second key; 2 renewed at 7 d
// under the third; 3 and 4 from full handshakes.
const HandshakeStep kTls12Steps[] = {
    {"full handshake: a ticket with hint 0", 0, -1, false, true},
    {"newest key: resumed, no new ticket", kHour, 0, true, false},
    {"older key after 25 h: resumed with a renewed ticket", 25 * kHour, 0, true, true},
    {"the renewed ticket: resumed, no new ticket", 25 * kHour, 1, true, false},
    {"7 days old: still resumed", kWeek, 1, true, true},
    {"7 days and 1 s old: full handshake", kWeek + 1, 1, false, true},
    {"after 8 days: full handshake", 8 * kDay, 0, false, true},
    {"restart: earlier tickets unreadable", 8 * kDay, 4, false, true, true},
};

TEST(TicketKeys, Tls12TicketsRotateRenewAndExpire) {
    // Resumption seen by the client means the server echoed the client's session ID.
    runSteps(TLS1_2_VERSION, kTls12Steps, "ECDHE-ECDSA-AES128-GCM-SHA256", nullptr);
}

std::atomic<int> suiteAsked{0};

// Accepts a suite the client offers in this ClientHello, as the server's own check does; the
// ClientHello's fields are readable only in the client-hello callback, hence the copy.
bool offeredNow(SSL*, std::uint16_t suite) {
    suiteAsked.store(suite);
    return std::ranges::find(offeredSuites, suite) != offeredSuites.end();
}

const HandshakeStep kSuiteSteps[] = {
    {"full handshake", 0, -1, false, true, false,
     "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"suite still offered: resumed", kHour, 0, true, false, false,
     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"suite no longer offered: full handshake", kHour, 0, false, true, false,
     "ECDHE-ECDSA-AES256-GCM-SHA384"},
};

TEST(TicketKeys, Tls12ResumesOnlyWithASuiteTheServerAccepts) {
    std::vector<Connection> log;
    runSteps(TLS1_2_VERSION, kSuiteSteps, nullptr, offeredNow, &log);
    ASSERT_EQ(log.size(), std::size(kSuiteSteps));
    EXPECT_EQ(suiteAsked.load(), 0xC02B) << "the ticket's suite, ECDHE-ECDSA-AES128-GCM-SHA256";
    EXPECT_EQ(log[1].suite, "ECDHE-ECDSA-AES128-GCM-SHA256");
    EXPECT_EQ(log[2].suite, "ECDHE-ECDSA-AES256-GCM-SHA384");
}

constexpr const char* kAes128First =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Every TLS 1.3 handshake ends with one ticket; tickets 1 to 3 come from resumptions.
const HandshakeStep kTls13Steps[] = {
    {"full handshake: one ticket for 7 days", 0, -1, false, true},
    {"resumed with one new ticket", kHour, 0, true, true},
    {"older key after 25 h: resumed with one new ticket", 25 * kHour, 0, true, true},
    {"same hash, other suite: resumed", 25 * kHour, 0, true, true, false, "TLS_CHACHA20_POLY1305_SHA256"},
    {"other hash: full handshake", 25 * kHour, 0, false, true, false, "TLS_AES_256_GCM_SHA384"},
    {"after 8 days: full handshake", 8 * kDay, 1, false, true},
    {"restart: earlier tickets unreadable", 8 * kDay, 5, false, true, true},
};

TEST(TicketKeys, Tls13TicketsLastSevenDaysAndRenewOnResumption) {
    runSteps(TLS1_3_VERSION, kTls13Steps, kAes128First, nullptr);
}

}  // namespace
// Every worker thread has a context of its own, in its own OpenSSL library context; a
// ticket issued by any of them resumes on every other. (TLS 1.2 resumption also needs the
// handshake state a TlsStream keeps, which these bare handshakes lack; the integration tests
// resume both versions against the binary, whose consecutive connections go to different
// workers.)
TEST(TlsContext, ContextsOfOtherThreadsResumeEachOthersTickets) {
    ServerIdentity identity;
    ASSERT_TRUE(identity.cert);
    KeyPair pair;
    pair.key.reset(EVP_PKEY_dup(identity.key.get()));
    pair.chain.emplace_back(X509_dup(identity.cert.get()));
    auto first = TlsContext::create(pair, {"http/1.1"});
    ASSERT_TRUE(first) << first.error().text;
    auto second = (*first)->forThread();
    ASSERT_TRUE(second) << second.error().text;
    auto third = (*second)->forThread();
    ASSERT_TRUE(third) << third.error().text;
    SSL_CTX* servers[] = {(*first)->native(), (*second)->native(), (*third)->native(), (*first)->native()};
    SslCtxPtr client = makeClientContext(TLS1_3_VERSION);
    SessionPtr session;
    for (std::size_t i = 0; i < std::size(servers); ++i) {
        Connection got = connect(servers[i], client.get(), TLS1_3_VERSION, session.get(), "TLS_AES_128_GCM_SHA256");
        ASSERT_TRUE(got.completed && got.session);
        EXPECT_EQ(got.resumed, i > 0) << "handshake " << i;
        EXPECT_EQ(got.tickets.size(), 1u) << "handshake " << i;
        session = std::move(got.session);
    }
}

}  // namespace tls
