// The computer's network adapters as the home-network code needs them: rtnetlink for links and
// addresses, /sys/class/net for what lies behind a link, the resolver configuration for DNS.
//
//   platform::network_interfaces::SystemInterfaceLister lister;
//   auto adapters = lister.list_adapters();          // every link, physical or not
//   auto name = lister.default_interface();          // "eth0": the interface of the default route
//   auto routes = lister.list_routes(4096);          // at most 4,097 entries of every table
//
// `InterfaceLister` is the interface the home-network code calls; tests give it a double.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace platform::network_interfaces {

struct AddressBytes {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four bytes
  friend bool operator==(const AddressBytes&, const AddressBytes&) = default;
};

struct InterfaceAddress {
  AddressBytes address;
  std::uint8_t prefix = 0;
};

struct Adapter {
  std::string name;  // the system name, such as "eth0"
  unsigned index = 0;
  // An Ethernet or wireless link with a device behind it (not a bridge, veth, tunnel or loopback).
  bool physical = false;
  bool wireless = false;
  bool up = false;  // operational state up
  bool loopback = false;
  std::vector<std::uint8_t> hardware_address;
  std::vector<InterfaceAddress> addresses;  // without tentative or failed duplicate addresses
  std::vector<AddressBytes> dns_servers;    // as configured, before any exclusion
};

// One entry of the routing table (IPv4 and IPv6, every table the kernel keeps).
struct Route {
  std::optional<AddressBytes> destination;  // absent for a default route
  std::uint8_t prefix = 0;
  unsigned interface_index = 0;  // 0 when the route names no single output interface
};

class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  virtual common::Result<std::vector<Adapter>, common::Error> list_adapters() = 0;
  // The system name of the interface that carries the default route.
  virtual common::Result<std::string, common::Error> default_interface() = 0;
  // The routing table, read no further than `limit` + 1 entries: a caller that bounds the table
  // tells a longer one by the extra entry without holding all of it.
  virtual common::Result<std::vector<Route>, common::Error> list_routes(std::size_t limit) = 0;
};

struct SystemPaths {
  std::filesystem::path sys_class_net = "/sys/class/net";
  std::filesystem::path resolved_links = "/run/systemd/resolve/netif";
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
};

// The Linux lister. DNS servers of a link are systemd-resolved's per-link servers when resolved
// keeps a state file for it, else the nameservers of the resolver configuration.
class SystemInterfaceLister final : public InterfaceLister {
 public:
  SystemInterfaceLister() = default;
  explicit SystemInterfaceLister(SystemPaths paths) : paths_(std::move(paths)) {}
  common::Result<std::vector<Adapter>, common::Error> list_adapters() override;
  common::Result<std::string, common::Error> default_interface() override;
  common::Result<std::vector<Route>, common::Error> list_routes(std::size_t limit) override;

 private:
  SystemPaths paths_;
};

// The servers of a resolver text: "nameserver" lines of resolv.conf, or the SERVERS= line of a
// resolved link file. Scopes, ports and server names are dropped; unreadable entries skipped.
std::vector<AddressBytes> parse_resolv_conf(std::string_view text);
std::vector<AddressBytes> parse_resolved_link(std::string_view text);

}  // namespace platform::network_interfaces
