/*
 * Turns a port number into a bound, listening TCP socket on the wildcard address. The first call
 * probes the host for its address families and reads its backlog setting; both answers stay in
 * function-local statics, so later changes on the host go unnoticed. The family answer decides
 * between an IPv6 and an IPv4 socket. Each system call that fails on the way becomes an error
 * naming that call.
 */
#include "transport/server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#if __has_include(<sys/sysctl.h>) && !defined(__linux__)
#include <sys/sysctl.h>
#define CANOPY_HAVE_SYSCTLBYNAME 1
#endif

#include <cerrno>
#include <fstream>
#include <mutex>

namespace server {
namespace {

struct Capabilities {
    bool ipv4 = false;
    bool ipv4OnIpv6 = false;
};

Capabilities probeCapabilities() {
    Capabilities caps;
    int s4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s4 >= 0) {
        caps.ipv4 = true;
        ::close(s4);
    }
    // IPv4-mapped traffic on an IPv6 socket: bind ::ffff:127.0.0.1 with V6ONLY off.
    int s6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s6 >= 0) {
        int off = 0;
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
        // V6ONLY has to be off before the bind, or the mapped address would be refused. The port
        // stays 0, so the kernel picks a free one and the probe can't collide with a port in use.
        if (::setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
            ::bind(s6, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            caps.ipv4OnIpv6 = true;
        }
        ::close(s6);
    }
    return caps;
}

std::optional<long long> readBacklogSetting() {
#ifdef CANOPY_HAVE_SYSCTLBYNAME
    int value = 0;
    size_t len = sizeof value;
    if (::sysctlbyname("kern.ipc.somaxconn", &value, &len, nullptr, 0) == 0) return value;
    return std::nullopt;
#else
    std::ifstream in("/proc/sys/net/core/somaxconn");
    long long value = 0;
    if (in >> value) return value;
    return std::nullopt;
#endif
}

// Takes the error number as an argument so that building the strings here can't overwrite errno
// first.
Error listenError(int port, std::string_view call, int errnum) {
    std::string name = "tcp " + listenAddress(port) + ": " + std::string(call);
    return systemError("listen", name, errnum);
}

}  // namespace

std::string listenAddress(int port) { return ":" + std::to_string(port); }

int backlogFor(std::optional<long long> setting) {
    // A negative setting falls back to 128 as well. The checks leave 1 to 65535, so the cast below
    // can't overflow: 4096 stays 4096, 100000 becomes 65535.
    if (!setting || *setting <= 0) return 128;
    if (*setting > 65535) return 65535;
    return static_cast<int>(*setting);
}

int listenBacklog() {
    static const int backlog = backlogFor(readBacklogSetting());
    return backlog;
}

bool listenDualStack() {
    static const bool dual = [] {
        Capabilities caps = probeCapabilities();
        // With IPv4 present but the mapped bind refused this is false, and openListener takes a
        // plain IPv4 socket.
        return caps.ipv4OnIpv6 || !caps.ipv4;
    }();
    return dual;
}

Listener& Listener::operator=(Listener&& o) noexcept {
    // Without this check, a self-move would close the descriptor and then lose it.
    if (this != &o) {
        if (fd >= 0) ::close(fd);
        fd = o.fd;
        o.fd = -1;
    }
    return *this;
}

Listener::~Listener() {
    if (fd >= 0) ::close(fd);
}

std::expected<Listener, Error> openListener(int port) {
    bool dual = listenDualStack();
    int fd = ::socket(dual ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(listenError(port, "socket", errno));
    // Owns the descriptor from here on, so every early return below closes it. The error is built
    // before that close runs, so errno is still the failed call's.
    Listener listener(fd);
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return std::unexpected(listenError(port, "setsockopt", errno));
    }
    int rc;
    if (dual) {
        // Set explicitly because the system default for V6ONLY can be changed by configuration.
        int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            return std::unexpected(listenError(port, "setsockopt", errno));
        }
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) return std::unexpected(listenError(port, "bind", errno));
    if (::listen(fd, listenBacklog()) != 0) return std::unexpected(listenError(port, "listen", errno));
    return listener;
}

}  // namespace server
