#pragma once

#include <string>

#include <asio/ip/tcp.hpp>

namespace tls {

// host:port as log lines show it: an IPv6 host in brackets, an IPv4 client of a dual-stack
// socket in dotted form ("127.0.0.1:5000", "[::1]:5000").
std::string addressText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace tls
