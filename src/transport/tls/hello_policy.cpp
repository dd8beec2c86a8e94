/*
 * Turns a parsed ClientHello and the server's key into one set of handshake choices or a refusal.
 * decideHello settles the version and the AES or ChaCha order, then hands the partly filled
 * HelloDecision to decideTls12 or decideTls13, which add suites and groups and call decideSchemes
 * near the end. The first failed check returns, so the order of the checks decides which alert and
 * text a client with several faults gets. checkSecondHello stands apart: it holds the hello sent
 * after a retry against the first one.
 */
#include "transport/tls/hello_policy.h"

#include <algorithm>
#include <cstdio>

namespace tls {
namespace {

constexpr std::uint16_t kTls12 = 0x0303, kTls13 = 0x0304, kTls10 = 0x0301;
constexpr std::uint16_t kFallbackScsv = 0x5600;
constexpr std::uint16_t kX25519 = 29, kP256 = 23, kP384 = 24, kP521 = 25;
// In TLS 1.3 this order is the server's preference. In TLS 1.2 the list only filters the client's
// groups, which keep their own order.
constexpr std::uint16_t kServerGroups[] = {kX25519, kP256, kP384, kP521};

// Rsa is key transport, where the server decrypts and signs nothing; the two ECDHE kinds need a
// signature from the matching kind of key.
enum class Exchange { EcdheEcdsa, EcdheRsa, Rsa };

struct Tls12Suite {
    std::uint16_t code;
    Exchange exchange;
    const char* name;   // OpenSSL's
};

// The AES-first order; the ChaCha-first order moves the two ChaCha suites to the front.
constexpr Tls12Suite kTls12Suites[] = {
    {0xC02B, Exchange::EcdheEcdsa, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {0xC02F, Exchange::EcdheRsa, "ECDHE-RSA-AES128-GCM-SHA256"},
    {0xC02C, Exchange::EcdheEcdsa, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {0xC030, Exchange::EcdheRsa, "ECDHE-RSA-AES256-GCM-SHA384"},
    {0xCCA9, Exchange::EcdheEcdsa, "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {0xCCA8, Exchange::EcdheRsa, "ECDHE-RSA-CHACHA20-POLY1305"},
    {0xC009, Exchange::EcdheEcdsa, "ECDHE-ECDSA-AES128-SHA"},
    {0xC013, Exchange::EcdheRsa, "ECDHE-RSA-AES128-SHA"},
    {0xC00A, Exchange::EcdheEcdsa, "ECDHE-ECDSA-AES256-SHA"},
    {0xC014, Exchange::EcdheRsa, "ECDHE-RSA-AES256-SHA"},
    {0x009C, Exchange::Rsa, "AES128-GCM-SHA256"},
    {0x009D, Exchange::Rsa, "AES256-GCM-SHA384"},
    {0x002F, Exchange::Rsa, "AES128-SHA"},
    {0x0035, Exchange::Rsa, "AES256-SHA"},
    {0xC012, Exchange::EcdheRsa, "ECDHE-RSA-DES-CBC3-SHA"},
    {0x000A, Exchange::Rsa, "DES-CBC3-SHA"},
};
// Positions in kTls12Suites, so a row added or moved there needs both index lists changed with it.
// Here rows 4 and 5, the ChaCha ones, come before the AES-GCM rows 0 to 3.
constexpr std::size_t kChachaFirst[] = {4, 5, 0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::size_t kAesFirst[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Recognised for the order decision, never chosen.
constexpr std::uint16_t kKnownOnly[] = {0xC023, 0xC027, 0x003C, 0xC007, 0xC011, 0x0005};
constexpr std::uint16_t kTls13AesFirst[] = {0x1301, 0x1302, 0x1303};
constexpr std::uint16_t kTls13ChachaFirst[] = {0x1303, 0x1301, 0x1302};
constexpr std::uint16_t kAesGcm[] = {0xC02B, 0xC02C, 0xC02F, 0xC030, 0x1301, 0x1302};

struct Scheme {
    std::uint16_t code;
    const char* name;
    std::size_t rsaBytes;   // smallest modulus that can carry it; 0 for other keys
};
// The RSA sizes follow from the padding. PSS needs the hash, a salt as long and 2 bytes: 32 + 32 +
// 2 = 66 for SHA-256. PKCS #1 v1.5 needs the hash, its DigestInfo prefix and 11 bytes: 32 + 19 +
// 11 = 62. Row order counts as well, since decideSchemes walks the table when no offered scheme
// fits.
constexpr Scheme kSchemes[] = {
    {0x0804, "rsa_pss_rsae_sha256", 66}, {0x0805, "rsa_pss_rsae_sha384", 98}, {0x0806, "rsa_pss_rsae_sha512", 130},
    {0x0401, "rsa_pkcs1_sha256", 62},    {0x0501, "rsa_pkcs1_sha384", 78},    {0x0601, "rsa_pkcs1_sha512", 94},
    {0x0201, "rsa_pkcs1_sha1", 46},      {0x0403, "ecdsa_secp256r1_sha256", 0},
    {0x0503, "ecdsa_secp384r1_sha384", 0}, {0x0603, "ecdsa_secp521r1_sha512", 0},
    {0x0203, "ECDSA+SHA1", 0},   // OpenSSL 3.0 knows no other name for it
    {0x0807, "ed25519", 0},
};

template <class T, std::size_t N>
bool contains(const T (&list)[N], std::uint16_t v) {
    return std::find(std::begin(list), std::end(list), v) != std::end(list);
}
bool contains(const std::vector<std::uint16_t>& list, std::uint16_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// Readers over a length-prefixed list; nullopt when the body is malformed.
std::optional<std::vector<std::uint16_t>> u16List(Bytes body, std::size_t prefix) {
    if (body.size() < prefix) return std::nullopt;
    std::size_t len = prefix == 1 ? body[0] : (std::size_t(body[0]) << 8 | body[1]);
    // The declared length must cover the rest of the body exactly, in whole 2-byte codes. With a
    // 2-byte prefix, 00 04 00 1D 00 17 declares 4 of its 6 bytes and gives 29 and 23. An empty
    // list passes, so callers have to cope with no entries.
    if (len != body.size() - prefix || len % 2 != 0) return std::nullopt;
    std::vector<std::uint16_t> out;
    out.reserve(len / 2);
    for (std::size_t i = prefix; i + 1 < body.size(); i += 2) out.push_back(std::uint16_t(body[i] << 8 | body[i + 1]));
    return out;
}

// The result is a view into the caller's bytes, not a copy, and must not outlive them. A length
// byte of 0 with nothing after it gives an empty view, not nullopt.
std::optional<Bytes> u8Vector(Bytes body) {
    if (body.empty() || body[0] != body.size() - 1) return std::nullopt;
    return body.subspan(1);
}

std::vector<std::uint16_t> suiteCodes(Bytes raw) {
    std::vector<std::uint16_t> out;
    out.reserve(raw.size() / 2);
    // There is no length prefix here, and an odd last byte is ignored rather than refused.
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) out.push_back(std::uint16_t(raw[i] << 8 | raw[i + 1]));
    return out;
}

// Groups that carry a key share, in the client's order.
std::optional<std::vector<std::uint16_t>> keyShareGroups(Bytes body) {
    if (body.size() < 2 || (std::size_t(body[0]) << 8 | body[1]) != body.size() - 2) return std::nullopt;
    std::vector<std::uint16_t> groups;
    for (std::size_t i = 2; i < body.size();) {
        // Each entry starts with a 2-byte group and a 2-byte key length. Checking for these 4
        // bytes first also keeps the subtraction in the next check from wrapping below zero.
        if (body.size() - i < 4) return std::nullopt;
        const std::uint16_t group = std::uint16_t(body[i] << 8 | body[i + 1]);
        const std::size_t len = std::size_t(body[i + 2]) << 8 | body[i + 3];
        // The key must end inside the body, so the step below can reach the end but not pass it.
        // The key bytes themselves are not looked at.
        if (body.size() - i - 4 < len) return std::nullopt;
        groups.push_back(group);
        i += 4 + len;
    }
    return groups;
}

std::optional<std::vector<std::string>> alpnList(Bytes body) {
    if (body.size() < 2 || (std::size_t(body[0]) << 8 | body[1]) != body.size() - 2) return std::nullopt;
    std::vector<std::string> out;
    for (std::size_t i = 2; i < body.size();) {
        const std::size_t len = body[i];
        // An empty protocol name makes the whole list malformed, as does a name that runs past the
        // end.
        if (len == 0 || body.size() - i - 1 < len) return std::nullopt;
        out.emplace_back(reinterpret_cast<const char*>(body.data() + i + 1), len);
        i += 1 + len;
    }
    return out;
}

bool canProduce(const ServerKey& key, const Scheme& s, std::uint16_t version) {
    switch (key.kind) {
    case KeyKind::Rsa:
        if (s.rsaBytes == 0 || key.modulusBytes < s.rsaBytes) return false;
        // The high byte 0x08 picks out the PSS rows. ed25519 has it too, but its rsaBytes of 0 was
        // turned away above.
        return version == kTls12 || (s.code >> 8) == 0x08;   // PKCS #1 v1.5 only before TLS 1.3
    case KeyKind::Ecdsa:
        // Among the codes in kSchemes, a low byte of 0x03 marks the ECDSA ones: 0x0203, 0x0403,
        // 0x0503 and 0x0603.
        if ((s.code & 0xff) != 0x03) return false;
        if (version == kTls12) return true;
        // TLS 1.3 ties each ECDSA scheme to one curve, while TLS 1.2 lets any curve go with any of
        // the hashes. A key with curve 0 therefore matches nothing here, which leads to the early
        // refusal in decideSchemes.
        return (key.curve == kP256 && s.code == 0x0403) || (key.curve == kP384 && s.code == 0x0503) ||
               (key.curve == kP521 && s.code == 0x0603);
    case KeyKind::Ed25519:
        return s.code == 0x0807;
    }
    return false;
}

const Scheme* findScheme(std::uint16_t code) {
    for (const Scheme& s : kSchemes) {
        if (s.code == code) return &s;
    }
    return nullptr;
}

// Fills the signature-scheme decision: the client's order, limited to what the key produces.
std::optional<HelloRefusal> decideSchemes(const ClientHelloView& hello, const ServerKey& key, HelloDecision& d) {
    if (!hello.signatureAlgorithms) {
        // TLS 1.2 clients without the extension accept SHA-1 only, which an Ed25519 key
        // cannot sign with. The SHA-1 scheme is named rather than left to OpenSSL's default:
        // some OpenSSL 3.0 releases check that default against a server list without SHA-1
        // and fail the handshake. TLS 1.3 refuses the missing extension itself.
        if (d.version != kTls12) return std::nullopt;
        d.noSignatureScheme = key.kind == KeyKind::Ed25519;
        const std::uint16_t scheme = key.kind == KeyKind::Ed25519 ? 0x0807 : key.kind == KeyKind::Rsa ? 0x0201 : 0x0203;
        d.signatureSchemes = std::vector<std::uint16_t>{scheme};
        return std::nullopt;
    }
    auto offered = u16List(*hello.signatureAlgorithms, 2);
    if (!offered) return HelloRefusal{kAlertDecodeError, {}};
    std::vector<std::uint16_t> usable;
    for (std::uint16_t code : *offered) {
        const Scheme* s = findScheme(code);
        // Codes missing from kSchemes are skipped, so GREASE values do no harm, and a repeated
        // code is kept only at its first place.
        if (s != nullptr && canProduce(key, *s, d.version) && !contains(usable, code)) usable.push_back(code);
    }
    if (usable.empty()) {
        // Decided later: a resumption needs no signature. OpenSSL gets every scheme the key
        // can produce, none of which the client offers, and fails a full handshake itself.
        d.noSignatureScheme = true;
        for (const Scheme& s : kSchemes) {
            if (canProduce(key, s, d.version)) usable.push_back(s.code);
        }
        // A key that signs nothing in this version (an ECDSA key on another curve in TLS 1.3)
        // never had a full handshake of it, so no ticket of it can resume either. Refused here:
        // OpenSSL would fall back to TLS 1.2 on its own, or fail with protocol_version.
        if (usable.empty()) return HelloRefusal{kAlertHandshakeFailure, kNoSignatureSchemeText};
    }
    d.signatureSchemes = std::move(usable);
    return std::nullopt;
}

const char* kRenegotiationText = "tls: initial handshake had non-empty renegotiation extension";

bool renegotiationInfoEmpty(const ClientHelloView& hello) {
    // The body is itself a length-prefixed value, so the empty form is a single 0 byte. A missing
    // extension passes as well; a body of no bytes does not.
    return !hello.renegotiationInfo || (hello.renegotiationInfo->size() == 1 && (*hello.renegotiationInfo)[0] == 0);
}

bool prefersAesGcm(const std::vector<std::uint16_t>& offered) {
    for (std::uint16_t code : offered) {
        // The first code found in one of the server's tables settles the answer, and unknown ones
        // before it are passed over. 0x1A1A, 0x1301 gives true; 0xCCA9, 0xC02B gives false,
        // because ChaCha comes first. A leading 0xC023 also gives false: it is known but not GCM.
        const bool known = contains(kKnownOnly, code) || contains(kTls13AesFirst, code) ||
                           std::any_of(std::begin(kTls12Suites), std::end(kTls12Suites),
                                       [code](const Tls12Suite& s) { return s.code == code; });
        if (known) return contains(kAesGcm, code);
    }
    return false;
}

std::expected<HelloDecision, HelloRefusal> decideTls12(const ClientHelloView& hello, const std::vector<std::uint16_t>& offered,
                                                       const ServerKey& key, std::span<const std::string> protocols,
                                                       HelloDecision d) {
    const auto& compression = hello.compressionMethods;
    // Null compression need only be among the methods here, whereas decideTls13 demands that it be
    // the sole one.
    if (std::find(compression.begin(), compression.end(), 0) == compression.end()) {
        return std::unexpected(HelloRefusal{kAlertHandshakeFailure, "tls: client does not support uncompressed connections"});
    }
    if (!renegotiationInfoEmpty(hello)) return std::unexpected(HelloRefusal{kAlertHandshakeFailure, kRenegotiationText});
    // ALPN comes before the suites here; in TLS 1.3 OpenSSL's own callback decides it.
    if (hello.alpn) {
        auto asked = alpnList(*hello.alpn);
        if (!asked) return std::unexpected(HelloRefusal{kAlertDecodeError, {}});
        bool overlap = false;
        // Only whether the two lists overlap is settled here; the protocol picked is not recorded
        // in the decision. A client that sends no ALPN skips this check, but with an empty
        // `protocols` any client that does send it is refused.
        for (const std::string& p : protocols) overlap = overlap || std::find(asked->begin(), asked->end(), p) != asked->end();
        if (!overlap) {
            std::string list;
            for (const std::string& p : *asked) list.append(list.empty() ? "" : " ").append(p);
            return std::unexpected(HelloRefusal{
                kAlertNoApplicationProtocol, "tls: client requested unsupported application protocols ([" + list + "])"});
        }
    }
    if (hello.supportedGroups) {
        auto groups = u16List(*hello.supportedGroups, 2);
        if (!groups) return std::unexpected(HelloRefusal{kAlertDecodeError, {}});
        for (std::uint16_t g : *groups) {
            // The client's order is kept, unlike in TLS 1.3: an offer of 24, 29, 24 gives 24, 29.
            if (contains(kServerGroups, g) && !contains(d.groups, g)) d.groups.push_back(g);
        }
    }
    bool uncompressedPoints = false;
    if (hello.pointFormats) {
        auto formats = u8Vector(*hello.pointFormats);
        if (!formats) return std::unexpected(HelloRefusal{kAlertDecodeError, {}});
        uncompressedPoints = std::find(formats->begin(), formats->end(), 0) != formats->end();
    }
    const bool ecdhe = !d.groups.empty() && uncompressedPoints;

    // d.suites holds all the suites that fit the key, offered or not. The loop below copies the
    // offered ones in the same server order, so the front of resumableSuites is the server's first
    // choice.
    d.suites = tls12Suites(key, d.aesFirst, ecdhe);
    for (std::uint16_t s : d.suites) {
        if (contains(offered, s)) d.resumableSuites.push_back(s);
    }
    // 0 can stand for no suite because no row of kTls12Suites has that code.
    const std::uint16_t chosen = d.resumableSuites.empty() ? 0 : d.resumableSuites.front();
    if (chosen == 0) return std::unexpected(HelloRefusal{kAlertHandshakeFailure, kNoCipherSuiteText});
    // The marker 0x5600 says that the client is retrying with a lowered version. As this server
    // speaks TLS 1.3, a marked hello with a lower legacy version is refused. This comes after the
    // suite check, so a client with no common suite gets that error instead.
    if (contains(offered, kFallbackScsv) && hello.legacyVersion < kTls13) {
        return std::unexpected(HelloRefusal{kAlertInappropriateFallback, "tls: client using inappropriate protocol fallback"});
    }
    // Runs after the refusals above so that theirs take precedence. It writes to d even when it
    // returns nothing, and a missing match only sets noSignatureScheme, as the client may still
    // resume.
    if (auto refused = decideSchemes(hello, key, d)) return std::unexpected(*refused);
    if (d.noSignatureScheme && key.kind == KeyKind::Rsa && ecdhe) {
        // The chosen suite signs; OpenSSL must not fall back to an RSA key-transport suite
        // that needs no signature.
        std::erase_if(d.suites, [](std::uint16_t c) {
            return std::find_if(std::begin(kTls12Suites), std::end(kTls12Suites), [c](const Tls12Suite& s) {
                       return s.code == c && s.exchange == Exchange::Rsa;
                   }) != std::end(kTls12Suites);
        });
    }
    return d;
}

std::expected<HelloDecision, HelloRefusal> decideTls13(const ClientHelloView& hello, const std::vector<std::uint16_t>& offered,
                                                       const ServerKey& key, HelloDecision d) {
    if (hello.compressionMethods.size() != 1 || hello.compressionMethods[0] != 0) {
        return std::unexpected(HelloRefusal{kAlertIllegalParameter, "tls: TLS 1.3 client supports illegal compression methods"});
    }
    if (hello.earlyData) return std::unexpected(HelloRefusal{kAlertUnsupportedExtension, "tls: client sent unexpected early data"});
    if (!renegotiationInfoEmpty(hello)) return std::unexpected(HelloRefusal{kAlertHandshakeFailure, kRenegotiationText});

    bool common = false;
    // The whole server list goes into the decision; the client's offer only shows whether at least
    // one suite is shared.
    for (std::uint16_t s : d.aesFirst ? std::span<const std::uint16_t>(kTls13AesFirst) : std::span<const std::uint16_t>(kTls13ChachaFirst)) {
        d.suites.push_back(s);
        common = common || contains(offered, s);
    }
    if (!common) return std::unexpected(HelloRefusal{kAlertHandshakeFailure, kNoCipherSuiteText});

    std::vector<std::uint16_t> shares, listed;
    if (hello.keyShare) {
        auto parsed = keyShareGroups(*hello.keyShare);
        if (!parsed) return std::unexpected(HelloRefusal{kAlertDecodeError, {}});
        shares = std::move(*parsed);
    }
    if (hello.supportedGroups) {
        auto parsed = u16List(*hello.supportedGroups, 2);
        if (!parsed) return std::unexpected(HelloRefusal{kAlertDecodeError, {}});
        listed = std::move(*parsed);
    }
    // A key share for any of our groups beats a more preferred group that would need a
    // HelloRetryRequest.
    std::uint16_t chosen = 0, candidate = 0;
    // Walks the groups in server order and stops at the first with a key share, remembering the
    // first that is merely listed. With a share for 23 and a list of 29, 23, candidate becomes 29
    // but 23 is chosen, which saves a round trip. With no shares and a list of 24, 23, the choice
    // is 23 and a retry is needed.
    for (std::uint16_t g : kServerGroups) {
        if (contains(shares, g)) {
            chosen = g;
            break;
        }
        if (candidate == 0 && contains(listed, g)) candidate = g;
    }
    if (chosen == 0) {
        chosen = candidate;
        d.helloRetry = true;
    }
    if (chosen == 0) {
        return std::unexpected(HelloRefusal{kAlertHandshakeFailure, "tls: no ECDHE curve supported by both client and server"});
    }
    // A single group leaves OpenSSL no other choice, so what it negotiates agrees with helloRetry
    // and with the group a second hello is checked against.
    d.groups = {chosen};

    // The field starts out true for TLS 1.2, so it has to be cleared here: without the extension,
    // or without mode 1 (psk_dhe_ke) in it, the client could not use a ticket.
    d.issueTicket = false;
    if (hello.pskKeyExchangeModes) {
        auto modes = u8Vector(*hello.pskKeyExchangeModes);
        if (!modes) return std::unexpected(HelloRefusal{kAlertDecodeError, {}});
        d.issueTicket = std::find(modes->begin(), modes->end(), 1) != modes->end();
    }
    if (auto refused = decideSchemes(hello, key, d)) return std::unexpected(*refused);
    return d;
}

}  // namespace

bool clientPrefersAesGcm(Bytes cipherSuites) { return prefersAesGcm(suiteCodes(cipherSuites)); }

std::vector<std::uint16_t> tls12Suites(const ServerKey& key, bool aesFirst, bool ecdhe) {
    std::vector<std::uint16_t> out;
    for (std::size_t i : aesFirst ? std::span<const std::size_t>(kAesFirst) : std::span<const std::size_t>(kChachaFirst)) {
        const Tls12Suite& s = kTls12Suites[i];
        // Ed25519 keys share the ECDHE-ECDSA suites. Without ECDHE an RSA key is left with its six
        // key-transport suites and other keys with none, which decideTls12 turns into the cipher
        // suite refusal.
        const bool fits = s.exchange == Exchange::Rsa       ? key.kind == KeyKind::Rsa
                          : s.exchange == Exchange::EcdheRsa ? ecdhe && key.kind == KeyKind::Rsa
                                                             : ecdhe && key.kind != KeyKind::Rsa;
        if (fits) out.push_back(s.code);
    }
    return out;
}


std::string versionList(const std::vector<std::uint16_t>& versions) {
    std::string out = "[";
    char buf[8];
    for (std::size_t i = 0; i < versions.size(); ++i) {
        // Prints bare hex, so 0x0302 becomes 302. Four digits at most and the terminator fit the
        // buffer.
        std::snprintf(buf, sizeof buf, "%x", versions[i]);
        if (i > 0) out.push_back(' ');
        out.append(buf);
    }
    return out + "]";
}

std::expected<HelloDecision, HelloRefusal> decideHello(const ClientHelloView& hello, const ServerKey& key,
                                                       bool aesHardware, std::span<const std::string> protocols) {
    std::vector<std::uint16_t> versions;
    if (hello.supportedVersions) {
        auto parsed = u16List(*hello.supportedVersions, 1);
        if (!parsed) return std::unexpected(HelloRefusal{kAlertDecodeError, {}});
        versions = std::move(*parsed);
    } else {
        // Without the extension the legacy field is a ceiling: 0x0303 stands for 303, 302 and 301.
        // The versions below TLS 1.2 cannot be chosen but do appear in the refusal text.
        for (std::uint16_t v = kTls13; v >= kTls10; --v) {
            if (v <= hello.legacyVersion) versions.push_back(v);
        }
    }
    HelloDecision d;
    // The client's order wins over the higher version: an offer of 303, 304 gives TLS 1.2, and
    // limitToTls12 is set below because 1.3 was offered too.
    for (std::uint16_t v : versions) {
        if (v == kTls13 || v == kTls12) {
            d.version = v;
            break;
        }
    }
    if (d.version == 0) {
        return std::unexpected(
            HelloRefusal{kAlertProtocolVersion, "tls: client offered only unsupported versions: " + versionList(versions)});
    }
    // TLS 1.3 may be agreed only through supported_versions. A legacy field of 0x0304 or more puts
    // it in the list built above, and it is refused here.
    if (d.version == kTls13 && !hello.supportedVersions) {
        return std::unexpected(
            HelloRefusal{kAlertIllegalParameter, "tls: client used the legacy version field to negotiate TLS 1.3"});
    }
    d.limitToTls12 = d.version == kTls12 && contains(versions, kTls13);
    const std::vector<std::uint16_t> offered = suiteCodes(hello.cipherSuites);
    // AES goes first only when both sides favour it; if either does not, ChaCha leads.
    d.aesFirst = aesHardware && prefersAesGcm(offered);
    if (d.version == kTls12) return decideTls12(hello, offered, key, protocols, std::move(d));
    return decideTls13(hello, offered, key, std::move(d));
}

std::optional<HelloRefusal> checkSecondHello(const HelloSnapshot& first, const HelloSnapshot& second,
                                             const ClientHelloView& hello, std::uint16_t group) {
    std::optional<std::vector<std::uint16_t>> shares;
    if (hello.keyShare) shares = keyShareGroups(*hello.keyShare);
    // A missing, malformed or extra key share and one for another group all get the same refusal.
    // The retry asked for exactly one share, for `group`.
    if (!shares || shares->size() != 1 || shares->front() != group) {
        return HelloRefusal{kAlertIllegalParameter, "tls: client sent invalid key share in second ClientHello"};
    }
    if (hello.earlyData) return HelloRefusal{kAlertIllegalParameter, "tls: client indicated early data in second ClientHello"};
    // Drops the extensions that may change, so that the rest can be compared whole, bodies
    // included. As snapshots are sorted by type, extensions sent in another order still compare
    // equal, but one added or removed does not.
    auto kept = [](const HelloSnapshot& h) {
        std::vector<std::pair<int, std::vector<std::uint8_t>>> out;
        for (const auto& e : h.extensions) {
            if (e.first != kExtKeyShare && e.first != kExtEarlyData && e.first != kExtCookie &&
                e.first != kExtPreSharedKey && e.first != kExtPadding) {
                out.push_back(e);
            }
        }
        return out;
    };
    // The suites are compared as raw bytes, so even the same codes in a new order count as a
    // change.
    if (first.legacyVersion != second.legacyVersion || first.random != second.random ||
        first.sessionId != second.sessionId || first.cipherSuites != second.cipherSuites ||
        first.compressionMethods != second.compressionMethods || kept(first) != kept(second)) {
        return HelloRefusal{kAlertIllegalParameter, "tls: client illegally modified second ClientHello"};
    }
    return std::nullopt;
}

const char* tls12SuiteName(std::uint16_t suite) {
    for (const Tls12Suite& s : kTls12Suites) {
        if (s.code == suite) return s.name;
    }
    // Codes in kKnownOnly end up here as well: they take part in the order decision but have no
    // row in the table.
    return "";
}

const char* tls13SuiteName(std::uint16_t suite) {
    switch (suite) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    default: return "";
    }
}

const char* signatureSchemeName(std::uint16_t scheme) {
    const Scheme* s = findScheme(scheme);
    // The result points to a string literal, as do the other name lookups, so callers may keep it
    // and need not free it.
    return s == nullptr ? "" : s->name;
}

}  // namespace tls
