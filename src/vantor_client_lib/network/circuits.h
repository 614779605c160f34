// The background re-verification of circuits, one relay at a time: the scheduler's per-relay step
// (`verify_relay_circuits`) hands each connected relay to the ordinary verification of the owners'
// circuits through it, or on a ping cycle to the ping verification, whose probes run as a
// staggered batch (`maintenance_task`): one probe start per 100 ms, so that a relay's circuits are
// not all re-verified at the same instant.
//
//   network::circuits::verify_relay_circuits(relay, connection, *manager, first_ping_delay, ping_cycle);
//   co_await network::circuits::maintenance_task({"c1", "c2", "c3"}, context);
//
// A failed verification, or a probe of a batch that failed abnormally, adds one to the manager's
// failure counter (the maintenance report shows it); a probe that did not run counts nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/rt/clock.h"
#include "relay_lib/circuit/session_verification.h"

namespace vantor_client_lib::network {
class NetworkManager;
struct RelayConnection;
}  // namespace vantor_client_lib::network

namespace vantor_client_lib::network::circuits {

using relay_lib::circuit::session_verification::ProbeOutcome;

inline constexpr std::chrono::milliseconds kProbeStagger{100};

// What every probe of a batch shares: the verification of one circuit, the clock of the stagger
// and the failure counter.
struct ProbeContext {
  std::function<boost::asio::awaitable<ProbeOutcome>(std::string circuit_id)> verify;
  std::shared_ptr<common::rt::Clock> clock;
  std::shared_ptr<std::atomic<std::uint64_t>> failures;
};

// Starts a probe of each circuit in order, one per 100 ms tick (the first at once), and ends once
// every probe has ended.
boost::asio::awaitable<void> maintenance_task(std::vector<std::string> circuits, ProbeContext context);

// One circuit's re-verification inside a batch.
boost::asio::awaitable<ProbeOutcome> ping_probe(std::string circuit_id, ProbeContext context);

// The scheduler's step for one connected relay: the ping verification of the registered
// identities' circuits through it on a ping cycle, else the verification of those awaiting it.
void verify_relay_circuits(const std::string& relay, const RelayConnection& connection, NetworkManager& manager,
                           std::uint64_t first_ping_delay_secs, bool ping_cycle);

}  // namespace vantor_client_lib::network::circuits
