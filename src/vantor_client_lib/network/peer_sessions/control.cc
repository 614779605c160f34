#include "vantor_client_lib/network/peer_sessions/control.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/log.h"
#include "common/result.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/state_change.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/pow/producer.h"
#include "vantor_client_lib/client/owned_send.h"
#include "vantor_client_lib/client/routed_block.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/peer_sessions/open_control.h"
#include "vantor_client_lib/network/peer_sessions/route_evidence.h"

namespace vantor_client_lib::network::peer_sessions {
namespace {

namespace asio = boost::asio;
namespace circuit = relay_lib::circuit;
namespace pow_policy = relay_lib::pow::policy;
constexpr std::string_view kTarget = "vantor_client_lib::network::peer_sessions";

using Sent = common::Result<void, PeerSessionError>;
using Step = common::Result<void, std::string>;

std::unexpected<PeerSessionError> transport(std::string text) {
  return std::unexpected(PeerSessionError{.kind = PeerSessionError::Kind::Transport, .detail = std::move(text)});
}

// The circuit send: the connection's relay checked, the session circuit made ready, the payload
// encrypted to the target, the block prepared and mined at command 37's difficulty, written on
// a stream of its own, and the circuit's use counted.
asio::awaitable<Step> send_control_block(ControlFirstHop& hop, const std::string& circuit_id, const std::string& target,
                                         std::vector<std::uint8_t> payload) {
  if (auto attached = require_connected_first_hop(hop, circuit_id); !attached) co_return std::unexpected(attached.error());
  auto establishing = hop.establish_session_circuit(circuit_id);
  if (auto ready = co_await std::move(establishing); !ready) co_return std::unexpected(std::move(ready.error()));

  auto key = relay_lib::crypto::asymmetric::parse_verifying_key(target);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto sealed = relay_lib::crypto::asymmetric::encrypt_to_recipient(*key, payload);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));

  const std::shared_ptr<circuit::CircuitManager> circuits = hop.circuits();
  const auto* rules = std::get_if<std::shared_ptr<const pow_policy::PowPolicy>>(&circuits->command_difficulty);
  if (!rules) co_return std::unexpected(std::get<std::string>(circuits->command_difficulty));
  auto difficulty = control_difficulty(**rules, hop.assigned_difficulty());
  if (!difficulty) co_return std::unexpected(difficulty.error().text());

  const auto signing = hop.signing();
  auto block = client::prepare_routed_block(*circuits, target, *sealed, *difficulty, signing, circuit_id);
  if (!block) co_return std::unexpected(std::move(block.error()));
  if (block->circuit_id != circuit_id) co_return std::unexpected(std::string("peer session control changed circuits"));

  relay_lib::pow::producer::ProofRequest request{.packet = std::move(block->block),
                                                 .target = target,
                                                 .ttl = std::nullopt,
                                                 .signer = signing,
                                                 .command = kPeerSessionControlCommand};
  auto proving = relay_lib::pow::producer::produce_proof(std::move(request), {.runtime = &hop.runtime()});
  auto proof = co_await std::move(proving);
  if (!proof) co_return std::unexpected(proof.error().text());

  auto sending = hop.send_uni_payload(std::move(*proof));
  if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent.error()));
  circuits->record_emission(circuit_id);
  co_return Step{};
}

}  // namespace

common::rt::Clock::Duration ControlRouteSource::setup_margin() const {
  return std::chrono::seconds(std::max<std::uint64_t>(circuits_.setup_margin(), 1));
}

common::rt::Notify::Waiter ControlRouteSource::subscribe_state_change() { return circuit::subscribe_state_change(circuits_); }

std::string_view name(ControlExchange exchange) {
  return exchange == ControlExchange::AwaitsReply ? "AwaitsReply" : "Reply";
}

std::optional<std::string> first_relay_of(const circuit::CircuitManager& circuits, std::string_view circuit_id) {
  std::optional<std::string> relay;
  circuits.circuits->with(circuit_id, [&](const circuit::CircuitRecord& r) {
    if (!r.draining && r.path.size() >= 2) relay = r.path[1].identity;
  });
  return relay;
}

common::Result<void, std::string> require_connected_first_hop(const ControlFirstHop& first_hop, std::string_view circuit_id) {
  return require_first_relay(*first_hop.circuits(), circuit_id, first_hop.relay_identity());
}

common::Result<void, std::string> require_first_relay(const circuit::CircuitManager& circuits, std::string_view circuit_id,
                                                      std::optional<std::string_view> connected) {
  enum class First : std::uint8_t { Unknown, Other, Connected };
  First first = First::Unknown;
  circuits.circuits->with(circuit_id, [&](const circuit::CircuitRecord& r) {
    if (!r.draining && r.path.size() >= 2) first = connected && *connected == r.path[1].identity ? First::Connected : First::Other;
  });
  if (first == First::Unknown) return std::unexpected(std::string("session circuit first hop is unavailable"));
  if (first == First::Other) return std::unexpected(std::string("connected relay is not the session circuit first hop"));
  return {};
}

common::Result<Difficulty, pow_policy::PowClaimError> control_difficulty(const pow_policy::PowPolicy& rules,
                                                                       const Difficulty& assigned) {
  return rules.sending_difficulty(kPeerSessionControlCommand, std::nullopt, std::nullopt, assigned);
}

asio::awaitable<Sent> control(ControlContext context, std::string local, std::string target,
                              std::vector<std::uint8_t> payload, ControlExchange exchange) {
  DeliveryTables& manager = *context.manager;
  if (!manager.is_registered(local)) co_return std::unexpected(PeerSessionError{PeerSessionError::Kind::StateUnavailable});

  ControlRouteSource source(*manager.circuits, *context.routes, local, target, payload.size() + kControlSizeAllowance);
  auto waiting = client::owned_send::await_identity_route(source, *context.clock);
  auto route = co_await std::move(waiting);
  if (!route) co_return transport(std::move(route.error()));

  auto hop = context.routes->resolve_first_hop(*route, local);
  if (!hop) co_return transport(std::move(hop.error()));

  if (common::log::enabled(common::log::Level::Debug, kTarget)) {
    auto first = first_relay_of(*manager.circuits, *route);
    common::log::debug(kTarget, "peer session control route selected",
                       {{"target", target},
                        {"exchange", name(exchange)},
                        {"first_hop", first ? fmt::format("Some({:?})", *first) : std::string("None")}});
  }

  std::optional<relay_lib::circuit::attempt_ledger::AttemptRecord> evidence;
  if (exchange == ControlExchange::AwaitsReply) evidence = record_route_evidence(manager, local, target, *route);

  auto sending = send_control_block(**hop, *route, target, std::move(payload));
  auto sent = co_await std::move(sending);
  if (!sent) {
    if (evidence) withdraw_route_evidence(manager, local, target, evidence->sent_at);
    co_return transport(std::move(sent.error()));
  }
  co_return Sent{};
}

asio::awaitable<common::Result<void, PeerSessionError>> ControlRequests::send(const std::string& peer,
                                                                              std::vector<std::uint8_t> frame) {
  auto sending = control(context_, local_, peer, std::move(frame), ControlExchange::AwaitsReply);
  co_return co_await std::move(sending);
}

}  // namespace vantor_client_lib::network::peer_sessions
