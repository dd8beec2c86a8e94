#include "transport/http2/response_writer.h"

#include <functional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using http2::ReplyHead;
using http2::ResponseWriter;

// Records what the writer hands to the connection, one line per send:
// "HEADERS 200 content-length=5 | DATA 5 | END_STREAM".
class RecordingOutput final : public http2::StreamOutput {
public:
    asio::awaitable<bool> send(ReplyHead* head, std::span<const char> data, bool endStream) override {
        std::string line;
        if (head != nullptr) {
            line += "HEADERS " + std::to_string(head->status);
            head->forEach([&](std::string_view name, std::string_view value) {
                if (name != "date") line += " " + std::string(name) + "=" + std::string(value);
            });
        }
        if (!data.empty()) line += std::string(line.empty() ? "" : " | ") + "DATA " + std::to_string(data.size());
        if (endStream) line += std::string(line.empty() ? "" : " | ") + "END_STREAM";
        sends.push_back(line);
        co_return open;
    }
    void gracefulShutdown() override { shutdown = true; }

    std::vector<std::string> sends;
    bool open = true;
    bool shutdown = false;
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&)>;

std::vector<std::string> run(std::string_view method, Handler handler, RecordingOutput& out) {
    asio::io_context io;
    ResponseWriter w(out, method);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await handler(w);
            co_await w.finish();
        },
        asio::detached);
    io.run();
    return out.sends;
}

asio::awaitable<void> writeBytes(ResponseWriter& w, std::size_t n) {
    const std::string body(n, 'x');
    auto wrote = w.write(std::string_view(body));
    EXPECT_TRUE((co_await std::move(wrote)).has_value());
}

TEST(Http2ResponseWriter, FramesRepliesByTheBufferRule) {
    struct Case {
        std::string_view name;
        std::string_view method;
        Handler handler;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"nothing written", "GET", [](ResponseWriter&) -> asio::awaitable<void> { co_return; },
         {"HEADERS 200 content-length=0 | END_STREAM"}},
        {"a body that fits the buffer gets its length", "GET",
         [](ResponseWriter& w) -> asio::awaitable<void> { co_await writeBytes(w, 4096); },
         {"HEADERS 200 content-type=text/plain; charset=utf-8 content-length=4096 | DATA 4096 | END_STREAM"}},
        {"one write of 4097 goes on at once, without a length", "GET",
         [](ResponseWriter& w) -> asio::awaitable<void> { co_await writeBytes(w, 4097); },
         {"HEADERS 200 content-type=text/plain; charset=utf-8 | DATA 4097", "END_STREAM"}},
        {"the buffer fills up, then the rest that still fits waits", "GET",
         [](ResponseWriter& w) -> asio::awaitable<void> {
             co_await writeBytes(w, 3000);
             co_await writeBytes(w, 2000);
         },
         {"HEADERS 200 content-type=text/plain; charset=utf-8 | DATA 4096", "DATA 904 | END_STREAM"}},
        {"a declared length is sent with the handler's fields sorted and lower-cased", "GET",
         [](ResponseWriter& w) -> asio::awaitable<void> {
             w.header().set("X-B", "2");
             w.header().set("Content-Length", "3");
             w.header().set("A-Field", "1");
             w.header().set("Content-Type", "text/x");
             co_await writeBytes(w, 3);
         },
         {"HEADERS 200 a-field=1 content-type=text/x x-b=2 content-length=3 | DATA 3 | END_STREAM"}},
        {"HEAD ends with its header block and keeps the length of what was written", "HEAD",
         [](ResponseWriter& w) -> asio::awaitable<void> { co_await writeBytes(w, 10); },
         {"HEADERS 200 content-type=text/plain; charset=utf-8 content-length=10 | END_STREAM"}},
        {"HEAD with a declared length", "HEAD",
         [](ResponseWriter& w) -> asio::awaitable<void> {
             w.header().set("Content-Length", "1000");
             w.writeHeader(200);
             co_return;
         },
         {"HEADERS 200 content-length=1000 | END_STREAM"}},
        {"a flush sends the header block alone", "GET",
         [](ResponseWriter& w) -> asio::awaitable<void> {
             auto flushed = w.flush();
             co_await std::move(flushed);
             co_await writeBytes(w, 5);
         },
         {"HEADERS 200", "DATA 5 | END_STREAM"}},
        {"304 without a body", "GET",
         [](ResponseWriter& w) -> asio::awaitable<void> {
             w.writeHeader(304);
             auto wrote = w.write(std::string_view("no"));
             EXPECT_FALSE((co_await std::move(wrote)).has_value());
         },
         {"HEADERS 304 | END_STREAM"}},
        {"connection-specific and broken fields are left out", "GET",
         [](ResponseWriter& w) -> asio::awaitable<void> {
             w.header().set("Transfer-Encoding", "chunked");
             w.header().set("Te", "trailers");
             w.header().set("Bad", std::string("a\nb"));
             w.header().set("Content-Length", "x");
             w.writeHeader(204);
             co_return;
         },
         {"HEADERS 204 te=trailers | END_STREAM"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOutput out;
        EXPECT_EQ(run(c.method, c.handler, out), c.want);
    }
}

TEST(Http2ResponseWriter, RefusesWritesPastTheDeclaredLength) {
    RecordingOutput out;
    run("GET",
        [](ResponseWriter& w) -> asio::awaitable<void> {
            w.header().set("Content-Length", "4");
            co_await writeBytes(w, 5000);   // leaves at once: the header block goes with it
            auto more = w.write(std::string_view("x"));
            const auto refused = co_await std::move(more);
            EXPECT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().text, "http2: handler wrote more than declared Content-Length");
        },
        out);
    EXPECT_EQ(out.sends.front(), "HEADERS 200 content-type=text/plain; charset=utf-8 content-length=4 | DATA 5000");
}

TEST(Http2ResponseWriter, ConnectionCloseAsksForAGracefulShutdown) {
    RecordingOutput out;
    run("GET",
        [](ResponseWriter& w) -> asio::awaitable<void> {
            w.header().set("Connection", "close");
            w.writeHeader(200);
            co_return;
        },
        out);
    EXPECT_TRUE(out.shutdown);
    EXPECT_EQ(out.sends, std::vector<std::string>{"HEADERS 200 content-length=0 | END_STREAM"});
}

TEST(Http2ResponseWriter, KeepsTheFieldsAsTheyWereWhenTheStatusWasSet) {
    RecordingOutput out;
    run("GET",
        [](ResponseWriter& w) -> asio::awaitable<void> {
            w.header().set("Content-Type", "text/a");
            w.writeHeader(200);
            // The handler still sees its map, and changes to it are not sent.
            EXPECT_EQ(*w.header().get("Content-Type"), "text/a");
            w.header().set("Content-Type", "text/b");
            co_await writeBytes(w, 2);
        },
        out);
    EXPECT_EQ(out.sends, std::vector<std::string>{"HEADERS 200 content-type=text/a content-length=2 | DATA 2 | END_STREAM"});
}

TEST(Http2ResponseWriter, AStatusOutOfRangeIsAHandlerFault) {
    RecordingOutput out;
    ResponseWriter w(out, "GET");
    EXPECT_THROW(w.writeHeader(99), std::invalid_argument);
    EXPECT_THROW(w.writeHeader(1000), std::invalid_argument);
    EXPECT_NO_THROW(w.writeHeader(999));
}

TEST(Http2ResponseWriter, WritesFailOnceTheStreamHasEnded) {
    RecordingOutput out;
    out.open = false;
    run("GET",
        [](ResponseWriter& w) -> asio::awaitable<void> {
            const std::string body(5000, 'x');
            auto first = w.write(std::string_view(body));
            EXPECT_FALSE((co_await std::move(first)).has_value());
            auto second = w.write(std::string_view("y"));
            EXPECT_FALSE((co_await std::move(second)).has_value());
        },
        out);
    EXPECT_EQ(out.sends.size(), 1u);
}

}  // namespace
