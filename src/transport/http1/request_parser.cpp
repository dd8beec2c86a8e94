/*
 * Turns the bytes at the front of a connection into a checked request head, a request for more
 * bytes or a refusal, without doing I/O or keeping state between calls. parseRequestHead first
 * finds where the head ends, then parses the request line and the fields, settles the body framing
 * and the connection wishes, and applies the final checks. The steps share one RequestHead and
 * hand a refusal up as an optional error, so the first step that objects decides the reply. Their
 * order matters: later steps read the version, length and fields that earlier ones stored.
 * headErrorReply turns a refusal into the bytes to send.
 */
#include "transport/http1/request_parser.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "http/request_target.h"
#include "http/text.h"
#include "http/status.h"

namespace http1 {

namespace {

using http::equalsIgnoreCase;
using http::listHolds;
using http::parseDecimal;
using http::trimOws;

using http::Header;

// No Content-Length is sent with a refusal, so the close announced here is what marks the end of
// its body.
constexpr std::string_view kErrorReplyHeader =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
constexpr std::size_t kMaxSkippedAfterPost = 4;

// The texts of the refusals that name their reason.
constexpr std::string_view kUnsupportedVersion = "unsupported protocol version";
constexpr std::string_view kMissingHost = "missing required Host header";
constexpr std::string_view kMalformedHost = "malformed Host header";
constexpr std::string_view kInvalidName = "invalid header name";
constexpr std::string_view kInvalidValue = "invalid header value";

// The outcome of a step that may refuse the head: nullopt lets it pass. (An optional rather
// than std::expected<void, HeadError> keeps this pure core buildable by the fuzzing compiler.)
using Refusal = std::optional<HeadError>;

HeadError malformed() { return HeadError{400, ""}; }

HeadError refused(int status, std::string_view reason) { return HeadError{status, std::string(reason)}; }

bool isOws(char c) { return c == ' ' || c == '\t'; }

bool isToken(std::string_view s) {
    return !s.empty() &&
           std::ranges::all_of(s, [](char c) { return http::isTokenChar(static_cast<unsigned char>(c)); });
}

// Looks through repeated fields too: "Connection: close" is found even when it is the second
// Connection field. An absent field gives false.
bool fieldHolds(const Header& header, std::string_view name, std::string_view token) {
    const Header::Values* values = header.values(name);
    return values != nullptr &&
           std::ranges::any_of(*values, [&](const std::string& v) { return listHolds(v, token); });
}

// Tab and bytes from 0x80 up pass; the other control characters and DEL do not.
bool isValidFieldValue(std::string_view v) {
    return std::ranges::none_of(v, [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

// Checks the characters, not the structure of a host and port. An empty value passes.
bool isValidHostValue(std::string_view v) {
    return std::ranges::all_of(v, [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        // Setting bit 0x20 folds upper case onto lower case, so one range test covers both; bytes
        // from 0x80 up stay above 'z' and fail.
        if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
        return std::string_view("!$%&'()*+,-.:;=[]_~").find(ch) != std::string_view::npos;
    });
}

// Offset just past the empty line that ends a head whose request line begins at `start`, or
// npos while that line has not arrived.
std::size_t findHeadEnd(std::string_view input, std::size_t start) {
    // The request line's own line feed is passed first, so an empty line in its place does not
    // count as the end of the head.
    std::size_t pos = input.find('\n', start);
    if (pos == std::string_view::npos) return pos;
    ++pos;
    while (true) {
        std::size_t nl = input.find('\n', pos);
        if (nl == std::string_view::npos) return nl;
        // In "GET / HTTP/1.1\r\nA: b\r\n\r\n" the third line starts at 22 and its line feed is at
        // 23, after a CR, so the result is 24.
        if (nl == pos || (nl == pos + 1 && input[pos] == '\r')) return nl + 1;
        pos = nl + 1;
    }
}

// Takes the next line off the front of `rest`, without its CRLF or bare LF.
std::string_view takeLine(std::string_view& rest) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Accepts one digit on either side of the dot and nothing around them. Versions such as 2.0 pass
// here and are left to checkHead, which answers 505 rather than a plain 400.
bool parseVersion(std::string_view v, int& major, int& minor) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (v.size() != 8 || !v.starts_with("HTTP/") || !digit(v[5]) || v[6] != '.' || !digit(v[7])) {
        return false;
    }
    major = v[5] - '0';
    minor = v[7] - '0';
    return true;
}

Refusal parseRequestLine(std::string_view line, RequestHead& head) {
    std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return malformed();
    // A further space ends up in the version and fails its length test: "GET /a b HTTP/1.1" gives
    // the version "b HTTP/1.1", ten characters instead of eight.
    std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return malformed();
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    if (!isToken(method)) return malformed();
    if (!parseVersion(version, head.protoMajor, head.protoMinor)) return malformed();
    auto parsed = http::parseRequestTarget(method, target);
    if (!parsed) return malformed();
    head.method = method;
    head.target = target;
    head.proto = version;
    head.url = std::move(parsed->url);
    head.host = std::move(parsed->host);
    return {};
}

// The field lines between the request line and the empty line. Obsolete line folding
// (RFC 7230 section 3.2.4) joins a continuation to the value with one space.
Refusal parseFields(std::string_view lines, Header& header) {
    std::string name;
    std::string value;
    bool pending = false;
    Header::Appender fields(header);
    // A field is stored only when the next one starts or the lines run out, because continuation
    // lines may still extend its value. A field with an empty name is left out.
    auto flush = [&] {
        if (pending && !name.empty()) fields.add(name, std::string(trimOws(value)));
        pending = false;
    };
    while (!lines.empty()) {
        std::string_view line = takeLine(lines);
        if (!line.empty() && isOws(line.front())) {
            // A continuation needs a field before it, so a blank at the start of the first field
            // line refuses the head.
            if (!pending) return malformed();
            value += ' ';
            value += trimOws(line);
            continue;
        }
        flush();
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return malformed();
        name = line.substr(0, colon);
        value = trimOws(line.substr(colon + 1));
        pending = true;
    }
    flush();
    fields.finish();
    return {};
}

// Transfer-Encoding and Content-Length (RFC 7230 section 3.3.3), hardened against request
// smuggling: disagreeing lengths and lengths on HEAD are refused.
Refusal applyBodyFraming(RequestHead& head) {
    Header& header = head.header;
    bool chunked = false;
    if (const Header::Values* te = header.values("Transfer-Encoding")) {
        // Both answers are worked out before the erase below, which ends the life of the list `te`
        // points to.
        bool single = te->size() == 1;
        bool isChunked = single && equalsIgnoreCase(trimOws(te->front()), "chunked");
        header.erase("Transfer-Encoding");
        // Before HTTP/1.1 the coding is ignored and Content-Length alone decides the framing. From
        // 1.1 on, a repeated field or a value such as "gzip, chunked" gives 501.
        if (atLeast11(head)) {
            if (!isChunked) return HeadError{501, ""};
            chunked = true;
            // Chunked framing wins over a length; dropping the field keeps the code below and the
            // handler from seeing a second, competing length.
            header.erase("Content-Length");
        }
    }

    if (const Header::Values* lengths = header.values("Content-Length"); lengths && lengths->size() > 1) {
        // A copy, because set() replaces the list that `lengths` points into. Values "5" and "5"
        // collapse to one "5"; "5" and "6" are refused.
        std::string first(trimOws(lengths->front()));
        for (const std::string& v : *lengths) {
            if (trimOws(v) != first) return malformed();
        }
        header.set("Content-Length", std::move(first));
    }
    const Header::Values* lengths = header.values("Content-Length");

    if (head.method == "HEAD") {
        // The comparison is with the text, so a single "0" passes while "00" is refused.
        if (lengths && !(lengths->size() == 1 && lengths->front() == "0")) return malformed();
    } else if (chunked) {
        head.framing = BodyFraming::Chunked;
        head.contentLength = -1;
    } else if (lengths) {
        auto n = parseDecimal(trimOws(lengths->front()));
        if (!n) return malformed();
        head.contentLength = *n;
        // "12" gives Length with 12 bytes to read; "0" gives None, which keeps the promise that
        // Length means more than zero bytes.
        head.framing = *n > 0 ? BodyFraming::Length : BodyFraming::None;
    }

    // A trailer must not reframe the body it ends (RFC 7230 section 4.1.2).
    if (const Header::Values* trailers = header.values("Trailer"); chunked && trailers) {
        for (std::string_view v : *trailers) {
            // Walks the comma-separated names. "X-Sum, content-length" is refused at its second
            // item, since the names are compared in canonical form.
            while (true) {
                std::size_t comma = v.find(',');
                std::string key = http::canonicalHeaderKey(trimOws(v.substr(0, comma)));
                if (key == "Transfer-Encoding" || key == "Trailer" || key == "Content-Length") {
                    return malformed();
                }
                if (comma == std::string_view::npos) break;
                v.remove_prefix(comma + 1);
            }
        }
    }
    return {};
}

// Needs the version and contentLength already set, so it runs after applyBodyFraming.
void applyConnectionWishes(RequestHead& head) {
    bool close = fieldHolds(head.header, "Connection", "close");
    if (head.protoMajor == 1 && head.protoMinor == 0) {
        bool keepAlive = fieldHolds(head.header, "Connection", "keep-alive");
        // HTTP/1.0 closes unless asked otherwise, and "close" beats "keep-alive" when both are
        // present. Later versions stay open unless "close" is given.
        head.wantsClose = close || !keepAlive;
        head.keepAliveWish = keepAlive && !close;
    } else {
        head.wantsClose = close;
    }

    const std::string* expect = head.header.get("Expect");
    if (expect == nullptr) return;
    if (listHolds(*expect, "100-continue")) {
        // A chunked body has length -1 and so counts as one to wait for. On HTTP/1.0 the
        // expectation is ignored, and neither flag is set.
        head.expectContinue = atLeast11(head) && head.contentLength != 0;
    } else if (!expect->empty()) {
        head.expectUnsupported = true;
    }
}

// The checks made once the head is parsed, in the order their replies take precedence.
Refusal checkHead(const RequestHead& head, bool prefaceLine) {
    // A preface line followed by fields gets past this test but is not a preface, so without a
    // Host it is refused just below with 400.
    if (head.protoMajor != 1 && !prefaceLine) return refused(505, kUnsupportedVersion);
    const Header::Values* hosts = head.header.values("Host");
    if (atLeast11(head) && !head.isPreface && head.method != "CONNECT" && hosts == nullptr) {
        return refused(400, kMissingHost);
    }
    // Looking at the first value is enough: parseRequestHead has already refused a head with
    // several Host fields.
    if (hosts != nullptr && !isValidHostValue(hosts->front())) return refused(400, kMalformedHost);
    for (const auto& [name, values] : head.header) {
        if (!isToken(name)) return refused(400, kInvalidName);
        if (!std::ranges::all_of(values, isValidFieldValue)) return refused(400, kInvalidValue);
    }
    return {};
}

}  // namespace

bool atLeast11(const RequestHead& head) {
    return head.protoMajor > 1 || (head.protoMajor == 1 && head.protoMinor >= 1);
}

std::size_t skippedAfterPost(std::string_view input, bool afterPost) {
    // Stops at four: after a POST, a fifth line feed is taken as an empty request line and the
    // head is refused with 400.
    std::size_t n = 0;
    while (afterPost && n < std::min(input.size(), kMaxSkippedAfterPost) && (input[n] == '\r' || input[n] == '\n')) ++n;
    return n;
}

std::variant<ParsedHead, NeedMore, HeadError> parseRequestHead(std::string_view input, bool afterPost) {
    const std::size_t start = skippedAfterPost(input, afterPost);
    // The search stops at the limit even if `input` holds more, so the verdict does not depend on
    // how much was read at once. A head that ends exactly at the limit is accepted.
    std::size_t end = findHeadEnd(input.substr(0, std::min(input.size(), kMaxHeadBytes)), start);
    if (end == std::string_view::npos) {
        if (input.size() >= kMaxHeadBytes) return HeadError{431, ""};
        return NeedMore{};
    }

    ParsedHead parsed{RequestHead{}, end};
    RequestHead& head = parsed.head;
    std::string_view rest = input.substr(start, end - start);
    std::string_view requestLine = takeLine(rest);
    // What is left ends with the empty line, "\n" or "\r\n"; the field lines come before it.
    std::string_view fieldLines = rest.substr(0, rest.size() - 1);
    // With no fields, `rest` is just "\r\n", and dropping both characters leaves an empty view,
    // which the preface test below relies on.
    if (fieldLines.ends_with('\r')) fieldLines.remove_suffix(1);

    if (auto refusal = parseRequestLine(requestLine, head)) return *refusal;
    if (auto refusal = parseFields(fieldLines, head.header)) return *refusal;
    // Refused even when the values agree or the target names a host itself.
    if (const Header::Values* hosts = head.header.values("Host"); hosts && hosts->size() > 1) {
        return malformed();
    }

    // RFC 7234 section 5.4: "Pragma: no-cache" is HTTP/1.0's "Cache-Control: no-cache".
    if (const std::string* pragma = head.header.get("Pragma");
        pragma && *pragma == "no-cache" && !head.header.has("Cache-Control")) {
        head.header.set("Cache-Control", "no-cache");
    }

    bool prefaceLine = head.method == "PRI" && head.target == "*" && head.proto == "HTTP/2.0";
    head.isPreface = prefaceLine && fieldLines.empty();
    if (auto refusal = applyBodyFraming(head)) return *refusal;
    applyConnectionWishes(head);
    // Comes after applyConnectionWishes, which assigns wantsClose and would otherwise undo this.
    if (head.isPreface) {
        head.contentLength = -1;
        head.wantsClose = true;
    }
    if (auto refusal = checkHead(head, prefaceLine)) return *refusal;

    // A host named by the request target takes precedence over the field.
    if (head.host.empty()) {
        if (const std::string* host = head.header.get("Host")) head.host = *host;
    }
    // Last, because checkHead and the fallback above still read the field.
    head.header.erase("Host");
    return parsed;
}

// The body repeats the status text: a missing Host gives "400 Bad Request: missing required Host
// header" in both the status line and the body. A 501 without a reason has its own body text
// instead.
std::string headErrorReply(const HeadError& e) {
    std::string status = std::to_string(e.status);
    status += ' ';
    status += http::statusText(e.status);
    if (!e.reason.empty()) {
        status += ": ";
        status += e.reason;
    }
    std::string out = "HTTP/1.1 " + status;
    out += kErrorReplyHeader;
    out += e.status == 501 && e.reason.empty() ? std::string("Unsupported transfer encoding") : status;
    return out;
}

}  // namespace http1
