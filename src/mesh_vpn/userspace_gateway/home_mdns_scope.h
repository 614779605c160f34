// HomeMdnsScope: the interface selection of one Home mDNS query (userspace_gateway/home_mdns.h),
// and where it comes from. A light header: the Home set-up that reads the scope from the home
// network inventory takes it without the query.
//
//   ScopeSource scope = home_setup::mdns_scope::current_scope(lister, selection);
//   auto current = co_await scope();   // the scope, or its error's display text
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"

namespace mesh_vpn::userspace_gateway::home_mdns {

// The interface selection of one query: the home interface's IPv6 socket address (its scope id
// the interface index) and its IPv4 address, each when it has one.
struct HomeMdnsScope {
  struct Ipv6 {
    std::array<std::uint8_t, 16> address{};
    std::uint32_t flow_label = 0;
    std::uint32_t scope_id = 0;
    std::uint16_t port = 0;
    friend bool operator==(const Ipv6&, const Ipv6&) = default;
  };
  std::optional<Ipv6> ipv6;
  std::optional<std::array<std::uint8_t, 4>> ipv4;
  friend bool operator==(const HomeMdnsScope&, const HomeMdnsScope&) = default;
};

// Where the scope comes from: its value, or the scope error's display text.
using ScopeSource = std::function<boost::asio::awaitable<common::Result<HomeMdnsScope, std::string>>()>;

}  // namespace mesh_vpn::userspace_gateway::home_mdns
