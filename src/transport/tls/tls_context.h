#pragma once

#include <openssl/ssl.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "transport/tls/hello_policy.h"
#include "transport/tls/key_pair.h"
#include "transport/tls/ticket_keys.h"

namespace tls {

// The one SSL_CTX of the process: minimum TLS 1.2, the one key pair, the application protocols
// offered by ALPN in server preference order. Made once at start, read-only while serving.
class TlsContext {
public:
    // `protocols` in preference order, e.g. {"h2", "http/1.1"}.
    [[nodiscard]] static std::expected<std::unique_ptr<TlsContext>, Error> create(
        const KeyPair& keyPair, std::vector<std::string> protocols);
    // The same context for one worker thread, in an OpenSSL library context of its own: the
    // method store, property cache and algorithm objects that every handshake looks up are then
    // the thread's alone instead of locked and reference-counted across all threads. The ticket
    // keys stay shared, so a ticket from any worker resumes on every other.
    [[nodiscard]] std::expected<std::unique_ptr<TlsContext>, Error> forThread() const;
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* native() const { return ctx; }
    const std::vector<std::string>& protocols() const { return alpn; }
    const ServerKey& serverKey() const { return key; }
    // Decided once: the processor's AES instructions do not change while serving.
    bool aesHardware() const { return aes; }
    const std::vector<std::uint16_t>& commonTls12Suites() const { return commonTls12; }

private:
    TlsContext() = default;
    // The context in `library` (null: the default one), which the result owns; on failure
    // the caller still does.
    [[nodiscard]] static std::expected<std::unique_ptr<TlsContext>, Error> build(
        const KeyPair& keyPair, std::vector<std::string> protocols, OSSL_LIB_CTX* library,
        std::shared_ptr<TicketKeys> tickets);

    OSSL_LIB_CTX* library = nullptr;   // null: OpenSSL's default one; otherwise owned
    SSL_CTX* ctx = nullptr;
    std::vector<std::string> alpn;
    ServerKey key;
    bool aes = false;
    // The context's own TLS 1.2 list: what most handshakes decide, so that they need not
    // replace it (making a cipher list costs OpenSSL tens of microseconds).
    std::vector<std::uint16_t> commonTls12;
    // Outlives ctx: members are destroyed after the destructor has freed it.
    std::shared_ptr<TicketKeys> tickets;
};

}  // namespace tls
