/*
 * Formats an endpoint as host:port, testing for IPv4-mapped addresses before plain IPv6, since
 * they too count as v6 and would otherwise get brackets.
 */
#include "transport/tls/address.h"

namespace tls {

std::string addressText(const asio::ip::tcp::endpoint& endpoint) {
    asio::ip::address a = endpoint.address();
    std::string port = std::to_string(endpoint.port());
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string() + ":" + port;
    }
    if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
    return a.to_string() + ":" + port;
}

}  // namespace tls
