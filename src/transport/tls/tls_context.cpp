#include "transport/tls/tls_context.h"

#include <openssl/err.h>

#include <cstdio>
#include <cstring>

#include "transport/tls/tls_stream.h"

namespace tls {
namespace {

// The TLS 1.2 suites in the AES-first order; names this OpenSSL build lacks are skipped by it.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA:"
    "ECDHE-RSA-DES-CBC3-SHA:DES-CBC3-SHA";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

std::string opensslError(std::string_view what) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    std::string text = "tls: ";
    text.append(what);
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text.append(": ").append(buf);
    }
    return text;
}

// Server preference: the first of our protocols that the client offers wins.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void* arg) {
    const auto* ours = static_cast<const std::vector<std::string>*>(arg);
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
    if (auto* state = static_cast<HandshakeState*>(SSL_get_app_data(ssl)); state != nullptr) {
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

std::string hexList(const std::vector<unsigned>& versions) {
    std::string out = "[";
    char buf[8];
    for (std::size_t i = 0; i < versions.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%x", versions[i]);
        if (i > 0) out.push_back(' ');
        out.append(buf);
    }
    return out + "]";
}

// Runs once the whole ClientHello is in, before OpenSSL decides anything: the version comes
// from the client's order (supported_versions, else every version up to the legacy field).
int onClientHello(SSL* ssl, int* alert, void*) {
    auto* state = static_cast<HandshakeState*>(SSL_get_app_data(ssl));
    if (state == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
    if (state->done) {
        *alert = SSL_AD_UNEXPECTED_MESSAGE;   // no renegotiation, ever
        return SSL_CLIENT_HELLO_ERROR;
    }
    std::vector<unsigned> offered;
    const unsigned char* ext = nullptr;
    std::size_t len = 0;
    const bool hasExtension = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &ext, &len) == 1;
    if (hasExtension) {
        if (len < 1 || ext[0] != len - 1 || (len - 1) % 2 != 0) {
            *alert = SSL_AD_DECODE_ERROR;
            return SSL_CLIENT_HELLO_ERROR;
        }
        for (std::size_t i = 1; i + 1 < len; i += 2) offered.push_back(unsigned(ext[i]) << 8 | ext[i + 1]);
    } else {
        unsigned legacy = SSL_client_hello_get0_legacy_version(ssl);
        for (unsigned v = TLS1_3_VERSION; v >= TLS1_VERSION; --v) {
            if (v <= legacy) offered.push_back(v);
        }
    }
    unsigned chosen = 0;
    for (unsigned v : offered) {
        if (v == TLS1_3_VERSION || v == TLS1_2_VERSION) {
            chosen = v;
            break;
        }
    }
    if (chosen == 0) {
        state->failure = "tls: client offered only unsupported versions: " + hexList(offered);
        *alert = SSL_AD_PROTOCOL_VERSION;
        return SSL_CLIENT_HELLO_ERROR;
    }
    if (chosen == TLS1_3_VERSION && !hasExtension) {
        state->failure = "tls: client used the legacy version field to negotiate TLS 1.3";
        *alert = SSL_AD_ILLEGAL_PARAMETER;
        return SSL_CLIENT_HELLO_ERROR;
    }
    // The client's order wins: one that lists TLS 1.2 first gets TLS 1.2.
    if (chosen == TLS1_2_VERSION) SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
    return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

std::expected<std::unique_ptr<TlsContext>, Error> TlsContext::create(const KeyPair& keyPair,
                                                                      std::vector<std::string> protocols) {
    std::unique_ptr<TlsContext> self(new TlsContext());
    self->alpn = std::move(protocols);
    // The system's openssl.cnf must not change versions or suites behind our back.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return std::unexpected(Error{opensslError("SSL_CTX_new"), {}});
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
    // One recv takes every record that has arrived, instead of a header and then a body each;
    // TlsStream asks SSL_has_pending before it waits on the socket.
    SSL_CTX_set_read_ahead(ctx, 1);

    if (keyPair.chain.empty()) return std::unexpected(Error{"tls: empty certificate chain", {}});
    STACK_OF(X509)* rest = sk_X509_new_null();
    for (std::size_t i = 1; i < keyPair.chain.size(); ++i) sk_X509_push(rest, keyPair.chain[i].get());
    int ok = SSL_CTX_use_cert_and_key(ctx, keyPair.chain.front().get(), keyPair.key.get(), rest, 1);
    sk_X509_free(rest);
    if (ok != 1) return std::unexpected(Error{opensslError("loading the key pair"), {}});

    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521") != 1 ||
        SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 || SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) {
        return std::unexpected(Error{opensslError("configuring suites"), {}});
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_timeout(ctx, 604800);
    SSL_CTX_set_num_tickets(ctx, 1);
    SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, &self->alpn);
    SSL_CTX_set_client_hello_cb(ctx, onClientHello, nullptr);
    ERR_clear_error();
    return self;
}

TlsContext::~TlsContext() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
}

}  // namespace tls
