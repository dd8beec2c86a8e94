// libFuzzer target for the handshake tracker, which reads the client's bytes before OpenSSL
// does: any bytes, cut into pieces of any size, name the same messages as the same bytes in one
// piece, and an oversized message is one whose declared length is over the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "transport/tls/handshake_tracker.h"

namespace {

bool same(const std::optional<tls::HandshakeTracker::Message>& a, const std::optional<tls::HandshakeTracker::Message>& b) {
    return a.has_value() == b.has_value() && (!a || (a->type == b->type && a->length == b->length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool tls13 = (data[0] & 1) != 0;
    const bool decrypted = (data[0] & 2) != 0;   // the bytes as decrypted record content
    const std::size_t readWhole = data[0] >> 2;  // messages OpenSSL has taken whole
    const std::size_t step = data[1] % 17 + 1;
    const std::span<const unsigned char> bytes(data + 2, size - 2);

    tls::HandshakeTracker whole, pieces;
    whole.setTls13(tls13);
    pieces.setTls13(tls13);
    auto feed = [decrypted](tls::HandshakeTracker& t, std::span<const unsigned char> b) {
        if (decrypted) {
            t.readDecrypted(b);
        } else {
            t.readRecords(b);
        }
    };
    feed(whole, bytes);
    for (std::size_t at = 0; at < bytes.size(); at += step) feed(pieces, bytes.subspan(at, std::min(step, bytes.size() - at)));
    for (std::size_t i = 0; i < readWhole; ++i) {
        whole.messageRead();
        pieces.messageRead();
    }
    if (!same(whole.next(), pieces.next())) __builtin_trap();
    const auto oversized = whole.oversizedInClear();
    if (!same(oversized, pieces.oversizedInClear())) __builtin_trap();
    if (oversized && (decrypted || oversized->length <= tls::HandshakeTracker::kMaxMessage)) __builtin_trap();
    return 0;
}
