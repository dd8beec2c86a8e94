// A handler that throws, over a real TLS connection: the protocol engines log the failure,
// abandon the reply and, for HTTP/2, keep the connection.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <regex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "http/handler.h"
#include "http2/frame_builder.h"
#include "tls/loopback.h"
#include "transport/http1/connection.h"
#include "transport/http2/connection.h"
#include "transport/http2/error_code.h"
#include "transport/http2/frame.h"
#include "transport/http2/hpack/decoder.h"
#include "transport/tls/address.h"

namespace {

using namespace tls::test;
using http2::test::Bytes;

// ---- The log ----

// Standard error goes to a temporary file from construction until finish(), which returns
// what was written there.
class StderrCapture {
public:
    StderrCapture() : file(std::tmpfile()) {
        std::fflush(stderr);
        if (file == nullptr) return;
        saved = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file), STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        if (file != nullptr) std::fclose(file);
    }
    bool capturing() const { return saved >= 0; }

    std::string finish() {
        console::flushThreadLog();
        restore();
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(::fileno(file), buffer, sizeof buffer, at);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return text;
    }

private:
    void restore() {
        if (saved < 0) return;
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        saved = -1;
    }

    std::FILE* file;
    int saved = -1;
};

// One log line, without its date-time header and line feed, and the stack trace's frame lines
// (tab first) that follow it.
struct LogEntry {
    std::string message;
    int traceFrames = 0;
};

// A line that is neither a log line nor a frame under one becomes an entry of its own, so that
// it shows in a failure.
std::vector<LogEntry> parseLog(std::string_view log) {
    static const std::regex kHeader(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    constexpr std::size_t kHeaderSize = 20;
    std::vector<LogEntry> entries;
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        const std::string_view line = log.substr(0, end);
        log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
        const std::string header(line.substr(0, kHeaderSize));
        if (std::regex_match(header, kHeader)) {
            entries.push_back({std::string(line.substr(kHeaderSize)), 0});
        } else if (line.starts_with('\t') && line.size() > 1 && !entries.empty()) {
            ++entries.back().traceFrames;
        } else {
            entries.push_back({"unexpected line: " + std::string(line), 0});
        }
    }
    return entries;
}

// The whole log must be this one line with a stack trace under it.
void expectOnePanicLine(const std::string& log, const std::string& want) {
    const std::vector<LogEntry> entries = parseLog(log);
    ASSERT_EQ(entries.size(), 1u) << log;
    EXPECT_EQ(entries[0].message, want);
    EXPECT_GE(entries[0].traceFrames, 1) << log;
}

// ---- The handler ----

enum class Failure { Exception, Value };

constexpr std::string_view kAnsweredTarget = "/second";
constexpr std::string_view kAnsweredBody = "second";

// Writes `body`, then throws std::runtime_error("boom") or, for Failure::Value, an int. A
// request for kAnsweredTarget is answered instead.
class FailingHandler final : public http::Handler {
public:
    FailingHandler(std::string body_, Failure failure_) : body(std::move(body_)), failure(failure_) {}

    asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
        ++calls;
        if (r.target == kAnsweredTarget) {
            auto answering = w.write(kAnsweredBody);
            auto answered = co_await std::move(answering);
            EXPECT_TRUE(answered.has_value()) << answered.error().text;
            co_return;
        }
        auto writing = w.write(std::string_view(body));
        auto written = co_await std::move(writing);
        EXPECT_TRUE(written.has_value()) << written.error().text;
        if (failure == Failure::Exception) throw std::runtime_error("boom");
        throw 42;
    }

    int calls = 0;

private:
    std::string body;
    Failure failure;
};

// ---- The client ----

std::uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

struct Received {
    std::string bytes;
    int endError = SSL_ERROR_NONE;   // how the last read failed: ZERO_RETURN for close_notify
};

// Everything until the server's end, or until a read fails otherwise (the socket's timeout).
Received readToEnd(SSL* ssl) {
    Received got;
    char buffer[16384];
    for (;;) {
        std::size_t n = 0;
        const int r = SSL_read_ex(ssl, buffer, sizeof buffer, &n);
        if (r != 1) {
            got.endError = SSL_get_error(ssl, r);
            ERR_clear_error();
            return got;
        }
        got.bytes.append(buffer, n);
    }
}

http::TlsInfo tlsInfo(tls::TlsStream& stream) {
    return {stream.version(), stream.cipherSuite(), stream.alpn(), stream.serverName()};
}

std::string panicLine(std::string_view prefix, std::uint16_t port) {
    return std::string(prefix) + ": panic serving 127.0.0.1:" + std::to_string(port) + ": boom";
}

// ---- HTTP/1.x ----

// Fits the HTTP/1 reply buffer (2048 bytes): nothing reaches the connection before the
// handler returns.
constexpr std::string_view kShortBody = "partial";
// Past the reply buffer and within the connection's 16384-byte write gather: the head and
// this body, as one chunk, wait unsent in the connection's write buffer when the handler throws.
const std::string kGatheredBody(3000, 'x');

std::string chunk(std::string_view data) {
    char size[20];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size, static_cast<std::size_t>(n)) + std::string(data) + "\r\n";
}

TEST(PanicHttp1, LogsTheFailureSendsWhatWasBufferedAndCloses) {
    struct Case {
        std::string_view name;
        std::string_view alpn;
        std::string body;
        Failure failure;
        bool reachesConnection;   // the reply's head and body were in the connection's buffer
    };
    const Case cases[] = {
        {"ALPN http/1.1, body in the reply buffer", kOfferHttp11, std::string(kShortBody), Failure::Exception, false},
        {"no ALPN, body in the connection's buffer", kOfferNone, kGatheredBody, Failure::Exception, true},
        {"a failure without a value", kOfferHttp11, kGatheredBody, Failure::Value, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailingHandler handler(c.body, c.failure);
        std::uint16_t port = 0;
        Received got;
        auto client = [&](SSL* ssl, int fd) {
            port = localPort(fd);
            clientWrite(ssl, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
            got = readToEnd(ssl);
        };
        auto server = [&](tls::TlsStream& stream) -> asio::awaitable<void> {
            const std::string remote = tls::addressText(stream.socket().remote_endpoint());
            const http::TlsInfo info = tlsInfo(stream);
            auto serving = http1::serveConnection(stream, handler, remote, info);
            co_await std::move(serving);
            // As the server does once serveConnection returns.
            auto closing = stream.close();
            co_await std::move(closing);
        };
        StderrCapture capture;
        ASSERT_TRUE(capture.capturing());
        runConnection(client, server, TLS1_3_VERSION, c.alpn);
        const std::string log = capture.finish();

        EXPECT_EQ(handler.calls, 1);
        EXPECT_EQ(got.endError, SSL_ERROR_ZERO_RETURN) << "the connection did not end";
        if (c.failure == Failure::Exception) {
            expectOnePanicLine(log, panicLine("http", port));
        } else {
            EXPECT_EQ(log, "");
        }
        if (!c.reachesConnection) {
            EXPECT_EQ(got.bytes, "");
            continue;
        }
        const std::size_t headEnd = got.bytes.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << got.bytes.substr(0, 256);
        const std::string head = got.bytes.substr(0, headEnd + 2);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
        EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
        // The one chunk and no last chunk: the client can tell the reply is cut short.
        const std::string rest = got.bytes.substr(headEnd + 4);
        const std::string want = chunk(c.body);
        EXPECT_EQ(rest.size(), want.size());
        EXPECT_TRUE(rest == want) << "the body differs from one chunk of the handler's bytes";
    }
}

// ---- HTTP/2 ----

using http2::FrameType;

std::string wire(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A GET for `path` as literals without indexing, names from the static table (RFC 7541 §6.2.2);
// every value is shorter than 127 octets, so its length fits the first octet.
Bytes requestBlock(std::string_view path) {
    Bytes block;
    auto literal = [&](std::uint8_t nameIndex, std::string_view value) {
        block.push_back(nameIndex);
        block.push_back(static_cast<std::uint8_t>(value.size()));
        block.insert(block.end(), value.begin(), value.end());
    };
    literal(2, "GET");         // :method
    literal(7, "https");       // :scheme
    literal(4, path);          // :path
    literal(1, "localhost");   // :authority
    return block;
}

Bytes requestFrame(std::uint32_t streamId, std::string_view path) {
    const auto flags = static_cast<std::uint8_t>(http2::flag::EndStream | http2::flag::EndHeaders);
    return http2::test::frame(static_cast<std::uint8_t>(FrameType::Headers), flags, streamId, requestBlock(path));
}

constexpr std::size_t kFrameHeaderSize = 9;
constexpr std::size_t kRstStreamSize = 4;

std::optional<std::string> readExact(SSL* ssl, std::size_t size) {
    std::string got(size, '\0');
    for (std::size_t have = 0; have < size;) {
        std::size_t n = 0;
        if (SSL_read_ex(ssl, got.data() + have, size - have, &n) != 1) {
            ERR_clear_error();
            return std::nullopt;
        }
        have += n;
    }
    return got;
}

// What the client saw of one stream, up to its end.
struct StreamSeen {
    std::optional<std::uint32_t> resetCode;   // RST_STREAM's error code
    bool endStream = false;                   // a frame with END_STREAM
    std::string status;
    std::string data;
    bool goaway = false;
    bool connectionEnded = false;
};

// The server's side of a connection as the client reads it: acknowledges SETTINGS and keeps
// one HPACK decoder for every header block.
class Http2Reader {
public:
    explicit Http2Reader(SSL* ssl_) : ssl(ssl_) {}

    // Reads frames until stream `id` ends (RST_STREAM, END_STREAM), a GOAWAY comes or the
    // connection ends.
    StreamSeen readStream(std::uint32_t id) {
        constexpr int kMaxFrames = 256;
        StreamSeen seen;
        for (int i = 0; i < kMaxFrames; ++i) {
            auto header = readExact(ssl, kFrameHeaderSize);
            const auto* h = header ? reinterpret_cast<const std::uint8_t*>(header->data()) : nullptr;
            const std::size_t length = h ? std::size_t{h[0]} << 16 | std::size_t{h[1]} << 8 | h[2] : 0;
            auto payload = h ? readExact(ssl, length) : std::nullopt;
            if (!payload) {
                seen.connectionEnded = true;
                return seen;
            }
            const auto type = static_cast<FrameType>(h[3]);
            const std::uint8_t flags = h[4];
            const std::uint32_t stream = (std::uint32_t{h[5]} << 24 | std::uint32_t{h[6]} << 16 |
                                          std::uint32_t{h[7]} << 8 | h[8]) & 0x7fffffff;
            const auto* p = reinterpret_cast<const std::uint8_t*>(payload->data());
            if (type == FrameType::Settings && (flags & http2::flag::Ack) == 0) {
                clientWrite(ssl, wire(http2::test::frame(static_cast<std::uint8_t>(FrameType::Settings),
                                                         http2::flag::Ack, 0, {})));
            } else if (type == FrameType::Goaway) {
                seen.goaway = true;
                return seen;
            } else if (type == FrameType::Headers || type == FrameType::Continuation) {
                StatusSink sink;
                auto decoded = decoder.decode(std::span(p, length), (flags & http2::flag::EndHeaders) != 0, sink);
                EXPECT_TRUE(decoded.has_value()) << "the server's header block does not decode";
                if (stream == id && !sink.status.empty()) seen.status = sink.status;
            }
            if (stream != id) continue;
            if (type == FrameType::RstStream && length == kRstStreamSize) {
                seen.resetCode = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
                return seen;
            }
            if (type == FrameType::Data) seen.data += *payload;
            if ((type == FrameType::Data || type == FrameType::Headers) && (flags & http2::flag::EndStream) != 0) {
                seen.endStream = true;
                return seen;
            }
        }
        ADD_FAILURE() << "stream " << id << " did not end within " << kMaxFrames << " frames";
        return seen;
    }

private:
    struct StatusSink final : http2::hpack::FieldSink {
        void onField(std::string_view name, std::string_view value) override {
            if (name == ":status") status = value;
        }
        std::string status;
    };

    SSL* ssl;
    http2::hpack::HpackDecoder decoder;
};

TEST(PanicHttp2, ResetsTheStreamLogsAndTheConnectionServesOn) {
    struct Case {
        std::string_view name;
        Failure failure;
    };
    const Case cases[] = {{"std::runtime_error", Failure::Exception}, {"a failure without a value", Failure::Value}};
    constexpr auto kInternalError = static_cast<std::uint32_t>(http2::ErrorCode::InternalError);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailingHandler handler(std::string(kShortBody), c.failure);
        std::uint16_t port = 0;
        StreamSeen failed, answered;
        Received end;
        auto client = [&](SSL* ssl, int fd) {
            port = localPort(fd);
            const Bytes settings = http2::test::frame(static_cast<std::uint8_t>(FrameType::Settings), 0, 0, {});
            clientWrite(ssl, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + wire(settings) + wire(requestFrame(1, "/")));
            Http2Reader reader(ssl);
            failed = reader.readStream(1);
            // The next request goes out only once the first has been reset.
            clientWrite(ssl, wire(requestFrame(3, kAnsweredTarget)));
            answered = reader.readStream(3);
            SSL_shutdown(ssl);
            end = readToEnd(ssl);
        };
        auto server = [&](tls::TlsStream& stream) -> asio::awaitable<void> {
            EXPECT_EQ(stream.alpn(), "h2");
            const std::string remote = tls::addressText(stream.socket().remote_endpoint());
            const http::TlsInfo info = tlsInfo(stream);
            auto serving = http2::serveConnection(stream, handler, remote, info);
            co_await std::move(serving);
        };
        StderrCapture capture;
        ASSERT_TRUE(capture.capturing());
        runConnection(client, server, TLS1_3_VERSION, kOfferH2);
        const std::string log = capture.finish();

        EXPECT_EQ(handler.calls, 2);
        EXPECT_EQ(failed.resetCode, kInternalError);
        EXPECT_FALSE(failed.endStream) << "the failed reply was finished";
        EXPECT_FALSE(failed.goaway || failed.connectionEnded);

        EXPECT_FALSE(answered.resetCode.has_value());
        EXPECT_TRUE(answered.endStream);
        EXPECT_EQ(answered.status, "200");
        EXPECT_EQ(answered.data, kAnsweredBody);
        EXPECT_FALSE(answered.goaway || answered.connectionEnded);
        EXPECT_EQ(end.endError, SSL_ERROR_ZERO_RETURN) << "the connection did not end";

        if (c.failure == Failure::Exception) {
            expectOnePanicLine(log, panicLine("http2", port));
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

}  // namespace
