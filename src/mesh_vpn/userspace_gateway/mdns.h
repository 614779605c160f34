// Rules of the userspace gateway's mDNS question parser, and the scope of one device's Home mDNS
// exchange.
//
//   if (last_label.size() == 5 && mdns::is_local_label(std::span<const std::uint8_t, 5>(last_label.data(), 5))) take();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.h"
#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/address_ranges.h"

namespace mesh_vpn::userspace_gateway::mdns {

// True for the label "local" in any mix of ASCII case.
bool is_local_label(std::span<const std::uint8_t, 5> label);

// The addresses and networks of the Home mDNS exchange of one device, set once per Home session
// when its forwarder is prepared.
struct HomeMdnsScope {
  std::vector<common::ip_network::IpAddress> addresses{};
  std::vector<common::ip_network::IpNetwork> networks{};
};

// What the Home mDNS bridge accepts datagrams from: the home network's address ranges and, when
// the home interface has IPv6, that interface's index (the scope of its link-local sources).
struct HomeMdnsSources {
  std::shared_ptr<const address_ranges::AddressRangeSet> home_ranges;
  std::optional<std::uint32_t> ipv6_link;
};

// Whether a datagram from `address`:`port` on the home network may be bridged: port 5353 only;
// never an unspecified or multicast source; an IPv6 link-local source exactly when its scope is
// the home link's index; every other source when the home ranges hold it (for IPv6 only with a
// home link, and with no scope or the link's own).
bool source_permitted(const HomeMdnsSources& sources, const common::ip_network::IpAddress& address, std::uint16_t port);

// A standard query's one question for a name under "local": the labels in the query's letter
// case joined by ".", the offset just behind the question and its type.
struct LocalQuestion {
  std::string name;
  std::size_t end = 0;
  std::uint16_t type = 0;
  friend bool operator==(const LocalQuestion&, const LocalQuestion&) = default;
};

inline constexpr std::uint32_t kLocalAnswerTtl = 120;
// An IPv6 and a UDP header: the answer must fit the MTU less this.
inline constexpr std::size_t kLocalAnswerAllowance = 48;

// At least 12 bytes, QR clear, one question whose name is uncompressed UTF-8 labels ending in
// "local" (any case), class IN with its top bit ignored.
std::optional<LocalQuestion> parse_local_question(std::span<const std::uint8_t> query);

// The host's answer to a local question from the resolved addresses (ascending, IPv4 first): A
// records for type A, AAAA for AAAA, both for ANY, none for any other type, each TTL 120 with the
// name as a pointer to the question; records that would pass MTU - 48 bytes are left out. Only
// addresses a device can use are answered (never loopback, link-local, multicast, unspecified or
// broadcast). Nothing when the question itself does not fit.
std::optional<std::vector<std::uint8_t>> build_local_answer(const LocalQuestion& question,
                                                            std::span<const std::uint8_t> query,
                                                            std::vector<common::ip_network::IpAddress> addresses,
                                                            std::uint16_t mtu);

// The host's name lookup of a local name: its addresses, or the resolver's error. The running
// host uses the system resolver (which answers names under "local" by multicast DNS) on a pool
// of blocking threads; tests hand in their own.
using LocalLookup = std::function<boost::asio::awaitable<
    common::Result<std::vector<common::ip_network::IpAddress>, common::IoError>>(std::string name)>;
LocalLookup host_lookup();

// A local question answered through `lookup`: the answer, nothing (not local, no address, or
// no record of the asked type fits), or the lookup's error.
boost::asio::awaitable<common::Result<std::optional<std::vector<std::uint8_t>>, common::IoError>> resolve_local(
    std::vector<std::uint8_t> query, std::uint16_t mtu, LocalLookup lookup);

}  // namespace mesh_vpn::userspace_gateway::mdns
