/*
 * Checks by table how a request target is split into path, query and host, and how percent escapes
 * are decoded. The method takes part in choosing the form: "example.com:443" is a host for CONNECT
 * and refused for GET. In the origin and absolute forms the path is decoded while the query stays
 * as sent. Each row names its input and the wanted parts, or `nullopt` when the input must be
 * refused, and one loop per table runs the rows.
 */
#include "http/request_target.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// The host stands apart from path and query because it is filled only by the absolute and
// authority forms; the origin form leaves it empty.
struct WantTarget {
    std::string path;
    std::string rawQuery;
    std::string host;
};

struct TargetCase {
    std::string_view name;
    std::string_view method;
    // An owning string, so that a row can hold a NUL byte through the `s` suffix, as "/a?b\0c"s
    // does; a plain literal would end at that byte.
    std::string target;
    std::optional<WantTarget> want;  // nullopt: refused
};

// The split at the first literal question mark comes before decoding: "/a%3Fb?c" gives path "/a?b"
// and query "c", whereas decoding first would give path "/a" and query "b?c". Escapes are checked
// in the path and the host but not in the query, so "/a?100%" passes and "/a%" does not. Raw
// control bytes are refused, while escaped ones in a path are decoded, so callers can receive a
// path with a line feed or NUL in it. An absolute target without a path yields an empty path, not
// "/".
const TargetCase kTargetCases[] = {
    // Origin form.
    {"root", "GET", "/", WantTarget{"/", "", ""}},
    {"path and query", "GET", "/a/b?x=1&y=2", WantTarget{"/a/b", "x=1&y=2", ""}},
    {"query kept encoded", "GET", "/s?q=a%20b+c", WantTarget{"/s", "q=a%20b+c", ""}},
    {"first question mark splits", "GET", "/a?b?c", WantTarget{"/a", "b?c", ""}},
    {"empty query", "GET", "/a?", WantTarget{"/a", "", ""}},
    {"escaped question mark stays in path", "GET", "/a%3Fb?c", WantTarget{"/a?b", "c", ""}},
    {"space decoded", "GET", "/my%20dir/", WantTarget{"/my dir/", "", ""}},
    {"encoded slash becomes slash", "GET", "/a%2Fb", WantTarget{"/a/b", "", ""}},
    {"plus stays plus", "GET", "/a+b", WantTarget{"/a+b", "", ""}},
    {"lower-case hex", "GET", "/%e2%82%ac", WantTarget{"/\xe2\x82\xac", "", ""}},
    {"encoded line feed decoded", "GET", "/a%0Ab", WantTarget{"/a\nb", "", ""}},
    {"encoded NUL decoded", "GET", "/key.pem%00.txt", WantTarget{"/key.pem\0.txt"s, "", ""}},
    {"hash is a path byte", "GET", "/a#b?c#d", WantTarget{"/a#b", "c#d", ""}},
    {"double slash is a path", "GET", "//evil.example/x", WantTarget{"//evil.example/x", "", ""}},
    {"dot segments kept", "GET", "/../etc/passwd", WantTarget{"/../etc/passwd", "", ""}},
    {"raw UTF-8 kept", "GET", "/caf\xc3\xa9", WantTarget{"/caf\xc3\xa9", "", ""}},
    {"bad escape in query not checked", "GET", "/a?100%", WantTarget{"/a", "100%", ""}},
    {"truncated escape", "GET", "/a%4", std::nullopt},
    {"lone percent", "GET", "/a%", std::nullopt},
    {"non-hex escape", "GET", "/a%zz", std::nullopt},
    {"half-hex escape", "GET", "/a%4g", std::nullopt},

    // Asterisk form.
    {"asterisk", "OPTIONS", "*", WantTarget{"*", "", ""}},
    {"asterisk with query", "OPTIONS", "*?x", std::nullopt},

    // Absolute form.
    {"absolute", "GET", "https://example.com/a%20b?q=1", WantTarget{"/a b", "q=1", "example.com"}},
    {"absolute with port", "GET", "https://example.com:8000/", WantTarget{"/", "", "example.com:8000"}},
    {"absolute without path", "GET", "https://example.com", WantTarget{"", "", "example.com"}},
    {"absolute query without path", "GET", "http://h?x", WantTarget{"", "x", "h"}},
    {"absolute IPv6 literal", "GET", "https://[::1]:8000/x", WantTarget{"/x", "", "[::1]:8000"}},
    {"absolute user info dropped", "GET", "https://user:pw@host/", WantTarget{"/", "", "host"}},
    {"absolute empty authority", "GET", "http:///x", WantTarget{"/x", "", ""}},
    {"scheme with digits and signs", "GET", "svn+ssh.2://h/", WantTarget{"/", "", "h"}},
    {"absolute bad path escape", "GET", "https://h/%g0", std::nullopt},
    {"absolute bad host escape", "GET", "https://h%zz/", std::nullopt},
    {"absolute space in host", "GET", "https://a b/", std::nullopt},
    {"absolute hash in host", "GET", "https://h#x/", std::nullopt},
    {"scheme without slashes", "GET", "http:/x", std::nullopt},
    {"opaque form", "GET", "mailto:a@b", std::nullopt},
    {"scheme starting with digit", "GET", "1http://h/", std::nullopt},
    {"missing scheme", "GET", "://h/", std::nullopt},

    // Authority form.
    {"connect host and port", "CONNECT", "example.com:443", WantTarget{"", "", "example.com:443"}},
    {"connect IPv6", "CONNECT", "[::1]:443", WantTarget{"", "", "[::1]:443"}},
    {"connect origin form", "CONNECT", "/x?y", WantTarget{"/x", "y", ""}},
    {"connect asterisk", "CONNECT", "*", WantTarget{"", "", "*"}},
    {"connect with path", "CONNECT", "example.com:443/x", std::nullopt},
    {"connect with query", "CONNECT", "example.com:443?x", std::nullopt},
    {"connect with scheme", "CONNECT", "https://example.com/", std::nullopt},
    {"authority form only for connect", "GET", "example.com:443", std::nullopt},

    // Neither form, or control bytes.
    {"empty", "GET", "", std::nullopt},
    {"bare word", "GET", "foo", std::nullopt},
    {"relative path", "GET", "a/b", std::nullopt},
    {"tab in path", "GET", "/a\tb", std::nullopt},
    {"DEL in path", "GET", "/a\x7f", std::nullopt},
    {"NUL in query", "GET", "/a?b\0c"s, std::nullopt},
    {"CR in absolute host", "GET", "https://h\r/", std::nullopt},
    {"line feed in connect target", "CONNECT", "h:1\n", std::nullopt},
};

TEST(RequestTarget, ParsesTable) {
    for (const auto& c : kTargetCases) {
        SCOPED_TRACE(c.name);
        auto got = http::parseRequestTarget(c.method, c.target);
        // Has to hold before either optional is read. When it fails, the test ends here and later
        // rows do not run.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        // Both sides are empty at this point, so the row was rightly refused and there are no
        // parts to compare.
        if (!got) continue;
        EXPECT_EQ(got->url.path, c.want->path);
        EXPECT_EQ(got->url.rawQuery, c.want->rawQuery);
        EXPECT_EQ(got->host, c.want->host);
    }
}

struct DecodeCase {
    std::string_view name;
    std::string_view in;
    // An empty string and `nullopt` are different results: the empty input decodes to an empty
    // string, while a broken escape gives no string at all.
    std::optional<std::string> want;
};

// Decoding is a single pass: "%2541" gives "%41" and not "A". The row with a view of four bytes
// over "ab%41" has a valid digit just past its end, so a decoder that read beyond the view would
// wrongly accept it.
const DecodeCase kDecodeCases[] = {
    {"empty", "", ""},
    {"no escapes", "abc+d", "abc+d"},
    {"every position", "%41b%43", "AbC"},
    {"mixed case hex", "%4a%4A", "JJ"},
    {"high byte", "%ff", "\xff"},
    {"NUL", "%00", "\0"s},
    {"escape of percent not re-decoded", "%2541", "%41"},
    {"escape at end cut short", "ab%4", std::nullopt},
    {"escape cut by the end of the view", std::string_view("ab%41", 4), std::nullopt},
    {"percent at end", "ab%", std::nullopt},
    {"sign is not hex", "%+1", std::nullopt},
    {"space is not hex", "% 1", std::nullopt},
};

TEST(RequestTarget, PercentDecodesTable) {
    for (const auto& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        // Compares the optionals whole, so a refusal where text was wanted, or the reverse, fails
        // without reading an empty optional.
        EXPECT_EQ(http::percentDecode(c.in), c.want);
    }
}

}  // namespace
