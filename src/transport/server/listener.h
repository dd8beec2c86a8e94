#pragma once

#include <expected>
#include <optional>
#include <string>

#include "error.h"

namespace server {

// ":8000": all local addresses, the given port.
std::string listenAddress(int port);

// The backlog for a host setting: 128 when it cannot be read or reads 0, at most 65535.
int backlogFor(std::optional<long long> setting);

// The host's backlog setting, read once per process.
int listenBacklog();

// Whether one IPv6 socket serves IPv4 clients too, decided once per process: true when IPv4
// on IPv6 sockets works, or when the host has no IPv4 at all.
bool listenDualStack();

// An open listening descriptor: the wildcard address and `port`, SO_REUSEADDR, the host's
// backlog. Closes itself; movable.
class Listener {
public:
    Listener() = default;
    explicit Listener(int fd_) : fd(fd_) {}
    Listener(Listener&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Listener& operator=(Listener&& o) noexcept;
    ~Listener();
    int native() const { return fd; }

private:
    int fd = -1;
};

// Opens the listener exactly as the server and the port probe both do. On failure the text
// is "listen tcp :8000: bind: address already in use" (the failing call and the system's
// message).
[[nodiscard]] std::expected<Listener, Error> openListener(int port);

}  // namespace server
