// d2i_RSAPrivateKey and d2i_ECPrivateKey are deprecated in OpenSSL 3.0, but they are the only
// decoders that accept exactly one format: the OSSL_DECODER structures and d2i_PrivateKey also
// accept PKCS #8 where PKCS #1 is asked for, which would blur which format a key block holds.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "transport/tls/key_pair.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "transport/tls/pem.h"

namespace tls {
namespace {

constexpr std::string_view kNoCertificatePem = "tls: failed to find any PEM data in certificate input";
constexpr std::string_view kInputsSwitched =
    "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM "
    "inputs may have been switched";
constexpr std::string_view kNoCertificateBlock =
    "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of "
    "the following types: ";
constexpr std::string_view kNoKeyPem = "tls: failed to find any PEM data in key input";
constexpr std::string_view kCertificateAsKey =
    "tls: found a certificate rather than a key in the PEM for the private key";
constexpr std::string_view kNoKeyBlock =
    "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
    "blocks of the following types: ";
constexpr std::string_view kKeyUnparsable = "tls: failed to parse private key";
constexpr std::string_view kUnknownPkcs8Key = "tls: found unknown private key type in PKCS#8 wrapping";
constexpr std::string_view kKeyTypeMismatch = "tls: private key type does not match public key type";
constexpr std::string_view kKeyMismatch = "tls: private key does not match public key";
constexpr std::string_view kUnknownPublicKey = "tls: unknown public key algorithm";
constexpr std::string_view kMalformedCertificate = "x509: malformed certificate";
constexpr std::string_view kCertificateTrailingData = "x509: trailing data after certificate";
constexpr std::string_view kMalformedPublicKey = "x509: malformed public key";

constexpr std::string_view kCertificateLabel = "CERTIFICATE";

using Der = std::vector<unsigned char>;

template <typename F>
struct ScopeExit {
    F run;
    ~ScopeExit() { run(); }
};
// Spelled out for compilers without deduction for aggregates (clang 16, the fuzz build).
template <typename F>
ScopeExit(F) -> ScopeExit<F>;

std::unexpected<Error> fail(std::string_view text) {
    return std::unexpected(Error{std::string(text), {}});
}

// Drops whatever the parsers that were tried and refused left in OpenSSL's error queue, so that
// no later call on this thread is blamed for it.
struct OpenSslErrorsCleared {
    OpenSslErrorsCleared() = default;
    OpenSslErrorsCleared(const OpenSslErrorsCleared&) = delete;
    OpenSslErrorsCleared& operator=(const OpenSslErrorsCleared&) = delete;
    ~OpenSslErrorsCleared() { ERR_clear_error(); }
};

struct FileContents {
    std::string text;
    FileIdentity identity;
};

// The whole file, and the identity of the very file that was read (fstat on the descriptor, so
// a rename or a symbolic link switched meanwhile cannot make it name another file).
std::expected<FileContents, Error> readWholeFile(const std::string& name) {
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(systemError("open", name, errno));

    FileContents contents;
    int readErrno = 0;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        readErrno = errno;
    } else {
        contents.identity = FileIdentity{status.st_dev, status.st_ino};
    }
    char buffer[16384];
    while (readErrno == 0) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            contents.text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            readErrno = errno;
        }
    }
    ::close(fd);
    if (readErrno != 0) return std::unexpected(systemError("read", name, readErrno));
    return contents;
}

// "[A B C]": the labels in file order.
std::string labelList(const std::vector<std::string>& labels) {
    std::string text = "[";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) text += ' ';
        text += labels[i];
    }
    text += ']';
    return text;
}

bool isKeyLabel(std::string_view label) {
    return label == "PRIVATE KEY" || label.ends_with(" PRIVATE KEY");
}

std::expected<std::vector<Der>, Error> findCertificates(std::string_view text) {
    std::vector<Der> certificates;
    std::vector<std::string> skipped;
    for (PemBlock& block : scanPem(text)) {
        if (block.label == kCertificateLabel) {
            certificates.push_back(std::move(block.bytes));
        } else {
            skipped.push_back(std::move(block.label));
        }
    }
    if (!certificates.empty()) return certificates;
    if (skipped.empty()) return fail(kNoCertificatePem);
    // No space needed here, unlike for key blocks: any label ending so counts as a key.
    if (skipped.size() == 1 && skipped.front().ends_with("PRIVATE KEY")) return fail(kInputsSwitched);
    return fail(std::string(kNoCertificateBlock) + labelList(skipped));
}

std::expected<Der, Error> findKey(std::string_view text) {
    std::vector<std::string> skipped;
    for (PemBlock& block : scanPem(text)) {
        if (isKeyLabel(block.label)) return std::move(block.bytes);
        skipped.push_back(std::move(block.label));
    }
    if (skipped.empty()) return fail(kNoKeyPem);
    if (skipped.size() == 1 && skipped.front() == kCertificateLabel) return fail(kCertificateAsKey);
    return fail(std::string(kNoKeyBlock) + labelList(skipped));
}

bool isUsableKeyAlgorithm(int nid) {
    return nid == NID_rsaEncryption || nid == NID_X9_62_id_ecPublicKey || nid == NID_ED25519;
}

// The certificate in `der`, which must be one DER certificate and nothing more. `position` is
// the place in the chain (1 for the server's own), named in the text for the later ones.
std::expected<X509Ptr, Error> parseCertificate(const Der& der, std::size_t position) {
    std::string where;
    if (position > 1) where = " at position " + std::to_string(position) + " of the chain";
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) {
        return fail(std::string(kMalformedCertificate) + where);
    }
    const unsigned char* next = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &next, static_cast<long>(der.size())));
    if (!certificate) return fail(std::string(kMalformedCertificate) + where);
    if (next != der.data() + der.size()) return fail(std::string(kCertificateTrailingData) + where);
    return certificate;
}

// A key of a kind we use (RSA, EC, Ed25519) that does not decode makes the certificate
// malformed; a key of any other kind is refused later, by the match with the private key.
bool hasUndecodableKey(X509* certificate) {
    if (X509_get0_pubkey(certificate) != nullptr) return false;
    ASN1_OBJECT* algorithm = nullptr;
    X509_PUBKEY* publicKeyInfo = X509_get_X509_PUBKEY(certificate);
    if (publicKeyInfo == nullptr ||
        X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, publicKeyInfo) != 1) {
        return true;
    }
    return isUsableKeyAlgorithm(OBJ_obj2nid(algorithm));
}

// The NID of the key's named curve, or NID_undef for a key without one (explicit parameters).
int curveNid(const EVP_PKEY* key) {
    char name[80];
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) {
        return NID_undef;
    }
    int nid = OBJ_sn2nid(name);
    return nid != NID_undef ? nid : EC_curve_nist2nid(name);
}

// ECDSA keys are used on the NIST prime curves only (FIPS 186-4 D.1.2, P-224 included); OpenSSL
// would load secp256k1, Brainpool and SM2 keys as well.
bool isNistCurve(int nid) {
    return nid == NID_secp224r1 || nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 ||
           nid == NID_secp521r1;
}

bool isUsableKey(const EVP_PKEY* key) {
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_ED25519:
        return true;
    case EVP_PKEY_EC:
        return isNistCurve(curveNid(key));
    default:
        return false;
    }
}

// Decodes `der` again, now known to be in a single-key format, into a provider-native key:
// one wrapped from the legacy RSA or EC_KEY object does not answer the parameter queries that
// the match with the certificate needs.
EvpPkeyPtr decodeNative(int type, const Der& der) {
    const unsigned char* next = der.data();
    EvpPkeyPtr key(d2i_PrivateKey(type, nullptr, &next, static_cast<long>(der.size())));
    if (key && !isUsableKey(key.get())) key.reset();
    return key;
}

// PKCS #1 (RFC 8017 A.1.2), PKCS #8 (RFC 5208) and SEC 1 (RFC 5915), in that order, whatever
// the block's label says. A key on a curve we do not use counts as one that does not parse.
std::expected<EvpPkeyPtr, Error> parsePrivateKey(const Der& der) {
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return fail(kKeyUnparsable);
    const unsigned char* const begin = der.data();
    const unsigned char* const end = begin + der.size();
    const long length = static_cast<long>(der.size());

    const unsigned char* next = begin;
    RSA* rsa = d2i_RSAPrivateKey(nullptr, &next, length);
    bool isPkcs1 = rsa != nullptr && next == end;
    RSA_free(rsa);
    if (isPkcs1) {
        if (EvpPkeyPtr key = decodeNative(EVP_PKEY_RSA, der)) return key;
    }

    next = begin;
    Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &next, length));
    const ASN1_OBJECT* algorithm = nullptr;
    if (info && next == end && PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info.get()) == 1) {
        if (!isUsableKeyAlgorithm(OBJ_obj2nid(algorithm))) return fail(kUnknownPkcs8Key);
        EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
        if (key && isUsableKey(key.get())) return key;
    }

    next = begin;
    EC_KEY* ec = d2i_ECPrivateKey(nullptr, &next, length);
    bool isSec1 = ec != nullptr && next == end;
    EC_KEY_free(ec);
    if (isSec1) {
        if (EvpPkeyPtr key = decodeNative(EVP_PKEY_EC, der)) return key;
    }
    return fail(kKeyUnparsable);
}

bool sameBignumParam(const EVP_PKEY* a, const EVP_PKEY* b, const char* name) {
    BIGNUM* rawA = nullptr;
    BIGNUM* rawB = nullptr;
    bool gotA = EVP_PKEY_get_bn_param(a, name, &rawA) == 1;
    BignumPtr valueA(rawA);
    bool gotB = EVP_PKEY_get_bn_param(b, name, &rawB) == 1;
    BignumPtr valueB(rawB);
    return gotA && gotB && BN_cmp(valueA.get(), valueB.get()) == 0;
}

std::vector<unsigned char> rawPublicKey(const EVP_PKEY* key) {
    std::size_t length = 0;
    if (EVP_PKEY_get_raw_public_key(key, nullptr, &length) != 1) return {};
    std::vector<unsigned char> bytes(length);
    if (EVP_PKEY_get_raw_public_key(key, bytes.data(), &length) != 1) return {};
    bytes.resize(length);
    return bytes;
}

// The private key must be the one whose public half the certificate holds. Only the public
// parts are compared: for RSA the modulus, for ECDSA the curve and both point coordinates (so a
// compressed point in the certificate matches too), for Ed25519 the raw key.
std::expected<void, Error> checkKeyMatches(X509* certificate, const EVP_PKEY* key) {
    const EVP_PKEY* publicKey = X509_get0_pubkey(certificate);
    int type = publicKey != nullptr ? EVP_PKEY_get_base_id(publicKey) : NID_undef;
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC && type != EVP_PKEY_ED25519) {
        return fail(kUnknownPublicKey);
    }
    if (EVP_PKEY_get_base_id(key) != type) return fail(kKeyTypeMismatch);

    bool same = false;
    if (type == EVP_PKEY_RSA) {
        same = sameBignumParam(publicKey, key, OSSL_PKEY_PARAM_RSA_N);
    } else if (type == EVP_PKEY_EC) {
        int curve = curveNid(publicKey);
        same = curve != NID_undef && curve == curveNid(key) &&
               sameBignumParam(publicKey, key, OSSL_PKEY_PARAM_EC_PUB_X) &&
               sameBignumParam(publicKey, key, OSSL_PKEY_PARAM_EC_PUB_Y);
    } else {
        std::vector<unsigned char> fromCertificate = rawPublicKey(publicKey);
        same = !fromCertificate.empty() && fromCertificate == rawPublicKey(key);
    }
    if (!same) return fail(kKeyMismatch);
    return {};
}

}  // namespace

std::expected<KeyPair, Error> loadKeyPair(const std::string& certFile, const std::string& keyFile) {
    OpenSslErrorsCleared clearedOnReturn;

    std::expected<FileContents, Error> certText = readWholeFile(certFile);
    if (!certText) return std::unexpected(std::move(certText.error()));
    std::expected<FileContents, Error> keyText = readWholeFile(keyFile);
    if (!keyText) return std::unexpected(std::move(keyText.error()));

    std::expected<std::vector<Der>, Error> certificates = findCertificates(certText->text);
    if (!certificates) return std::unexpected(std::move(certificates.error()));
    std::expected<Der, Error> keyDer = findKey(keyText->text);
    // Once parsed, the secret lives only in OpenSSL's key object: the file's text and the
    // decoded block are wiped on every way out.
    ScopeExit wipe{[&] {
        OPENSSL_cleanse(keyText->text.data(), keyText->text.size());
        if (keyDer) OPENSSL_cleanse(keyDer->data(), keyDer->size());
    }};
    if (!keyDer) return std::unexpected(std::move(keyDer.error()));

    std::expected<X509Ptr, Error> leaf = parseCertificate(certificates->front(), 1);
    if (!leaf) return std::unexpected(std::move(leaf.error()));
    if (hasUndecodableKey(leaf->get())) return fail(kMalformedPublicKey);

    std::expected<EvpPkeyPtr, Error> key = parsePrivateKey(*keyDer);
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto matched = checkKeyMatches(leaf->get(), key->get()); !matched) {
        return std::unexpected(std::move(matched.error()));
    }

    KeyPair pair;
    pair.chain.push_back(std::move(*leaf));
    // The rest of the chain is only handed on, byte for byte, but OpenSSL takes parsed
    // certificates only; checked last, so that every fault of the pair itself is named first.
    for (std::size_t i = 1; i < certificates->size(); ++i) {
        std::expected<X509Ptr, Error> certificate = parseCertificate((*certificates)[i], i + 1);
        if (!certificate) return std::unexpected(std::move(certificate.error()));
        pair.chain.push_back(std::move(*certificate));
    }
    pair.key = std::move(*key);
    pair.keyFile = keyText->identity;
    return pair;
}

}  // namespace tls
