/*
 * Checks how a response writer turns a handler's header fields and body writes into sends on an
 * HTTP/2 stream. A recording output takes the connection's place and keeps a text line per send
 * plus the body bytes. run() builds the writer, spawns the handler as a coroutine on its own
 * io_context and calls finish() after it, so whatever is still buffered goes out in that last
 * step. The later tests feed the writer from a body source and compare the result with plain
 * writes of the same pieces.
 */
#include "transport/http2/response_writer.h"

#include <algorithm>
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
// "HEADERS 200 content-length=5 | DATA 5 | END_STREAM". What a refill gives after the data
// is recorded as the sends it stands for, "DATA n" each, and the body bytes are kept. With
// `direct`, each piece is first asked for straight into a frame's room, as the connection
// does when the windows take a whole piece.
class RecordingOutput final : public http2::StreamOutput {
public:
    // Both pointers may be null, and each is tested before use. A send is recorded even when the
    // stream is closed, which lets a test count the attempt that failed.
    asio::awaitable<bool> send(ReplyHead* head, std::span<const char> data, bool endStream,
                               http2::DataRefill* refill) override {
        std::string line;
        if (head != nullptr) {
            line += "HEADERS " + std::to_string(head->status);
            head->forEach([&](std::string_view name, std::string_view value) {
                // The date changes from run to run, so it is kept out of the text that is
                // compared.
                if (name != "date") line += " " + std::string(name) + "=" + std::string(value);
            });
        }
        if (!data.empty()) line += std::string(line.empty() ? "" : " | ") + "DATA " + std::to_string(data.size());
        if (endStream) line += std::string(line.empty() ? "" : " | ") + "END_STREAM";
        sends.push_back(line);
        body.append(data.data(), data.size());
        // A closed stream pulls nothing from the refill, so no more of the source is read once the
        // send has failed.
        if (open && refill != nullptr) {
            // No data can follow END_STREAM, so a send that brings a refill has to leave the end
            // to a later call.
            EXPECT_FALSE(endStream);
            for (;;) {
                if (const std::size_t whole = direct ? refill->nextLength() : 0; whole > 0) {
                    std::string room(whole, '\0');
                    // False means the piece was not read into `room`. Control then falls through
                    // to next(), which has to supply it from the refill's own buffer.
                    if (refill->readInto(reinterpret_cast<std::uint8_t*>(room.data()))) {
                        sends.push_back("DATA " + std::to_string(whole));
                        body += room;
                        continue;
                    }
                }
                const auto more = refill->next();
                // An empty piece is the refill's end mark.
                if (more.empty()) break;
                sends.push_back("DATA " + std::to_string(more.size()));
                body.append(reinterpret_cast<const char*>(more.data()), more.size());
            }
        }
        co_return open;
    }
    void gracefulShutdown() override { shutdown = true; }

    std::vector<std::string> sends;
    std::string body;
    bool open = true;
    bool shutdown = false;
    bool direct = false;
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&)>;

// The coroutine uses the writer, the handler and the output by reference. That holds because
// io.run() returns after the coroutine is done, while all three are still in scope.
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
    // The string is a local of this coroutine, so the view given to write() stays valid while the
    // write is suspended.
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
    // The reply buffer takes 4096 bytes. A body within it is known in full when finish() runs and
    // gets its content-length. 4097 bytes go out before the end is known, so they carry no length
    // and END_STREAM needs a send of its own.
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
             // These 3000 bytes wait. Of the next 2000, 1096 fill the buffer to 4096, which goes
             // out with the header block, and the other 904 stay until finish().
             co_await writeBytes(w, 3000);
             co_await writeBytes(w, 2000);
         },
         {"HEADERS 200 content-type=text/plain; charset=utf-8 | DATA 4096", "DATA 904 | END_STREAM"}},
        {"a declared length is sent with the handler's fields sorted and lower-cased", "GET",
         [](ResponseWriter& w) -> asio::awaitable<void> {
             // The three plain fields come out in name order, whatever order they are set in. The
             // content-length follows them, outside the sorting.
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
             // No body is written, and the declared 1000 still stands: a HEAD reply may state the
             // length that a GET would have had.
             w.writeHeader(200);
             co_return;
         },
         {"HEADERS 200 content-length=1000 | END_STREAM"}},
        {"a flush sends the header block alone", "GET",
         [](ResponseWriter& w) -> asio::awaitable<void> {
             // Nothing has been written at this point, so the block carries neither a content-type
             // nor a length, and the 5 bytes that follow can no longer add them.
             auto flushed = w.flush();
             co_await std::move(flushed);
             co_await writeBytes(w, 5);
         },
         {"HEADERS 200", "DATA 5 | END_STREAM"}},
        {"304 without a body", "GET",
         [](ResponseWriter& w) -> asio::awaitable<void> {
             w.writeHeader(304);
             // A 304 reply has no body, so the write itself fails and its two bytes are dropped,
             // while the reply still ends normally.
             auto wrote = w.write(std::string_view("no"));
             EXPECT_FALSE((co_await std::move(wrote)).has_value());
         },
         {"HEADERS 304 | END_STREAM"}},
        {"connection-specific and broken fields are left out", "GET",
         [](ResponseWriter& w) -> asio::awaitable<void> {
             // Transfer-Encoding belongs to HTTP/1.1 connections, Bad has a line break in its
             // value, and the length is not a number. All three are dropped without an error. Te
             // stays because `trailers` is the one value HTTP/2 allows for it.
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
            // The header block with length 4 is out by now, so this single byte meets the check
            // and gets the error. finish() still runs after the handler returns; the test compares
            // the first send alone.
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
            // The field acts as an instruction here: it sets off the shutdown call and does not
            // appear among the sent fields, and the reply itself ends as usual.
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
            // The content-length is still worked out at the end from these two bytes.
            // writeHeader() fixed the handler's fields, not the framing of the body.
            co_await writeBytes(w, 2);
        },
        out);
    EXPECT_EQ(out.sends, std::vector<std::string>{"HEADERS 200 content-type=text/a content-length=2 | DATA 2 | END_STREAM"});
}

TEST(Http2ResponseWriter, AStatusOutOfRangeIsAHandlerFault) {
    RecordingOutput out;
    ResponseWriter w(out, "GET");
    // 99 and 1000 lie just outside the accepted range and 999 is its upper end. writeHeader() is
    // called without co_await, so this test needs no io_context.
    EXPECT_THROW(w.writeHeader(99), std::invalid_argument);
    EXPECT_THROW(w.writeHeader(1000), std::invalid_argument);
    EXPECT_NO_THROW(w.writeHeader(999));
}

TEST(Http2ResponseWriter, WritesFailOnceTheStreamHasEnded) {
    RecordingOutput out;
    out.open = false;
    run("GET",
        [](ResponseWriter& w) -> asio::awaitable<void> {
            // 5000 bytes exceed the reply buffer, so this write reaches the output at once and
            // learns that the stream is gone.
            const std::string body(5000, 'x');
            auto first = w.write(std::string_view(body));
            EXPECT_FALSE((co_await std::move(first)).has_value());
            // One byte would fit the buffer, yet this write fails too: the writer remembers the
            // failed send.
            auto second = w.write(std::string_view("y"));
            EXPECT_FALSE((co_await std::move(second)).has_value());
        },
        out);
    // One attempt in all, so neither the second write nor finish() tried to send again.
    EXPECT_EQ(out.sends.size(), 1u);
}

// A body source whose reads give at most the next of `caps` bytes each (in turn, over and
// over), and that ends, or fails, after its text.
class TextSource final : public http::BodySource {
public:
    TextSource(std::string text_, std::vector<std::size_t> caps_, bool failAtEnd_)
        : text(std::move(text_)), caps(std::move(caps_)), failAtEnd(failAtEnd_) {}
    // A positive result is the number of bytes copied, 0 the end and -1 a failure. The text's last
    // bytes are returned as a normal read; the call after them tells an end from a failure.
    std::int64_t read(char* into, std::size_t n) override {
        if (at == text.size()) return failAtEnd ? -1 : 0;
        // `reads` picks the cap in turn: with caps of 16384, 3000 and 5000 the fourth read is back
        // at 16384. `caps` must not be empty, as its size is the divisor.
        const std::size_t got = std::min({n, caps[reads++ % caps.size()], text.size() - at});
        std::copy_n(text.data() + at, got, into);
        at += got;
        return static_cast<std::int64_t>(got);
    }

private:
    std::string text;
    std::vector<std::size_t> caps;
    bool failAtEnd;
    std::size_t at = 0;
    std::size_t reads = 0;
};

// A body read from a source goes out exactly as the same pieces written one by one would:
// same chunks, same header block, same end, same bytes.
TEST(Http2ResponseWriter, WritesFromASourceAsPieceByPieceWrites) {
    struct Case {
        std::string_view name;
        std::size_t available;           // bytes the source has
        std::size_t length;              // bytes asked for
        std::vector<std::size_t> caps;   // most bytes per read, in turn
        std::size_t before;              // bytes written before, left in the reply buffer
        bool failAtEnd;
    };
    // The size of the buffer used on both paths, and so the largest piece in the comparison.
    constexpr std::size_t kPiece = 16384;
    // With 2 * 16384 + 3000 bytes, two whole pieces go out and the last 3000 fit the 4096-byte
    // reply buffer until finish(). The last two cases ask for 50000 bytes of a source with 30000,
    // so the copy ends after pieces of 16384 and 13616.
    const Case cases[] = {
        {"fits the reply buffer", 3000, 3000, {kPiece}, 0, false},
        {"one piece over the reply buffer", 5000, 5000, {kPiece}, 0, false},
        {"whole pieces", 4 * kPiece, 4 * kPiece, {kPiece}, 0, false},
        {"a last piece that stays in the reply buffer", 2 * kPiece + 3000, 2 * kPiece + 3000, {kPiece}, 0, false},
        {"a last piece that goes out too", 2 * kPiece + 5000, 2 * kPiece + 5000, {kPiece}, 0, false},
        {"short reads over the reply buffer", 60000, 60000, {9000}, 0, false},
        {"short reads that wait in the reply buffer between others", 80000, 80000, {kPiece, 3000, 5000}, 0, false},
        {"reads that all wait in the reply buffer", 20000, 20000, {3000}, 0, false},
        {"bytes already in the reply buffer", 50000, 50000, {kPiece}, 100, false},
        {"the source ends early", 30000, 50000, {kPiece}, 0, false},
        {"the source fails", 30000, 50000, {kPiece}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        // Running numbers make the pieces differ from each other, so one that is lost, repeated or
        // swapped changes the body.
        for (int i = 0; text.size() < c.available; ++i) text += std::to_string(i) + ",";
        text.resize(c.available);
        const std::string prefix(c.before, 'p');

        // The same reply twice: the body from the source in one call, or piece by piece.
        std::int64_t written = -1;
        auto reply = [&](bool fromSource) -> Handler {
            // `fromSource` is captured by value because it is a parameter of the outer lambda and
            // is gone by the time the returned handler runs. The other captures outlive the runs
            // and are taken by reference.
            return [&, fromSource](ResponseWriter& w) -> asio::awaitable<void> {
                w.header().set("Content-Type", "text/x");
                if (!prefix.empty()) co_await w.write(std::string_view(prefix));
                TextSource source(text, c.caps, c.failAtEnd);
                std::vector<char> buffer(kPiece);
                if (fromSource) {
                    written = co_await w.writeFrom(source, static_cast<std::int64_t>(c.length), buffer);
                    co_return;
                }
                // The reference path: ask for what is left or for a full buffer, write what came,
                // and stop on an end and on a failure alike.
                for (std::size_t left = c.length; left > 0;) {
                    const std::int64_t n = source.read(buffer.data(), std::min(left, buffer.size()));
                    if (n <= 0) break;
                    co_await w.write(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
                    left -= static_cast<std::size_t>(n);
                }
            };
        };
        RecordingOutput pieces;
        run("GET", reply(false), pieces);
        for (const bool direct : {false, true}) {
            SCOPED_TRACE(direct ? "read into frames" : "read into the buffer");
            RecordingOutput pulled;
            pulled.direct = direct;
            // Reset for each mode, so that a count left over from the run before cannot pass the
            // check.
            written = -1;
            run("GET", reply(true), pulled);
            EXPECT_EQ(pulled.sends, pieces.sends);
            // substr stops at the end of the text, so where 50000 bytes are asked of 30000 the
            // expected body has 30000.
            EXPECT_EQ(pulled.body, prefix + text.substr(0, c.length));
            // The count covers the source's bytes alone: the 100 prefix bytes are not in it, and a
            // source that fails still reports the 30000 that went out.
            EXPECT_EQ(written, static_cast<std::int64_t>(std::min(c.available, c.length)));
        }
    }
}

// A stream that ends while pieces are read ends the copy short.
TEST(Http2ResponseWriter, WritingFromASourceStopsWhenTheStreamEnds) {
    RecordingOutput out;
    out.open = false;
    std::int64_t written = -1;
    run("GET",
        [&](ResponseWriter& w) -> asio::awaitable<void> {
            TextSource source(std::string(50000, 'x'), {16384}, false);
            std::vector<char> buffer(16384);
            // The first piece of 16384 is over the reply buffer and is sent at once. The output
            // records it and answers false, so no byte counts as written and finish() adds no
            // second send.
            written = co_await w.writeFrom(source, 50000, buffer);
        },
        out);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(out.sends.size(), 1u);
}

}  // namespace
