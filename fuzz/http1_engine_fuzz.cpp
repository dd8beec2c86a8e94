// libFuzzer target for the whole HTTP/1.x engine: the connection loop, bodies, the reply
// writer, the request dispatch and the file handler over a small directory, driven through an
// in-memory stream instead of a socket and TLS.
//
// Input: byte 0 picks how the client behaves, byte 1 seeds the sizes of its reads and writes,
// the rest is what the client sends:
//   bits 0-1  how the input ends: 0 the client's end of stream, 1 a reset, 2 and 3 the end only
//             once the server has nothing left to do (the client reads every reply first)
//   bit 2     reads and writes sometimes complete only after other work has run
//   bits 4-7  0: the client reads everything; otherwise it stops reading (writes fail) after
//             (value * 3000) bytes
// Checked: the connection always ends (never a task left waiting with nothing to wake it),
// and when the client reads everything and ends only after the last reply, what the server
// wrote is a sequence of complete HTTP/1.x replies whose bodies match their framing, one for
// every request the handler saw.
//
// The target serves its directory from the working directory, which it changes to at the first
// input: give corpus and artifact paths as absolute paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "fileserver/file_server.h"
#include "transport/http1/connection.h"
#include "transport/server/dispatch.h"
#include "transport/tls/byte_stream.h"
#include "turn.h"

namespace {

// Says which check failed before it stops: the report of a trap names no line.
#define FAIL()                                                       \
    do {                                                             \
        std::fprintf(stderr, "check failed at line %d\n", __LINE__); \
        std::abort();                                                \
    } while (false)

class MemoryStream final : public tls::ByteStream {
public:
    MemoryStream(asio::io_context& io_, std::string_view input_, std::uint8_t mode, std::uint8_t seed)
        : io(io_), input(input_), rng(seed * 2654435761u + 1), endTimer(io_) {
        endWithReset = (mode & 3) == 1;
        endWhenIdle = endAtIdle = (mode & 3) >= 2;
        endTimer.expires_at(asio::steady_timer::time_point::max());
        slow = (mode & 4) != 0;
        const unsigned stop = mode >> 4;
        writeLimit = stop == 0 ? SIZE_MAX : stop * 3000;
    }

    asio::any_io_executor executor() override { return io.get_executor(); }

    asio::awaitable<std::expected<std::size_t, Error>> readSome(std::span<char> into) override {
        if (reading) FAIL();   // two reads at once break the stream's contract
        reading = true;
        co_await maybeYield();
        reading = false;
        if (closed) co_return std::unexpected(Error{"closed", {}});
        // A socket read is cancellable while it waits; the pause above is not, so a
        // cancellation that came during it takes effect here.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            co_return std::unexpected(Error{"cancelled", {}});
        }
        if (pos == input.size() && !co_await awaitEnd()) co_return std::unexpected(Error{"cancelled", {}});
        if (pos == input.size()) {
            if (endWithReset) co_return std::unexpected(Error{"connection reset by peer", {}});
            co_return std::size_t{0};
        }
        std::size_t n = std::min<std::size_t>({into.size(), input.size() - pos, 1 + next() % 1500});
        std::copy_n(input.data() + pos, n, into.data());
        pos += n;
        co_return n;
    }

    asio::awaitable<void> waitReadable() override {
        if (reading) FAIL();
        reading = true;
        co_await maybeYield();
        if (pos == input.size()) (void)co_await awaitEnd();
        reading = false;
    }

    void releaseBuffers() override {}

    asio::awaitable<std::expected<void, Error>> writeAll(std::span<const char> bytes) override {
        if (writing) FAIL();
        writing = true;
        co_await maybeYield();
        writing = false;
        if (closed || notified) co_return std::unexpected(Error{"closed", {}});
        if (output.size() + bytes.size() > writeLimit) {
            writeFailed = true;
            co_return std::unexpected(Error{"broken pipe", {}});
        }
        output.append(bytes.data(), bytes.size());
        co_return std::expected<void, Error>{};
    }

    asio::awaitable<void> sendCloseNotify() override {
        notified = true;
        co_return;
    }

    // Whether a read waits for the client's end; releaseEnd lets it come.
    bool parked() const { return waitingForEnd; }
    void releaseEnd() {
        endWhenIdle = false;
        endTimer.cancel();
    }
    bool checkable() const { return endAtIdle && !writeFailed; }

    std::string output;
    bool writeFailed = false;
    bool closed = false;

private:
    std::uint32_t next() {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return rng;
    }
    // Waits until the end may come; false when the wait was cancelled.
    asio::awaitable<bool> awaitEnd() {
        if (!endWhenIdle) co_return true;
        waitingForEnd = true;
        (void)co_await endTimer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        waitingForEnd = false;
        co_return !endWhenIdle;
    }
    asio::awaitable<void> maybeYield() {
        if (slow && next() % 3 == 0) co_await asio::post(io, asio::use_awaitable);
    }

    asio::io_context& io;
    std::string_view input;
    std::size_t pos = 0;
    std::uint32_t rng;
    bool endWithReset = false;
    bool endWhenIdle = false;
    bool endAtIdle = false;
    bool waitingForEnd = false;
    asio::steady_timer endTimer;
    bool slow = false;
    std::size_t writeLimit = SIZE_MAX;
    bool reading = false;
    bool writing = false;
    bool notified = false;
};

// Reads a request body back to the client, in pieces of the size the path ends with.
class Echo final : public http::Handler {
public:
    explicit Echo(http::Handler& files_) : files(files_) {}
    asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
        if (!r.url.path.starts_with("/echo")) {
            co_await files.serve(w, r);
            co_return;
        }
        std::size_t piece = 1 + std::strtoul(r.url.path.c_str() + 5, nullptr, 10) % 9000;
        std::vector<char> buffer(piece);
        w.header().set("Content-Type", "application/octet-stream");
        for (;;) {
            auto n = co_await r.body->read(std::span<char>(buffer.data(), buffer.size()));
            if (!n) {
                w.writeHeader(400);
                co_return;
            }
            if (*n == 0) co_return;
            if (!co_await w.write(std::span<const char>(buffer.data(), *n))) co_return;
            if (r.url.rawQuery == "flush" && !co_await w.flush()) co_return;
        }
    }

private:
    http::Handler& files;
};

// Notes the method of every request the engine hands on, for matching replies to requests.
class Recorder final : public http::Handler {
public:
    explicit Recorder(http::Handler& next_) : next(next_) {}
    asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
        methods.push_back(r.method);
        declaredBody.push_back(r.contentLength != 0);
        co_await next.serve(w, r);
    }
    std::vector<std::string> methods;
    std::vector<bool> declaredBody;   // the request said a body follows

private:
    http::Handler& next;
};

std::filesystem::path siteRoot;

// A small published directory: files of a few sizes, a listing, an index page, a private key.
// It goes when the process exits normally.
fileserver::FileId makeSite() {
    namespace fs = std::filesystem;
    siteRoot = fs::temp_directory_path() / ("canopy-http1-fuzz-" + std::to_string(::getpid()));
    const fs::path& root = siteRoot;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(siteRoot, ignored);
    });
    fs::create_directories(root / "dir" / "sub");
    fs::create_directories(root / "site");
    auto put = [&](const fs::path& p, const std::string& content) {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
        ::close(fd);
    };
    put(root / "a.txt", "hello\n");
    std::string big;
    for (int i = 0; i < 70000; ++i) big.push_back(static_cast<char>('a' + i % 26));
    put(root / "big.bin", big);
    put(root / "empty", "");
    put(root / "page.html", "<!doctype html><title>x</title>");
    put(root / "dir" / "b & c.txt", "b");
    put(root / "site" / "index.html", "<p>index</p>");
    put(root / "key.pem", "secret");
    if (::chdir(root.c_str()) != 0) std::abort();
    struct stat st{};
    if (::stat("key.pem", &st) != 0) std::abort();
    return fileserver::FileId{st.st_dev, st.st_ino};
}

std::size_t headerEnd(std::string_view s, std::size_t from) {
    std::size_t e = s.find("\r\n\r\n", from);
    return e == std::string_view::npos ? e : e + 4;
}

// A header value in [from, to), or empty; names are compared as the server writes them.
std::string_view field(std::string_view s, std::size_t from, std::size_t to, std::string_view name) {
    std::string_view head = s.substr(from, to - from);
    std::string needle = "\r\n" + std::string(name) + ": ";
    std::size_t at = head.find(needle);
    if (at == std::string_view::npos) return {};
    std::size_t start = at + needle.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

// Whether `out` is a sequence of whole replies to the requests `r` saw (in order), where the
// last may be a reply the engine wrote itself.
void checkReplies(std::string_view out, const Recorder& r) {
    const std::vector<std::string>& methods = r.methods;
    std::size_t at = 0;
    std::size_t answered = 0;
    while (at < out.size()) {
        if (out.substr(at, 9) != "HTTP/1.1 " && out.substr(at, 9) != "HTTP/1.0 ") FAIL();
        const std::size_t end = headerEnd(out, at);
        if (end == std::string_view::npos) FAIL();
        const int status = std::atoi(std::string(out.substr(at + 9, 3)).c_str());
        if (status < 100 || status > 599) FAIL();
        if (status < 200) {   // an interim reply: no body, the final one follows
            at = end;
            continue;
        }
        const bool fromHandler = answered < methods.size();
        const bool head = fromHandler && methods[answered] == "HEAD";
        ++answered;
        // A client that ends its side before the body it announced counts as gone, and the
        // reply to that request may stop short; it is then the last one.
        auto mayStopShort = [&] { return fromHandler && r.declaredBody[answered - 1] && answered == methods.size(); };
        std::string_view length = field(out, at, end, "Content-Length");
        const bool chunked = field(out, at, end, "Transfer-Encoding") == "chunked";
        if (head || status == 204 || status == 304) {
            at = end;
        } else if (chunked) {
            std::size_t p = end;
            for (;;) {
                std::size_t line = out.find("\r\n", p);
                if (line == std::string_view::npos) {
                    if (!mayStopShort()) FAIL();
                    return;
                }
                std::size_t size = std::strtoul(std::string(out.substr(p, line - p)).c_str(), nullptr, 16);
                p = line + 2;
                if (size == 0) break;
                if (p + size + 2 > out.size()) {
                    if (!mayStopShort()) FAIL();
                    return;
                }
                if (out.substr(p + size, 2) != "\r\n") FAIL();
                p += size + 2;
            }
            if (out.substr(p, 2) != "\r\n") {
                if (p + 2 <= out.size() || !mayStopShort()) FAIL();
                return;
            }
            at = p + 2;
        } else if (!length.empty()) {
            const std::size_t n = std::strtoul(std::string(length).c_str(), nullptr, 10);
            if (end + n > out.size()) {
                if (!mayStopShort()) FAIL();
                break;
            }
            at = end + n;
        } else {
            // Delimited by the end of the connection: it must be the last reply.
            if (field(out, at, end, "Connection") != "close" && out.substr(at, 8) != "HTTP/1.0") {
                if (out.substr(end).find("HTTP/1.") != std::string_view::npos) FAIL();
            }
            at = out.size();
        }
    }
    // Every request the handler saw was answered; only the last reply may be the engine's own.
    if (answered < methods.size() || answered > methods.size() + 1) FAIL();
}

asio::awaitable<void> serve(tls::ByteStream& stream, http::Handler& handler, const std::string& remote,
                            const http::TlsInfo& info, bool& ended) {
    co_await http1::serveConnection(stream, handler, remote, info, http1::Limits{std::chrono::milliseconds(0)});
    ended = true;
}

}  // namespace

// clang 16 frees Asio's coroutine frames, which come from Asio's own allocator, through the
// global operator delete, a mismatch in name only (both end in free). g++, which builds the
// server and its sanitizer tests, calls the frame's own delete.
#if defined(__clang__)
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fileserver::FileId key = makeSite();
    static fileserver::FileServer files(key);
    static asio::io_context io;
    // Files are kept for a turn of the loop as on a server worker.
    static const bool turns = [] {
        turn::install([](std::function<void()> task) { asio::post(io, std::move(task)); });
        return true;
    }();
    (void)turns;
    if (size < 2) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

    MemoryStream stream(io, input, data[0], data[1]);
    Echo echo(files);
    server::Dispatch dispatch(echo);
    Recorder recorder(dispatch);
    http::TlsInfo info{0x0304, 0x1301, "http/1.1", ""};
    const std::string remote = "127.0.0.1:5000";
    bool ended = false;
    asio::co_spawn(io, serve(stream, recorder, remote, info, ended), asio::detached);
    // The guard keeps the context from stopping whenever its count of work touches zero, so
    // that a poll finding nothing to run means that everything waits.
    auto guard = asio::make_work_guard(io);
    for (;;) {
        io.restart();
        while (io.poll() > 0) {
        }
        if (ended || !stream.parked()) break;
        stream.releaseEnd();   // everything answered that will be: the client ends now
    }
    // Nothing left to run and the connection still open: in a server it would wait forever.
    if (!ended) FAIL();
    stream.closed = true;
    if (stream.checkable()) checkReplies(stream.output, recorder);
    return 0;
}
