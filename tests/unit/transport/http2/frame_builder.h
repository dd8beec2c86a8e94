/*
 * Turns short hex strings and numbers into HTTP/2 octets that tests can feed to a reader, and
 * turns octets back into hex for comparison. Payload helpers build the part after the header,
 * frame() puts the header before it, and concat() joins frames into one stream. Numbers are
 * written most significant octet first, and nothing is checked, so malformed frames can be built
 * too.
 */
#pragma once

// Builds the bytes a client sends, for tests of the frame reader and the connection's state.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace http2::test {

using Bytes = std::vector<std::uint8_t>;

// Digits pair up across any separators, so "02 abcd 0000" gives the five octets 02 ab cd 00 00. A
// last digit without a partner is dropped.
inline Bytes fromHex(std::string_view hex) {
    Bytes out;
    int high = -1;
    for (const char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;   // spaces and separators
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string toHex(const std::uint8_t* p, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

inline void put32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// One frame: a 9-octet header with `length` (default: the payload's) and the payload.
inline Bytes frame(std::uint8_t type, std::uint8_t flags, std::uint32_t streamId, const Bytes& payload,
                   long length = -1) {
    // Only the number in the header changes when length is given; the payload stays as it is, so a
    // header can promise octets that never follow. The low 24 bits are written.
    const auto len = static_cast<std::uint32_t>(length < 0 ? static_cast<long>(payload.size()) : length);
    Bytes b = {static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len),
               type, flags};
    put32(b, streamId);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline Bytes u32(std::uint32_t v) {
    Bytes b;
    put32(b, v);
    return b;
}

// Each setting takes 6 octets, in the given order and with duplicates kept.
inline Bytes settingsPayload(std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> settings) {
    Bytes b;
    for (const auto& [id, value] : settings) {
        b.push_back(static_cast<std::uint8_t>(id >> 8));
        b.push_back(static_cast<std::uint8_t>(id));
        put32(b, value);
    }
    return b;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace http2::test
