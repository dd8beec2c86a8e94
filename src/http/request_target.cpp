/*
 * Splits a request target into a percent-decoded path, a still encoded query and, where the target
 * names one, a host. parseRequestTarget turns away empty text and control bytes, then chooses a
 * form by the leading slash, the CONNECT method, a lone asterisk or a scheme prefix, in that
 * order. The helpers check and cut the pieces, and a nullopt from them refuses the whole target.
 * No state is kept between calls.
 */
#include "http/request_target.h"

#include <algorithm>

namespace http {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool isAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
    if (isDigit(c)) return c - '0';
    // Setting bit 0x20 folds upper case onto lower: 'B' (0x42) becomes 'b' (0x62), giving 1 + 10 =
    // 11.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
}

// RFC 3986 section 3.2: unreserved, pct-encoded, sub-delims, ":", "@", and the brackets of
// an IP literal.
bool isAuthorityChar(unsigned char c) {
    if (isAlpha(c) || isDigit(c)) return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case '%':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '@': case '[': case ']':
        return true;
    default:
        return false;
    }
}

// The host[:port] of an authority, without the user information that RFC 7230 section
// 2.7.1 forbids senders to generate; nullopt when the authority holds a byte it may not.
std::optional<std::string> authorityHost(std::string_view authority) {
    if (!std::all_of(authority.begin(), authority.end(),
                     [](char c) { return isAuthorityChar(static_cast<unsigned char>(c)); })) {
        return std::nullopt;
    }
    // Only the check matters here: each "%" needs two hex digits after it. The decoded text is
    // dropped, so the host keeps its escapes.
    if (!percentDecode(authority)) return std::nullopt;
    // The last "@" ends the user information: "a@b@host:80" gives "host:80".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return std::string(authority);
}

// Decodes a path, splitting off the query; `text` is what follows the authority.
std::optional<Url> parsePathAndQuery(std::string_view text) {
    Url url;
    // Splitting comes before decoding, so an escaped "?" stays in the path: "/a%3Fb?c=%20" gives
    // path "/a?b" and rawQuery "c=%20".
    if (auto q = text.find('?'); q != std::string_view::npos) {
        url.rawQuery = std::string(text.substr(q + 1));
        text = text.substr(0, q);
    }
    auto path = percentDecode(text);
    if (!path) return std::nullopt;
    url.path = std::move(*path);
    return url;
}

// The length of a valid "scheme://" prefix, or 0.
std::size_t schemePrefixLength(std::string_view target) {
    if (target.empty() || !isAlpha(static_cast<unsigned char>(target[0]))) return 0;
    std::size_t i = 1;
    while (i < target.size()) {
        auto c = static_cast<unsigned char>(target[i]);
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') break;
        ++i;
    }
    return target.substr(i).starts_with("://") ? i + 3 : 0;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Keeps the two reads below in bounds: a trailing "%4" leaves 2 bytes and is refused.
        if (s.size() - i < 3) return std::nullopt;
        int hi = hexValue(static_cast<unsigned char>(s[i + 1]));
        int lo = hexValue(static_cast<unsigned char>(s[i + 2]));
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::optional<RequestTarget> parseRequestTarget(std::string_view method, std::string_view target) {
    if (target.empty()) return std::nullopt;
    if (std::any_of(target.begin(), target.end(),
                    [](char c) { return isControl(static_cast<unsigned char>(c)); })) {
        return std::nullopt;
    }

    RequestTarget out;
    if (target.front() == '/') {
        auto url = parsePathAndQuery(target);
        if (!url) return std::nullopt;
        out.url = std::move(*url);
        return out;
    }
    // Before "*": to CONNECT every other target names an authority, "*" included.
    if (method == "CONNECT") {
        auto host = authorityHost(target);
        if (!host || host->empty()) return std::nullopt;
        out.host = std::move(*host);
        return out;
    }
    if (target == "*") {
        out.url.path = "*";
        return out;
    }

    std::size_t prefix = schemePrefixLength(target);
    if (prefix == 0) return std::nullopt;
    std::string_view rest = target.substr(prefix);
    // npos is the largest value, so min picks whichever delimiter comes first, or the only one
    // present. In "h?x=/y" the "?" at 1 wins over the "/" at 4.
    std::size_t authorityEnd = std::min(rest.find('/'), rest.find('?'));
    if (authorityEnd == std::string_view::npos) authorityEnd = rest.size();
    auto host = authorityHost(rest.substr(0, authorityEnd));
    if (!host) return std::nullopt;
    auto url = parsePathAndQuery(rest.substr(authorityEnd));
    if (!url) return std::nullopt;
    out.url = std::move(*url);
    out.host = std::move(*host);
    return out;
}

}  // namespace http
