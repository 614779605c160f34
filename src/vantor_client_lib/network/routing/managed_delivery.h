// Managed delivery over circuits: a routed block (signed, naming its circuit and target) taken
// to a peer over a verified relay circuit without a live peer session, in two steps. The
// preparation resolves the circuit's first hop, reserves emission credit for the packet's wire
// size on the local identity's upload gate, renews the block's timestamp when the reservation had
// to wait, and mines and signs the envelope. The send checks the circuit again, fits the
// reservation to the envelope before its signed deadline and writes it on a unidirectional
// stream of its own to the first-hop relay.
//
//   auto prepared = co_await routing::prepare_managed_delivery(manager, local, signing, block);
//   if (!prepared) report(prepared.error());                  // the caller's own words
//   bool sent = co_await routing::send_managed_delivery(manager, block.prepared.circuit_id, block, std::move(*prepared), local);
//
// The send tells every failure itself, as one diagnostic line beginning "SEND FAIL: " (or "SEND
// blocked: "), and answers only whether the envelope was written and finished. A failed send
// holds no reservation and leaves no stream open (an opened stream that is not finished is reset
// with code 0, so the relay never takes a cut packet for a whole one).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "vantor_client_lib/client/owned_send.h"
#include "vantor_client_lib/client/routed_block.h"
#include "vantor_client_lib/network/peer_sessions/session_routes.h"

namespace vantor_client_lib::network {
class DeliveryTables;
class NetworkManager;
class RelayTable;
}

namespace vantor_client_lib::network::routing {

// The largest single reservation: a routed packet bounded above it is reserved at this size.
inline constexpr std::uint64_t kMaxReservation = 1'049'088;
// The time to live of a delivered envelope (the largest a writer puts in).
inline constexpr std::uint32_t kDeliveryTtl = 172'800;
inline constexpr std::chrono::seconds kOpenCap{5};
inline constexpr std::chrono::seconds kWriteCap{5};
// The longest the preparation waits for emission credit, whatever the circuit set-up margin.
inline constexpr std::chrono::seconds kAdmissionCap{10};

// A routed block with the target it is sealed for.
struct RoutedBlock {
  client::PreparedRoutedBlock prepared;
  std::string target;
};

// A delivery prepared for its send: the mined envelope with its emission reservation, the first
// hop it was resolved over (whose identity view the reservation belongs to), whether the
// admission queued, and the bytes reserved at first.
struct ManagedDelivery {
  client::owned_send::ManagedPayload payload;
  peer_sessions::FirstHop first_hop;
  bool waited = false;
  std::uint64_t reserved_bytes = 0;
};

// The first hop, the size bound, the reservation (bounded by now + min(set-up margin, 10 s): a
// relay that assigns rate 0 cannot hold the caller longer), the renewed timestamp after a
// queued admission, the proof of work. Its failure texts are the neighbours' own.
boost::asio::awaitable<common::Result<ManagedDelivery, std::string>> prepare_managed_delivery(
    std::shared_ptr<NetworkManager> manager, std::string local,
    std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> signing, RoutedBlock block);

// True when the envelope was written and finished on its stream; every false has been told.
boost::asio::awaitable<bool> send_managed_delivery(std::shared_ptr<NetworkManager> manager, std::string circuit_id,
                                                   RoutedBlock block, ManagedDelivery delivery,
                                                   std::string local);

// The sealed payload in a block toward `target` along the circuit `circuit_id`, mined at what the
// circuit's first relay demands of the local identity (its floor when the first hop is not
// reachable now: the preparation then fails on it). The block preparation's text.
common::Result<RoutedBlock, std::string> prepare_routed(
    DeliveryTables& manager, const std::string& local, const std::string& target, std::span<const std::uint8_t> sealed,
    const std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey>& signing, const std::string& circuit_id);

// The relay was found unavailable: the circuits whose first relay it is are retired, the circuit
// manager's waiters woken and, when any was removed, the pending deliveries swept and the
// scheduler woken. The number removed.
std::size_t retire_relay_circuits(RelayTable& manager, const std::string& relay);

}  // namespace vantor_client_lib::network::routing
