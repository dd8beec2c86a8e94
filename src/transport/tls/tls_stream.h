#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "error.h"
#include "transport/tls/byte_stream.h"
#include "transport/tls/handshake_tracker.h"
#include "transport/tls/hello_policy.h"
#include "transport/tls/receiving_socket.h"
#include "transport/tls/record_blocks.h"
#include "transport/tls/tls_context.h"

namespace tls {

// What the handshake tells about a connection that failed it.
struct HandshakeFailure {
    enum class Kind {
        PlainHttp,   // a plain HTTP request; the fixed 400 reply has been sent, nothing to log
        Failed,      // any other failure; `text` is the error for the log line
    };
    Kind kind;
    std::string text;
};

// Per-connection state that OpenSSL's callbacks fill in; reached through SSL_get_app_data.
struct HandshakeState {
    std::string failure;      // our own text for a refusal made in a callback
    int sentAlert = -1;       // first fatal alert we sent
    int receivedAlert = -1;   // first fatal alert the client sent
    bool done = false;
    int hellos = 0;           // ClientHellos seen: the second follows a HelloRetryRequest
    std::uint16_t retryGroup = 0;
    std::unique_ptr<HelloSnapshot> firstHello;   // kept only when a HelloRetryRequest follows
    bool noSignatureScheme = false;
    std::vector<std::uint16_t> resumableSuites;  // TLS 1.2: offered suites that fit
    int lastMessageType = -1;                    // type of the last handshake message received
    int lastRecordType = -1;                     // content type of the last record header read
    HandshakeTracker messages;                   // the client's, as their headers arrive
    bool serverEncrypts = false;                 // our records are encrypted: no alert of our own
    // The header of the record OpenSSL is reading, from the message callback that shows it to
    // the one that shows its decrypted inner type; never used past that.
    const unsigned char* recordHeader = nullptr;
    std::size_t recordLength = 0;
};

// The encrypted byte stream of one accepted connection. OpenSSL runs directly on the
// non-blocking socket through a BIO whose writes use MSG_NOSIGNAL; WANT_READ/WANT_WRITE become
// waits for readiness.
//
// Contract for the tasks that use it, all on the connection's own executor:
//   - at most one read (readSome, waitReadable) and one write (writeAll) at a time, and they may
//     be in progress together: one task reading while another writes;
//   - close() may be called while a read or a write is suspended: the socket closes, and the
//     suspended call completes with an error (a read never reports it as the client's end);
//   - after close() every call fails at once; the object may die once the calls have returned.
class TlsStream final : public ByteStream {
public:
    // `remote` is the client's address as logged ("127.0.0.1:5000"), known from accept.
    TlsStream(asio::ip::tcp::socket socket, const TlsContext& context, std::string remote);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Peeks at the first bytes (answers plain HTTP itself), then runs the handshake with no
    // deadline.
    asio::awaitable<std::expected<void, HandshakeFailure>> handshake();

    // Reads decrypted bytes; 0 means the client ended the stream.
    asio::awaitable<std::expected<std::size_t, Error>> readSome(std::span<char> into) override;

    // Completes once decrypted bytes are pending or bytes have arrived; lets an idle
    // connection wait with kIdleReadSize bytes instead of a whole read buffer.
    asio::awaitable<void> waitReadable() override;

    // Gives back the output buffer when nothing waits in it: for connections going idle.
    void releaseBuffers() override;

    // Writes all of `bytes`, in records that follow the growing-size rule.
    asio::awaitable<std::expected<void, Error>> writeAll(std::span<const char> bytes) override;

    // Sends close_notify (at most 5 seconds for it) when the handshake completed and no fatal
    // error happened, then closes the socket. Safe to call more than once.
    asio::awaitable<void> close();

    // Half-close: close_notify only, the socket stays open.
    asio::awaitable<void> sendCloseNotify() override;

    std::string alpn() const;
    std::uint16_t version() const;
    std::uint16_t cipherSuite() const;
    std::string serverName() const;
    asio::ip::tcp::socket& socket() { return sock; }
    asio::any_io_executor executor() override { return sock.get_executor(); }

    // Bytes received and not yet taken by OpenSSL, with how the last read ended.
    struct Input {
        record_blocks::Buffer data;     // kReadSize bytes while the connection reads; none when idle
        std::size_t pos = 0, len = 0;
        bool eof = false;
        int error = 0;                  // errno of a failed receive
    };
    // What the socket BIO works with: the input it reads from and the buffer it writes to.
    struct BioState {
        Input* in;
        std::string* out;
        const char* lastRecord = nullptr;   // where OpenSSL's last record began in its buffer
        HandshakeState* handshake = nullptr;   // while the handshake runs: its messages are read
        bool refused = false;               // the BIO failed the handshake and sent the alert
    };
    static constexpr std::size_t kReadSize = 16384 + 325;   // one whole record and its header
    static constexpr std::size_t kIdleReadSize = 512;       // what an idle connection waits with

private:
    // Waits until the socket takes more bytes; fails once the stream is closed.
    asio::awaitable<std::expected<void, Error>> waitWritable();
    // Sends the output buffer (what the BIO gathered), waiting for room as needed.
    asio::awaitable<std::expected<void, Error>> flushOut();
    // Sends what fits now, without waiting.
    void trySend();
    // Receives more bytes into the input (a receive that waits costs no epoll_ctl); an end or
    // error is kept for the BIO to report.
    asio::awaitable<std::expected<void, Error>> fill();
    asio::awaitable<std::expected<void, std::string>> examineFirstBytes();
    std::string handshakeErrorText(int sslError, unsigned long queued, int savedErrno);
    std::size_t nextRecordLimit() const;
    // The plaintext limit of a record after `records` records and `bytes` bytes.
    std::size_t recordLimit(std::uint64_t records, std::uint64_t bytes) const;
    // Makes room in the output buffer for the records of `plaintext` bytes.
    void reserveRecords(std::size_t plaintext);
    static Error closedError();
    // "read tcp 127.0.0.1:8000->127.0.0.1:5000: connection reset by peer"
    std::string socketErrorText(std::string_view op, int errnum) const;

    ReceivingSocket sock;
    SSL* ssl = nullptr;
    HandshakeState state;
    bool established = false;
    bool broken = false;        // a fatal SSL error happened: no close_notify
    bool closeNotifySent = false;
    bool sendFailed = false;    // the socket refused a send for good (reset, closed)
    bool closed = false;        // close() ran: no call may touch the descriptor again
    std::string out;            // records written and not yet sent
    std::size_t sent = 0;       // the part of `out` already sent
    bool flushing = false;      // a task is sending `out`
    // Bytes sent since the writing task last let the event loop run others: a client that takes
    // everything at once must not keep the other connections of this thread waiting.
    std::size_t sentWithoutPause = 0;
    Input in;
    BioState bioState{nullptr, nullptr};
    // Bytes from the start of a record to its plaintext: header, then explicit nonce or IV.
    std::size_t plaintextOffset = 5;
    std::uint64_t recordsSent = 0;
    std::uint64_t bytesSent = 0;
    std::size_t recordOverhead = 0;
    std::string remote;         // "127.0.0.1:5000", for socket error texts
};

}  // namespace tls
