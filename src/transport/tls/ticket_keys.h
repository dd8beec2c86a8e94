#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "error.h"

namespace tls {

// One session-ticket key: the name written in front of every ticket it protects, and the
// AES-256-CBC and HMAC-SHA-256 keys, all derived from 32 fresh random bytes.
struct TicketKey {
    std::chrono::system_clock::time_point created;
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> aesKey{};
    std::array<unsigned char, 32> hmacKey{};
};

// A key found by name, and whether new tickets are still made with it.
struct FoundTicketKey {
    TicketKey key;
    bool newest = false;
};

// The process's ticket keys, newest first, kept in memory only, so a restart leaves every
// earlier ticket unreadable. Every lookup first rotates: when the newest key is 24 hours old
// or older, or there is none, a new key goes first and every key 7 days old or older is
// dropped. Shared by all connections; safe to call from any thread. Lookups return copies,
// so no lock is held while OpenSSL uses a key.
class TicketKeys {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `clock` gives the time for rotation and for the age of presented tickets.
    explicit TicketKeys(Clock clock = std::chrono::system_clock::now);
    TicketKeys(const TicketKeys&) = delete;
    TicketKeys& operator=(const TicketKeys&) = delete;

    // The key for a new ticket. Fails only when no key could be made (randomness or key
    // derivation failed), with the OpenSSL reason in the text.
    [[nodiscard]] std::expected<TicketKey, Error> newest();
    // The key named `name`, after the same rotation; nullopt when it was dropped or never
    // existed here. Fails as newest() does.
    [[nodiscard]] std::expected<std::optional<FoundTicketKey>, Error> find(
        std::span<const unsigned char, 16> name);

    // The time by the injected clock; the ticket callbacks age presented tickets by it.
    std::chrono::system_clock::time_point now() const { return readClock(); }

private:
    // Runs `read` on the list under the shared lock, or, when a rotation is due, rotates and
    // runs it under the exclusive lock.
    template <typename Read>
    auto withCurrentKeys(Read read);

    Clock readClock;
    std::shared_mutex mutex;
    std::vector<TicketKey> keys;   // newest first
};

// Sets the ticket key and session-ticket callbacks of `ctx` to issue and accept tickets under
// `keys`, which must outlive `ctx`. TLS 1.2 tickets carry a lifetime hint of 0; a presented
// one resumes when it is at most 7 days old by `keys`' clock and, if `suiteAcceptable` is not
// null, when it accepts the ticket's suite (its 2-byte protocol id) for this connection: the
// client offers it now and it fits. It runs while the ticket is decrypted, when OpenSSL no
// longer lets SSL_client_hello_get0_* read the ClientHello, so it must use what the
// client-hello callback kept. TLS 1.3 tickets resume when at most 7 days old and of the
// chosen suite's hash, and every TLS 1.3 handshake ends with a new ticket. Everything else
// about tickets (timeout, number of TLS 1.3 tickets, session cache) stays the caller's
// setting. `library` is the OpenSSL library context `ctx` was made in (null: the default
// one); the ticket cipher is fetched from it.
void installTicketCallbacks(SSL_CTX* ctx, TicketKeys* keys,
                            bool (*suiteAcceptable)(SSL* ssl, std::uint16_t suite),
                            OSSL_LIB_CTX* library = nullptr);

}  // namespace tls
