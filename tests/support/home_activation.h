// An activation the Home helper accepts: a full-tunnel Home-internet policy for 10.77.0.2 with
// three relay addresses. Tests change one field of it to show a check.
#pragma once

#include <boost/asio/ip/address.hpp>

#include "mesh_vpn/home_helper/home_helper.h"

namespace support {

inline mesh_vpn::home_helper::Activation valid_home_activation() {
  namespace ip = boost::asio::ip;
  mesh_vpn::home_helper::Activation a;
  a.policy.routes = {{ip::make_address("0.0.0.0"), 0}, {ip::make_address("::"), 0}};
  a.policy.home_networks = {{ip::make_address("192.168.1.0"), 24}};
  a.policy.virtual_dns = {ip::make_address("10.77.0.1"), ip::make_address("fd77:a7c1:5e3b::1")};
  a.policy.generation = 7;
  a.policy.mode = mesh_vpn::config::HomeConnectionMode::HomeInternet;
  a.policy.dns_kind = mesh_vpn::HomeDnsPolicy::StrictHome;
  a.tunnel_ipv4 = {10, 77, 0, 2};
  a.tunnel_ipv6 = {0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  a.mtu = 1280;
  a.relays = {ip::make_address("192.168.1.10"), ip::make_address("10.0.0.1"), ip::make_address("2001:db8::1")};
  return a;
}

}  // namespace support
