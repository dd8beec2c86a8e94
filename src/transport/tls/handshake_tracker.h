#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tls {

// The client's handshake messages in the order their headers arrive, read from the bytes before
// OpenSSL takes them. OpenSSL refuses a message of the wrong type, or too long, as soon as it
// has its 4-byte header, before its message callback would have shown it; this is what names
// that message. Costs a few comparisons per record and per message, and no allocation.
class HandshakeTracker {
public:
    struct Message {
        std::uint8_t type = 0;
        std::uint32_t length = 0;   // of the body, as the header declares it
    };
    static constexpr std::size_t kMaxMessage = 65536;

    // Client bytes as OpenSSL reads them, record headers included. Handshake records are read
    // while they are in clear: until the client's change_cipher_spec in TLS 1.2, until its first
    // encrypted record in TLS 1.3.
    void readRecords(std::span<const unsigned char> bytes);
    // The content of one decrypted TLS 1.3 handshake record.
    void readDecrypted(std::span<const unsigned char> content) { readMessages(content, false); }
    // OpenSSL has read one more handshake message whole.
    void messageRead() { ++read; }
    // A decrypted handshake record could not be read: the order is lost, nothing is named.
    void lose() { lost = true; }
    // In TLS 1.3 a change_cipher_spec only pleases middleboxes: what follows it is not encrypted.
    void setTls13(bool on) { tls13 = on; }

    // The message after the last one OpenSSL read whole, once its header has come: the one it
    // refused, when it refused one.
    std::optional<Message> next() const;
    // The first message in clear whose header declares more than kMaxMessage bytes.
    std::optional<Message> oversizedInClear() const { return oversized; }

private:
    void readMessages(std::span<const unsigned char> content, bool inClear);

    // Enough for every handshake; later headers are counted only.
    static constexpr std::size_t kKept = 12;
    std::array<Message, kKept> messages{};
    std::size_t seen = 0;   // message headers read
    std::size_t read = 0;   // messages OpenSSL read whole

    std::array<unsigned char, 5> recordHeader{};
    std::size_t recordHeaderFill = 0;
    std::size_t recordLeft = 0;     // body bytes of the current record still to come
    std::uint8_t recordType = 0;
    bool stopped = false;           // the client's records are encrypted from here on
    bool tls13 = false;
    bool lost = false;

    std::array<unsigned char, 4> messageHeader{};
    std::size_t messageHeaderFill = 0;
    std::uint32_t messageLeft = 0;  // body bytes of the current message still to come
    std::optional<Message> oversized;
};

// "tls: handshake message of length 70000 bytes exceeds maximum of 65536 bytes"
std::string oversizedMessageText(std::uint32_t length);

}  // namespace tls
