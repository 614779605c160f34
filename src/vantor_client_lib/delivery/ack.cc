#include "vantor_client_lib/delivery/ack.h"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "common/rt/deadline.h"
#include "common/uuid.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/state_change.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/application_payload.h"
#include "vantor_client_lib/network/maintenance.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/peer_sessions/session_routes.h"
#include "vantor_client_lib/network/routing/managed_delivery.h"
#include "vantor_client_lib/vocabulary.h"

namespace vantor_client_lib::delivery::ack {

namespace asio = boost::asio;
namespace routing = network::routing;
using common::rt::Semaphore;

namespace {

// The capacity a worker holds: a route found at admission with a send permit, or a route-wait
// permit while it waits for both.
struct ReadyAck {
  std::string route;
  Semaphore::Permit send;
};
struct WaitingAck {
  Semaphore::Permit route_wait;
};
using AckPermit = std::variant<ReadyAck, WaitingAck>;

using AckStep = common::Result<void, std::string>;

constexpr std::string_view kManagerStopped = "network manager stopped";

struct AckJob {
  std::weak_ptr<network::NetworkManager> manager;
  network::AckSenders::Registration in_flight;
  AckPermit permit;
  std::vector<std::uint8_t> sealed;
  AckRequest request;
  std::shared_ptr<Semaphore> send_permits;
};

// Waits, until now + min(set-up margin, 10 s), for a route and then for a send permit; a change
// of the circuit manager between a failed build and the wait is not missed (the waiter exists
// before each build).
asio::awaitable<common::Result<std::pair<std::string, Semaphore::Permit>, std::string>> await_route(AckJob& job) {
  using Failed = std::unexpected<std::string>;
  auto manager = job.manager.lock();
  if (!manager) co_return Failed(std::string(kManagerStopped));
  const std::shared_ptr<relay_lib::circuit::CircuitManager> circuits = network::tables_of(*manager).circuits;
  const std::shared_ptr<common::rt::Clock> clock = network::tables_of(*manager).clock();
  const std::chrono::seconds margin(std::max<std::uint64_t>(circuits->setup_margin(), 1));
  const auto deadline = clock->now() + std::min<std::chrono::seconds>(margin, kAckRouteWaitCap);
  manager.reset();

  std::string route;
  for (;;) {
    auto changed = relay_lib::circuit::subscribe_state_change(*circuits);
    manager = job.manager.lock();
    if (!manager) co_return Failed(std::string(kManagerStopped));
    auto built = network::peer_sessions::build_identity_route(network::tables_of(*manager), job.request.local_identity, job.request.sender,
                                                              job.sealed.size());
    if (built) {
      route = std::move(*built);
      break;
    }
    const std::string kept = std::move(built.error());
    network::refresh_identity_circuits(*manager, job.request.local_identity, *network::circuit_probes());
    manager.reset();
    auto waiting = common::rt::with_timer(changed.wait(), clock->sleep_until(deadline));
    auto woken = co_await std::move(waiting);
    if (!woken) co_return Failed(fmt::format("no verified route to {} for ACK: {}", short_shown(job.request.sender), kept));
  }
  auto acquiring = common::rt::with_timer(job.send_permits->acquire(), clock->sleep_until(deadline));
  auto acquired = co_await std::move(acquiring);
  if (!acquired || !*acquired) co_return Failed(std::string("acknowledgement send capacity stayed exhausted"));
  std::pair<std::string, Semaphore::Permit> ready(std::move(route), std::move(**acquired));
  co_return ready;
}

asio::awaitable<AckStep> send_ack(AckJob& job, const std::string& route) {
  using Failed = std::unexpected<std::string>;
  const AckRequest& r = job.request;
  auto manager = job.manager.lock();
  if (!manager) co_return Failed(std::string(kManagerStopped));
  if (!network::tables_of(*manager).any_connected_relay()) co_return Failed(std::string("No relay client available for ACK"));
  auto signing = network::tables_of(*manager).identity_signing_key(r.local_identity);
  if (!signing) co_return Failed(fmt::format("No signing key for identity {}", short_id(r.local_identity)));
  auto block = routing::prepare_routed(network::tables_of(*manager), r.local_identity, r.sender, job.sealed, signing, route);
  if (!block) co_return Failed("ACK block build failed: " + block.error());
  if (block->prepared.block.route.empty()) co_return Failed(fmt::format("No route to {} for ACK", short_shown(r.sender)));
  const std::string circuit_id = block->prepared.circuit_id;
  auto preparing = routing::prepare_managed_delivery(manager, r.local_identity, signing, *block);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return Failed("ACK managed mining failed: " + prepared.error());
  auto sending = routing::send_managed_delivery(manager, circuit_id, std::move(*block), std::move(*prepared), r.local_identity);
  const bool sent = co_await std::move(sending);
  if (!sent) co_return Failed(fmt::format("ACK send failed via circuit for {}", short_shown(r.sender)));
  network::tables_of(*manager).emit_diagnostic(
      fmt::format("ACK sent for msg {} to {}", short_shown(r.message_label), short_shown(r.sender)));
  co_return AckStep{};
}

asio::awaitable<void> worker(AckJob job) {
  AckStep outcome;
  if (auto* ready = std::get_if<ReadyAck>(&job.permit)) {
    const std::string route = ready->route;
    auto sending = send_ack(job, route);
    outcome = co_await std::move(sending);
  } else {
    auto waiting = await_route(job);
    auto routed = co_await std::move(waiting);
    if (!routed) {
      outcome = std::unexpected(std::move(routed.error()));
    } else {
      // The send permit is held: the route-wait permit goes back at once.
      const std::string route = routed->first;
      job.permit = ReadyAck{.route = route, .send = std::move(routed->second)};
      auto sending = send_ack(job, route);
      outcome = co_await std::move(sending);
    }
  }
  if (!outcome) {
    if (auto manager = job.manager.lock())
      network::tables_of(*manager).emit_diagnostic(fmt::format("ACK FAILED for {} to {}: {}", short_shown(job.request.message_label),
                                                               short_shown(job.request.sender), outcome.error()));
  }
}

}  // namespace

std::string AckError::text() const {
  switch (kind) {
    case Kind::SenderInFlightLimit: return "sender already has its maximum of in-flight acknowledgements";
    case Kind::SendCapacityExhausted: return "acknowledgement send capacity is exhausted";
    case Kind::RouteWaitCapacityExhausted: return "acknowledgement route-wait capacity is exhausted";
    case Kind::Encryption: return "acknowledgement encryption failed: " + detail;
  }
  return {};
}

std::vector<std::uint8_t> ack_payload(const std::array<std::uint8_t, 16>& message_id) {
  const std::string token = common::uuid::to_string(message_id);
  return relay_lib::schema::application_payload::encode_payload_messages(std::nullopt, false, token);
}

common::Result<void, AckError> queue_ack(const std::shared_ptr<network::NetworkManager>& manager, AckRequest request) {
  using Refused = std::unexpected<AckError>;
  auto& m = network::tables_of(*manager);
  auto counted = m.ack.in_flight->try_register(request.sender, kMaxInFlightAcksPerSender);
  if (!counted) return Refused(AckError{AckError::Kind::SenderInFlightLimit});

  const std::vector<std::uint8_t> payload = ack_payload(request.message_id);
  auto key = relay_lib::crypto::asymmetric::parse_verifying_key(request.sender);
  if (!key) return Refused(AckError{AckError::Kind::Encryption, std::move(key.error())});
  auto sealed = relay_lib::crypto::asymmetric::encrypt_to_recipient(*key, payload);
  if (!sealed) return Refused(AckError{AckError::Kind::Encryption, std::move(sealed.error())});

  std::optional<AckPermit> permit;
  if (auto route = network::peer_sessions::build_identity_route(m, request.local_identity, request.sender, sealed->size())) {
    auto send = m.ack.send_permits->try_acquire();
    if (!send) return Refused(AckError{AckError::Kind::SendCapacityExhausted});
    permit.emplace(ReadyAck{.route = std::move(*route), .send = std::move(*send)});
  } else {
    auto waiting = m.ack.route_wait_permits->try_acquire();
    if (!waiting) return Refused(AckError{AckError::Kind::RouteWaitCapacityExhausted});
    permit.emplace(WaitingAck{.route_wait = std::move(*waiting)});
  }

  AckJob job{.manager = manager,
             .in_flight = std::move(*counted),
             .permit = std::move(*permit),
             .sealed = std::move(*sealed),
             .request = std::move(request),
             .send_permits = m.ack.send_permits};
  std::vector<std::string> failures;
  {
    std::lock_guard lock(m.ack.tasks_mutex);
    while (auto joined = m.ack.tasks.try_join_next()) {
      if (!*joined && joined->error().kind == common::rt::TaskFailure::Kind::Failed)
        failures.push_back(joined->error().message);
    }
    m.ack.tasks.spawn(worker(std::move(job)));
  }
  for (const auto& failure : failures) m.emit_diagnostic(fmt::format("ACK task panicked: {}", failure));
  return {};
}

common::Result<void, std::string> ManagerAcks::queue_ack(const std::shared_ptr<network::NetworkManager>& manager,
                                                         std::string_view sender, std::string_view message_id,
                                                         std::string_view local_identity,
                                                         const network::AckToken& token) {
  auto queued = ack::queue_ack(manager, AckRequest{.sender = std::string(sender),
                                                   .message_label = std::string(message_id),
                                                   .local_identity = std::string(local_identity),
                                                   .message_id = token});
  if (!queued) return std::unexpected(queued.error().text());
  return {};
}

std::shared_ptr<network::AckQueue> manager_acks() {
  static const auto acks = std::make_shared<ManagerAcks>();
  return acks;
}

}  // namespace vantor_client_lib::delivery::ack
