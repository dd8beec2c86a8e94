/*
 * Cuts the client's byte stream into TLS records and those into handshake messages, noting headers
 * and skipping bodies. readRecords strips the record layer and passes clear handshake content to
 * readMessages, which decrypted content enters directly. Both ways share the message state, so a
 * message may span several records. next() then sets the headers seen against the count of
 * messages read whole.
 */
#include "transport/tls/handshake_tracker.h"

#include <algorithm>

namespace tls {
namespace {

constexpr std::uint8_t kChangeCipherSpec = 20;
constexpr std::uint8_t kHandshake = 22;
constexpr std::uint8_t kApplicationData = 23;

// Gathers a header that may come in pieces from the front of `bytes`: true once it is whole.
template <std::size_t N>
bool gather(std::array<unsigned char, N>& header, std::size_t& fill, std::span<const unsigned char>& bytes) {
    const std::size_t n = std::min(N - fill, bytes.size());
    std::copy_n(bytes.begin(), n, header.begin() + fill);
    fill += n;
    bytes = bytes.subspan(n);
    // False means the input ran out; the part gathered waits for the next call. On success only
    // the fill count is reset, so the caller can still read the header.
    if (fill < N) return false;
    fill = 0;
    return true;
}

}  // namespace

void HandshakeTracker::readRecords(std::span<const unsigned char> bytes) {
    // Records and messages may be split anywhere: headers are gathered, bodies skipped.
    while (!bytes.empty() && !stopped) {
        if (recordLeft == 0) {
            if (!gather(recordHeader, recordHeaderFill, bytes)) return;
            recordType = recordHeader[0];
            recordLeft = std::size_t{recordHeader[3]} << 8 | recordHeader[4];
            // With tls13 set, a change_cipher_spec body is skipped and reading goes on, so
            // setTls13 has to come before that record.
            stopped = recordType == kApplicationData || (recordType == kChangeCipherSpec && !tls13);
            continue;
        }
        const std::size_t n = std::min(recordLeft, bytes.size());
        if (recordType == kHandshake) readMessages(bytes.first(n), true);
        recordLeft -= n;
        bytes = bytes.subspan(n);
    }
}

void HandshakeTracker::readMessages(std::span<const unsigned char> content, bool inClear) {
    while (!content.empty()) {
        if (messageLeft != 0) {
            const std::size_t n = std::min<std::size_t>(messageLeft, content.size());
            messageLeft -= static_cast<std::uint32_t>(n);
            content = content.subspan(n);
            continue;
        }
        if (!gather(messageHeader, messageHeaderFill, content)) return;
        const Message m{messageHeader[0], std::uint32_t{messageHeader[1]} << 16 |
                                              std::uint32_t{messageHeader[2]} << 8 | messageHeader[3]};
        if (seen < kKept) messages[seen] = m;
        ++seen;
        if (inClear && m.length > kMaxMessage && !oversized) oversized = m;
        messageLeft = m.length;
    }
}

std::optional<HandshakeTracker::Message> HandshakeTracker::next() const {
    // With two headers seen and one message read whole, messages[1] is the one in progress.
    if (lost || read >= seen || read >= kKept) return std::nullopt;
    return messages[read];
}

std::string oversizedMessageText(std::uint32_t length) {
    return "tls: handshake message of length " + std::to_string(length) + " bytes exceeds maximum of " +
           std::to_string(HandshakeTracker::kMaxMessage) + " bytes";
}

}  // namespace tls
