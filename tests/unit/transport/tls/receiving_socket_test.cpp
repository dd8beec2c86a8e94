#include "transport/tls/receiving_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace tls {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What the client does once its first bytes are sent, before the server reads them.
enum class Then { Nothing, EndsItsSide, Resets, WritesLater };

struct Received {
    asio::error_code ec;
    std::string bytes;
};

asio::awaitable<Received> receive(ReceivingSocket& socket) {
    std::array<char, 512> buffer{};
    auto receiving = socket.asyncReceive(asio::buffer(buffer), kTuple);
    auto [ec, n] = co_await std::move(receiving);
    co_return Received{ec, std::string(buffer.data(), n)};
}

// Two receives on the server's side of a real loopback connection, with an optional reply
// between them. A receive that empties the socket must not leave an end of stream or a reset
// that already arrived unseen: no edge would ever announce them, and the second receive would
// wait forever (here: until the bound).
TEST(ReceivingSocket, SeesWhatCameWithTheDataAndWhatCameAfterIt) {
    struct Case {
        std::string_view name;
        Then then;
        bool reply;                     // the server sends between the receives
        bool wantData;                  // the second receive gets "later"
        // Else an error, whichever the kernel gives: a failed send may already have taken the
        // reset's, and then the receive sees an end.
        std::optional<asio::error_code> wantError;
    };
    const Case cases[] = {
        {"end of stream with the data, reply between", Then::EndsItsSide, true, false, asio::error::eof},
        {"end of stream with the data, no reply", Then::EndsItsSide, false, false, asio::error::eof},
        {"reset with the data, no reply", Then::Resets, false, false, std::nullopt},
        {"reset with the data, failed reply", Then::Resets, true, false, std::nullopt},
        {"more data after a reply", Then::WritesLater, true, true, std::nullopt},
        {"more data without a reply", Then::WritesLater, false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io(1);
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        ReceivingSocket server(acceptor.accept());
        const int clientFd = client.native_handle();

        std::optional<Received> first, second;
        asio::steady_timer later(io);
        auto run = [&]() -> asio::awaitable<void> {
            first = co_await receive(server);
            if (c.reply) {
                (void)server.sendSome("reply", 5, MSG_NOSIGNAL);   // fails after a reset
            }
            if (c.then == Then::WritesLater) {
                later.expires_after(50ms);
                later.async_wait([&](const asio::error_code&) { ::send(clientFd, "later", 5, MSG_NOSIGNAL); });
            }
            second = co_await receive(server);
        };
        asio::co_spawn(io, run(), asio::detached);
        io.poll();   // the first receive finds nothing and waits for the reactor

        // Everything arrives before the reactor looks again, so that its one report of
        // readiness is the only one there will be.
        ASSERT_EQ(::send(clientFd, "first", 5, MSG_NOSIGNAL), 5);
        if (c.then == Then::EndsItsSide) {
            ASSERT_EQ(::shutdown(clientFd, SHUT_WR), 0);
        }
        if (c.then == Then::Resets) {
            const linger abort{1, 0};
            ASSERT_EQ(::setsockopt(clientFd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
            client.close();
        }
        std::this_thread::sleep_for(50ms);
        io.run_for(5s);

        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(first->ec) << first->ec.message();
        EXPECT_EQ(first->bytes, "first");
        ASSERT_TRUE(second.has_value()) << "the second receive never completed";
        if (c.wantData) {
            EXPECT_FALSE(second->ec) << second->ec.message();
            EXPECT_EQ(second->bytes, "later");
        } else if (c.wantError) {
            EXPECT_EQ(second->ec, *c.wantError) << second->ec.message();
        } else {
            EXPECT_TRUE(second->ec && second->ec != asio::error::operation_aborted) << second->ec.message();
        }
    }
}

// Closing the socket while a receive waits completes it with operation_aborted.
TEST(ReceivingSocket, CloseEndsAWaitingReceive) {
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    ReceivingSocket server(acceptor.accept());

    std::optional<Received> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await receive(server); }, asio::detached);
    asio::steady_timer closing(io);
    closing.expires_after(20ms);
    closing.async_wait([&](const asio::error_code&) { server.close(); });
    io.run_for(5s);

    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ec, asio::error::operation_aborted);
    EXPECT_TRUE(got->bytes.empty());
}

}  // namespace
}  // namespace tls
