/*
 * Checks the decisions taken on a TLS ClientHello before the handshake goes on: version, suites,
 * groups, signature schemes, tickets and refusals. A test edits the fields of a Hello, whose
 * view() encodes them to wire form, and decideHello returns either a decision or an alert with its
 * text. The default Hello leads to TLS 1.3; dropping its versions list leaves the legacy field
 * 0x0303 and so leads to TLS 1.2. Many tables expect exact texts, which also fixes the order of
 * the checks. The last test compares two hellos around a retry request.
 */
#include "transport/tls/hello_policy.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace tls {
namespace {

using U16s = std::vector<std::uint16_t>;
// The server's own ALPN list, used for each decision in these tests.
const std::vector<std::string> kProtocols = {"h2", "http/1.1"};

// High byte first, as TLS writes numbers: 0xC02F becomes C0 2F.
std::vector<std::uint8_t> be16(const U16s& v) {
    std::vector<std::uint8_t> out;
    for (std::uint16_t x : v) out.insert(out.end(), {std::uint8_t(x >> 8), std::uint8_t(x)});
    return out;
}
// Puts the body's length in front, in two bytes when prefix is 2 and in one otherwise. With one
// byte the body must not exceed 255 bytes, since the higher bits are dropped.
std::vector<std::uint8_t> prefixed(std::vector<std::uint8_t> body, int prefix) {
    std::vector<std::uint8_t> out;
    if (prefix == 2) out.push_back(std::uint8_t(body.size() >> 8));
    out.push_back(std::uint8_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A ClientHello as a test writes it; view() points into it, so it must outlive the view.
struct Hello {
    std::uint16_t legacy = 0x0303;
    U16s suites = {0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0x009C};
    std::vector<std::uint8_t> compression = {0};
    // TLS 1.3 comes first and the client's order counts, so an unedited Hello is decided as TLS
    // 1.3.
    std::optional<U16s> versions = U16s{0x0304, 0x0303};
    std::optional<U16s> groups = U16s{29, 23, 24};
    std::optional<U16s> shares = U16s{29};
    std::optional<std::vector<std::uint8_t>> points = std::vector<std::uint8_t>{0};
    std::optional<U16s> schemes = U16s{0x0403, 0x0804, 0x0401, 0x0807};
    // An unset optional means that the extension is absent, which differs from one that is present
    // with an empty list.
    std::optional<std::vector<std::string>> alpn;
    std::optional<std::vector<std::uint8_t>> reneg;
    bool earlyData = false;
    std::optional<std::vector<std::uint8_t>> pskModes = std::vector<std::uint8_t>{1};

    // Encoded bodies, kept alive for the view.
    std::vector<std::uint8_t> suiteBytes, versionBytes, groupBytes, shareBytes, pointBytes, schemeBytes, alpnBytes,
        renegBytes, modeBytes, random = std::vector<std::uint8_t>(32, 7);

    // Each call refills the byte vectors below, so a view from an earlier call on the same Hello
    // must not be used afterwards.
    ClientHelloView view() {
        ClientHelloView v;
        v.legacyVersion = legacy;
        suiteBytes = be16(suites);
        v.cipherSuites = suiteBytes;
        v.compressionMethods = compression;
        v.random = random;
        // The inner assignment stores the encoded bytes in the member and yields that member, so
        // the view refers to storage that lives as long as the Hello and not to a temporary.
        if (versions) v.supportedVersions = versionBytes = prefixed(be16(*versions), 1);
        if (groups) v.supportedGroups = groupBytes = prefixed(be16(*groups), 2);
        if (shares) {
            std::vector<std::uint8_t> body;
            // Each entry is the group, a key length of 2 and two filler bytes: group 29 gives 00
            // 1D 00 02 AA BB. The key is not a real one, so these tests depend on the group
            // numbers alone.
            for (std::uint16_t g : *shares) body.insert(body.end(), {std::uint8_t(g >> 8), std::uint8_t(g), 0, 2, 0xAA, 0xBB});
            v.keyShare = shareBytes = prefixed(body, 2);
        }
        if (points) v.pointFormats = pointBytes = prefixed(*points, 1);
        if (schemes) v.signatureAlgorithms = schemeBytes = prefixed(be16(*schemes), 2);
        if (alpn) {
            std::vector<std::uint8_t> body;
            for (const std::string& p : *alpn) {
                body.push_back(std::uint8_t(p.size()));
                body.insert(body.end(), p.begin(), p.end());
            }
            v.alpn = alpnBytes = prefixed(body, 2);
        }
        // Used without adding a prefix, so the test writes the length byte itself: {1, 9} is one
        // byte of content, {0} is none.
        if (reneg) v.renegotiationInfo = renegBytes = *reneg;
        // Present but empty: for early data, it is the presence that counts.
        if (earlyData) v.earlyData = Bytes();
        if (pskModes) v.pskKeyExchangeModes = modeBytes = prefixed(*pskModes, 1);
        return v;
    }
};

// The second value is the RSA modulus size in bytes, 256 for 2048 bits, and the third is the
// curve's TLS group number, 23 for P-256 and 24 for P-384. Whichever does not apply is 0.
const ServerKey kEcP256{KeyKind::Ecdsa, 0, 23};
const ServerKey kEcP384{KeyKind::Ecdsa, 0, 24};
const ServerKey kRsa2048{KeyKind::Rsa, 256, 0};
const ServerKey kRsa1024{KeyKind::Rsa, 128, 0};
const ServerKey kRsa512{KeyKind::Rsa, 64, 0};
const ServerKey kEd25519{KeyKind::Ed25519, 0, 0};

// The Hello is taken by non-const reference because view() fills its buffers.
auto decide(Hello& h, const ServerKey& key = kEcP256, bool aes = true) { return decideHello(h.view(), key, aes, kProtocols); }

// Turns the result into one string, the alert number followed by the text, so a table can check
// both at once; an accepted hello gives "accepted".
std::string refusal(Hello& h, const ServerKey& key = kEcP256, bool aes = true) {
    auto d = decide(h, key, aes);
    if (d) return "accepted";
    return std::to_string(d.error().alert) + " " + d.error().text;
}

TEST(HelloPolicy, FirstKnownSuiteDecidesTheOrder) {
    struct Case {
        U16s suites;
        bool aesGcm;
    };
    // Only the first suite the server knows counts. In {0x1234, 0xC02F, 0xCCA8} the first is
    // skipped and 0xC02F, an AES-GCM suite, settles it; with 0xCCA8 in front of 0xC02F the answer
    // is false.
    const Case cases[] = {
        {{0x0A0A, 0x1301}, true},            // GREASE skipped
        {{0x1234, 0xC02F, 0xCCA8}, true},    // unknown skipped
        {{0xCCA8, 0xC02F}, false},
        {{0xC027, 0xC02F}, false},           // known-only CBC suite comes first
        {{0x1303, 0x1301}, false},
        {{0x1302}, true},
        {{0x009C}, false},                   // AES-GCM, but RSA key transport is not in the set
        {{}, false},
    };
    for (const Case& c : cases) {
        const auto bytes = be16(c.suites);
        EXPECT_EQ(clientPrefersAesGcm(bytes), c.aesGcm) << ::testing::PrintToString(c.suites);
    }
}

TEST(HelloPolicy, Versions) {
    Hello only11;
    // TLS 1.1 and 1.0. The refusal lists versions in hex without leading zeros, in the order the
    // client sent them.
    only11.versions = U16s{0x0302, 0x0301};
    EXPECT_EQ(refusal(only11), "70 tls: client offered only unsupported versions: [302 301]");

    Hello grease;
    grease.versions = U16s{0x0A0A, 0x0302};
    EXPECT_EQ(refusal(grease), "70 tls: client offered only unsupported versions: [a0a 302]");

    Hello legacy11;   // no supported_versions: everything up to the legacy field
    legacy11.versions.reset();
    // Without the extension the offer is derived from this field: 0x0302 stands for 1.1 and 1.0,
    // hence [302 301] in the text.
    legacy11.legacy = 0x0302;
    EXPECT_EQ(refusal(legacy11), "70 tls: client offered only unsupported versions: [302 301]");

    Hello legacy13;
    legacy13.versions.reset();
    // TLS 1.3 may be offered only through supported_versions, so this value is refused instead of
    // being lowered to 1.2.
    legacy13.legacy = 0x0304;
    EXPECT_EQ(refusal(legacy13), "47 tls: client used the legacy version field to negotiate TLS 1.3");

    Hello twelveFirst;
    // The client's first usable version wins, so 1.2 is chosen although 1.3 is offered too.
    // limitToTls12 records that case.
    twelveFirst.versions = U16s{0x0303, 0x0304};
    auto d = decide(twelveFirst);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->version, 0x0303);
    EXPECT_TRUE(d->limitToTls12);

    Hello plain12;
    plain12.versions.reset();
    d = decide(plain12);
    ASSERT_TRUE(d);
    // The same version as above, but here the client did not offer TLS 1.3, so the flag stays
    // false.
    EXPECT_EQ(d->version, 0x0303);
    EXPECT_FALSE(d->limitToTls12);
}

TEST(HelloPolicy, Tls12SuiteChoice) {
    struct Case {
        const char* name;
        U16s suites;
        ServerKey key;
        bool aes;
        bool points;
        std::uint16_t want;   // first of the decision's list that the client offers; 0: refused
    };
    // Suites follow the server's order, with two influences on ChaCha20 against AES: what the
    // client puts first, and whether the server has AES hardware. {0xC02F, 0xCCA8} gives 0xC02F
    // with the hardware and 0xCCA8 without it.
    const Case cases[] = {
        {"chacha first from the client", {0xCCA8, 0xC02F}, kRsa2048, true, true, 0xCCA8},
        {"aes first from the client", {0xC02F, 0xCCA8}, kRsa2048, true, true, 0xC02F},
        {"aes first without AES hardware", {0xC02F, 0xCCA8}, kRsa2048, false, true, 0xCCA8},
        {"server order wins", {0xC030, 0x009C, 0xC02F}, kRsa2048, true, true, 0xC02F},
        {"ecdsa suites need an ecdsa key", {0xC02B, 0xC02F}, kRsa2048, true, true, 0xC02F},
        {"rsa suites need an rsa key", {0xC02F, 0x009C, 0xC02B}, kEcP256, true, true, 0xC02B},
        {"ed25519 signs ecdsa suites", {0xCCA9}, kEd25519, true, true, 0xCCA9},
        {"no point formats: rsa key transport", {0xC02F, 0x009C}, kRsa2048, true, false, 0x009C},
        {"no point formats with an ecdsa key", {0xC02B}, kEcP256, true, false, 0},
        {"known-only suites are never chosen", {0xC027, 0x003C}, kRsa2048, true, true, 0},
    };
    for (const Case& c : cases) {
        Hello h;
        h.versions.reset();
        h.suites = c.suites;
        // Without the point formats extension the ECDHE suites drop out. An RSA key can still use
        // 0x009C, while an ECDSA key is left with nothing.
        if (!c.points) h.points.reset();
        auto d = decide(h, c.key, c.aes);
        if (c.want == 0) {
            ASSERT_FALSE(d) << c.name;
            EXPECT_EQ(d.error().text, "tls: no cipher suite supported by both client and server") << c.name;
            EXPECT_EQ(d.error().alert, kAlertHandshakeFailure) << c.name;
            continue;
        }
        ASSERT_TRUE(d) << c.name;
        std::uint16_t got = 0;
        // The decision's list may hold suites the client did not offer. Walking it in its own
        // order and stopping at the first offered one finds the suite that would be used.
        for (std::uint16_t s : d->suites) {
            if (std::find(c.suites.begin(), c.suites.end(), s) != c.suites.end()) {
                got = s;
                break;
            }
        }
        EXPECT_EQ(got, c.want) << c.name;
        // Unlike the list above, the resumable one must start with the chosen suite without any
        // filtering.
        EXPECT_EQ(d->resumableSuites.front(), c.want) << c.name;
    }
}

TEST(HelloPolicy, Tls12RefusalsInTheirOrder) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*edit)(Hello&);
        std::string want;
    };
    // Several rows break two rules at once, and the expected text shows which check runs first:
    // compression, renegotiation, ALPN, suites, then fallback. 0x5600 is the fallback signal; it
    // is refused with alert 86 because the hello stops at TLS 1.2 while the server can do 1.3.
    const Case cases[] = {
        {"compression without null", [](Hello& h) { h.compression = {1}; },
         "40 tls: client does not support uncompressed connections"},
        {"compression before renegotiation", [](Hello& h) { h.compression = {1}, h.reneg = {{1, 9}}; },
         "40 tls: client does not support uncompressed connections"},
        {"non-empty renegotiation_info", [](Hello& h) { h.reneg = {{1, 9}}; },
         "40 tls: initial handshake had non-empty renegotiation extension"},
        {"empty renegotiation_info is fine", [](Hello& h) { h.reneg = {{0}}; }, "accepted"},
        {"alpn without overlap", [](Hello& h) { h.alpn = {{"spdy/3", "h2c"}}; },
         "120 tls: client requested unsupported application protocols ([spdy/3 h2c])"},
        {"alpn before suites", [](Hello& h) { h.alpn = {{"spdy/3"}}, h.suites = {0x0001}; },
         "120 tls: client requested unsupported application protocols ([spdy/3])"},
        {"fallback after suites", [](Hello& h) { h.suites = {0x0001, 0x5600}; },
         "40 tls: no cipher suite supported by both client and server"},
        {"fallback", [](Hello& h) { h.suites.push_back(0x5600); }, "86 tls: client using inappropriate protocol fallback"},
    };
    for (const Case& c : cases) {
        Hello h;
        h.versions.reset();
        c.edit(h);
        EXPECT_EQ(refusal(h), c.want) << c.name;
    }
}

TEST(HelloPolicy, MalformedListsAreDecodeErrors) {
    // Read with a two-byte length, it announces 3 bytes but only 2 follow. Read as
    // supported_versions, whose length is one byte, it announces 0 and leaves 3 bytes over.
    const std::vector<std::uint8_t> bad = {0, 3, 0, 29};   // odd length inside
    for (int which = 0; which < 4; ++which) {
        Hello h;
        // The view starts out valid and one field is then replaced, so that field alone can cause
        // the refusal.
        ClientHelloView v = h.view();
        (which == 0 ? v.supportedGroups : which == 1 ? v.keyShare : which == 2 ? v.signatureAlgorithms : v.supportedVersions) =
            Bytes(bad);
        auto d = decideHello(v, kEcP256, true, kProtocols);
        ASSERT_FALSE(d) << which;
        EXPECT_EQ(d.error().alert, kAlertDecodeError) << which;
    }
}

TEST(HelloPolicy, Tls12GroupsInTheClientsOrder) {
    Hello h;
    h.versions.reset();
    // Unknown values are dropped and the rest keep the client's order, so 25 stays in front. The
    // TLS 1.3 choice goes by the server's order instead.
    h.groups = U16s{25, 0x0A0A, 256, 23, 29};
    auto d = decide(h);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->groups, (U16s{25, 23, 29}));
}

TEST(HelloPolicy, Tls13Refusals) {
    struct Case {
        const char* name;
        void (*edit)(Hello&);
        std::string want;
    };
    // These rows keep the default versions and so reach the TLS 1.3 checks. There the compression
    // list must hold the null method alone: {0, 1} is refused although it contains it.
    const Case cases[] = {
        {"two compression methods", [](Hello& h) { h.compression = {0, 1}; },
         "47 tls: TLS 1.3 client supports illegal compression methods"},
        {"early data", [](Hello& h) { h.earlyData = true; }, "110 tls: client sent unexpected early data"},
        {"non-empty renegotiation_info", [](Hello& h) { h.reneg = {{1, 9}}; },
         "40 tls: initial handshake had non-empty renegotiation extension"},
        {"no tls 1.3 suite", [](Hello& h) { h.suites = {0xC02F}; },
         "40 tls: no cipher suite supported by both client and server"},
        {"no common group", [](Hello& h) { h.groups = U16s{30, 256}, h.shares = U16s{30}; },
         "40 tls: no ECDHE curve supported by both client and server"},
    };
    for (const Case& c : cases) {
        Hello h;
        c.edit(h);
        EXPECT_EQ(refusal(h), c.want) << c.name;
    }
}

TEST(HelloPolicy, Tls13KeyShareWalk) {
    struct Case {
        U16s groups, shares;
        std::uint16_t want;
        bool retry;
    };
    // Groups that come with a share are tried first. Only if none is usable does the server pick
    // from the listed groups and ask for a retry: {25, 24} without shares gives 24 and a retry,
    // while shares for both 24 and 29 give 29 at once.
    const Case cases[] = {
        {{29, 23}, {23}, 23, false},      // a share beats a preferred group without one
        {{29, 23}, {}, 29, true},
        {{25, 24}, {}, 24, true},         // server order among listed groups
        {{30, 25}, {30}, 25, true},       // a share for a group we lack does not count
        {{24, 29}, {24, 29}, 29, false},
    };
    for (const Case& c : cases) {
        Hello h;
        h.groups = c.groups;
        h.shares = c.shares;
        auto d = decide(h);
        ASSERT_TRUE(d) << ::testing::PrintToString(c.groups);
        // In TLS 1.3 the list is narrowed to the one chosen group.
        EXPECT_EQ(d->groups, U16s{c.want});
        EXPECT_EQ(d->helloRetry, c.retry);
    }
}

TEST(HelloPolicy, SignatureSchemes) {
    struct Case {
        const char* name;
        ServerKey key;
        std::uint16_t version;
        // nullopt leaves out the signature_algorithms extension. In TLS 1.2 that means the SHA-1
        // defaults.
        std::optional<U16s> offered;
        std::optional<U16s> want;
        // When this is true the list is still not empty: it holds a scheme that fits the key but
        // was not offered. A P-256 key facing {0x0804, 0x0503} gets 0x0403.
        bool none;
    };
    // Deliberately unsorted, so a result in any order but the client's fails the comparison.
    const U16s all = {0x0201, 0x0806, 0x0601, 0x0805, 0x0804, 0x0403, 0x0503, 0x0603, 0x0203, 0x0807};
    // RSA rows depend on the modulus size. PSS with a salt as long as the hash needs twice the
    // hash length plus 2 bytes: SHA-512 needs 130, too many for a 128-byte key, while SHA-384
    // needs 98 and fits. A 64-byte key cannot even hold the 66 bytes for SHA-256.
    const Case cases[] = {
        {"rsa 2048, tls 1.2, client order", kRsa2048, 0x0303, all, U16s{0x0201, 0x0806, 0x0601, 0x0805, 0x0804}, false},
        {"rsa 2048, tls 1.3: no pkcs1", kRsa2048, 0x0304, all, U16s{0x0806, 0x0805, 0x0804}, false},
        {"rsa 1024 cannot pss-sha512", kRsa1024, 0x0304, all, U16s{0x0805, 0x0804}, false},
        {"rsa 512: sha-1 only of these", kRsa512, 0x0303, all, U16s{0x0201}, false},
        {"ecdsa tls 1.2: any curve scheme", kEcP256, 0x0303, all, U16s{0x0403, 0x0503, 0x0603, 0x0203}, false},
        {"ecdsa tls 1.3: its own curve", kEcP384, 0x0304, all, U16s{0x0503}, false},
        {"ed25519", kEd25519, 0x0304, all, U16s{0x0807}, false},
        {"nothing usable", kEcP256, 0x0304, U16s{0x0804, 0x0503}, U16s{0x0403}, true},
        {"tls 1.2 default is sha-1", kRsa2048, 0x0303, std::nullopt, U16s{0x0201}, false},
        {"tls 1.2 default is sha-1, ecdsa", kEcP256, 0x0303, std::nullopt, U16s{0x0203}, false},
        {"tls 1.2 default with ed25519", kEd25519, 0x0303, std::nullopt, U16s{0x0807}, true},
    };
    for (const Case& c : cases) {
        Hello h;
        if (c.version == 0x0303) h.versions.reset();
        h.schemes = c.offered;
        auto d = decide(h, c.key);
        ASSERT_TRUE(d) << c.name;
        EXPECT_EQ(d->signatureSchemes, c.want) << c.name;
        EXPECT_EQ(d->noSignatureScheme, c.none) << c.name;
    }
}

TEST(HelloPolicy, KeyThatSignsNothingInTls13IsRefusedThere) {
    // TLS 1.3 ties each ECDSA scheme to one curve, so no scheme fits this key there. TLS 1.2
    // schemes name only the hash, and all four become usable.
    const ServerKey p224{KeyKind::Ecdsa, 0, 0};   // a curve other than P-256, P-384, P-521
    Hello h;   // TLS 1.3 first, then 1.2: the client's order picks 1.3
    h.schemes = U16s{0x0403, 0x0503, 0x0603, 0x0203};
    // The handshake is refused outright: there is no second try with TLS 1.2, although the client
    // lists it.
    EXPECT_EQ(refusal(h, p224), "40 tls: peer doesn't support any of the certificate's signature algorithms");
    h.versions.reset();   // TLS 1.2: any curve signs
    auto d = decide(h, p224);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->signatureSchemes, (U16s{0x0403, 0x0503, 0x0603, 0x0203}));
}

TEST(HelloPolicy, RsaKeyWithoutSchemeDoesNotFallBackToKeyTransport) {
    Hello h;
    h.versions.reset();
    h.suites = {0xC02F, 0x009C};
    // An ECDSA scheme, which an RSA key cannot use.
    h.schemes = U16s{0x0403};
    auto d = decide(h, kRsa2048);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->noSignatureScheme);
    // 0x009C needs no handshake signature, so leaving it in the list would let the handshake
    // succeed in spite of the missing scheme.
    EXPECT_EQ(std::count(d->suites.begin(), d->suites.end(), 0x009C), 0);
    EXPECT_EQ(d->resumableSuites, (U16s{0xC02F, 0x009C}));   // a ticket needs no signature
}

TEST(HelloPolicy, TicketsOnlyForPskDheKe) {
    // Mode 1 combines the ticket's key with a fresh key exchange and mode 0 does not. Offering
    // mode 0 beside it does no harm, but mode 0 alone, or no extension, means no ticket.
    for (auto [modes, want] : {std::pair{std::optional<std::vector<std::uint8_t>>{{0, 1}}, true},
                               std::pair{std::optional<std::vector<std::uint8_t>>{{0}}, false},
                               std::pair{std::optional<std::vector<std::uint8_t>>{}, false}}) {
        Hello h;
        h.pskModes = modes;
        auto d = decide(h);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->issueTicket, want);
    }
}

TEST(HelloPolicy, SecondClientHello) {
    // Copies the bytes out of the view, so the snapshot stays valid when view() runs again. The
    // extension list is written by hand and is not derived from h, so a row can change one without
    // the other.
    auto snap = [](Hello& h, std::vector<std::pair<int, std::vector<std::uint8_t>>> ext) {
        HelloSnapshot s;
        ClientHelloView v = h.view();
        s.legacyVersion = v.legacyVersion;
        s.random.assign(v.random.begin(), v.random.end());
        s.cipherSuites.assign(v.cipherSuites.begin(), v.cipherSuites.end());
        s.compressionMethods = h.compression;
        s.extensions = std::move(ext);
        return s;
    };
    Hello first;
    // An empty share list, present but without entries, is what leads to a retry request.
    first.shares = U16s{};
    const HelloSnapshot a = snap(first, {{10, {1, 2}}, {kExtKeyShare, {0, 0}}, {kExtEarlyData, {}}});

    struct Case {
        const char* name;
        void (*edit)(Hello&);
        std::vector<std::pair<int, std::vector<std::uint8_t>>> ext;
        std::string want;
    };
    // The first row shows what may differ: the key share has a new body, early data is gone and a
    // cookie is added. Extension 10 must keep its bytes, so {1, 3} in place of {1, 2} is refused,
    // and so are changes to the suites or the random.
    const Case cases[] = {
        {"the share asked for", [](Hello& h) { h.shares = U16s{29}; }, {{10, {1, 2}}, {kExtKeyShare, {9}}, {kExtCookie, {1}}}, ""},
        {"two shares", [](Hello& h) { h.shares = U16s{29, 23}; }, {{10, {1, 2}}}, "tls: client sent invalid key share in second ClientHello"},
        {"another group", [](Hello& h) { h.shares = U16s{23}; }, {{10, {1, 2}}}, "tls: client sent invalid key share in second ClientHello"},
        {"early data", [](Hello& h) { h.shares = U16s{29}, h.earlyData = true; }, {{10, {1, 2}}}, "tls: client indicated early data in second ClientHello"},
        {"changed groups", [](Hello& h) { h.shares = U16s{29}; }, {{10, {1, 3}}}, "tls: client illegally modified second ClientHello"},
        {"changed suites", [](Hello& h) { h.shares = U16s{29}, h.suites = {0x1301}; }, {{10, {1, 2}}}, "tls: client illegally modified second ClientHello"},
        {"changed random", [](Hello& h) { h.shares = U16s{29}, h.random[0] = 1; }, {{10, {1, 2}}}, "tls: client illegally modified second ClientHello"},
    };
    for (const Case& c : cases) {
        Hello second;
        c.edit(second);
        const HelloSnapshot b = snap(second, c.ext);
        // 29 is the group the retry asked for; the second hello must carry exactly one share, for
        // that group. The result is empty when the hello is accepted.
        auto refused = checkSecondHello(a, b, second.view(), 29);
        EXPECT_EQ(refused ? refused->text : "", c.want) << c.name;
        if (refused) {
            EXPECT_EQ(refused->alert, kAlertIllegalParameter) << c.name;
        }
    }
}

}  // namespace
}  // namespace tls
