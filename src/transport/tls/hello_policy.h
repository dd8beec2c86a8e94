#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tls {

// The handshake decisions made from a whole ClientHello before OpenSSL sees it: the version,
// the suite order, the groups, the signature schemes and every refusal whose order or text
// OpenSSL would get wrong. Pure: the OpenSSL callback reads the ClientHello into a
// ClientHelloView, calls decideHello and narrows the connection's lists to the decision.

using Bytes = std::span<const std::uint8_t>;

// The fields of one ClientHello; extension bodies are raw, absent ones empty optionals.
struct ClientHelloView {
    std::uint16_t legacyVersion = 0;
    Bytes random;
    Bytes sessionId;
    Bytes cipherSuites;           // 2-byte codes as on the wire, GREASE included
    Bytes compressionMethods;
    std::optional<Bytes> supportedVersions;
    std::optional<Bytes> supportedGroups;
    std::optional<Bytes> keyShare;
    std::optional<Bytes> pointFormats;
    std::optional<Bytes> signatureAlgorithms;
    std::optional<Bytes> alpn;
    std::optional<Bytes> renegotiationInfo;
    std::optional<Bytes> earlyData;
    std::optional<Bytes> pskKeyExchangeModes;
};

enum class KeyKind { Rsa, Ecdsa, Ed25519 };

// What the certificate's key can sign with.
struct ServerKey {
    KeyKind kind = KeyKind::Ecdsa;
    std::size_t modulusBytes = 0;   // RSA only
    std::uint16_t curve = 0;        // ECDSA only: group code 23, 24, 25, or 0 for another curve
};

// TLS alert codes the policy sends.
enum Alert : int {
    kAlertUnexpectedMessage = 10,
    kAlertHandshakeFailure = 40,
    kAlertIllegalParameter = 47,
    kAlertDecodeError = 50,
    kAlertProtocolVersion = 70,
    kAlertInternalError = 80,
    kAlertInappropriateFallback = 86,
    kAlertUnsupportedExtension = 110,
    kAlertNoApplicationProtocol = 120,
};

// Refusal texts that OpenSSL's own failures are reported with too.
inline constexpr const char* kNoCipherSuiteText = "tls: no cipher suite supported by both client and server";
inline constexpr const char* kNoSignatureSchemeText =
    "tls: peer doesn't support any of the certificate's signature algorithms";

struct HelloRefusal {
    int alert;
    std::string text;   // the handshake error as logged; empty for a bare alert
};

struct HelloDecision {
    std::uint16_t version = 0;                 // 0x0303 or 0x0304
    bool limitToTls12 = false;                 // TLS 1.2 chosen although the client offers 1.3
    bool aesFirst = false;
    std::vector<std::uint16_t> suites;         // of the chosen version, in server order, fit for the key
    std::vector<std::uint16_t> groups;         // group codes, in the order OpenSSL must use
    // Signature schemes in the client's order that the key can produce; unset for a TLS 1.2
    // client without signature_algorithms (OpenSSL's SHA-1 default is what such a client gets).
    std::optional<std::vector<std::uint16_t>> signatureSchemes;
    // No offered scheme fits: a full handshake fails with the signature text, a resumption
    // needs none.
    bool noSignatureScheme = false;
    bool helloRetry = false;                   // TLS 1.3: no key share for the chosen group
    bool issueTicket = true;                   // TLS 1.3: the client accepts psk_dhe_ke
    // TLS 1.2: the offered suites that fit, for the ticket check.
    std::vector<std::uint16_t> resumableSuites;
};

// Both application protocols are assumed: "h2" then "http/1.1", in server preference.
[[nodiscard]] std::expected<HelloDecision, HelloRefusal> decideHello(const ClientHelloView& hello, const ServerKey& key,
                                                                     bool aesHardware,
                                                                     std::span<const std::string> protocols);

// The second ClientHello after a HelloRetryRequest for `group`: only the key share, early
// data, a cookie, the PSK and padding may differ from the first.
struct HelloSnapshot {
    std::uint16_t legacyVersion = 0;
    std::vector<std::uint8_t> random, sessionId, cipherSuites, compressionMethods;
    std::vector<std::pair<int, std::vector<std::uint8_t>>> extensions;   // type, body; sorted by type
};
[[nodiscard]] std::optional<HelloRefusal> checkSecondHello(const HelloSnapshot& first, const HelloSnapshot& second,
                                                           const ClientHelloView& hello, std::uint16_t group);

// The TLS 1.2 suites that fit the key, in the order given; ECDHE ones only when `ecdhe`.
[[nodiscard]] std::vector<std::uint16_t> tls12Suites(const ServerKey& key, bool aesFirst, bool ecdhe);

// True when the client's first suite that the server knows is AES-GCM.
[[nodiscard]] bool clientPrefersAesGcm(Bytes cipherSuites);

// "[302 301]": the client's versions for the refusal text.
[[nodiscard]] std::string versionList(const std::vector<std::uint16_t>& versions);

// The name OpenSSL knows a suite or signature scheme by; empty when it has none.
[[nodiscard]] const char* tls12SuiteName(std::uint16_t suite);
[[nodiscard]] const char* tls13SuiteName(std::uint16_t suite);
[[nodiscard]] const char* signatureSchemeName(std::uint16_t scheme);

// Extension types the second-ClientHello comparison looks at.
inline constexpr int kExtKeyShare = 51, kExtEarlyData = 42, kExtCookie = 44, kExtPreSharedKey = 41, kExtPadding = 21;

}  // namespace tls
