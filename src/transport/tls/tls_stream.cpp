#include "transport/tls/tls_stream.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "console.h"
#include "transport/tls/address.h"
#include "transport/tls/alerts.h"
#include "transport/tls/cpu_features.h"
#include "transport/tls/spare_buffers.h"

namespace tls {
namespace {

// SSL_get_error needs an empty error queue before each call it judges. Emptying the queue
// costs OpenSSL a walk over all its slots even when it is empty, as it is on every request
// that goes well; looking first is far cheaper.
void clearErrorQueue() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The socket BIO. Reads are plain recv on the descriptor; writes gather in the stream's
// output buffer, which the stream sends itself (TlsStream::flushOut), so that many records
// leave in one send and a client that resets its connection never raises SIGPIPE (the sends
// use MSG_NOSIGNAL), whose default action the console relies on.
using BioState = TlsStream::BioState;

int bioWrite(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    auto* state = static_cast<BioState*>(BIO_get_data(b));
    state->out->append(data, static_cast<std::size_t>(len));
    state->lastRecord = data;
    return len;
}

// The bytes a task may send without a pause for the other tasks of its thread (writeAll).
constexpr std::size_t kSendsBeforePause = 64 * 1024;

// OpenSSL copies each record's plaintext into its write buffer before it encrypts it there.
// Where string copies are slow for some relative alignments (see cpu_features.h), a record of
// the usual bulk size could spend ten microseconds in that copy alone. Its destination is
// predictable (the buffer stays where the last record was written from), so a piece that would
// copy slowly is first copied to a staging buffer 32 bytes further along modulo 64, an offset
// at which both copies run at full speed.
constexpr std::size_t kStageFrom = 4096;   // below this glibc copies without the string instruction
constexpr std::size_t kStageSize = 16384;  // the largest record

bool copiesSlowly(const void* to, const void* from) {
    const std::uintptr_t skew = (reinterpret_cast<std::uintptr_t>(to) - reinterpret_cast<std::uintptr_t>(from)) & 63;
    return skew != 0 && skew < 32;
}

const char* stagedForCopy(const char* piece, std::size_t len) {
    thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kStageSize + 128);
    const auto base = reinterpret_cast<std::uintptr_t>(buffer.get());
    char* aligned = buffer.get() + ((64 - (base & 63)) & 63);
    char* at = aligned + ((reinterpret_cast<std::uintptr_t>(piece) + 32) & 63);
    std::memcpy(at, piece, len);
    return at;
}

// Reads the bytes on their way to OpenSSL, so that each handshake message is known by its
// header before OpenSSL judges it (see HandshakeTracker). A message in clear that is too long is
// refused here, with our own alert in clear: OpenSSL would refuse it with illegal_parameter (its
// limits are lower for most kinds, higher for a ClientHello). Once our records are encrypted
// only OpenSSL can send the alert.
bool refuseOversized(BioState& state, std::span<const unsigned char> bytes) {
    HandshakeState& handshake = *state.handshake;
    handshake.messages.readRecords(bytes);
    const auto oversized = handshake.messages.oversizedInClear();
    if (!oversized || handshake.serverEncrypts) return false;
    static constexpr char kInternalErrorAlert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x50};
    if (!state.refused) state.out->append(kInternalErrorAlert, sizeof kInternalErrorAlert);
    state.refused = true;
    handshake.failure = oversizedMessageText(oversized->length);
    return true;
}

// Reads come from what TlsStream::fill received; when it is used up, OpenSSL is told to retry
// and the stream receives more.
int bioRead(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    auto* state = static_cast<BioState*>(BIO_get_data(b));
    TlsStream::Input& in = *state->in;
    if (in.pos < in.len) {
        const std::size_t n = std::min(in.len - in.pos, static_cast<std::size_t>(len));
        const auto* from = reinterpret_cast<const unsigned char*>(in.data.get()) + in.pos;
        if (state->handshake != nullptr && refuseOversized(*state, {from, n})) return -1;
        std::memcpy(data, from, n);
        in.pos += n;
        if (in.pos == in.len) in.pos = in.len = 0;
        return static_cast<int>(n);
    }
    if (in.error != 0) {
        errno = in.error;
        return -1;
    }
    if (in.eof) {
        if (len > 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
        return 0;
    }
    BIO_set_retry_read(b);
    return -1;
}

// Answering EOF lets OpenSSL tell a client's TCP close (without close_notify) from a failure:
// the read ends cleanly and the connection can still carry the reply.
long bioCtrl(BIO* b, int cmd, long, void*) {
    if (cmd == BIO_CTRL_FLUSH) return 1;
    if (cmd == BIO_CTRL_EOF) return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    return 0;
}

int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* socketBioMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "canopy socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

void infoCallback(const SSL* ssl, int where, int ret) {
    auto* state = static_cast<HandshakeState*>(SSL_get_app_data(ssl));
    if (state == nullptr) return;
    if (where & SSL_CB_HANDSHAKE_DONE) state->done = true;
    if ((where & SSL_CB_ALERT) && (ret >> 8) == SSL3_AL_FATAL) {
        int code = ret & 0xff;
        if ((where & SSL_CB_READ) && state->receivedAlert < 0) state->receivedAlert = code;
        if ((where & SSL_CB_WRITE) && state->sentAlert < 0) state->sentAlert = code;
    }
}

// The last SSL-library entry of the error queue; entries of other libraries may carry reason
// numbers that collide with SSL ones.
unsigned long lastSslError() {
    unsigned long found = 0;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        if (ERR_GET_LIB(e) == ERR_LIB_SSL) found = e;
    }
    return found;
}

constexpr std::string_view kPlainHttpReply =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

bool looksLikeHttp(const unsigned char* h) {
    static constexpr std::string_view kPrefixes[] = {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"};
    std::string_view first(reinterpret_cast<const char*>(h), 5);
    return std::find(std::begin(kPrefixes), std::end(kPrefixes), first) != std::end(kPrefixes);
}

// Reads and drops what the client has already sent, so that closing does not answer it with
// a reset that would hide the reply.
void drainReceived(int fd) {
    char sink[4096];
    for (int i = 0; i < 64; ++i) {
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) break;
    }
}

}  // namespace

std::string TlsStream::socketErrorText(std::string_view op, int errnum) const {
    // The local address is asked for only now: it stays known after a reset, unlike the
    // peer's, which came from accept.
    std::string text(op);
    text.append(" tcp ");
    asio::error_code ec;
    auto local = sock.local_endpoint(ec);
    if (!ec) text.append(addressText(local)).append("->");
    text.append(remote).append(": ").append(systemMessage(errnum));
    return text;
}

// The socket is non-blocking already (accept4 with SOCK_NONBLOCK); the BIO calls recv and
// send on it directly.
TlsStream::TlsStream(tcp::socket socket, const TlsContext& context, std::string remoteAddress)
    : sock(std::move(socket)), remote(std::move(remoteAddress)) {
    ssl = SSL_new(context.native());
    if (ssl == nullptr) return;
    bioState = BioState{&in, &out};
    bioState.handshake = &state;
    BIO* bio = BIO_new(socketBioMethod());
    BIO_set_data(bio, &bioState);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, &state);
    SSL_set_info_callback(ssl, infoCallback);
    SSL_set_accept_state(ssl);
}

TlsStream::~TlsStream() {
    // SSL_free before the socket closes: the BIO does not own the descriptor.
    if (ssl != nullptr) SSL_free(ssl);
}

asio::awaitable<std::expected<void, Error>> TlsStream::waitWritable() {
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, kTuple);
    if (ec) co_return std::unexpected(Error{ec.message(), ec});
    // Closed while waiting: the descriptor may already belong to another connection.
    if (closed) co_return std::unexpected(closedError());
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> TlsStream::fill() {
    if (closed) co_return std::unexpected(closedError());
    if (in.eof || in.error != 0) co_return std::expected<void, Error>{};
    // OpenSSL asks for more only once it has taken every byte here, and the BIO then starts
    // the buffer over, so there is always room.
    if (!in.data) in.data = record_blocks::takeBuffer(kReadSize);
    auto reading = sock.asyncReceive(asio::buffer(in.data.get() + in.len, kReadSize - in.len), kTuple);
    auto [ec, n] = co_await std::move(reading);
    // Closed while waiting: the descriptor may already belong to another connection.
    if (closed) co_return std::unexpected(closedError());
    in.len += n;
    if (ec == asio::error::eof) {
        in.eof = true;
    } else if (ec == asio::error::operation_aborted) {
        co_return std::unexpected(Error{ec.message(), ec});
    } else if (ec) {
        in.error = ec.value();
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, std::string>> TlsStream::examineFirstBytes() {
    // Bytes arrive as the client sends them: a header in pieces waits for the rest.
    while (in.len - in.pos < 5) {
        if (in.eof) co_return std::unexpected(std::string("EOF"));
        if (in.error != 0) co_return std::unexpected(socketErrorText("read", in.error));
        auto filled = co_await fill();
        if (!filled) co_return std::unexpected(filled.error().text);
    }
    const int fd = sock.native_handle();
    const auto* h = reinterpret_cast<const unsigned char*>(in.data.get() + in.pos);
    if (h[0] == 0x15 && h[1] == 0x03 && h[3] == 0 && h[4] == 2) {
        // A fatal alert before any hello: the client's own verdict, answered with nothing (OpenSSL
        // would take it for an unexpected message and send an alert of its own).
        while (in.len - in.pos < 7 && !in.eof && in.error == 0) {
            auto filled = co_await fill();
            if (!filled) break;
        }
        h = reinterpret_cast<const unsigned char*>(in.data.get() + in.pos);
        if (in.len - in.pos >= 7 && h[5] == 2) {
            drainReceived(fd);
            co_return std::unexpected("remote error: tls: " + alertText(h[6]));
        }
    }
    if ((h[0] == 0x16 || h[0] == 0x15) && h[1] == 0x03) co_return std::expected<void, std::string>{};
    if ((h[0] & 0x80) && h[2] == 0x01) {
        static constexpr unsigned char kProtocolVersionAlert[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x46};
        [[maybe_unused]] ssize_t w = ::send(fd, kProtocolVersionAlert, sizeof kProtocolVersionAlert, MSG_NOSIGNAL);
        co_return std::unexpected(std::string("tls: unsupported SSLv2 handshake received"));
    }
    if (looksLikeHttp(h)) {
        [[maybe_unused]] ssize_t w = ::send(fd, kPlainHttpReply.data(), kPlainHttpReply.size(), MSG_NOSIGNAL);
        drainReceived(fd);
        co_return std::unexpected(std::string());   // empty text: plain HTTP, already answered
    }
    drainReceived(fd);
    co_return std::unexpected(std::string("tls: first record does not look like a TLS handshake"));
}

namespace {

const char* handshakeMessageName(int type) {
    switch (type) {
    case 0: return "hello_request";
    case 1: return "client_hello";
    case 2: return "server_hello";
    case 4: return "new_session_ticket";
    case 5: return "end_of_early_data";
    case 8: return "encrypted_extensions";
    case 11: return "certificate";
    case 12: return "server_key_exchange";
    case 13: return "certificate_request";
    case 14: return "server_hello_done";
    case 15: return "certificate_verify";
    case 16: return "client_key_exchange";
    case 20: return "finished";
    case 24: return "key_update";
    default: return nullptr;
    }
}

// What the server waits for in the state a handshake stopped in.
const char* awaitedMessage(OSSL_HANDSHAKE_STATE st) {
    switch (st) {
    case TLS_ST_BEFORE:
    case TLS_ST_SW_HELLO_REQ:
    case TLS_ST_SW_SRVR_HELLO:   // only a HelloRetryRequest waits here...
    case TLS_ST_SW_CHANGE:       // ...or the change_cipher_spec after it
        return "client_hello";
    case TLS_ST_SW_SRVR_DONE: return "client_key_exchange";
    case TLS_ST_SR_KEY_EXCH:
    case TLS_ST_SR_CHANGE:
    case TLS_ST_SW_FINISHED:
    case TLS_ST_EARLY_DATA: return "finished";
    case TLS_ST_OK: return "key_update";
    default: return nullptr;
    }
}

}  // namespace

std::string TlsStream::handshakeErrorText(int sslError, unsigned long queued, int savedErrno) {
    if (!state.failure.empty()) return state.failure;
    if (sslError == SSL_ERROR_ZERO_RETURN) return "EOF";
    if (sslError == SSL_ERROR_SYSCALL) {
        if (savedErrno == 0 || savedErrno == EPIPE) return "EOF";
        return socketErrorText("read", savedErrno);
    }
    const int reason = queued != 0 ? ERR_GET_REASON(queued) : 0;
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return "EOF";
    if (state.receivedAlert >= 0) return "remote error: tls: " + alertText(state.receivedAlert);
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
        return "remote error: tls: " + alertText(reason - SSL_AD_REASON_OFFSET);
    }
    const bool second = state.hellos > 1;
    switch (reason) {
    case SSL_R_NO_SHARED_CIPHER:
        // OpenSSL drops the suites it cannot sign for: the real cause is the signature.
        return state.noSignatureScheme ? kNoSignatureSchemeText : kNoCipherSuiteText;
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
    case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS: return kNoSignatureSchemeText;
    case SSL_R_BAD_KEY_SHARE:
    case SSL_R_BAD_ECPOINT:
        // The share's value: its group and number in a second ClientHello were checked before.
        return "tls: invalid client key share";
    case SSL_R_BAD_CIPHER:
        if (second) return "tls: client illegally modified second ClientHello";
        break;
    case SSL_R_BINDER_DOES_NOT_VERIFY: return "tls: invalid PSK binder";
    case SSL_R_INAPPROPRIATE_FALLBACK: return "tls: client using inappropriate protocol fallback";
    case SSL_R_EXCESSIVE_MESSAGE_SIZE:
    case SSL_R_UNEXPECTED_MESSAGE: {
        // OpenSSL refuses a message on its header alone, before the message callback shows it.
        // A message too long is refused for its length first, whatever its type.
        const auto refused = state.messages.next();
        if (refused && refused->length > HandshakeTracker::kMaxMessage) {
            return oversizedMessageText(refused->length);
        }
        if (reason == SSL_R_EXCESSIVE_MESSAGE_SIZE) break;
        // A change_cipher_spec where a handshake message belongs is no message to name.
        if (!refused && state.lastRecordType == SSL3_RT_CHANGE_CIPHER_SPEC) break;
        const char* got = handshakeMessageName(refused ? refused->type : state.lastMessageType);
        // After a HelloRetryRequest OpenSSL waits for the second ClientHello in the state it
        // also waits for the client's Finished in.
        const bool retrying = state.retryGroup != 0 && state.hellos == 1;
        const char* want = retrying ? "client_hello" : awaitedMessage(SSL_get_state(ssl));
        if (got != nullptr && want != nullptr) {
            return std::string("tls: received unexpected handshake message of type ") + got + " when waiting for " + want;
        }
        break;
    }
    default: break;
    }
    if (state.sentAlert >= 0) return "local error: tls: " + alertText(state.sentAlert);
    const char* text = queued != 0 ? ERR_reason_error_string(queued) : nullptr;
    return std::string("tls: ") + (text != nullptr ? text : "handshake failed");
}

asio::awaitable<std::expected<void, HandshakeFailure>> TlsStream::handshake() {
    using Kind = HandshakeFailure::Kind;
    if (ssl == nullptr) co_return std::unexpected(HandshakeFailure{Kind::Failed, "tls: out of memory"});
    auto peeked = co_await examineFirstBytes();
    if (!peeked) {
        broken = true;
        if (peeked.error().empty()) co_return std::unexpected(HandshakeFailure{Kind::PlainHttp, {}});
        co_return std::unexpected(HandshakeFailure{Kind::Failed, peeked.error()});
    }
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_do_handshake(ssl);
        int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        int savedErrno = in.error != 0 ? in.error : errno;
        if (err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ) {
            // What the handshake wrote goes out before we wait for the client's answer.
            auto flushed = co_await flushOut();
            if (!flushed) {
                broken = true;
                const int e = flushed.error().cause.value();
                co_return std::unexpected(HandshakeFailure{Kind::Failed, e == 0 || e == EPIPE ? "EOF" : flushed.error().text});
            }
            if (err == SSL_ERROR_NONE) break;
            auto filled = co_await fill();
            if (!filled) {
                broken = true;
                co_return std::unexpected(HandshakeFailure{Kind::Failed, filled.error().text});
            }
            continue;
        }
        unsigned long queued = lastSslError();
        broken = true;
        // The alert that ends the handshake, if there is room for it now.
        trySend();
        // Refused before the whole message was read: the rest must not make closing a reset.
        if (bioState.refused) drainReceived(sock.native_handle());
        co_return std::unexpected(HandshakeFailure{Kind::Failed, handshakeErrorText(err, queued, savedErrno)});
    }
    established = true;
    // Only the handshake needs to see its messages.
    SSL_set_msg_callback(ssl, nullptr);
    bioState.handshake = nullptr;
    state.firstHello.reset();
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    if (SSL_version(ssl) == TLS1_3_VERSION) {
        recordOverhead = 17;   // 16-byte tag and the inner content type
        plaintextOffset = 5;
    } else if (cipher != nullptr && SSL_CIPHER_is_aead(cipher)) {
        const bool chacha = SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305;
        recordOverhead = chacha ? 16 : 24;
        plaintextOffset = chacha ? 5 : 5 + 8;   // AES-GCM: explicit nonce
    } else {
        recordOverhead = 16 + 20 + 16;   // CBC: IV, SHA-1 MAC, padding
        plaintextOffset = 5 + 16;
    }
    co_return std::expected<void, HandshakeFailure>{};
}

asio::awaitable<std::expected<std::size_t, Error>> TlsStream::readSome(std::span<char> into) {
    if (closed) co_return std::unexpected(closedError());
    if (into.empty()) co_return std::size_t{0};
    for (;;) {
        clearErrorQueue();
        errno = 0;
        std::size_t n = 0;
        const int r = SSL_read_ex(ssl, into.data(), into.size(), &n);
        int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, 0);
        int savedErrno = in.error != 0 ? in.error : errno;
        // Reading may have written (a KeyUpdate answer): it leaves with the next flush, or now
        // when no writer is about to flush.
        if (!out.empty() && !flushing) {
            auto flushed = co_await flushOut();
            if (!flushed) co_return std::unexpected(flushed.error());
        }
        if (err == SSL_ERROR_NONE) co_return n;
        if (err == SSL_ERROR_WANT_READ) {
            auto filled = co_await fill();
            if (!filled) co_return std::unexpected(filled.error());
            continue;
        }
        if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
        ERR_clear_error();
        broken = true;
        if (err == SSL_ERROR_SYSCALL && savedErrno == 0) co_return std::size_t{0};
        co_return std::unexpected(Error{socketErrorText("read", savedErrno != 0 ? savedErrno : EPROTO),
                                        std::error_code(savedErrno, std::generic_category())});
    }
}

asio::awaitable<void> TlsStream::waitReadable() {
    if (closed) co_return;
    if (in.pos < in.len || in.eof || in.error != 0) co_return;
    if (ssl != nullptr && SSL_has_pending(ssl) == 1) co_return;
    // The wait is a receive into a small buffer of this frame rather than a readiness wait:
    // a receive is tried before it waits (bytes already there come at once), and a read that
    // waits costs no epoll_ctl, which a readiness wait costs every time. A connection
    // with nothing to read holds these bytes and no input buffer; most requests fit them, and
    // what does not is received when OpenSSL asks for it. Waited on here rather than through a
    // helper: an idle connection waits in this frame.
    in.data.reset();
    in.pos = in.len = 0;
    std::array<char, kIdleReadSize> first;
    auto receiving = sock.asyncReceive(asio::buffer(first), kTuple);
    auto [ec, n] = co_await std::move(receiving);
    // Closed while waiting: the descriptor may already belong to another connection.
    if (closed) co_return;
    if (n > 0) {
        in.data = record_blocks::takeBuffer(kReadSize);
        std::memcpy(in.data.get(), first.data(), n);
        in.len = n;
    }
    // An end or a failure is kept for the read that follows, as fill() keeps them.
    if (ec == asio::error::eof) {
        in.eof = true;
    } else if (ec && ec != asio::error::operation_aborted) {
        in.error = ec.value();
    }
}

std::size_t TlsStream::recordLimit(std::uint64_t records, std::uint64_t bytes) const {
    // Small records first, so the first bytes of a reply reach the client in one TCP segment;
    // full records once the connection has carried enough to be a bulk transfer.
    constexpr std::size_t kMaxRecord = 16384;
    if (records >= 1001 || bytes >= 131072) return kMaxRecord;
    std::size_t step = 1203 - recordOverhead;
    return std::min<std::size_t>(kMaxRecord, (records + 1) * step);
}

std::size_t TlsStream::nextRecordLimit() const { return recordLimit(recordsSent, bytesSent); }

void TlsStream::reserveRecords(std::size_t plaintext) {
    // Room for all the records of one write before the first: appended one at a time, the
    // buffer would double its way to up to twice what they take (128 KiB for a 64 KiB write),
    // and hold that for as long as the client is slow to read.
    constexpr std::size_t kRecordExtra = 5 + 64;   // header, and more than any suite adds
    std::size_t room = out.size();
    std::uint64_t records = recordsSent, bytes = bytesSent;
    for (std::size_t left = plaintext; left > 0;) {
        const std::size_t len = std::min(left, recordLimit(records, bytes));
        room += len + kRecordExtra;
        left -= len;
        bytes += len;
        ++records;
    }
    if (out.empty() && out.capacity() < room) {
        out = SpareBuffers::take(room);
    } else {
        out.reserve(room);
    }
}

void TlsStream::trySend() {
    while (!flushing && !sendFailed && sent < out.size()) {
        const ssize_t n = sock.sendSome(out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // A reset or closed peer: nothing more can go out, and the socket stays "writable".
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) sendFailed = true;
        return;
    }
}

asio::awaitable<std::expected<void, Error>> TlsStream::flushOut() {
    // One flush at a time: bytes that another task appends meanwhile go out with this one.
    if (flushing) co_return std::expected<void, Error>{};
    flushing = true;
    while (sent < out.size()) {
        const ssize_t n = sock.sendSome(out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const int e = n < 0 ? errno : EPIPE;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
            sentWithoutPause = 0;
            auto waited = co_await waitWritable();
            if (waited) continue;
            flushing = false;
            co_return std::unexpected(waited.error());
        }
        flushing = false;
        broken = true;
        co_return std::unexpected(Error{socketErrorText("write", e), std::error_code(e, std::generic_category())});
    }
    out.clear();
    sent = 0;
    flushing = false;
    co_return std::expected<void, Error>{};
}

void TlsStream::releaseBuffers() {
    // The input is waitReadable's to give back: it alone knows when the reader waits.
    if (!flushing && out.empty()) SpareBuffers::give(out);
}

asio::awaitable<std::expected<void, Error>> TlsStream::writeAll(std::span<const char> bytes) {
    // What was logged before a reply is in the log before the client can see the reply.
    console::flushThreadLog();
    if (closed) co_return std::unexpected(closedError());
    if (broken) co_return std::unexpected(Error{"write: connection is broken", {}});
    reserveRecords(bytes.size());
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // Records go to the output buffer (the BIO never refuses them), then out in one send.
        const std::size_t len = std::min(bytes.size() - offset, nextRecordLimit());
        const char* piece = bytes.data() + offset;
        if (len >= kStageFrom && len <= kStageSize && bioState.lastRecord != nullptr && hasSlowMisalignedStringCopy() &&
            copiesSlowly(bioState.lastRecord + plaintextOffset, piece)) {
            piece = stagedForCopy(piece, len);
        }
        clearErrorQueue();
        std::size_t n = 0;
        if (SSL_write_ex(ssl, piece, len, &n) != 1) {
            ERR_clear_error();
            broken = true;
            co_return std::unexpected(Error{"write: TLS record refused", {}});
        }
        offset += n;
        bytesSent += n;
        ++recordsSent;
    }
    auto flushed = co_await flushOut();
    // A long reply to a client that keeps up would otherwise hold the thread until it ends.
    sentWithoutPause += bytes.size();
    if (flushed && sentWithoutPause >= kSendsBeforePause) {
        sentWithoutPause = 0;
        auto pause = asio::post(sock.get_executor(), asio::use_awaitable);
        co_await std::move(pause);
    }
    co_return flushed;
}

asio::awaitable<void> TlsStream::sendCloseNotify() {
    using namespace std::chrono_literals;
    using namespace asio::experimental::awaitable_operators;
    // Never while another task's bytes are still going out (the alert would wait behind them
    // for as long as the client does not read), never after a fatal error, and never twice: a
    // second call would wait for the client's alert.
    if (closed || !established || broken || closeNotifySent || flushing || ssl == nullptr) co_return;
    closeNotifySent = true;
    ERR_clear_error();
    (void)SSL_shutdown(ssl);
    ERR_clear_error();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        trySend();
        if (sendFailed || sent == out.size() || std::chrono::steady_clock::now() >= deadline) break;
        asio::steady_timer timer(sock.get_executor(), deadline);
        // Named awaitables: GCC 12 destroys temporaries of a co_await expression twice.
        auto writable = sock.async_wait(tcp::socket::wait_write, kTuple);
        auto expired = timer.async_wait(kTuple);
        auto either = std::move(writable) || std::move(expired);
        auto result = co_await std::move(either);
        // A close() that ran meanwhile may have handed the descriptor to another connection.
        if (result.index() == 1 || closed || std::get<0>(std::get<0>(result))) break;
    }
}

Error TlsStream::closedError() { return Error{"use of closed network connection", {}}; }

asio::awaitable<void> TlsStream::close() {
    if (closed) co_return;
    co_await sendCloseNotify();
    closed = true;
    asio::error_code ignored;
    sock.close(ignored);
}

std::string TlsStream::alpn() const {
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    if (ssl != nullptr) SSL_get0_alpn_selected(ssl, &data, &len);
    return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
}

std::uint16_t TlsStream::version() const { return ssl == nullptr ? 0 : static_cast<std::uint16_t>(SSL_version(ssl)); }

std::uint16_t TlsStream::cipherSuite() const {
    const SSL_CIPHER* c = ssl == nullptr ? nullptr : SSL_get_current_cipher(ssl);
    return c == nullptr ? 0 : SSL_CIPHER_get_protocol_id(c);
}

std::string TlsStream::serverName() const {
    const char* name = ssl == nullptr ? nullptr : SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    return name == nullptr ? std::string() : std::string(name);
}

}  // namespace tls
