/*
 * Feeds hand-built TLS records to a HandshakeTracker and checks which handshake message it names
 * as the next one. Small builders make messages and records; a table pairs each byte stream with
 * the count of messages already read and the expected answer. Clear bytes enter through
 * readRecords and decrypted ones through readDecrypted, while messageRead moves the position
 * forward by one message. The answer must not depend on how the bytes are cut up.
 */
#include "transport/tls/handshake_tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tls {
namespace {

using Bytes = std::vector<unsigned char>;

// The left operand is taken by value and appended to, so a chain of + leaves the shared constants
// unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A handshake message whose body is `length` zero bytes, or only its first `keep` bytes.
Bytes message(std::uint8_t type, std::uint32_t length, std::size_t keep = SIZE_MAX) {
    // The four-byte header is the type and a 24-bit big-endian length: 70000 is written as 01 11
    // 70.
    Bytes m{type, static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 8),
            static_cast<unsigned char>(length)};
    // The length field keeps the full size even when the bytes are cut: length 70000 with keep 100
    // gives the header and 96 body bytes, and keep 3 cuts into the header itself.
    m.resize(std::min<std::size_t>(4 + length, keep));
    return m;
}

// The record length has two bytes, so a body must stay below 65536 bytes; the largest one here has
// 16384.
Bytes record(std::uint8_t type, const Bytes& body) {
    return Bytes{type, 3, 3, static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())} +
           body;
}

// The range is half open, and both ends must lie within b.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// 44 bytes in all, 4 of header and 40 of body, which is why the split cases slice it up to 44.
const Bytes kHello = message(1, 40);
const Bytes kCcs = record(20, {1});

struct Expect {
    std::optional<std::uint8_t> type;   // of the message after those read; nullopt: none known
    // Compared only when type is set.
    std::uint32_t length = 0;
};

struct TrackCase {
    std::string_view name;
    Bytes bytes;            // the client's records
    bool tls13;
    int read;               // messages OpenSSL has read whole
    Expect next;
    std::optional<std::uint32_t> oversized;
};

// A clear message of 65536 bytes passes and one of 70000 is reported as oversized. The announced
// length decides this, since the body is mostly absent in these cases.
const TrackCase kTrackCases[] = {
    {"first message", record(22, kHello), false, 0, {1, 40}, {}},
    {"header not yet whole", record(22, message(1, 40, 3)), false, 0, {}, {}},
    {"after the hello", record(22, kHello) + record(22, message(20, 12)), false, 1, {20, 12}, {}},
    {"first of two in a record", record(22, kHello) + record(22, message(11, 3) + message(16, 33)), false, 1,
     {11, 3}, {}},
    {"second of two in a record", record(22, kHello) + record(22, message(11, 3) + message(16, 33)), false, 2,
     {16, 33}, {}},
    {"after an empty message", record(22, kHello + message(14, 0) + message(15, 4)), false, 2, {15, 4}, {}},
    {"message over two records",
     record(22, kHello) + record(22, slice(message(11, 3), 0, 2)) + record(22, slice(message(11, 3), 2, 7)), false, 1,
     {11, 3}, {}},
    {"body over two records", record(22, slice(kHello, 0, 20)) + record(22, slice(kHello, 20, 44) + message(2, 38)),
     false, 1, {2, 38}, {}},
    {"other records skipped",
     record(21, {1, 0}) + record(22, kHello) + record(24, {1, 2, 3}) + record(22, message(20, 12)), false, 1,
     {20, 12}, {}},
    {"TLS 1.2 stops at change_cipher_spec", record(22, kHello) + kCcs + record(22, message(20, 12)), false, 1, {}, {}},
    {"TLS 1.3 reads on after change_cipher_spec", record(22, kHello) + kCcs + record(22, kHello), true, 1, {1, 40},
     {}},
    {"an encrypted record ends the clear part", record(22, kHello) + record(23, message(11, 3)) + record(22, kHello),
     true, 1, {}, {}},
    {"longer than the limit", record(22, kHello) + record(22, message(16, 70000, 100)), false, 1, {16, 70000}, 70000},
    {"at the limit", record(22, kHello) + record(22, message(16, 65536, 100)), false, 1, {16, 65536}, {}},
    {"hello longer than OpenSSL's limit", record(22, message(1, 140000, 16384)), false, 0, {1, 140000}, 140000},
};

void expectState(const HandshakeTracker& tracker, const TrackCase& c) {
    const auto next = tracker.next();
    // Stops this helper before an empty optional is dereferenced; the calling test still goes on.
    ASSERT_EQ(next.has_value(), c.next.type.has_value());
    if (next) {
        EXPECT_EQ(next->type, *c.next.type);
        EXPECT_EQ(next->length, c.next.length);
    }
    const auto oversized = tracker.oversizedInClear();
    EXPECT_EQ(oversized ? std::optional(oversized->length) : std::nullopt, c.oversized);
}

HandshakeTracker tracker(const TrackCase& c) {
    HandshakeTracker t;
    t.setTls13(c.tls13);
    // The reads are counted before any bytes are supplied, so the tracker must apply the count to
    // messages that arrive later.
    for (int i = 0; i < c.read; ++i) t.messageRead();
    return t;
}

TEST(HandshakeTracker, NamesTheMessageAfterThoseRead) {
    for (const TrackCase& c : kTrackCases) {
        SCOPED_TRACE(c.name);
        HandshakeTracker whole = tracker(c);
        whole.readRecords(c.bytes);
        expectState(whole, c);
        // OpenSSL asks for record headers and bodies separately, and the bytes arrive as they may.
        for (std::size_t at = 1; at < c.bytes.size(); ++at) {
            // Together with the case name, this tells which cut position failed.
            SCOPED_TRACE(at);
            HandshakeTracker split = tracker(c);
            split.readRecords(std::span(c.bytes).first(at));
            split.readRecords(std::span(c.bytes).subspan(at));
            expectState(split, c);
        }
        HandshakeTracker bytewise = tracker(c);
        // The span covers a loop variable, so it is valid only during the call.
        for (unsigned char b : c.bytes) bytewise.readRecords(std::span(&b, 1));
        expectState(bytewise, c);
    }
}

TEST(HandshakeTracker, DecryptedRecordsFollowTheClearOnes) {
    HandshakeTracker t;
    t.setTls13(true);
    // The type 23 record is opaque here: its 30 bytes name no message, and the plaintext is
    // supplied through readDecrypted.
    t.readRecords(record(22, kHello) + kCcs + record(23, Bytes(30)));
    t.messageRead();
    const Bytes certificate = message(11, 3);
    // Two bytes hold the type but not the whole length, so no message may be named yet.
    t.readDecrypted(std::span(certificate).first(2));
    EXPECT_FALSE(t.next().has_value());
    t.readDecrypted(std::span(certificate).subspan(2));
    ASSERT_TRUE(t.next().has_value());
    EXPECT_EQ(t.next()->type, 11);
    // Encrypted, it is OpenSSL that refuses a message too long: the tracker only names it.
    t.messageRead();
    t.readDecrypted(message(20, 70000, 40));
    ASSERT_TRUE(t.next().has_value());
    EXPECT_EQ(t.next()->length, 70000u);
    EXPECT_FALSE(t.oversizedInClear().has_value());
}

TEST(HandshakeTracker, NamesNothingOnceARecordWasMissed) {
    HandshakeTracker t;
    t.setTls13(true);
    t.readRecords(record(22, kHello));
    t.messageRead();
    t.lose();
    // The message is complete, but after a gap its place in the sequence is unknown.
    t.readDecrypted(message(11, 3));
    EXPECT_FALSE(t.next().has_value());
}

TEST(HandshakeTracker, NamesNothingPastTheMessagesItKeeps) {
    HandshakeTracker t;
    Bytes many;
    // 40 empty messages of 4 bytes each, numbered by type so that a name given for the wrong
    // position shows up.
    for (int i = 0; i < 40; ++i) many = many + message(static_cast<std::uint8_t>(i), 0);
    t.readRecords(record(22, many));
    int named = 0;
    for (int i = 0; i < 40; ++i, t.messageRead()) {
        if (const auto next = t.next()) {
            EXPECT_EQ(next->type, i);
            ++named;
        }
    }
    // The bounds leave the exact capacity open: at least 8 messages must be kept, but not all 40.
    EXPECT_GE(named, 8);
    EXPECT_LT(named, 40);
}

}  // namespace
}  // namespace tls
