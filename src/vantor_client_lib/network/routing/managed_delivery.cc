#include "vantor_client_lib/network/routing/managed_delivery.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/rt/deadline.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/pacing.h"
#include "relay_lib/circuit/state_change.h"
#include "relay_lib/circuit/storage.h"
#include "relay_lib/failure_text.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/pow/producer.h"
#include "relay_lib/schema/wire_envelope.h"
#include "relay_lib/transport/batched_uni_sender/direct.h"
#include "relay_lib/transport/batched_uni_sender/stream_guard.h"
#include "relay_lib/transport/managed_emission.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/client/delayed_envelope.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/client/upload_pacing.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/vocabulary.h"

namespace vantor_client_lib::network::routing {

namespace asio = boost::asio;
namespace quic_client = relay_lib::transport::quic_client;
namespace emission_gate = relay_lib::transport::emission_gate;
using relay_lib::metrics::Phase;
using relay_lib::metrics::Scope;

namespace {

using DeliveryStep = common::Result<void, std::string>;

// The local identity's upload gate, where its managed emissions are paced; a budget that is not
// the relays' own (a stand-in) paces nothing, so an unlimited gate of its own serves.
emission_gate::EmissionGate delivery_gate(const IdentityTable& manager, std::string_view local) {
  std::shared_ptr<UploadPacing> pacing;
  manager.identities.with(local, [&](const IdentityEntry& e) { pacing = e.upload_pacing; });
  if (const auto* budget = dynamic_cast<const client::upload_pacing::UploadBudget*>(pacing.get())) return budget->gate();
  return emission_gate::EmissionGate();
}

client::RoutedBlockKeys block_keys(const client::RelayClient& view, const relay_lib::pow::difficulty::Difficulty& floor) {
  return client::RoutedBlockKeys{.circuits = view.circuits,
                                 .recipient_public_keys = view.recipient_public_keys,
                                 .recipient_shared_keys = view.recipient_shared_keys,
                                 .session_secret = view.keys->session_secret(),
                                 .session_public = view.keys->session_public(),
                                 .floor = floor};
}

// The envelope on a stream of its own, the reservation held while it is on the wire and released
// whatever happens; a stream that is not finished is reset with code 0.
asio::awaitable<DeliveryStep> send_managed_packet(ManagedDelivery& delivery, const peer_sessions::FirstHop& hop) {
  auto& payload = delivery.payload;
  if (delivery.first_hop.view.client != hop.view.client)
    co_return std::unexpected(std::string("managed payload permit belongs to a different local identity"));
  auto until = client::check_delayed_envelope(payload.packet, false, 0);
  if (!until) co_return std::unexpected(std::move(until.error()));
  const common::rt::Clock::Instant deadline = until->time_point();
  common::rt::Clock& clock = *common::rt::Clock::steady();

  if (clock.now() >= deadline) co_return std::unexpected(std::string(relay_lib::failure_text::kManagedExpired));
  if (payload.taken || !payload.reservation.reservation)
    co_return std::unexpected(std::string("managed payload reservation is unavailable"));
  if (auto fitted = payload.reservation.reservation->resize(payload.packet.size()); !fitted)
    co_return std::unexpected(std::string(fitted.error().text()));
  auto taken = payload.take_reservation();
  if (!taken) co_return std::unexpected(taken.error().message());
  struct Release {
    emission_gate::EmissionReservation& reservation;
    ~Release() { reservation.release(); }
  } release{*taken};

  const std::shared_ptr<quic_client::QuicClient> transport = hop.view.client->transport;
  if (!transport) co_return std::unexpected(std::string("Not connected"));
  const auto open_until = std::min(clock.now() + kOpenCap, deadline);
  auto opening = common::rt::with_timer(quic_client::open_uni_stream(*transport), clock.sleep_until(open_until));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(relay_lib::failure_text::managed_open_timeout(clock.now(), deadline));
  if (!*opened) co_return std::unexpected(opened->error().text());
  relay_lib::transport::batched_uni_sender::GuardedStream stream(std::move(**opened));

  if (auto started = taken->start(); !started) co_return std::unexpected(std::string(started.error().text()));
  const auto write_until = clock.now() + kWriteCap;
  auto writing = relay_lib::transport::batched_uni_sender::direct::write_stream_before_deadline(
      stream.stream(), payload.packet, deadline, write_until, relay_lib::failure_text::kManagedExpired, std::nullopt,
      Scope::ManagedReservedTransport, Phase::QuicWrite, clock);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error().text());
  (void)stream.release_finished();
  co_return DeliveryStep{};
}

}  // namespace

common::Result<RoutedBlock, std::string> prepare_routed(
    DeliveryTables& manager, const std::string& local, const std::string& target, std::span<const std::uint8_t> sealed,
    const std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey>& signing, const std::string& circuit_id) {
  relay_lib::pow::difficulty::Difficulty difficulty = client::relay_client::floor_difficulty();
  if (auto hop = peer_sessions::resolve_first_hop(manager, circuit_id, local))
    difficulty = client::relay_client::identity_slot_read(*hop->view.client);
  auto prepared = client::prepare_routed_block(*manager.circuits, target, sealed, difficulty, signing, circuit_id);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return RoutedBlock{.prepared = std::move(*prepared), .target = target};
}

std::size_t retire_relay_circuits(RelayTable& manager, const std::string& relay) {
  const std::size_t removed = relay_lib::circuit::CircuitStorage::remove_circuits_through_relay(*manager.circuits, relay);
  relay_lib::circuit::notify_state_change(*manager.circuits);
  if (removed > 0) {
    manager.sweep_pending_deliveries();
    manager.identity_ready->notify_one();
  }
  return removed;
}

asio::awaitable<common::Result<ManagedDelivery, std::string>> prepare_managed_delivery(
    std::shared_ptr<NetworkManager> manager, std::string local,
    std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> signing, RoutedBlock block) {
  using Failed = std::unexpected<std::string>;
  auto hop = peer_sessions::resolve_first_hop(tables_of(*manager), block.prepared.circuit_id, local);
  if (!hop) co_return Failed(hop.error().text());
  auto bound = relay_lib::schema::wire_envelope::routed_size_bound(block.prepared.block);
  if (!bound) co_return Failed(std::move(bound.error()));
  const std::uint64_t wire_size = std::min(*bound, kMaxReservation);

  // The admission is bounded like an acknowledgement's route wait: a relay that assigns rate 0
  // and falls silent must not hold the retry cycle behind this message.
  const emission_gate::EmissionGate gate = delivery_gate(tables_of(*manager), local);
  const std::chrono::seconds margin(std::max<std::uint64_t>(tables_of(*manager).circuits->setup_margin(), 1));
  const auto admit_until = gate.clock()->now() + std::min<std::chrono::seconds>(margin, kAdmissionCap);
  auto admitting = relay_lib::transport::send_phases::timed_admission(gate, wire_size, admit_until, std::nullopt,
                                                                      Scope::ManagedReservedTransport, Phase::UploadPacing);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return Failed(std::string(admitted.error().text()));
  const bool waited = admitted->queued();

  if (waited) {
    const auto keys = block_keys(*hop->view.client, block.prepared.block.difficulty);
    const std::string target = block.target;
    auto renewed = client::refresh_routed_block(keys, block.prepared, target, block.prepared.circuit_id, signing);
    if (!renewed) co_return Failed(std::move(renewed.error()));
    block.prepared = std::move(*renewed);
  }

  const relay_lib::pow::difficulty::Difficulty difficulty = block.prepared.block.difficulty;
  relay_lib::pow::producer::ProofRequest request{.packet = std::move(block.prepared.block),
                                                 .target = block.target,
                                                 .ttl = kDeliveryTtl,
                                                 .signer = signing,
                                                 .command = std::nullopt};
  const auto mining_started = std::chrono::steady_clock::now();
  auto proving = relay_lib::pow::producer::produce_proof(std::move(request), {.runtime = &tables_of(*manager).blocking_runtime()});
  auto proof = co_await std::move(proving);
  if (!proof) co_return Failed(proof.error().text());
  relay_lib::circuit::pacing::record_rate_sample(
      *tables_of(*manager).circuits, difficulty, common::Duration::from_chrono(std::chrono::steady_clock::now() - mining_started));

  ManagedDelivery delivery{.payload = {.packet = std::move(*proof),
                                       .expiry = std::nullopt,
                                       .reservation = {.deadline = admit_until,
                                                       .reservation = std::move(*admitted),
                                                       .gate = gate,
                                                       .reserved_bytes = wire_size,
                                                       .waited = waited}},
                           .first_hop = std::move(*hop),
                           .waited = waited,
                           .reserved_bytes = wire_size};
  co_return delivery;
}

asio::awaitable<bool> send_managed_delivery(std::shared_ptr<NetworkManager> manager, std::string circuit_id,
                                            RoutedBlock block, ManagedDelivery delivery,
                                            std::string local) {
  auto& m = tables_of(*manager);
  const auto path = m.circuits->circuit_path(circuit_id);
  if (!path) {
    m.emit_diagnostic("SEND FAIL: circuit no longer exists");
    co_return false;
  }
  if (path->size() < 2) {
    m.emit_diagnostic(fmt::format("SEND FAIL: circuit path too short ({})", path->size()));
    co_return false;
  }
  if (block.prepared.block.route.empty()) {
    m.emit_diagnostic("SEND FAIL: circuit block has no route");
    co_return false;
  }
  const std::string relay = (*path)[1].identity;
  auto hop = peer_sessions::resolve_first_hop(m, circuit_id, local);
  if (!hop) {
    if (const std::size_t removed = retire_relay_circuits(m, relay); removed > 0)
      m.emit_diagnostic(
          fmt::format("SEND blocked: relay {} unavailable; removed {} dependent circuit(s)", short_id(relay), removed));
    co_return false;
  }
  // The envelope was signed by the local identity when its proof was mined; the block must be
  // the local identity's own.
  if (block.prepared.block.pub_key != local) {
    m.emit_diagnostic("SEND FAIL: pack error: block author does not match envelope signer");
    co_return false;
  }

  auto sending = send_managed_packet(delivery, *hop);
  auto sent = co_await std::move(sending);
  if (!sent) {
    const std::shared_ptr<quic_client::QuicClient> transport = hop->view.client->transport;
    if (!transport || !quic_client::connection_is_open(*transport)) (void)retire_relay_circuits(m, relay);
    m.emit_diagnostic("SEND FAIL: " + sent.error());
    co_return false;
  }
  m.circuits->record_emission(circuit_id);
  co_return true;
}

}  // namespace vantor_client_lib::network::routing
