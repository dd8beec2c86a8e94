/*
 * Pins down how the server opens its listening socket and how accept errors are handled. The
 * backlog, address text, pause and failure class come from functions called with fixed inputs, so
 * those tests open no socket. One test does use real sockets: it holds a port, expects
 * openListener to fail there with an exact text and error code, then releases the port and expects
 * success.
 */
#include "transport/server/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "transport/server/server.h"

namespace {

using namespace std::chrono_literals;

TEST(Listener, BacklogRules) {
    struct Case {
        std::string_view name;
        std::optional<long long> setting;
        int want;
    };
    // A missing, zero or negative setting gives 128, and large ones are cut to 65535. 1LL << 40
    // does not fit an int, so the cap has to come before the narrowing.
    const Case cases[] = {
        {"unreadable", std::nullopt, 128}, {"zero", 0, 128},        {"negative", -5, 128},
        {"small", 1, 1},                   {"typical", 4096, 4096}, {"at the cap", 65535, 65535},
        {"above the cap", 65536, 65535},   {"huge", 1LL << 40, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(server::backlogFor(c.setting), c.want);
    }
}

TEST(Listener, AddressText) {
    EXPECT_EQ(server::listenAddress(8000), ":8000");
    EXPECT_EQ(server::listenAddress(8009), ":8009");
}

TEST(Listener, BusyPortGivesTheBindErrorText) {
    // An ephemeral port taken by a listener opened the same way.
    int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname has
    // to report which.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    // With IPV6_V6ONLY off, the probe holds the port for IPv4 as well as IPv6.
    int off = 0;
    ::setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(probe, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int port = ntohs(a.sin6_port);

    auto second = server::openListener(port);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text, "listen tcp :" + std::to_string(port) + ": bind: address already in use");
    EXPECT_EQ(second.error().cause, std::error_code(EADDRINUSE, std::generic_category()));
    ::close(probe);

    auto third = server::openListener(port);
    EXPECT_TRUE(third.has_value()) << third.error().text;
}

TEST(AcceptLoop, PausesDoubleUpToOneSecond) {
    std::vector<std::string> seen;
    std::chrono::milliseconds pause{0};
    for (int i = 0; i < 10; ++i) {
        // The previous pause is the only state: 0 gives 5 ms, each step doubles it, and 640 ms is
        // followed by 1 s, not 1280 ms.
        pause = server::nextAcceptPause(pause);
        seen.push_back(server::durationText(pause));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms",
                                              "1s", "1s"}));
    EXPECT_EQ(server::nextAcceptPause(0ms), 5ms) << "a success resets the pause";
    EXPECT_EQ(server::durationText(1500ms), "1.5s");
}

TEST(AcceptLoop, ClassifiesFailures) {
    using server::AcceptFailure;
    struct Case {
        int errnum;
        AcceptFailure want;
    };
    // EMFILE and ENFILE mean that descriptors ran out, so retrying at once would spin.
    const Case cases[] = {
        {EINTR, AcceptFailure::RetryAtOnce}, {ECONNABORTED, AcceptFailure::RetryAtOnce},
        {EPROTO, AcceptFailure::RetryAtOnce}, {EMFILE, AcceptFailure::Pause},
        {ENFILE, AcceptFailure::Pause},       {ETIMEDOUT, AcceptFailure::Pause},
        {ECONNRESET, AcceptFailure::Pause},   {EBADF, AcceptFailure::Fatal},
        {EINVAL, AcceptFailure::Fatal},       {ENOTSOCK, AcceptFailure::Fatal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errnum);
        EXPECT_EQ(server::classifyAcceptFailure(c.errnum), c.want);
    }
}

}  // namespace
