// The device-pairing window at the product website: before an invitation is shown, the website
// must hold a window open for it, and every relay must have the host's current device list. The
// host proposes an expiry 300 s ahead; the window is taken only when no relay is pending and the
// website's expiry lies after now and no later than proposed, and it ends the invitation then.
//
//   auto deadline = co_await device_pairing::open_window(client, invitation_id, *pairing->clock);
//   if (!deadline) warn(deadline.error().text());   // "device pairing window unavailable", ...
//   pairing::host::limit_invitation(*pairing, invitation_id, *deadline);
//
// Include only in Asio users: the call is a coroutine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/mesh/host_reporting/host_reporting.h"

namespace mesh_vpn::mesh::host_reporting::device_pairing {

// The website's answer: its expiry (none or null: the proposed one) and how many relays still
// lack the host's device list.
struct PairingWindowResponse {
  std::optional<std::uint64_t> expires_at;
  std::uint64_t pending_relays = 0;
  friend bool operator==(const PairingWindowResponse&, const PairingWindowResponse&) = default;
};

// The answer read strictly: an object of exactly these members (`pending_relays` required, no
// member twice, no other), or an array of the two values in that order; unsigned integers only,
// nothing but white space after it, nested no deeper than the website documents allow. None
// otherwise.
std::optional<PairingWindowResponse> read_window_response(std::string_view body);

// One POST to "/api/hosts/{host-id}/device-pairing" with {"operation_id": the id in lower-case
// hexadecimal, "expires_at": now + 300} under a bearer proof of scope "home:device-pairing"; no
// retry. The window's end on `clock`, at most 300 s after the call began. `State` errors: "device
// pairing service unavailable" (no answer), "device pairing refused: 404 Not Found" (a status
// outside 2xx), "invalid device pairing response", "device pairing window unavailable"; `Security`
// "Ostrevane host policy response is too large" (more than 65,536 bytes, declared or received),
// `State` "Ostrevane host policy response failed"; the clock's and the proof's own errors.
boost::asio::awaitable<common::Result<common::rt::Clock::Instant, VpnError>> open_window(
    const HostReportingClient& client, const std::array<std::uint8_t, 16>& invitation_id, const common::rt::Clock& clock);

}  // namespace mesh_vpn::mesh::host_reporting::device_pairing
