// An interface lister with a fixed set of adapters, for tests of the home-network detection.
//
//   support::FakeLister lister = support::home_lister();   // one eligible "eth0"
//   lister.default_name = "eth0";
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/config/toml_fields.h"
#include "platform/network_interfaces.h"

namespace support {

// Answers each query from public fields that a test sets directly, so a changed field shows in the
// next call. A stored failure wins over the adapters or routes held beside it. The raw_address
// helpers turn addresses into the byte form adapters hold, and home_lister uses them to fill a
// ready example.
class FakeLister final : public platform::network_interfaces::InterfaceLister {
 public:
  std::vector<platform::network_interfaces::Adapter> adapters;
  std::optional<common::Error> adapter_failure;
  std::optional<std::string> default_name;
  std::vector<platform::network_interfaces::Route> routes;
  std::optional<common::Error> route_failure;
  common::Result<std::vector<platform::network_interfaces::Adapter>, common::Error> list_adapters() override {
    if (adapter_failure) return std::unexpected(*adapter_failure);
    return adapters;
  }
  common::Result<std::string, common::Error> default_interface() override {
    // The adapters are not consulted, so default_name may name one that is not listed.
    if (!default_name) return std::unexpected(common::Error("no default route is configured"));
    return *default_name;
  }
  common::Result<std::vector<platform::network_interfaces::Route>, common::Error> list_routes(std::size_t limit) override {
    if (route_failure) return std::unexpected(*route_failure);
    auto listed = routes;
    // One route beyond the limit is kept so that a caller can tell a cut list from a full one:
    // with limit 2, five routes come back as three, but two as two.
    if (listed.size() > limit + 1) listed.resize(limit + 1);
    return listed;
  }
};

inline platform::network_interfaces::AddressBytes raw_address(const common::ip_network::IpAddress& parsed) {
  platform::network_interfaces::AddressBytes r;
  r.v6 = parsed.is_v6();
  if (parsed.is_v4()) {
    auto b = parsed.to_v4().to_bytes();
    // IPv4 fills only the first four bytes, so readers need the v6 flag.
    std::copy(b.begin(), b.end(), r.bytes.begin());
  } else {
    r.bytes = parsed.to_v6().to_bytes();
  }
  return r;
}

inline platform::network_interfaces::AddressBytes raw_address(std::string_view text) {
  // The text must be a valid address, as the parse result is dereferenced unchecked.
  return raw_address(*common::ip_network::parse_address(text));
}

// One eligible Ethernet interface "eth0" on 192.168.1.20/24 with the resolver 192.168.1.1.
inline FakeLister home_lister() {
  FakeLister lister;
  platform::network_interfaces::Adapter eth;
  eth.name = "eth0";
  eth.index = 2;
  eth.physical = true;
  eth.up = true;
  eth.hardware_address = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  eth.addresses = {{raw_address("192.168.1.20"), 24}};
  eth.dns_servers = {raw_address("192.168.1.1")};
  lister.adapters = {eth};
  // No default name or routes are set: default_interface() fails until a test names one, while
  // list_routes() succeeds with an empty list.
  return lister;
}

}  // namespace support
