#include "transport/tls/key_pair.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "transport/tls/pem.h"

namespace tls {
namespace {

// A fresh directory under the temporary directory, removed with all it holds when the object
// dies. Fixtures are made in it with the openssl command.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "canopy-keypair-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) root = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool made() const { return !root.empty(); }
    std::string path(std::string_view name) const { return root + "/" + std::string(name); }

    // Runs a shell script inside the directory: empty on success, else what went wrong.
    std::string run(std::string_view script) const {
        std::string command = "cd '" + root + "' && (" + std::string(script) + ") >run.log 2>&1";
        int status = std::system(command.c_str());
        if (status == 0) return {};
        return "fixture script failed with status " + std::to_string(status) + ":\n" + read("run.log");
    }
    std::string read(std::string_view name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void write(std::string_view name, std::string_view text) const {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out << text;
    }

private:
    std::string root;
};

// Small keys and self-signed certificates ("<name>.key" with "<name>.crt"). ec.key, k256.key
// and the other ecparam keys are SEC 1, rsa.key is PKCS #1, genpkey and pkcs8 write PKCS #8.
constexpr std::string_view kMakeFixtures = R"(set -e
cert() { openssl req -x509 -key "$1.key" -subj "/CN=$1" -days 1 -out "$1.crt"; }
openssl genrsa -traditional -out rsa.key 1024
cert rsa
openssl pkcs8 -topk8 -nocrypt -in rsa.key -out rsa.p8
openssl pkcs8 -topk8 -v2 aes-128-cbc -passout pass:secret -in rsa.key -out rsa-encrypted.p8
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa2.key
cert rsa2
openssl ecparam -name prime256v1 -genkey -noout -out ec.key
cert ec
openssl ecparam -name prime256v1 -genkey -noout -out ec2.key
cert ec2
openssl ecparam -name prime256v1 -out ec.params
openssl pkcs8 -topk8 -nocrypt -in ec.key -out ec.p8
openssl ec -in ec.key -no_public -out ec-nopub.key
openssl ec -in ec.key -aes128 -passout pass:secret -out ec-encrypted.key
openssl ecparam -name secp384r1 -genkey -noout -out p384.key
cert p384
openssl ecparam -name secp521r1 -genkey -noout -out p521.key
cert p521
openssl ecparam -name secp224r1 -genkey -noout -out p224.key
cert p224
openssl ecparam -name secp256k1 -genkey -noout -out k256.key
cert k256
openssl pkcs8 -topk8 -nocrypt -in k256.key -out k256.p8
openssl genpkey -algorithm ed25519 -out ed.key
cert ed
openssl genpkey -algorithm ed25519 -out ed2.key
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa.params
openssl genpkey -paramfile dsa.params -out dsa.key
openssl req -x509 -key dsa.key -sha256 -subj /CN=dsa -days 1 -out dsa.crt
openssl genpkey -algorithm ed448 -out ed448.key
cert ed448
openssl genpkey -algorithm rsa-pss -pkeyopt rsa_keygen_bits:1024 -out pss.key
cert pss
openssl genpkey -algorithm x25519 -out x25519.key
)";

constexpr std::string_view kFooBlock = "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n";
constexpr std::string_view kBarBlock = "-----BEGIN BAR-----\nAAAA\n-----END BAR-----\n";
constexpr std::string_view kCrlBlock = "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";
constexpr std::string_view kTrustedCertificateBlock =
    "-----BEGIN TRUSTED CERTIFICATE-----\nAAAA\n-----END TRUSTED CERTIFICATE-----\n";
constexpr std::string_view kXPrivateKeyBlock =
    "-----BEGIN XPRIVATE KEY-----\nAAAA\n-----END XPRIVATE KEY-----\n";
// 30 82 01 00 00 00: a SEQUENCE that claims 256 bytes and holds 2.
constexpr std::string_view kTruncatedCertificate =
    "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";
constexpr std::string_view kEmptyCertificate = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
constexpr std::string_view kBadBase64Certificate =
    "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
constexpr std::string_view kTruncatedKey =
    "-----BEGIN PRIVATE KEY-----\nMIIBAAAA\n-----END PRIVATE KEY-----\n";
constexpr std::string_view kBadBase64Key =
    "-----BEGIN EC PRIVATE KEY-----\n!!!!\n-----END EC PRIVATE KEY-----\n";

std::string pemOf(std::string_view label, const std::vector<unsigned char>& der) {
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(),
                                 static_cast<int>(der.size()));
    base64.resize(static_cast<std::size_t>(length));
    std::string text = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < base64.size(); i += 64) text += base64.substr(i, 64) + "\n";
    return text + "-----END " + std::string(label) + "-----\n";
}

// The bytes of the first block of a PEM text.
std::vector<unsigned char> firstBlockBytes(std::string_view text) {
    std::vector<PemBlock> blocks = scanPem(text);
    return blocks.empty() ? std::vector<unsigned char>() : blocks.front().bytes;
}

std::string withTrailingByte(std::string_view label, std::string_view text) {
    std::vector<unsigned char> der = firstBlockBytes(text);
    der.push_back(0);
    return pemOf(label, der);
}

std::string relabelled(std::string text, std::string_view from, std::string_view to) {
    for (std::string_view boundary : {"BEGIN ", "END "}) {
        std::string old = std::string(boundary) + std::string(from) + "-----";
        std::string replacement = std::string(boundary) + std::string(to) + "-----";
        std::size_t at = text.find(old);
        if (at != std::string::npos) text.replace(at, old.size(), replacement);
    }
    return text;
}

std::string withCrlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

EvpPkeyPtr readPrivateKey(std::string_view pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

X509Ptr readCertificate(std::string_view pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string pemOfCertificate(X509* certificate) {
    std::vector<unsigned char> der(static_cast<std::size_t>(i2d_X509(certificate, nullptr)));
    unsigned char* next = der.data();
    i2d_X509(certificate, &next);
    return pemOf("CERTIFICATE", der);
}

// A certificate for `subjectKey` that expired yesterday, signed with `signer`: its signature
// does not verify unless the two are the same key.
std::string expiredCertificate(EVP_PKEY* subjectKey, EVP_PKEY* signer) {
    X509Ptr certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -2 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), -86400);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const auto* commonName = reinterpret_cast<const unsigned char*>("expired");
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, commonName, -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), subjectKey);
    if (X509_sign(certificate.get(), signer, EVP_sha256()) <= 0) return {};
    return pemOfCertificate(certificate.get());
}

// The certificate with the form byte of its EC point changed to 0x05, which no point encoding
// uses: the certificate's structure stays intact, its public key no longer decodes.
std::string withBrokenEcPoint(std::string_view certificatePem) {
    X509Ptr certificate = readCertificate(certificatePem);
    if (!certificate) return {};
    unsigned char point[200];
    std::size_t pointLength = 0;
    if (EVP_PKEY_get_octet_string_param(X509_get0_pubkey(certificate.get()),
                                        OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                        &pointLength) != 1) {
        return {};
    }
    std::vector<unsigned char> der = firstBlockBytes(certificatePem);
    auto at = std::search(der.begin(), der.end(), point, point + pointLength);
    if (at == der.end()) return {};
    *at = 0x05;
    return pemOf("CERTIFICATE", der);
}

class KeyPairLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<ScratchDir>();
        setupFailure = dir->made() ? dir->run(kMakeFixtures) : "mkdtemp failed";
    }
    static void TearDownTestSuite() { dir.reset(); }
    void SetUp() override { ASSERT_TRUE(setupFailure.empty()) << setupFailure; }

    static std::string fixture(std::string_view name) { return dir->read(name); }

    // Writes the two texts to cert.pem and key.pem and loads them.
    static std::expected<KeyPair, Error> load(std::string_view certText, std::string_view keyText) {
        dir->write("cert.pem", certText);
        dir->write("key.pem", keyText);
        return loadKeyPair(dir->path("cert.pem"), dir->path("key.pem"));
    }

    static inline std::unique_ptr<ScratchDir> dir;
    static inline std::string setupFailure;
};

struct SuccessCase {
    std::string name;
    std::string cert;
    std::string key;
    int keyType;
    std::string referenceKey;   // the same key as OpenSSL's own PEM reader loads it
};

TEST_F(KeyPairLoad, LoadsMatchingPairs) {
    EvpPkeyPtr ecKey = readPrivateKey(fixture("ec.key"));
    EvpPkeyPtr ec2Key = readPrivateKey(fixture("ec2.key"));
    ASSERT_TRUE(ecKey && ec2Key);
    const std::string expired = expiredCertificate(ecKey.get(), ec2Key.get());
    ASSERT_FALSE(expired.empty());

    const SuccessCase cases[] = {
        {"RSA, PKCS #1", fixture("rsa.crt"), fixture("rsa.key"), EVP_PKEY_RSA, fixture("rsa.key")},
        {"RSA, PKCS #8", fixture("rsa.crt"), fixture("rsa.p8"), EVP_PKEY_RSA, fixture("rsa.key")},
        {"PKCS #8 labelled RSA PRIVATE KEY", fixture("rsa.crt"),
         relabelled(fixture("rsa.p8"), "PRIVATE KEY", "RSA PRIVATE KEY"), EVP_PKEY_RSA, fixture("rsa.key")},
        {"PKCS #1 labelled EC PRIVATE KEY", fixture("rsa.crt"),
         relabelled(fixture("rsa.key"), "RSA PRIVATE KEY", "EC PRIVATE KEY"), EVP_PKEY_RSA,
         fixture("rsa.key")},
        {"PKCS #8 labelled FOO PRIVATE KEY", fixture("ec.crt"),
         relabelled(fixture("ec.p8"), "PRIVATE KEY", "FOO PRIVATE KEY"), EVP_PKEY_EC, fixture("ec.key")},
        {"ECDSA P-256, SEC 1", fixture("ec.crt"), fixture("ec.key"), EVP_PKEY_EC, fixture("ec.key")},
        {"ECDSA P-256, PKCS #8", fixture("ec.crt"), fixture("ec.p8"), EVP_PKEY_EC, fixture("ec.key")},
        {"ECDSA P-256, SEC 1 without the public key", fixture("ec.crt"), fixture("ec-nopub.key"), EVP_PKEY_EC,
         fixture("ec.key")},
        {"ECDSA P-384", fixture("p384.crt"), fixture("p384.key"), EVP_PKEY_EC, fixture("p384.key")},
        {"ECDSA P-521", fixture("p521.crt"), fixture("p521.key"), EVP_PKEY_EC, fixture("p521.key")},
        {"ECDSA P-224", fixture("p224.crt"), fixture("p224.key"), EVP_PKEY_EC, fixture("p224.key")},
        {"Ed25519", fixture("ed.crt"), fixture("ed.key"), EVP_PKEY_ED25519, fixture("ed.key")},
        {"EC PARAMETERS before the key", fixture("ec.crt"), fixture("ec.params") + fixture("ec.key"),
         EVP_PKEY_EC, fixture("ec.key")},
        {"other blocks before the key", fixture("ec.crt"),
         std::string(kFooBlock) + fixture("rsa.crt") + fixture("ec.key") + fixture("ed.key"), EVP_PKEY_EC,
         fixture("ec.key")},
        {"malformed key block before the key", fixture("ed.crt"),
         std::string(kBadBase64Key) + fixture("ed.key"), EVP_PKEY_ED25519, fixture("ed.key")},
        {"other blocks and text around the certificate",
         "subject=CN = ec\n" + std::string(kFooBlock) + fixture("ec.crt") + fixture("ec.key") + "the end\n",
         fixture("ec.key"), EVP_PKEY_EC, fixture("ec.key")},
        {"malformed certificate block before the certificate",
         std::string(kBadBase64Certificate) + fixture("ec.crt"), fixture("ec.key"), EVP_PKEY_EC,
         fixture("ec.key")},
        {"two-certificate chain", fixture("ec.crt") + fixture("rsa.crt"), fixture("ec.key"), EVP_PKEY_EC,
         fixture("ec.key")},
        {"three-certificate chain, the server's repeated",
         fixture("rsa.crt") + fixture("ed.crt") + fixture("rsa.crt"), fixture("rsa.p8"), EVP_PKEY_RSA,
         fixture("rsa.key")},
        {"CRLF line ends", withCrlf(fixture("ec.crt")), withCrlf(fixture("ec.key")), EVP_PKEY_EC,
         fixture("ec.key")},
        {"expired certificate with a signature that does not verify", expired, fixture("ec.key"), EVP_PKEY_EC,
         fixture("ec.key")},
    };
    for (const SuccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<KeyPair, Error> pair = load(c.cert, c.key);
        ASSERT_TRUE(pair.has_value()) << pair.error().text;

        EvpPkeyPtr reference = readPrivateKey(c.referenceKey);
        ASSERT_TRUE(reference);
        EXPECT_EQ(EVP_PKEY_get_base_id(pair->key.get()), c.keyType);
        EXPECT_EQ(EVP_PKEY_eq(pair->key.get(), reference.get()), 1);

        // The chain is every CERTIFICATE block, byte for byte and in file order.
        std::vector<std::vector<unsigned char>> want;
        for (const PemBlock& block : scanPem(c.cert)) {
            if (block.label == "CERTIFICATE") want.push_back(block.bytes);
        }
        std::vector<std::vector<unsigned char>> got;
        for (const X509Ptr& certificate : pair->chain) {
            std::vector<unsigned char> der(static_cast<std::size_t>(i2d_X509(certificate.get(), nullptr)));
            unsigned char* next = der.data();
            i2d_X509(certificate.get(), &next);
            got.push_back(std::move(der));
        }
        EXPECT_EQ(got, want);

        // What the TLS context does with the pair: OpenSSL's own check of key against certificate.
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        ASSERT_TRUE(ctx);
        SSL_CTX_set_security_level(ctx.get(), 0);
        EXPECT_EQ(SSL_CTX_use_cert_and_key(ctx.get(), pair->chain.front().get(), pair->key.get(), nullptr, 1),
                  1);
    }
}

struct FailureCase {
    std::string name;
    std::string cert;
    std::string key;
    std::string want;
};

TEST_F(KeyPairLoad, RefusesBrokenPairsWithTheirTexts) {
    const std::string noPemInCert = "tls: failed to find any PEM data in certificate input";
    const std::string switched =
        "tls: failed to find certificate PEM data in certificate input, but did find a private key; "
        "PEM inputs may have been switched";
    const std::string skippedInCert =
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
        "following types: ";
    const std::string noPemInKey = "tls: failed to find any PEM data in key input";
    const std::string certificateAsKey =
        "tls: found a certificate rather than a key in the PEM for the private key";
    const std::string skippedInKey =
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
        "blocks of the following types: ";
    const std::string unparsable = "tls: failed to parse private key";
    const std::string unknownPkcs8 = "tls: found unknown private key type in PKCS#8 wrapping";
    const std::string typeMismatch = "tls: private key type does not match public key type";
    const std::string mismatch = "tls: private key does not match public key";
    const std::string unknownAlgorithm = "tls: unknown public key algorithm";
    const std::string ecCrt = fixture("ec.crt");
    const std::string ecKey = fixture("ec.key");
    const std::string foo(kFooBlock);
    const std::string brokenPoint = withBrokenEcPoint(ecCrt);
    ASSERT_FALSE(brokenPoint.empty());

    const FailureCase cases[] = {
        // The certificate file's blocks.
        {"empty certificate file", "", ecKey, noPemInCert},
        {"text only in the certificate file", "hello\nworld\n", ecKey, noPemInCert},
        {"only a malformed certificate block", std::string(kBadBase64Certificate), ecKey, noPemInCert},
        {"switched files", ecKey, ecCrt, switched},
        {"encrypted key in the certificate file", fixture("rsa-encrypted.p8"), ecKey, switched},
        {"label ending in PRIVATE KEY without a space", std::string(kXPrivateKeyBlock), ecKey, switched},
        {"EC PARAMETERS and a key in the certificate file", fixture("ec.params") + ecKey, ecKey,
         skippedInCert + "[EC PARAMETERS EC PRIVATE KEY]"},
        {"other blocks only", foo + std::string(kBarBlock) + std::string(kCrlBlock), ecKey,
         skippedInCert + "[FOO BAR X509 CRL]"},
        {"TRUSTED CERTIFICATE is not CERTIFICATE", std::string(kTrustedCertificateBlock), ecKey,
         skippedInCert + "[TRUSTED CERTIFICATE]"},
        {"lower-case label", relabelled(ecCrt, "CERTIFICATE", "certificate"), ecKey,
         skippedInCert + "[certificate]"},

        // The key file's blocks.
        {"empty key file", ecCrt, "", noPemInKey},
        {"only a malformed key block", ecCrt, std::string(kBadBase64Key), noPemInKey},
        {"certificate in the key file", ecCrt, ecCrt, certificateAsKey},
        {"two certificates in the key file", ecCrt, ecCrt + fixture("rsa.crt"),
         skippedInKey + "[CERTIFICATE CERTIFICATE]"},
        {"another block and a certificate in the key file", ecCrt, foo + ecCrt,
         skippedInKey + "[FOO CERTIFICATE]"},
        {"EC PARAMETERS only", ecCrt, fixture("ec.params"), skippedInKey + "[EC PARAMETERS]"},
        {"key label without the space", ecCrt, std::string(kXPrivateKeyBlock) + foo,
         skippedInKey + "[XPRIVATE KEY FOO]"},

        // The server's certificate.
        {"truncated certificate", std::string(kTruncatedCertificate), ecKey, "x509: malformed certificate"},
        {"empty certificate", std::string(kEmptyCertificate), ecKey, "x509: malformed certificate"},
        {"data after the certificate", withTrailingByte("CERTIFICATE", ecCrt), ecKey,
         "x509: trailing data after certificate"},
        {"EC point that does not decode", brokenPoint, ecKey, "x509: malformed public key"},

        // The key block.
        {"truncated key", ecCrt, std::string(kTruncatedKey), unparsable},
        {"encrypted PKCS #8", fixture("rsa.crt"), fixture("rsa-encrypted.p8"), unparsable},
        {"encrypted with PEM headers", ecCrt, fixture("ec-encrypted.key"), unparsable},
        {"PKCS #1 with data after it", fixture("rsa.crt"),
         withTrailingByte("RSA PRIVATE KEY", fixture("rsa.key")), unparsable},
        {"PKCS #8 with data after it", ecCrt, withTrailingByte("PRIVATE KEY", fixture("ec.p8")), unparsable},
        {"SEC 1 with data after it", ecCrt, withTrailingByte("EC PRIVATE KEY", ecKey), unparsable},
        {"secp256k1, SEC 1", fixture("k256.crt"), fixture("k256.key"), unparsable},
        {"secp256k1, PKCS #8", fixture("k256.crt"), fixture("k256.p8"), unparsable},
        {"X25519 in PKCS #8", ecCrt, fixture("x25519.key"), unknownPkcs8},
        {"DSA in PKCS #8", fixture("dsa.crt"), fixture("dsa.key"), unknownPkcs8},
        {"Ed448 in PKCS #8", fixture("ed448.crt"), fixture("ed448.key"), unknownPkcs8},
        {"RSA-PSS in PKCS #8", fixture("pss.crt"), fixture("pss.key"), unknownPkcs8},

        // Key against certificate.
        {"RSA certificate, ECDSA key", fixture("rsa.crt"), ecKey, typeMismatch},
        {"ECDSA certificate, Ed25519 key", ecCrt, fixture("ed.key"), typeMismatch},
        {"Ed25519 certificate, RSA key", fixture("ed.crt"), fixture("rsa.key"), typeMismatch},
        {"another RSA key", fixture("rsa.crt"), fixture("rsa2.key"), mismatch},
        {"another P-256 key", ecCrt, fixture("ec2.key"), mismatch},
        {"P-256 certificate, P-384 key", ecCrt, fixture("p384.key"), mismatch},
        {"secp256k1 certificate, P-256 key", fixture("k256.crt"), ecKey, mismatch},
        {"another Ed25519 key", fixture("ed.crt"), fixture("ed2.key"), mismatch},
        {"DSA certificate", fixture("dsa.crt"), ecKey, unknownAlgorithm},
        {"Ed448 certificate", fixture("ed448.crt"), fixture("ed.key"), unknownAlgorithm},
        {"RSA-PSS certificate", fixture("pss.crt"), fixture("rsa.key"), unknownAlgorithm},

        // The chain.
        {"intermediate first, same key type", fixture("ec2.crt") + ecCrt, ecKey, mismatch},
        {"intermediate first, other key type", fixture("rsa.crt") + ecCrt, ecKey, typeMismatch},
        {"later certificate does not parse", ecCrt + std::string(kTruncatedCertificate), ecKey,
         "x509: malformed certificate at position 2 of the chain"},
        {"third certificate has data after it", ecCrt + ecCrt + withTrailingByte("CERTIFICATE", ecCrt), ecKey,
         "x509: trailing data after certificate at position 3 of the chain"},

        // Which fault is named when there are several.
        {"certificate file before key file", "", "", noPemInCert},
        {"key block found before the certificate is parsed", std::string(kTruncatedCertificate), foo,
         skippedInKey + "[FOO]"},
        {"certificate parsed before the key", std::string(kTruncatedCertificate), std::string(kTruncatedKey),
         "x509: malformed certificate"},
        {"key parsed before its type is matched", fixture("dsa.crt"), std::string(kTruncatedKey), unparsable},
        {"PKCS #8 type before the certificate's key", fixture("dsa.crt"), fixture("x25519.key"),
         unknownPkcs8},
        {"pair before the rest of the chain", ecCrt + std::string(kTruncatedCertificate), fixture("ec2.key"),
         mismatch},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<KeyPair, Error> pair = load(c.cert, c.key);
        ASSERT_FALSE(pair.has_value());
        EXPECT_EQ(pair.error().text, c.want);
        EXPECT_FALSE(pair.error().cause);
    }
}

struct FileErrorCase {
    std::string name;
    std::string certFile;
    std::string keyFile;
    std::string want;
    int wantErrno;
};

TEST_F(KeyPairLoad, ReportsFileErrorsWithTheNameAsPassed) {
    dir->write("good-cert.pem", fixture("ec.crt"));
    dir->write("good-key.pem", fixture("ec.key"));
    dir->write("empty.pem", "");
    std::filesystem::create_directories(dir->path("adir"));
    const std::string goodCert = dir->path("good-cert.pem");
    const std::string goodKey = dir->path("good-key.pem");
    const std::string missing = dir->path("./sub/../nosuch.pem");
    const std::string directory = dir->path("adir");

    const std::string notFound = "open " + missing + ": no such file or directory";
    const std::string isDirectory = "read " + directory + ": is a directory";

    const FileErrorCase cases[] = {
        {"missing certificate file", missing, goodKey, notFound, ENOENT},
        {"missing key file", goodCert, missing, notFound, ENOENT},
        {"certificate file is a directory", directory, goodKey, isDirectory, EISDIR},
        {"key file is a directory", goodCert, directory, isDirectory, EISDIR},
        {"certificate file first", missing, directory, notFound, ENOENT},
        {"both files read before either is scanned", dir->path("empty.pem"), missing, notFound, ENOENT},
    };
    for (const FileErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<KeyPair, Error> pair = loadKeyPair(c.certFile, c.keyFile);
        ASSERT_FALSE(pair.has_value());
        EXPECT_EQ(pair.error().text, c.want);
        EXPECT_EQ(pair.error().cause, std::error_code(c.wantErrno, std::generic_category()));
    }
}

TEST_F(KeyPairLoad, RecordsTheIdentityOfTheKeyFileRead) {
    dir->write("identity-cert.pem", fixture("ed.crt"));
    dir->write("identity-key.pem", fixture("ed.key"));
    std::filesystem::remove(dir->path("identity-link.pem"));
    std::filesystem::create_symlink(dir->path("identity-key.pem"), dir->path("identity-link.pem"));
    struct stat target {};
    struct stat link {};
    ASSERT_EQ(::stat(dir->path("identity-key.pem").c_str(), &target), 0);
    ASSERT_EQ(::lstat(dir->path("identity-link.pem").c_str(), &link), 0);
    ASSERT_NE(target.st_ino, link.st_ino);

    for (std::string_view keyName : {"identity-key.pem", "identity-link.pem"}) {
        SCOPED_TRACE(keyName);
        std::expected<KeyPair, Error> pair = loadKeyPair(dir->path("identity-cert.pem"), dir->path(keyName));
        ASSERT_TRUE(pair.has_value()) << pair.error().text;
        // Through a symbolic link too, the file that was read: the link's target.
        EXPECT_EQ(pair->keyFile.device, target.st_dev);
        EXPECT_EQ(pair->keyFile.inode, target.st_ino);
    }
}

}  // namespace
}  // namespace tls
