#include "transport/tls/ticket_keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "transport/tls/openssl_error.h"
#include "transport/tls/openssl_ptr.h"

namespace tls {
namespace {

using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, OpenSslDeleter<EVP_KDF_CTX_free>>;

constexpr std::chrono::hours kRotateAfter{24};
constexpr std::chrono::hours kKeepFor{7 * 24};
// How long a ticket resumes, counted from the time of the session inside it.
constexpr long kTicketLifetime = 7 * 24 * 60 * 60;
// OpenSSL 3.0 writes the TLS 1.2 lifetime hint as the session timeout cut to 32 bits, so 2^32
// seconds goes out as 0. A timeout of 0 itself cannot be used: the session would fail the
// check that OpenSSL makes by parsing it back while it builds the ticket.
constexpr long kZeroHintTimeout = 4294967296L;
constexpr std::string_view kDerivationInfo = "canopy session ticket key";

Error opensslError(std::string_view what) { return Error{opensslErrorText(what), {}}; }

// Name, AES key and HMAC key from one HKDF-SHA-256 expansion of 32 fresh random bytes, so
// that the name, which travels in clear in every ticket, says nothing about the keys.
std::expected<TicketKey, Error> makeKey(std::chrono::system_clock::time_point now) {
    TicketKey key;
    key.created = now;
    std::array<unsigned char, 32> seed{};
    std::array<unsigned char, sizeof key.name + sizeof key.aesKey + sizeof key.hmacKey> material{};
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
        return std::unexpected(opensslError("drawing a session ticket key"));
    }
    EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    KdfCtxPtr kdf(EVP_KDF_CTX_new(hkdf));
    EVP_KDF_free(hkdf);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, seed.data(), seed.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kDerivationInfo.data()),
                                          kDerivationInfo.size()),
        OSSL_PARAM_construct_end(),
    };
    const bool derived = kdf && EVP_KDF_derive(kdf.get(), material.data(), material.size(), params) == 1;
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!derived) return std::unexpected(opensslError("deriving a session ticket key"));
    const unsigned char* next = material.data();
    std::memcpy(key.name.data(), next, key.name.size());
    next += key.name.size();
    std::memcpy(key.aesKey.data(), next, key.aesKey.size());
    next += key.aesKey.size();
    std::memcpy(key.hmacKey.data(), next, key.hmacKey.size());
    OPENSSL_cleanse(material.data(), material.size());
    return key;
}

// What the callbacks of one SSL_CTX work with. OpenSSL's ticket key callback takes no
// argument of ours, so this rides in the context's ex_data and dies with the context.
struct TicketHooks {
    TicketKeys* keys;
    bool (*suiteAcceptable)(SSL* ssl, std::uint16_t suite);
    // Fetched once, in the context's own library context: OpenSSL 3 would look a cipher named
    // by EVP_aes_256_cbc() up again at every use, and one shared by every thread's context
    // would have its reference count bounce between them.
    EVP_CIPHER* cipher = nullptr;
    ~TicketHooks() { EVP_CIPHER_free(cipher); }
    const EVP_CIPHER* ticketCipher() const { return cipher != nullptr ? cipher : EVP_aes_256_cbc(); }
};

void freeHooks(void*, void* hooks, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<TicketHooks*>(hooks);
}

int hooksIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeHooks);
    return index;
}

TicketHooks* hooksOf(SSL* ssl) {
    return static_cast<TicketHooks*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), hooksIndex()));
}

bool setUpTicketCrypto(const EVP_CIPHER* ticketCipher, const TicketKey& key, const unsigned char* iv,
                       EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, bool encrypt) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.hmacKey.data()),
                                          key.hmacKey.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end(),
    };
    const int ok = encrypt ? EVP_EncryptInit_ex(cipher, ticketCipher, nullptr, key.aesKey.data(), iv)
                           : EVP_DecryptInit_ex(cipher, ticketCipher, nullptr, key.aesKey.data(), iv);
    return ok == 1 && EVP_MAC_CTX_set_params(mac, params) == 1;
}

// 1: keys set, the newest; 2: keys set, an older key (TLS 1.2 then issues a renewed ticket);
// 0: unknown name, a full handshake follows; negative: the handshake fails.
int onTicketKey(SSL* ssl, unsigned char keyName[16], unsigned char* iv, EVP_CIPHER_CTX* cipher,
                EVP_MAC_CTX* mac, int enc) {
    TicketHooks* hooks = hooksOf(ssl);
    if (hooks == nullptr) return 0;
    if (enc == 1) {
        std::expected<TicketKey, Error> key = hooks->keys->newest();
        if (!key) return -1;
        const int ivLength = EVP_CIPHER_get_iv_length(hooks->ticketCipher());
        if (RAND_bytes(iv, ivLength) != 1) return -1;
        std::memcpy(keyName, key->name.data(), key->name.size());
        return setUpTicketCrypto(hooks->ticketCipher(), *key, iv, cipher, mac, true) ? 1 : -1;
    }
    auto found = hooks->keys->find(std::span<const unsigned char, 16>(keyName, 16));
    if (!found) return -1;
    if (!found->has_value()) return 0;
    if (!setUpTicketCrypto(hooks->ticketCipher(), (*found)->key, iv, cipher, mac, false)) return -1;
    return (*found)->newest ? 1 : 2;
}

int onGenerateTicket(SSL* ssl, void*) {
    if (SSL_version(ssl) <= TLS1_2_VERSION) SSL_SESSION_set_timeout(SSL_get0_session(ssl), kZeroHintTimeout);
    return 1;
}

// Runs once the ticket has been decrypted (or failed to), before the session is used. Every
// refusal asks for a new ticket, as a full handshake has to issue one.
SSL_TICKET_RETURN onDecryptTicket(SSL* ssl, SSL_SESSION* session, const unsigned char*, std::size_t,
                                  SSL_TICKET_STATUS status, void*) {
    TicketHooks* hooks = hooksOf(ssl);
    const int version = SSL_version(ssl);
    if ((status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW) || hooks == nullptr ||
        SSL_SESSION_get_protocol_version(session) != version) {
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
    // OpenSSL by itself would abort the TLS 1.2 handshake when the client no longer offers the
    // ticket's suite; a full handshake is what the client gets instead.
    if (version <= TLS1_2_VERSION && hooks->suiteAcceptable != nullptr) {
        const SSL_CIPHER* suite = SSL_SESSION_get0_cipher(session);
        if (suite == nullptr || !hooks->suiteAcceptable(ssl, SSL_CIPHER_get_protocol_id(suite))) {
            return SSL_TICKET_RETURN_IGNORE_RENEW;
        }
    }
    // A TLS 1.3 ticket whose hash differs from the chosen suite's cannot resume. Refused here,
    // so that the full handshake that follows issues its ticket: some OpenSSL 3.0 releases
    // send none after accepting a ticket they then cannot use.
    if (version >= TLS1_3_VERSION) {
        const SSL_CIPHER* chosen = SSL_get_pending_cipher(ssl);
        const SSL_CIPHER* suite = SSL_SESSION_get0_cipher(session);
        const EVP_MD* chosenHash = chosen != nullptr ? SSL_CIPHER_get_handshake_digest(chosen) : nullptr;
        const EVP_MD* ticketHash = suite != nullptr ? SSL_CIPHER_get_handshake_digest(suite) : nullptr;
        if (chosenHash != nullptr && (ticketHash == nullptr || EVP_MD_get_type(chosenHash) != EVP_MD_get_type(ticketHash))) {
            return SSL_TICKET_RETURN_IGNORE_RENEW;
        }
    }
    const std::time_t now = std::chrono::system_clock::to_time_t(hooks->keys->now());
    if (now - SSL_SESSION_get_time(session) > kTicketLifetime) return SSL_TICKET_RETURN_IGNORE_RENEW;
    // Undoes the TLS 1.2 timeout that only served the lifetime hint.
    SSL_SESSION_set_timeout(session, kTicketLifetime);
    // TLS 1.3: a new ticket after every resumption, which OpenSSL sends only when asked.
    if (version >= TLS1_3_VERSION || status == SSL_TICKET_SUCCESS_RENEW) return SSL_TICKET_RETURN_USE_RENEW;
    return SSL_TICKET_RETURN_USE;
}

}  // namespace

TicketKeys::TicketKeys(Clock clock) : readClock(std::move(clock)) {}

template <typename Read>
auto TicketKeys::withCurrentKeys(Read read) {
    using Result = std::expected<decltype(read(std::as_const(keys))), Error>;
    const auto now = readClock();
    auto due = [&] { return keys.empty() || now - keys.front().created >= kRotateAfter; };
    {
        std::shared_lock lock(mutex);
        if (!due()) return Result(read(std::as_const(keys)));
    }
    std::unique_lock lock(mutex);
    // Checked again: another connection may have made the key while this one waited.
    if (due()) {
        std::expected<TicketKey, Error> key = makeKey(now);
        if (!key) return Result(std::unexpect, std::move(key.error()));
        std::erase_if(keys, [&](TicketKey& old) {
            if (now - old.created < kKeepFor) return false;
            OPENSSL_cleanse(old.aesKey.data(), old.aesKey.size());
            OPENSSL_cleanse(old.hmacKey.data(), old.hmacKey.size());
            return true;
        });
        keys.insert(keys.begin(), *key);
    }
    return Result(read(std::as_const(keys)));
}

std::expected<TicketKey, Error> TicketKeys::newest() {
    return withCurrentKeys([](const std::vector<TicketKey>& list) { return list.front(); });
}

std::expected<std::optional<FoundTicketKey>, Error> TicketKeys::find(
    std::span<const unsigned char, 16> name) {
    return withCurrentKeys([name](const std::vector<TicketKey>& list) -> std::optional<FoundTicketKey> {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (std::ranges::equal(name, list[i].name)) return FoundTicketKey{list[i], i == 0};
        }
        return std::nullopt;
    });
}

void installTicketCallbacks(SSL_CTX* ctx, TicketKeys* keys,
                            bool (*suiteAcceptable)(SSL* ssl, std::uint16_t suite), OSSL_LIB_CTX* library) {
    const int index = hooksIndex();
    auto hooks = std::make_unique<TicketHooks>(TicketHooks{keys, suiteAcceptable});
    hooks->cipher = EVP_CIPHER_fetch(library, "AES-256-CBC", nullptr);
    auto* previous = static_cast<TicketHooks*>(SSL_CTX_get_ex_data(ctx, index));
    // Fails only when memory runs out, and then only on a first call; the callbacks then find
    // no hooks, issue empty tickets and accept none.
    if (index >= 0 && SSL_CTX_set_ex_data(ctx, index, hooks.get()) == 1) {
        hooks.release();
        delete previous;
    } else {
        ERR_clear_error();
    }
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, onTicketKey);
    SSL_CTX_set_session_ticket_cb(ctx, onGenerateTicket, onDecryptTicket, nullptr);
}

}  // namespace tls
