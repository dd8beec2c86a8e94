#pragma once

#include <cstddef>
#include <string_view>

namespace http {

// Sniffing never looks further than this into a body.
constexpr std::size_t kSniffLength = 512;

// The media type that the first bytes of a body suggest, for bodies whose type nobody declared.
// Looks at no more than the first 512 bytes of `data`; the result is one of a fixed set of
// static texts (never empty), "application/octet-stream" when nothing else fits. Keeps no state.
std::string_view sniffContentType(std::string_view data);

}  // namespace http
