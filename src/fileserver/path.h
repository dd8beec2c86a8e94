#pragma once

#include <string>
#include <string_view>

namespace fileserver {

// Lexical cleaning of a request path, on bytes with "/" as the only separator: runs of
// slashes count as one, "." elements go, ".." removes itself and the element before it (never
// climbing above the root), and no trailing slash is kept but the root's. The result always
// begins with "/"; an empty result is "/".
std::string cleanPath(std::string_view path);

// The request path for a URL path: "/" put in front when missing; empty becomes "/".
std::string requestPath(std::string_view urlPath);

// What follows the last "/" of `path`.
std::string_view lastElement(std::string_view path);

// Whether a relative reference would read as one with a scheme: a colon in its first segment
// (RFC 3986 section 4.2). "./" in front keeps it a path.
bool readsAsScheme(std::string_view reference);

// A relative redirect target made of decoded path elements, as it goes into "Location": left as
// decoded, except for what would make a client resolve it to another URL. "%", "?", "#" and
// "\\" (a separator to browsers) are percent-encoded, and a first segment with a colon, which
// would read as a scheme, gets "./" in front.
std::string redirectTarget(std::string_view relative);

}  // namespace fileserver
