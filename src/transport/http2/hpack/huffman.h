#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace http2::hpack {

// The octets `text` takes Huffman-coded (RFC 7541 Appendix B), padding included.
std::size_t huffmanEncodedLength(std::string_view text);

// Writes the Huffman code of `text`, padded with the high bits of EOS, to exactly
// huffmanEncodedLength(text) octets at `out`.
void huffmanEncode(std::string_view text, std::uint8_t* out);

// Writes the Huffman code of `text` at `out` when it is strictly shorter than `text` and
// returns its length; returns 0 otherwise (then `out` holds anything). Writes at most
// text.size() - 1 octets.
std::size_t huffmanEncodeIfShorter(std::string_view text, std::uint8_t* out);

// Appends the decoded octets of `code` to `out`. False when the code holds EOS, when its
// padding is longer than 7 bits or not all ones, or when `out` would grow past `maxLength`;
// `out` is then left in an unspecified state.
[[nodiscard]] bool huffmanDecode(std::span<const std::uint8_t> code, std::string& out, std::size_t maxLength);

}  // namespace http2::hpack
