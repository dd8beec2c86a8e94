#include "fileserver/file_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "recording_writer.h"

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
