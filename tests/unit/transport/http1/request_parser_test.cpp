/*
 * Checks the parser that turns the bytes of an HTTP/1 request head into a RequestHead, and the
 * replies written when it refuses one. parseRequestHead answers with a parsed head and its length,
 * with NeedMore, or with a HeadError. Four tables go through checkCase, which flattens the result
 * into one line of text with summary and describe, and repeats the parse on the prefixes of the
 * input. The remaining tests build heads around the size limit, compare error replies byte for
 * byte, and join both halves by passing the parser's refusals to headErrorReply.
 */
#include "transport/http1/request_parser.h"

#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using http1::HeadError;
using http1::kMaxHeadBytes;
using http1::parseRequestHead;

// One line per parsed head: request line, version numbers, URL, host, framing, flags, then
// every header field as Name=[value][value].
std::string describe(const http1::RequestHead& h) {
    std::string s = h.method + " " + h.target + " " + h.proto + " v" + std::to_string(h.protoMajor) + "." +
                    std::to_string(h.protoMinor);
    s += " path=" + h.url.path + " query=" + h.url.rawQuery + " host=" + h.host + " body=";
    // The expected lines depend on these three words. The switch has no default, so a compiler
    // that warns about enumerators left out can point here when a framing is added; such a framing
    // would print as "body=:".
    switch (h.framing) {
        case http1::BodyFraming::None: s += "none"; break;
        case http1::BodyFraming::Length: s += "length"; break;
        case http1::BodyFraming::Chunked: s += "chunked"; break;
    }
    // The length is printed for each framing, since it carries meaning beyond the body: 0 if there
    // is none, -1 for a chunked body and also for the HTTP/2 preface.
    s += ":" + std::to_string(h.contentLength);
    // Flags appear only when set and in this fixed order, so an expected line has to read "close
    // preface" and not the other way round.
    if (h.wantsClose) s += " close";
    if (h.keepAliveWish) s += " keep-alive";
    if (h.expectContinue) s += " continue";
    if (h.expectUnsupported) s += " expect-failed";
    if (h.isPreface) s += " preface";
    s += " |";
    for (const auto& [name, values] : h.header) {
        s += " " + name + "=";
        // Brackets keep the values apart: two fields a and b give [a][b], one field listing both
        // gives [a, b], and a field with an empty value gives [].
        for (const auto& v : values) s += "[" + v + "]";
    }
    return s;
}

std::string summary(const std::variant<http1::ParsedHead, http1::NeedMore, HeadError>& r) {
    if (std::holds_alternative<http1::NeedMore>(r)) return "need more";
    if (const auto* e = std::get_if<HeadError>(&r))
        return "error " + std::to_string(e->status) + " " + e->reason;
    // NeedMore and HeadError are ruled out above; std::get would throw for either.
    const auto& p = std::get<http1::ParsedHead>(r);
    return describe(p.head) + " consumed=" + std::to_string(p.consumed);
}

struct HeadCase {
    std::string_view name;
    std::string input;
    std::string want;        // a describe() line, or "error <status> <reason>"
    std::string after = "";  // bytes after the head that the parser must leave alone
    // Passed to the parser as its second argument; true lets it skip up to four CR or LF bytes
    // before the request line, and they count as consumed.
    bool afterPost = false;
};

// The trailing space is needed: summary puts one between the status and the reason, and this
// refusal has an empty reason.
std::string plain400() { return "error 400 "; }

// Parses the whole input, then every prefix of it: a prefix that ends inside the head must
// give NeedMore, a longer one the same result as the whole input.
void checkCase(const HeadCase& c) {
    SCOPED_TRACE(c.name);
    const std::string input = c.input + c.after;
    const std::size_t headEnd = c.input.size();
    std::string want = c.want;
    // Rows leave out the consumed count, which must equal the length of input, so bytes in after
    // are never counted. An error carries no count.
    if (!want.starts_with("error ")) want += " consumed=" + std::to_string(headEnd);
    EXPECT_EQ(summary(parseRequestHead(input, c.afterPost)), want);
    for (std::size_t k = 0; k < input.size(); ++k) {
        // Each prefix is parsed by a fresh call, so the result may not depend on earlier attempts.
        std::string got = summary(parseRequestHead(std::string_view(input).substr(0, k), c.afterPost));
        // This holds for refused heads too: in these tables an error is reported once the head is
        // complete, not at the first bad byte. The input of an error row therefore has to end
        // exactly with its blank line, or this check fails.
        if (k < headEnd) {
            ASSERT_EQ(got, "need more") << "prefix of " << k << " bytes";
        } else {
            // Reached only by rows with bytes in after: "hello" behind a POST head gives prefixes
            // with 0 to 4 of its bytes, and none may alter the result. ASSERT ends checkCase, not
            // the loop over the table, so later rows still run.
            ASSERT_EQ(got, want) << "prefix of " << k << " bytes";
        }
    }
}

// Line ends may be CRLF or LF in any mix. The request line splits at single spaces, so a doubled
// space leaves an empty target and is refused. The rows fix the order of checks as well: a
// malformed field line gives 400 before the version is judged, and an unsupported version gives
// 505 before a missing Host is noticed. Host is required from HTTP/1.1 on, except for CONNECT, and
// in absolute form the target's host replaces the field's value.
const HeadCase kRequestLineCases[] = {
    {"simple get", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=example.com body=none:0 |"},
    {"bare line feeds", "GET /a?b HTTP/1.1\nHost: h\n\n",
     "GET /a?b HTTP/1.1 v1.1 path=/a query=b host=h body=none:0 |"},
    {"mixed line ends", "GET / HTTP/1.1\r\nHost: h\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 |"},
    {"decoded path", "GET /my%20dir/a%2Fb+c?x=%20 HTTP/1.1\r\nHost: h\r\n\r\n",
     "GET /my%20dir/a%2Fb+c?x=%20 HTTP/1.1 v1.1 path=/my dir/a/b+c query=x=%20 host=h body=none:0 |"},
    {"body bytes left", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n",
     "POST /up HTTP/1.1 v1.1 path=/up query= host=h body=length:5 | Content-Length=[5]", "hello"},
    {"pipelined request left", "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n",
     "GET /1 HTTP/1.1 v1.1 path=/1 query= host=h body=none:0 |", "GET /2 HTTP/1.1\r\nHost: h\r\n\r\n"},
    {"next line end left", "GET / HTTP/1.1\nHost: h\n\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 |", "\n"},
    {"lower-case method is a token", "get / HTTP/1.1\r\nHost: h\r\n\r\n",
     "get / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 |"},
    {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
     "OPTIONS * HTTP/1.1 v1.1 path=* query= host=h body=none:0 |"},
    {"absolute form host wins", "GET https://a.example/x HTTP/1.1\r\nHost: b.example\r\n\r\n",
     "GET https://a.example/x HTTP/1.1 v1.1 path=/x query= host=a.example body=none:0 |"},
    {"absolute form still needs Host field", "GET https://a.example/x HTTP/1.1\r\n\r\n",
     "error 400 missing required Host header"},
    {"connect authority without Host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
     "CONNECT example.com:443 HTTP/1.1 v1.1 path= query= host=example.com:443 body=none:0 |"},
    {"connect origin form without Host", "CONNECT /x HTTP/1.1\r\n\r\n",
     "CONNECT /x HTTP/1.1 v1.1 path=/x query= host= body=none:0 |"},
    {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n",
     "GET / HTTP/1.0 v1.0 path=/ query= host= body=none:0 close |"},
    {"minor version above 1", "GET / HTTP/1.2\r\nHost: h\r\n\r\n",
     "GET / HTTP/1.2 v1.2 path=/ query= host=h body=none:0 |"},
    {"minor version above 1 needs Host", "GET / HTTP/1.2\r\n\r\n", "error 400 missing required Host header"},
    {"missing Host", "GET / HTTP/1.1\r\n\r\n", "error 400 missing required Host header"},
    {"skips CRLF after POST", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 |", "", true},
    {"skips four CR/LF bytes after POST", "\n\r\n\rGET / HTTP/1.1\r\nHost: h\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 |", "", true},
    {"skips no more than four", "\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", plain400(), "", true},
    {"no skipping unless after POST", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", plain400()},
    {"one space", "GET /\r\nHost: h\r\n\r\n", plain400()},
    {"no space", "GET\r\nHost: h\r\n\r\n", plain400()},
    {"empty request line", "\r\nHost: h\r\n\r\n", plain400()},
    {"space after version", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n", plain400()},
    {"two spaces leave an empty target", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", plain400()},
    {"space in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", plain400()},
    {"empty method", " / HTTP/1.1\r\nHost: h\r\n\r\n", plain400()},
    {"method not a token", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", plain400()},
    {"version too long", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", plain400()},
    {"version lower case", "GET / http/1.1\r\nHost: h\r\n\r\n", plain400()},
    {"version without dot", "GET / HTTP/11\r\nHost: h\r\n\r\n", plain400()},
    {"version with letter", "GET / HTTP/1.x\r\nHost: h\r\n\r\n", plain400()},
    {"bad target", "GET foo HTTP/1.1\r\nHost: h\r\n\r\n", plain400()},
    {"bad escape in target", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", plain400()},
    {"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", plain400()},
    {"CR inside request line", "GET /\r HTTP/1.1\r\nHost: h\r\n\r\n", plain400()},
    {"HTTP/2.1", "GET / HTTP/2.1\r\nHost: h\r\n\r\n", "error 505 unsupported protocol version"},
    {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", "error 505 unsupported protocol version"},
    {"HTTP/2.0 other than the preface", "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
     "error 505 unsupported protocol version"},
    {"version checked before Host", "GET / HTTP/3.0\r\n\r\n", "error 505 unsupported protocol version"},
    {"malformed field before version", "GET / HTTP/3.0\r\nbad\r\n\r\n", plain400()},
};

// Rows that set afterPost begin with line ends: LF CR LF CR is skipped byte by byte, without
// regard to pairs. With three CRLF pairs the last one is beyond the four bytes, so it reads as an
// empty request line and gives 400.
TEST(RequestParser, ParsesRequestLines) {
    for (const auto& c : kRequestLineCases) checkCase(c);
}

// Names are brought to canonical case and values trimmed; folded lines are joined with one space,
// so "a  ", "   b " and "\tc" become "a b c". A field with an empty name is skipped together with
// its folded lines. Refusals have an order: a missing or malformed Host is reported before an
// invalid name or value, even if that stands earlier in the head. Two Host fields are refused with
// the plain 400, also when they agree and on HTTP/1.0.
const HeadCase kFieldCases[] = {
    {"canonical names and trimmed values",
     "GET / HTTP/1.1\r\nhost: h\r\ncontent-TYPE: \t text/plain \t\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | Content-Type=[text/plain]"},
    {"repeated fields keep their order", "GET / HTTP/1.1\r\nHost: h\r\nAccept: b\r\naccept: a\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | Accept=[b][a]"},
    {"obsolete folding joined with one space", "GET / HTTP/1.1\r\nHost: h\r\nX: a  \r\n   b \r\n\tc\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | X=[a b c]"},
    {"folding of blanks only", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n \t\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | X=[a]"},
    {"empty name skipped with its folding", "GET / HTTP/1.1\r\nHost: h\r\n: x\r\n y\r\nZ: z\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | Z=[z]"},
    {"empty value kept", "GET / HTTP/1.1\r\nHost: h\r\nX:\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | X=[]"},
    {"colon in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a:b\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | X=[a:b]"},
    {"tab and high bytes in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\tcaf\xc3\xa9\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | X=[a\tcaf\xc3\xa9]"},
    {"line without colon", "GET / HTTP/1.1\r\nHost: h\r\nbad\r\n\r\n", plain400()},
    {"first field line folded", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", plain400()},
    {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", plain400()},
    {"two Host fields on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", plain400()},
    {"empty Host value", "GET / HTTP/1.1\r\nHost:\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host= body=none:0 |"},
    {"IPv6 Host", "GET / HTTP/1.1\r\nHost: [::1]:8000\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=[::1]:8000 body=none:0 |"},
    {"Host with space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "error 400 malformed Host header"},
    {"Host with slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "error 400 malformed Host header"},
    {"Host with control byte", "GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n", "error 400 malformed Host header"},
    {"Host on HTTP/1.0 checked too", "GET / HTTP/1.0\r\nHost: a@b\r\n\r\n",
     "error 400 malformed Host header"},
    {"space before colon", "GET / HTTP/1.1\r\nHost: h\r\nX-A : b\r\n\r\n", "error 400 invalid header name"},
    {"name with space", "GET / HTTP/1.1\r\nHost: h\r\nX A: b\r\n\r\n", "error 400 invalid header name"},
    {"name with NUL", "GET / HTTP/1.1\r\nHost: h\r\nX\0: b\r\n\r\n"s, "error 400 invalid header name"},
    {"value with control byte",
     "GET / HTTP/1.1\r\nHost: h\r\nX: a\x01"
     "b\r\n\r\n",
     "error 400 invalid header value"},
    {"value with DEL", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", "error 400 invalid header value"},
    {"value with bare CR", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", "error 400 invalid header value"},
    {"value ending in two CRs", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\r\n\r\n",
     "error 400 invalid header value"},
    {"missing Host before invalid name", "GET / HTTP/1.1\r\nX y: z\r\n\r\n",
     "error 400 missing required Host header"},
    {"malformed Host before invalid value", "GET / HTTP/1.1\r\nA: \x01\r\nHost: a b\r\n\r\n",
     "error 400 malformed Host header"},
    {"Pragma no-cache adds Cache-Control", "GET / HTTP/1.1\r\nHost: h\r\nPragma: no-cache\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | Cache-Control=[no-cache] Pragma=[no-cache]"},
    {"Pragma keeps Cache-Control",
     "GET / HTTP/1.1\r\nHost: h\r\nPragma: no-cache\r\nCache-Control: max-age=5\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | Cache-Control=[max-age=5] Pragma=[no-cache]"},
    {"Pragma other first value",
     "GET / HTTP/1.1\r\nHost: h\r\nPragma: no-cache, x\r\nPragma: no-cache\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | Pragma=[no-cache, x][no-cache]"},
};

TEST(RequestParser, ParsesHeaderFields) {
    for (const auto& c : kFieldCases) checkCase(c);
}

// A zero length counts as no body, and repeated lengths are merged only if their text is equal: 5
// and 5 become one field, 5 and 05 are refused. On HTTP/1.1 chunked must stand alone as the single
// coding, in any case of letters; it overrides Content-Length and removes it, even if two lengths
// disagree. Another coding gives 501, before a missing Host is reported but after two Host fields
// are.
const HeadCase kFramingCases[] = {
    {"length", "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n",
     "PUT /f HTTP/1.1 v1.1 path=/f query= host=h body=length:12 | Content-Length=[12]"},
    {"zero length", "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
     "PUT /f HTTP/1.1 v1.1 path=/f query= host=h body=none:0 | Content-Length=[0]"},
    {"leading zeros", "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 007\r\n\r\n",
     "PUT /f HTTP/1.1 v1.1 path=/f query= host=h body=length:7 | Content-Length=[007]"},
    {"largest length", "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775807\r\n\r\n",
     "PUT /f HTTP/1.1 v1.1 path=/f query= host=h body=length:9223372036854775807 | "
     "Content-Length=[9223372036854775807]"},
    {"length past 63 bits", "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775808\r\n\r\n",
     plain400()},
    {"length with sign", "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\n", plain400()},
    {"negative length", "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", plain400()},
    {"hexadecimal length", "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 0x5\r\n\r\n", plain400()},
    {"empty length", "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n", plain400()},
    {"length list", "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 5\r\n\r\n", plain400()},
    {"equal lengths merged", "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
     "PUT /f HTTP/1.1 v1.1 path=/f query= host=h body=length:5 | Content-Length=[5]"},
    {"lengths 5 and 6", "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
     plain400()},
    {"lengths differ in text only",
     "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\n", plain400()},
    {"chunked", "POST /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
     "POST /f HTTP/1.1 v1.1 path=/f query= host=h body=chunked:-1 |"},
    {"chunked any case", "POST /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ChUnKeD \r\n\r\n",
     "POST /f HTTP/1.1 v1.1 path=/f query= host=h body=chunked:-1 |"},
    {"chunked drops the length",
     "POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     "POST /f HTTP/1.1 v1.1 path=/f query= host=h body=chunked:-1 |"},
    {"chunked drops disagreeing lengths",
     "POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n"
     "Transfer-Encoding: chunked\r\n\r\n",
     "POST /f HTTP/1.1 v1.1 path=/f query= host=h body=chunked:-1 |"},
    {"gzip", "POST /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "error 501 "},
    {"gzip then chunked", "POST /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     "error 501 "},
    {"two chunked fields",
     "POST /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     "error 501 "},
    {"empty coding", "POST /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\r\n", "error 501 "},
    {"coding refused before missing Host", "POST /f HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
     "error 501 "},
    {"two Hosts before coding", "POST /f HTTP/1.1\r\nHost: a\r\nHost: b\r\nTransfer-Encoding: gzip\r\n\r\n",
     plain400()},
    {"coding ignored on HTTP/1.0", "POST /f HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n",
     "POST /f HTTP/1.0 v1.0 path=/f query= host= body=none:0 close |"},
    {"chunked ignored on HTTP/1.0",
     "POST /f HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n"
     "Transfer-Encoding: x\x01\r\n\r\n",
     "POST /f HTTP/1.0 v1.0 path=/f query= host= body=length:3 close | Content-Length=[3]"},
    {"HEAD with length 5", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", plain400()},
    {"HEAD with length 0", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
     "HEAD / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | Content-Length=[0]"},
    {"HEAD with two lengths 0",
     "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n",
     "HEAD / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | Content-Length=[0]"},
    {"HEAD with length 00", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 00\r\n\r\n", plain400()},
    {"HEAD chunked has no body", "HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
     "HEAD / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 |"},
    {"GET may declare a body", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=length:5 | Content-Length=[5]"},
    {"trailer naming a body field",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Length\r\n\r\n",
     plain400()},
    {"trailer list naming the coding",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum, transfer-encoding\r\n\r\n",
     plain400()},
    {"trailer naming itself",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: x\r\nTrailer: TRAILER\r\n\r\n",
     plain400()},
    {"trailer naming another field",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n",
     "POST / HTTP/1.1 v1.1 path=/ query= host=h body=chunked:-1 | Trailer=[X-Sum]"},
    {"trailer without chunked",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTrailer: Content-Length\r\n\r\n",
     "POST / HTTP/1.1 v1.1 path=/ query= host=h body=length:1 | Content-Length=[1] Trailer=[Content-Length]"},
};

// HTTP/1.0 heads lose Transfer-Encoding unread: a control byte in its value causes no refusal, and
// a Content-Length of 3 frames the body. HEAD has no body here, so chunked is dropped and a length
// other than the text 0 is refused, 00 included. A Trailer naming Content-Length,
// Transfer-Encoding or Trailer itself is refused only with a chunked body.
TEST(RequestParser, FramesBodies) {
    for (const auto& c : kFramingCases) checkCase(c);
}

const HeadCase kWishCases[] = {
    {"HTTP/1.1 keeps by default", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 |"},
    {"HTTP/1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 close | Connection=[Close]"},
    {"HTTP/1.1 close in a list", "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive , close\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 close | Connection=[keep-alive , close]"},
    {"HTTP/1.1 close in a second field",
     "GET / HTTP/1.1\r\nHost: h\r\nConnection: te\r\nConnection: close\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 close | Connection=[te][close]"},
    {"HTTP/1.1 closed is no token", "GET / HTTP/1.1\r\nHost: h\r\nConnection: closed\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | Connection=[closed]"},
    {"HTTP/1.0 closes by default", "GET / HTTP/1.0\r\nHost: h\r\n\r\n",
     "GET / HTTP/1.0 v1.0 path=/ query= host=h body=none:0 close |"},
    {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
     "GET / HTTP/1.0 v1.0 path=/ query= host= body=none:0 keep-alive | Connection=[Keep-Alive]"},
    {"HTTP/1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
     "GET / HTTP/1.0 v1.0 path=/ query= host= body=none:0 close | Connection=[keep-alive, close]"},
    {"HTTP/1.1 keep-alive is no wish", "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | Connection=[keep-alive]"},
    {"continue with a length",
     "PUT /f HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n",
     "PUT /f HTTP/1.1 v1.1 path=/f query= host=h body=length:5 continue |"
     " Content-Length=[5] Expect=[100-Continue]"},
    {"continue with chunked",
     "PUT /f HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
     "PUT /f HTTP/1.1 v1.1 path=/f query= host=h body=chunked:-1 continue | Expect=[100-continue]"},
    {"continue without body", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | Expect=[100-continue]"},
    {"continue on HTTP/1.0", "PUT /f HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
     "PUT /f HTTP/1.0 v1.0 path=/f query= host= body=length:5 close |"
     " Content-Length=[5] Expect=[100-continue]"},
    {"continue in a list",
     "PUT /f HTTP/1.1\r\nHost: h\r\nExpect: foo, 100-continue\r\nContent-Length: 5\r\n\r\n",
     "PUT /f HTTP/1.1 v1.1 path=/f query= host=h body=length:5 continue |"
     " Content-Length=[5] Expect=[foo, 100-continue]"},
    {"other expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue-please\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 expect-failed | Expect=[100-continue-please]"},
    {"other expectation on HTTP/1.0", "GET / HTTP/1.0\r\nExpect: foo\r\n\r\n",
     "GET / HTTP/1.0 v1.0 path=/ query= host= body=none:0 close expect-failed | Expect=[foo]"},
    {"empty expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect:\r\n\r\n",
     "GET / HTTP/1.1 v1.1 path=/ query= host=h body=none:0 | Expect=[]"},
    {"preface", "PRI * HTTP/2.0\r\n\r\n",
     "PRI * HTTP/2.0 v2.0 path=* query= host= body=none:-1 close preface |", "SM\r\n\r\n"},
    {"preface with bare line feeds", "PRI * HTTP/2.0\n\n",
     "PRI * HTTP/2.0 v2.0 path=* query= host= body=none:-1 close preface |"},
    {"preface line with fields is a request", "PRI * HTTP/2.0\r\nHost: h\r\n\r\n",
     "PRI * HTTP/2.0 v2.0 path=* query= host=h body=none:0 |"},
    {"preface line with fields needs Host", "PRI * HTTP/2.0\r\nX: y\r\n\r\n",
     "error 400 missing required Host header"},
    {"PRI with another target", "PRI / HTTP/2.0\r\n\r\n", "error 505 unsupported protocol version"},
    {"another method with the preface target", "GET * HTTP/2.0\r\n\r\n",
     "error 505 unsupported protocol version"},
};

// PRI * HTTP/2.0 is the preface only if no field follows; it then sets close, has length -1 and
// needs no Host, and the bytes SM behind it stay unread. With a field it is treated as an ordinary
// request, for which Host is required. With another method or target the same version gives 505.
TEST(RequestParser, ReadsWishesAndPreface) {
    for (const auto& c : kWishCases) checkCase(c);
}

// A head of `size` bytes whose one padding field fills what the rest leaves.
std::string headOfSize(std::size_t size, std::string_view lineEnd = "\r\n") {
    std::string head = "GET / HTTP/1.1" + std::string(lineEnd) + "Host: h" + std::string(lineEnd) + "X-Pad: ";
    std::string end = std::string(lineEnd) + std::string(lineEnd);
    // With CRLF the fixed parts take 36 bytes, 32 in front of the padding and 4 behind it, so a
    // size of 100 leaves 64 letters; with LF they take 32. A smaller size would wrap the unsigned
    // subtraction and ask for an enormous padding.
    head.append(size - head.size() - end.size(), 'a');
    return head + end;
}

TEST(RequestParser, LimitsHeadSize) {
    struct Case {
        std::string_view name;
        std::string input;
        bool afterPost;
        std::string want;  // "ok <consumed>", "need more" or "error 431 "
    };
    const std::string atLimit = headOfSize(kMaxHeadBytes);
    // One byte longer than allowed, and its first kMaxHeadBytes bytes lack just the final LF. Cut
    // there, it shows that the limit is reached even though a single byte would have completed the
    // head.
    const std::string overLimit = headOfSize(kMaxHeadBytes + 1);
    // Twice kMaxHeadBytes of body are put behind this head, and it must still parse: the limit
    // applies to the head, not to all the bytes in the buffer.
    const std::string smallHead = "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n";
    // A head of exactly kMaxHeadBytes is accepted, whatever lies behind it. Without an end, the
    // buffer gives 431 as soon as it holds that many bytes, as no longer head could be accepted,
    // and NeedMore one byte earlier. Skipped CR and LF bytes use up the allowance: 2 of them and a
    // head of kMaxHeadBytes - 2 bytes just fit, one byte more does not.
    const Case cases[] = {
        {"head at the limit", atLimit, false, "ok " + std::to_string(kMaxHeadBytes)},
        {"bare LF head at the limit", headOfSize(kMaxHeadBytes, "\n"), false,
         "ok " + std::to_string(kMaxHeadBytes)},
        {"head at the limit with more behind", atLimit + "GET / HTTP/1.1\r\n", false,
         "ok " + std::to_string(kMaxHeadBytes)},
        {"one byte over", overLimit, false, "error 431 "},
        {"limit reached without an end", overLimit.substr(0, kMaxHeadBytes), false, "error 431 "},
        {"one byte short of the limit without an end", overLimit.substr(0, kMaxHeadBytes - 1), false,
         "need more"},
        {"skipped bytes count", "\r\n" + headOfSize(kMaxHeadBytes - 2), true,
         "ok " + std::to_string(kMaxHeadBytes)},
        {"skipped bytes push it over", "\r\n" + headOfSize(kMaxHeadBytes - 1), true, "error 431 "},
        {"small head before a large body", smallHead + std::string(2 * kMaxHeadBytes, 'b'), false,
         "ok " + std::to_string(smallHead.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseRequestHead(c.input, c.afterPost);
        std::string got = summary(r);
        // A parsed head is reduced to its consumed count; the line from summary would carry the
        // whole padding. Errors and NeedMore keep the text of summary.
        if (const auto* p = std::get_if<http1::ParsedHead>(&r)) got = "ok " + std::to_string(p->consumed);
        EXPECT_EQ(got, c.want);
    }
}

// The expected text is the whole reply. It has no Content-Length, so the body ends where the
// connection closes, which the Connection: close field announces.
TEST(RequestParser, WritesErrorReplies) {
    struct Case {
        std::string_view name;
        HeadError error;
        std::string_view want;
    };
    // A reason is appended after a colon both in the status line and in the body; an empty one
    // leaves no colon behind. 501 stands apart, with a body text that differs from its status
    // line.
    const Case cases[] = {
        {"plain 400",
         {400, ""},
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         "400 Bad Request"},
        {"400 with reason",
         {400, "missing required Host header"},
         "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         "400 Bad Request: missing required Host header"},
        {"431",
         {431, ""},
         "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n431 Request Header Fields Too Large"},
        {"501",
         {501, ""},
         "HTTP/1.1 501 Not Implemented\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         "Unsupported transfer encoding"},
        {"505",
         {505, "unsupported protocol version"},
         "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         "505 HTTP Version Not Supported: unsupported protocol version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http1::headErrorReply(c.error), c.want);
    }
}

// The refusals the parser makes end in the replies the connection writes.
TEST(RequestParser, RefusalsMatchTheirReplies) {
    struct Case {
        std::string_view name;
        std::string_view input;
        // Includes the closing CRLF, so the match proves that nothing follows the reason, or that
        // there is none, as in "400 Bad Request".
        std::string_view statusLine;
    };
    const Case cases[] = {
        {"malformed", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"missing Host", "GET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request: missing required Host header\r\n"},
        {"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
         "HTTP/1.1 400 Bad Request: malformed Host header\r\n"},
        {"invalid name", "GET / HTTP/1.1\r\nHost: h\r\n(: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request: invalid header name\r\n"},
        {"invalid value", "GET / HTTP/1.1\r\nHost: h\r\nX: \x01\r\n\r\n",
         "HTTP/1.1 400 Bad Request: invalid header value\r\n"},
        {"coding", "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: br\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\n"},
        {"version", "GET / HTTP/2.1\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseRequestHead(c.input, false);
        const auto* e = std::get_if<HeadError>(&r);
        // e points into r and is null for any other alternative, so the test stops here before it
        // would be read through.
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(http1::headErrorReply(*e).starts_with(c.statusLine)) << http1::headErrorReply(*e);
    }
}

}  // namespace
