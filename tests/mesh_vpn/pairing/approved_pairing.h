// A pairing in its comparison, approved on the device, with a session bound to it: what the
// enrollment's commit starts from; and the run's transport as the pairing sees it. Shared by the
// pairing host's and the enrollment's tests.
//
//   auto guard = pairing::lock_state(*host);
//   pairing_testing::install_approved(*guard, device, pair_id, deadline, transport);
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mesh_vpn/pairing/host.h"

namespace pairing_testing {

// A live endpoint for every session unless `refusal` is set; the drops and sends it was asked
// for, in order. A send completes at once unless `hold_sends` is set, when it waits until the
// task is aborted.
struct FakeTransport : mesh_vpn::pairing::host::SessionTransport {
  using Bytes = std::vector<std::uint8_t>;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::optional<mesh_vpn::VpnError> refusal;
  std::vector<std::string> drops;
  std::vector<std::pair<std::string, Bytes>> sent;
  bool hold_sends = false;
  int sends_started = 0;

  common::Result<void, mesh_vpn::VpnError> check_endpoint(const std::string&,
                                                          const mesh_vpn::pairing::host::SecureSessionRef&) const override {
    std::lock_guard lock(mutex);
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  common::Result<void, mesh_vpn::VpnError> drop_peer_session(std::string_view peer) override {
    std::lock_guard lock(mutex);
    drops.emplace_back(peer);
    return {};
  }
  boost::asio::awaitable<common::Result<void, mesh_vpn::VpnError>> send_payload(std::string target, Bytes payload) override;

  // The sends once `count` were made, or after 10 s.
  std::vector<std::pair<std::string, Bytes>> sends(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return sent.size() >= count; });
    return sent;
  }
};

// Replaces the active pairing and the session binding of `state` (the caller holds its lock): the
// device `identity` ("Phone") compares `pair_id` until `deadline`, its approval given; the session
// bound is that of `bound` (the device itself when none), the invitation `invitation` (the pair
// id's bytes when none).
inline void install_approved(mesh_vpn::pairing::host::PairingHostState& state, const std::string& identity,
                             const mesh_vpn::pairing::host::PairId& pair_id, mesh_vpn::pairing::host::Instant deadline,
                             std::shared_ptr<mesh_vpn::pairing::host::SessionTransport> transport,
                             std::optional<std::string> bound = std::nullopt,
                             std::optional<mesh_vpn::pairing::host::InvitationId> invitation = std::nullopt) {
  namespace host = mesh_vpn::pairing::host;
  host::ActivePairing active;
  active.invitation_id = invitation.value_or(pair_id);
  active.deadline = deadline;
  host::PairingClient client;
  client.identity = identity;
  client.name = "Phone";
  client.pair_id = pair_id;
  client.approved = true;
  active.client = std::move(client);
  state.active = std::move(active);
  state.binding = host::SessionBinding{
      .device_identity = bound.value_or(identity), .session = {}, .transport = std::move(transport), .pair_id = pair_id};
}

}  // namespace pairing_testing

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

inline boost::asio::awaitable<common::Result<void, mesh_vpn::VpnError>> pairing_testing::FakeTransport::send_payload(
    std::string target, Bytes payload) {
  bool hold = false;
  {
    std::lock_guard lock(mutex);
    ++sends_started;
    hold = hold_sends;
    if (!hold) sent.emplace_back(std::move(target), std::move(payload));
  }
  changed.notify_all();
  if (hold) {
    // Never ends by itself: only an abort through the race ends it.
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(boost::asio::use_awaitable);
  }
  co_return common::Result<void, mesh_vpn::VpnError>{};
}
