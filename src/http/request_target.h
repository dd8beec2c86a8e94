#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/url.h"

namespace http {

// A request target taken apart. `host` is the authority of an absolute-form or
// authority-form target (without any "user@" part), empty for the other forms.
struct RequestTarget {
    Url url;
    std::string host;
};

// Parses a request target (RFC 7230 section 5.3) as both HTTP/1.x and HTTP/2 receive it.
// Returns nullopt when it is not a valid target; the caller answers 400.
//
// - Any ASCII control byte (below 0x20, or 0x7F) anywhere makes the target invalid. Other
//   bytes, spaces and bytes above 0x7F included, are taken as they are.
// - Origin form "/path?query": `path` is the text before the first "?", percent-decoded
//   ("%2F" becomes "/", "+" stays "+", "%00" becomes a NUL byte that a caller handing the
//   path to the system must expect); `rawQuery` is the text after it, not decoded and not
//   checked. A "#" is an ordinary path byte: clients never send fragments.
// - "*" alone: path "*" (for "CONNECT", the authority "*").
// - Absolute form "scheme://authority[/path][?query]": the scheme is a letter followed by
//   letters, digits, "+", "-" or "."; the authority ends at the first "/" or "?" and holds
//   only the bytes RFC 3986 allows in an authority (percent escapes well formed), and it may
//   be empty; the path is decoded as above and stays empty when the target has none.
// - Authority form, only for `method` "CONNECT" and a target not beginning with "/": a
//   non-empty authority with no path and no query; the path stays empty.
// - Anything else ("foo", "http:x", an empty target) is invalid, as is a path with a "%"
//   not followed by two hexadecimal digits.
std::optional<RequestTarget> parseRequestTarget(std::string_view method, std::string_view target);

// Decodes every "%XX" escape; "+" stays "+". Returns nullopt when a "%" is not followed by
// two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view s);

}  // namespace http
