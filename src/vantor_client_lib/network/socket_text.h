// Relay keys and notice addresses as socket addresses: "192.0.2.1:443" or "[2001:db8::1]:443".
//
//   if (auto a = network::parse_socket_address(key)) use(a->ip, a->port);   // none for "relay.example:443"
#pragma once

#include <optional>
#include <string_view>

#include "quic/core/socket_address.h"

namespace vantor_client_lib::network {

// None for anything else, a host name among them.
std::optional<quic::core::SocketAddress> parse_socket_address(std::string_view text);

}  // namespace vantor_client_lib::network
