#include "fileserver/file_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fileserver/turn_cache.h"
#include "recording_writer.h"
#include "turn.h"

namespace {

using namespace std::string_literals;
using fileserver::test::RecordingWriter;

// The handler serves the working directory, so each test runs inside a fresh temporary one and
// goes back to where it was afterwards.
class FileServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "canopy-fs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        previous = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(previous, 0);
        ASSERT_EQ(::chdir(root.c_str()), 0);
    }
    void TearDown() override {
        if (previous >= 0) {
            EXPECT_EQ(::fchdir(previous), 0);
            ::close(previous);
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // Writes `content` to `name` below the served directory, making its parents.
    void write(const std::string& name, const std::string& content) const {
        const std::filesystem::path path = root / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    RecordingWriter get(const std::string& path) const {
        fileserver::FileServer handler(fileserver::FileId{});
        http::Request r;
        r.method = "GET";
        r.url.path = path;
        RecordingWriter w;
        asio::io_context io;
        bool done = false;
        asio::co_spawn(io, handler.serve(w, r), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            done = true;
        });
        io.run();
        EXPECT_TRUE(done);
        return w;
    }

    std::filesystem::path root;
    int previous = -1;
};

// Lets the other tasks of the loop run after every write, as a socket that is not always
// writable would: replies of one turn then read the same file in turns.
class YieldingWriter : public RecordingWriter {
public:
    using RecordingWriter::write;
    asio::awaitable<std::expected<void, Error>> write(std::span<const char> bytes) override {
        auto written = co_await RecordingWriter::write(bytes);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return written;
    }
};

std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// Requests of one loop turn share the file's descriptor (a small file's content too); each
// reads at its own position, and the next turn opens the file again.
TEST_F(FileServerTest, RepliesOfOneTurnShareTheFileAndNotItsPosition) {
    // Larger than one read, and small enough to be read once for the whole turn.
    for (const std::size_t size : {std::size_t{100000}, std::size_t{3000}}) {
        SCOPED_TRACE(size);
        std::string content;
        for (int i = 0; content.size() < size; ++i) content += std::to_string(i) + ",";
        content.resize(size);
        write("data.txt", content);
        const std::size_t before = openDescriptors();
        fileserver::FileServer handler(fileserver::FileId{});
        asio::io_context io;
        // As a server worker has it: the end of a turn is what was posted during it.
        turn::install([&io](std::function<void()> task) { asio::post(io, std::move(task)); });
        struct Exchange {
            http::Request request;
            YieldingWriter reply;
        };
        std::vector<Exchange> exchanges(4);
        const std::size_t from = size / 5, to = size * 7 / 10, tail = size - 10;
        const std::string ranges[] = {"", "bytes=" + std::to_string(from) + "-" + std::to_string(to), "",
                                      "bytes=" + std::to_string(tail) + "-"};
        for (std::size_t i = 0; i < exchanges.size(); ++i) {
            exchanges[i].request.method = "GET";
            exchanges[i].request.url.path = "/data.txt";
            if (!ranges[i].empty()) exchanges[i].request.header.set("Range", ranges[i]);
            asio::co_spawn(io, handler.serve(exchanges[i].reply, exchanges[i].request), [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
        }
        // Replaced while the turn's replies are under way: they all have the old file.
        asio::post(io, [&] {
            write("data.txt.new", "new");
            std::filesystem::rename(root / "data.txt.new", root / "data.txt");
        });
        io.run();
        turn::install({});
        EXPECT_EQ(fileserver::TurnFileCache::thisThread().size(), 0u);
        EXPECT_EQ(exchanges[0].reply.status, 200);
        EXPECT_EQ(exchanges[0].reply.body, content);
        EXPECT_EQ(exchanges[1].reply.status, 206);
        EXPECT_EQ(exchanges[1].reply.body, content.substr(from, to - from + 1));
        EXPECT_EQ(exchanges[2].reply.body, content);
        EXPECT_EQ(exchanges[3].reply.body, content.substr(tail));
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_EQ(get("/data.txt").body, "new");
    }
}

TEST_F(FileServerTest, IndexPageIsTypedByItsOwnName) {
    struct Case {
        std::string_view name;
        std::string path;
        std::string page;   // where the index page lies
    };
    const Case cases[] = {
        {"root", "/", "index.html"},
        {"directory without an extension", "/plain/", "plain/index.html"},
        {"directory named like a stylesheet", "/style.css/", "style.css/index.html"},
    };
    // Bytes that sniff as binary: only the name can make this HTML.
    const std::string content = "\x00\x01 not html"s;
    for (const Case& c : cases) write(c.page, content);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordingWriter w = get(c.path);
        EXPECT_EQ(w.status, 200);
        const std::string* type = w.sent.get("Content-Type");
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(*type, "text/html; charset=utf-8");
        EXPECT_EQ(w.body, content);
    }
}

TEST_F(FileServerTest, ListingEscapesAmpersandsInLinksOnly) {
    write("refs/a&amp;b", "");
    write("refs/R&D?.txt", "");
    const RecordingWriter w = get("/refs/");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body,
              "<pre>\n"
              "<a href=\"R&amp;D%3F.txt\">R&amp;D?.txt</a>\n"
              "<a href=\"a&amp;amp;b\">a&amp;amp;b</a>\n"
              "</pre>\n");
}

}  // namespace
