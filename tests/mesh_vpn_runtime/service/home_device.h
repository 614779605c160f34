// A packet device that takes Home sessions and carries nothing of them: it counts each
// retirement.
#pragma once

#include <atomic>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "mesh_vpn/service/packet_path.h"

namespace mesh_vpn::service::test_devices {

struct HomeSessionsDevice {
  std::atomic<int> retired{0};

  std::optional<admission::home_authorization::HomeAuthorization> home_binding() const { return std::nullopt; }
  boost::asio::awaitable<common::Result<bool, VpnError>> forward_home_packet(
      const ValidatedHomePacket&, const admission::home_authorization::HomeAuthorization&) {
    co_return true;
  }
  boost::asio::awaitable<common::Result<bool, VpnError>> write_packet(std::span<const std::uint8_t>) { co_return true; }
  boost::asio::awaitable<common::Result<void, VpnError>> retire_home(const admission::LeaseHandle&) {
    ++retired;
    co_return common::Result<void, VpnError>{};
  }
};

}  // namespace mesh_vpn::service::test_devices
