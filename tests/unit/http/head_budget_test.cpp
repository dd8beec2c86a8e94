// The bound on what unfinished request heads hold across connections: a head that would grow
// past it is refused with 431 and its connection closed; what it held is given back, and
// requests whose heads arrive whole never draw on it.
#include <gtest/gtest.h>

#include <string>

#include "transport/http1/connection.h"
#include "http/head_budget.h"
#include "../transport/tls/loopback.h"

namespace {

using namespace tls::test;

class Hello final : public http::Handler {
public:
    asio::awaitable<void> serve(http::ResponseWriter& w, http::Request&) override {
        co_await w.write(std::string_view("hello"));
    }
};

struct Outcome {
    std::string reply;
    std::size_t heldWhileServing = 0;
};

// One connection served with `budget`; the client sends `request` and reads to the end.
Outcome serveOne(http::HeadBudget& budget, const std::string& request) {
    Hello handler;
    Outcome out;
    auto client = [&](SSL* ssl, int) {
        clientWrite(ssl, request);
        char buffer[16384];
        for (;;) {
            std::size_t n = 0;
            if (SSL_read_ex(ssl, buffer, sizeof buffer, &n) != 1) break;
            out.reply.append(buffer, n);
        }
        ERR_clear_error();
    };
    auto server = [&](tls::TlsStream& stream) -> asio::awaitable<void> {
        const std::string remote = "127.0.0.1:1";
        const http::TlsInfo info{stream.version(), stream.cipherSuite(), stream.alpn(), ""};
        auto serving = http1::serveConnection(stream, handler, remote, info,
                                              http1::Limits{std::chrono::milliseconds(500), &budget});
        co_await std::move(serving);
        auto closing = stream.close();
        co_await std::move(closing);
    };
    runConnection(client, server, TLS1_3_VERSION, kOfferHttp11);
    return out;
}

const std::string kSmallRequest = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// A head of about `size` bytes that arrives in many reads before it ends.
std::string longHead(std::size_t size) {
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    while (head.size() < size) head += "X-Filler: " + std::string(100, 'f') + "\r\n";
    return head + "\r\n";
}

TEST(HeadBudget, TakesAndGivesBackWithinItsLimit) {
    http::HeadBudget budget(100);
    EXPECT_TRUE(budget.take(60));
    EXPECT_FALSE(budget.take(41));
    EXPECT_TRUE(budget.take(40));
    EXPECT_FALSE(budget.take(1));
    budget.give(100);
    EXPECT_EQ(budget.inUse(), 0u);
    {
        http::HeadHold hold(budget);
        EXPECT_TRUE(hold.growTo(30));
        EXPECT_TRUE(hold.growTo(20));   // never shrinks while held
        EXPECT_TRUE(hold.growTo(100));
        EXPECT_FALSE(hold.growTo(101));
        EXPECT_EQ(budget.inUse(), 100u);
    }
    EXPECT_EQ(budget.inUse(), 0u);
    EXPECT_GT(http::HeadBudget::quarterOfMemory(), std::size_t{1} << 20);
}

TEST(HeadBudget, ConnectionsPastTheBoundGet431AndTheRestAreServed) {
    struct Case {
        const char* name;
        std::size_t limit;
        std::size_t heldElsewhere;   // what other connections' heads hold already
        std::string request;
        bool refused;
    };
    const Case cases[] = {
        {"a long head within the bound", 256 << 10, 0, longHead(100 << 10), false},
        {"a long head past the bound", 32 << 10, 0, longHead(100 << 10), true},
        {"others hold nearly all of it", 256 << 10, (256 << 10) - 8192, longHead(40 << 10), true},
        {"a whole head in one read draws nothing", 1, 0, kSmallRequest, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::HeadBudget budget(c.limit);
        ASSERT_TRUE(budget.take(c.heldElsewhere));
        const Outcome got = serveOne(budget, c.request);
        if (c.refused) {
            EXPECT_TRUE(got.reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << got.reply;
        } else {
            EXPECT_TRUE(got.reply.starts_with("HTTP/1.1 200 OK\r\n")) << got.reply.substr(0, 200);
            EXPECT_TRUE(got.reply.ends_with("\r\n\r\nhello")) << got.reply;
        }
        // The connection gave back all it held, refused or not.
        EXPECT_EQ(budget.inUse(), c.heldElsewhere);
    }
}

}  // namespace
