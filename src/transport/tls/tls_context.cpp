#include "transport/tls/tls_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "transport/tls/cpu_features.h"
#include "transport/tls/openssl_error.h"
#include "transport/tls/tls_stream.h"

namespace tls {
namespace {

constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";


// Server preference: the first of our protocols that the client offers wins.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void* arg) {
    const auto* ours = static_cast<const std::vector<std::string>*>(arg);
    auto* state = static_cast<HandshakeState*>(SSL_get_app_data(ssl));
    // TLS 1.3 decides ALPN before the signature: a full handshake that cannot sign must fail
    // with that text, not this one.
    if (state != nullptr && state->noSignatureScheme && SSL_session_reused(ssl) == 0) return SSL_TLSEXT_ERR_NOACK;
    for (const std::string& want : *ours) {
        for (unsigned int i = 0; i < inLen;) {
            unsigned int len = in[i];
            if (i + 1 + len > inLen) break;
            if (len == want.size() && std::memcmp(in + i + 1, want.data(), len) == 0) {
                *out = in + i + 1;
                *outLen = static_cast<unsigned char>(len);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + len;
        }
    }
    if (state != nullptr) {
        std::string offered;
        for (unsigned int i = 0; i < inLen;) {
            unsigned int len = in[i];
            if (i + 1 + len > inLen) break;
            if (!offered.empty()) offered.push_back(' ');
            offered.append(reinterpret_cast<const char*>(in + i + 1), len);
            i += 1 + len;
        }
        state->failure = "tls: client requested unsupported application protocols ([" + offered + "])";
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::optional<Bytes> extension(SSL* ssl, unsigned type) {
    const unsigned char* data = nullptr;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, type, &data, &len) != 1) return std::nullopt;
    return Bytes(data, len);
}

ClientHelloView readHello(SSL* ssl) {
    ClientHelloView v;
    const unsigned char* p = nullptr;
    v.legacyVersion = static_cast<std::uint16_t>(SSL_client_hello_get0_legacy_version(ssl));
    v.random = Bytes(p, SSL_client_hello_get0_random(ssl, &p));
    v.sessionId = Bytes(p, SSL_client_hello_get0_session_id(ssl, &p));
    v.cipherSuites = Bytes(p, SSL_client_hello_get0_ciphers(ssl, &p));
    v.compressionMethods = Bytes(p, SSL_client_hello_get0_compression_methods(ssl, &p));
    v.supportedVersions = extension(ssl, TLSEXT_TYPE_supported_versions);
    v.supportedGroups = extension(ssl, TLSEXT_TYPE_supported_groups);
    v.keyShare = extension(ssl, TLSEXT_TYPE_key_share);
    v.pointFormats = extension(ssl, TLSEXT_TYPE_ec_point_formats);
    v.signatureAlgorithms = extension(ssl, TLSEXT_TYPE_signature_algorithms);
    v.alpn = extension(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation);
    v.renegotiationInfo = extension(ssl, TLSEXT_TYPE_renegotiate);
    v.earlyData = extension(ssl, TLSEXT_TYPE_early_data);
    v.pskKeyExchangeModes = extension(ssl, TLSEXT_TYPE_psk_kex_modes);
    return v;
}

HelloSnapshot snapshot(SSL* ssl, const ClientHelloView& v) {
    HelloSnapshot h;
    h.legacyVersion = v.legacyVersion;
    h.random.assign(v.random.begin(), v.random.end());
    h.sessionId.assign(v.sessionId.begin(), v.sessionId.end());
    h.cipherSuites.assign(v.cipherSuites.begin(), v.cipherSuites.end());
    h.compressionMethods.assign(v.compressionMethods.begin(), v.compressionMethods.end());
    int* types = nullptr;
    std::size_t count = 0;
    if (SSL_client_hello_get1_extensions_present(ssl, &types, &count) == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            if (auto body = extension(ssl, static_cast<unsigned>(types[i]))) {
                h.extensions.emplace_back(types[i], std::vector<std::uint8_t>(body->begin(), body->end()));
            }
        }
        OPENSSL_free(types);
    }
    std::sort(h.extensions.begin(), h.extensions.end());
    return h;
}

int groupNid(std::uint16_t group) {
    switch (group) {
    case 29: return NID_X25519;
    case 23: return NID_X9_62_prime256v1;
    case 24: return NID_secp384r1;
    case 25: return NID_secp521r1;
    default: return NID_undef;
    }
}

template <class Name>
std::string nameList(const std::vector<std::uint16_t>& codes, Name name) {
    std::string list;
    for (std::uint16_t c : codes) {
        const char* n = name(c);
        if (*n == '\0') continue;
        if (!list.empty()) list.push_back(':');
        list.append(n);
    }
    return list;
}

int refuse(HandshakeState* state, int* alert, const HelloRefusal& r) {
    state->failure = r.text;
    *alert = r.alert;
    return SSL_CLIENT_HELLO_ERROR;
}

// Narrows the connection's lists so that OpenSSL lands on the decision.
bool apply(SSL* ssl, HelloDecision& d, const TlsContext& context, HandshakeState* state) {
    if (d.limitToTls12 && SSL_set_max_proto_version(ssl, TLS1_2_VERSION) != 1) return false;
    if (d.version == TLS1_2_VERSION) {
        if (d.suites != context.commonTls12Suites()) {
            const std::string suites = nameList(d.suites, tls12SuiteName);
            // Fails when no name is known to this build: no suite in common, as far as it can tell.
            if (SSL_set_cipher_list(ssl, suites.c_str()) != 1) return false;
        }
    } else if (!d.aesFirst && SSL_set_ciphersuites(ssl, nameList(d.suites, tls13SuiteName).c_str()) != 1) {
        return false;   // the context's own TLS 1.3 list is the AES-first order
    }
    if (!d.groups.empty()) {
        int nids[4];
        std::size_t n = 0;
        for (std::uint16_t g : d.groups) {
            if (n < std::size(nids)) nids[n++] = groupNid(g);
        }
        if (SSL_set1_groups(ssl, nids, n) != 1) return false;
    }
    if (d.signatureSchemes && !d.signatureSchemes->empty() &&
        SSL_set1_sigalgs_list(ssl, nameList(*d.signatureSchemes, signatureSchemeName).c_str()) != 1) {
        return false;
    }
    if (d.version == TLS1_3_VERSION && !d.issueTicket) SSL_set_num_tickets(ssl, 0);
    state->noSignatureScheme = d.noSignatureScheme;
    state->resumableSuites = std::move(d.resumableSuites);
    return true;
}

// Runs once the whole ClientHello is in, before OpenSSL decides anything. Every choice whose
// order or refusal text OpenSSL would get wrong is made here.
int onClientHello(SSL* ssl, int* alert, void* arg) {
    auto* state = static_cast<HandshakeState*>(SSL_get_app_data(ssl));
    const auto* context = static_cast<const TlsContext*>(arg);
    if (state == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
    if (state->done) {
        *alert = SSL_AD_UNEXPECTED_MESSAGE;   // no renegotiation, ever
        return SSL_CLIENT_HELLO_ERROR;
    }
    ++state->hellos;
    const ClientHelloView hello = readHello(ssl);
    if (state->firstHello) {
        if (auto refused = checkSecondHello(*state->firstHello, snapshot(ssl, hello), hello, state->retryGroup)) {
            return refuse(state, alert, *refused);
        }
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    auto decision = decideHello(hello, context->serverKey(), context->aesHardware(), context->protocols());
    if (!decision) return refuse(state, alert, decision.error());
    if (!apply(ssl, *decision, *context, state)) {
        ERR_clear_error();
        return refuse(state, alert, {kAlertHandshakeFailure, kNoCipherSuiteText});
    }
    if (decision->helloRetry) {
        state->retryGroup = decision->groups.front();
        state->firstHello = std::make_unique<HelloSnapshot>(snapshot(ssl, hello));
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// The messages of the handshake as they pass, for naming a message that OpenSSL refuses (see
// HandshakeTracker) and for knowing when our own records become encrypted.
void onMessage(int write, int, int contentType, const void* buf, std::size_t len, SSL* ssl, void*) {
    auto* state = static_cast<HandshakeState*>(SSL_get_app_data(ssl));
    if (state == nullptr || len == 0) return;
    const auto* bytes = static_cast<const unsigned char*>(buf);
    if (write != 0) {
        // TLS 1.3 encrypts from EncryptedExtensions on; its change_cipher_spec changes nothing.
        const bool tls13 = SSL_version(ssl) == TLS1_3_VERSION;
        if (contentType == SSL3_RT_HANDSHAKE && bytes[0] == SSL3_MT_SERVER_HELLO) state->messages.setTls13(tls13);
        if ((contentType == SSL3_RT_HANDSHAKE && bytes[0] == SSL3_MT_ENCRYPTED_EXTENSIONS) ||
            (contentType == SSL3_RT_CHANGE_CIPHER_SPEC && !tls13)) {
            state->serverEncrypts = true;
        }
        return;
    }
    switch (contentType) {
    case SSL3_RT_HEADER:
        state->recordHeader = len == SSL3_RT_HEADER_LENGTH ? bytes : nullptr;
        state->recordLength = len == SSL3_RT_HEADER_LENGTH ? std::size_t{bytes[3]} << 8 | bytes[4] : 0;
        state->lastRecordType = len == SSL3_RT_HEADER_LENGTH ? bytes[0] : -1;
        break;
    case SSL3_RT_INNER_CONTENT_TYPE: {
        // A TLS 1.3 record, decrypted in place right after its header: the content lies between
        // the header and the inner type byte, and the 16-byte tag ends the record. Anything else
        // is no record we know how to read, and the order of the messages is lost.
        const unsigned char* header = std::exchange(state->recordHeader, nullptr);
        if (bytes[0] != SSL3_RT_HANDSHAKE) break;
        const auto at = reinterpret_cast<std::uintptr_t>(bytes);
        const auto start = reinterpret_cast<std::uintptr_t>(header) + SSL3_RT_HEADER_LENGTH;
        const std::size_t recordLength = state->recordLength;
        if (header != nullptr && recordLength > 16 && at >= start && at < start + recordLength - 16) {
            state->messages.readDecrypted({header + SSL3_RT_HEADER_LENGTH, at - start});
        } else {
            state->messages.lose();
        }
        break;
    }
    case SSL3_RT_HANDSHAKE:
        state->lastMessageType = bytes[0];
        state->messages.messageRead();
        break;
    default: break;
    }
}

// A TLS 1.2 ticket resumes only with a suite the client offers now and that fits.
bool ticketSuiteAcceptable(SSL* ssl, std::uint16_t suite) {
    const auto* state = static_cast<const HandshakeState*>(SSL_get_app_data(ssl));
    if (state == nullptr) return false;
    return std::find(state->resumableSuites.begin(), state->resumableSuites.end(), suite) != state->resumableSuites.end();
}

ServerKey describeKey(EVP_PKEY* pkey) {
    ServerKey k;
    switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
        k.kind = KeyKind::Rsa;
        k.modulusBytes = static_cast<std::size_t>(EVP_PKEY_get_bits(pkey) + 7) / 8;
        break;
    case EVP_PKEY_ED25519:
        k.kind = KeyKind::Ed25519;
        break;
    default: {
        k.kind = KeyKind::Ecdsa;
        char name[64] = {};
        std::size_t len = 0;
        if (EVP_PKEY_get_group_name(pkey, name, sizeof name, &len) == 1) {
            const std::string_view n(name, len);
            k.curve = n == "prime256v1" ? 23 : n == "secp384r1" ? 24 : n == "secp521r1" ? 25 : 0;
        }
        break;
    }
    }
    return k;
}

// A DER encoding, as OpenSSL's i2d functions make it; OpenSSL's own buffer is wiped before it
// is freed, as it may hold a private key.
template <typename T>
std::string derOf(int (*encode)(T, unsigned char**), T object) {
    unsigned char* out = nullptr;
    const int len = encode(object, &out);
    if (len <= 0) return {};
    std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
    OPENSSL_clear_free(out, static_cast<std::size_t>(len));
    return der;
}

}  // namespace

std::expected<std::unique_ptr<TlsContext>, Error> TlsContext::create(const KeyPair& keyPair,
                                                                      std::vector<std::string> protocols) {
    // The system's openssl.cnf must not change versions or suites behind our back.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return build(keyPair, std::move(protocols), nullptr, std::make_shared<TicketKeys>());
}

std::expected<std::unique_ptr<TlsContext>, Error> TlsContext::forThread() const {
    // The key pair is copied into the new library context through its DER encoding, read back
    // from this context: the certificate first, then the chain it was loaded with.
    KeyPair copy;
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    std::vector<X509*> certs{SSL_CTX_get0_certificate(ctx)};
    STACK_OF(X509)* rest = nullptr;
    SSL_CTX_get0_chain_certs(ctx, &rest);
    for (int i = 0; i < sk_X509_num(rest); ++i) certs.push_back(sk_X509_value(rest, i));
    std::string keyDer = derOf(i2d_PrivateKey, static_cast<const EVP_PKEY*>(SSL_CTX_get0_privatekey(ctx)));
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(keyDer.data());
    bool ok = lib != nullptr && !keyDer.empty();
    if (ok) copy.key.reset(d2i_AutoPrivateKey_ex(nullptr, &keyBytes, static_cast<long>(keyDer.size()), lib, nullptr));
    OPENSSL_cleanse(keyDer.data(), keyDer.size());
    ok = ok && copy.key != nullptr;
    for (X509* cert : certs) {
        if (!ok) break;
        const std::string der = derOf(i2d_X509, static_cast<const X509*>(cert));
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        X509* made = X509_new_ex(lib, nullptr);
        // A failed d2i_X509 frees the object it was given and sets the pointer to null.
        ok = made != nullptr && !der.empty() && d2i_X509(&made, &bytes, static_cast<long>(der.size())) != nullptr;
        if (ok) copy.chain.emplace_back(made);
        else X509_free(made);
    }
    if (!ok) {
        copy = KeyPair{};   // what was made in `lib` goes before it
        OSSL_LIB_CTX_free(lib);
        return std::unexpected(Error{opensslErrorText("copying the key pair"), {}});
    }
    auto made = build(copy, alpn, lib, tickets);
    if (!made) {
        copy = KeyPair{};
        OSSL_LIB_CTX_free(lib);
    }
    return made;
}

std::expected<std::unique_ptr<TlsContext>, Error> TlsContext::build(const KeyPair& keyPair,
                                                                     std::vector<std::string> protocols,
                                                                     OSSL_LIB_CTX* library,
                                                                     std::shared_ptr<TicketKeys> tickets) {
    std::unique_ptr<TlsContext> self(new TlsContext());
    self->alpn = std::move(protocols);
    SSL_CTX* ctx = SSL_CTX_new_ex(library, nullptr, TLS_server_method());
    if (ctx == nullptr) return std::unexpected(Error{opensslErrorText("SSL_CTX_new"), {}});
    self->ctx = ctx;

    // Versions, suites and groups are all set explicitly, so the build's security level would
    // only refuse small but valid keys that the server is meant to present.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_EXTENDED_MASTER_SECRET |
                                 SSL_OP_NO_ENCRYPT_THEN_MAC | SSL_OP_IGNORE_UNEXPECTED_EOF |
                                 SSL_OP_NO_COMPRESSION | SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_NO_AUTO_CHAIN);
    // No read-ahead: TlsStream receives into its own buffer, one receive taking every record
    // that has arrived, and OpenSSL takes records from it one at a time.

    if (keyPair.chain.empty()) return std::unexpected(Error{"tls: empty certificate chain", {}});
    STACK_OF(X509)* rest = sk_X509_new_null();
    for (std::size_t i = 1; i < keyPair.chain.size(); ++i) sk_X509_push(rest, keyPair.chain[i].get());
    int ok = SSL_CTX_use_cert_and_key(ctx, keyPair.chain.front().get(), keyPair.key.get(), rest, 1);
    sk_X509_free(rest);
    if (ok != 1) return std::unexpected(Error{opensslErrorText("loading the key pair"), {}});

    self->key = describeKey(keyPair.key.get());
    self->aes = hasAesHardware();
    self->commonTls12 = tls12Suites(self->key, self->aes, true);
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521") != 1 ||
        SSL_CTX_set_cipher_list(ctx, nameList(self->commonTls12, tls12SuiteName).c_str()) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) {
        return std::unexpected(Error{opensslErrorText("configuring suites"), {}});
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_timeout(ctx, 604800);
    SSL_CTX_set_num_tickets(ctx, 1);
    SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, &self->alpn);
    SSL_CTX_set_client_hello_cb(ctx, onClientHello, self.get());
    SSL_CTX_set_msg_callback(ctx, onMessage);
    self->tickets = std::move(tickets);
    installTicketCallbacks(ctx, self->tickets.get(), ticketSuiteAcceptable, library);
    ERR_clear_error();
    self->library = library;   // owned once the context is whole; the caller frees it on failure
    return self;
}

TlsContext::~TlsContext() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    // The library context only after everything made in it.
    tickets.reset();
    if (library != nullptr) OSSL_LIB_CTX_free(library);
}

}  // namespace tls
