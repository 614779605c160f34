#include "vantor_client_lib/network/receiver/relay_task.h"

#include <chrono>

#include "common/rt/deadline.h"
#include "quic/runtime/connection/connection.h"
#include "quic/runtime/recv_stream.h"
#include "relay_lib/schema/stream_batch.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/network/receiver/control/relay_event.h"

namespace vantor_client_lib::network::receiver {
namespace asio = boost::asio;
namespace envelope = relay_lib::schema::envelope;
namespace stream_batch = relay_lib::schema::stream_batch;

namespace {

constexpr std::uint16_t kBandwidthUpdate = 20;
// A stream that does not end within this long is given up (its frames dropped).
constexpr auto kStreamReadLimit = std::chrono::seconds(10);

bool ended_in_order(const quic::core::ConnectionError& error) {
  if (error.kind == quic::core::ConnectionError::Kind::LocallyClosed) return true;
  if (error.kind != quic::core::ConnectionError::Kind::ApplicationClosed) return false;
  const auto* close = std::get_if<quic::core::frame::ApplicationClose>(&error.payload);
  return close && close->error_code.value() == 0;
}

void handle_envelope(NetworkManager& manager, const RelayTaskInputs& inputs, std::span<const std::uint8_t> bytes) {
  // The envelope's and its block's signatures and the command binding; the block's proof of work
  // is the handler's to check where it matters.
  auto opened = envelope::verify_signed(bytes, {.before_proof = true});
  if (!opened || !opened->envelope.has_cmd) return;
  const auto& env = opened->envelope;
  const std::uint16_t cmd = env.cmd;
  if (cmd == kBandwidthUpdate) {
    if (!env.target || !inputs.views) return;
    auto view = manager.identity_view(*env.target, *inputs.views);
    if (!view) {
      manager.emit_diagnostic("SECURITY: invalid relay bandwidth update origin or target");
      return;
    }
    if (auto applied = view->apply_bandwidth_update(bytes); !applied) {
      manager.emit_diagnostic("SECURITY: rejected relay bandwidth update: " + applied.error());
      return;
    }
    if (auto raised = manager.raise_bandwidth_event(*env.target, *view); !raised)
      manager.emit_diagnostic("Authenticated bandwidth state unavailable: " + raised.error());
    return;
  }
  if (cmd < 25 || (cmd > 27 && cmd != 31)) return;
  SenderContext sender{
      .signer = std::string(env.pub_key),
      .connection_relay = inputs.client.relay_identity ? inputs.client.relay_identity->read() : std::nullopt,
      .routed = env.target.has_value() || (env.has_ttl && env.ttl != 0) || env.circuit_hop.has_value() ||
                env.circuit_proof.has_value(),
  };
  auto owner = inputs.manager.lock();
  if (!owner) return;
  control::handle_relay_event({.manager = std::move(owner), .apply_relay_error = control::apply_relay_error}, cmd,
                              env.data, sender);
}

}  // namespace

void handle_relay_stream(NetworkManager& manager, const RelayTaskInputs& inputs, std::span<const std::uint8_t> bytes) {
  auto decoded = stream_batch::decode(bytes);
  if (!decoded) return;
  if (auto* batch = std::get_if<stream_batch::Batch>(&*decoded)) {
    for (std::size_t i = 0; i < batch->size(); ++i) handle_envelope(manager, inputs, batch->message(i));
  } else {
    handle_envelope(manager, inputs, std::get<stream_batch::NotBatch>(*decoded).bytes);
  }
}

asio::awaitable<void> relay_task(RelayTaskInputs inputs) {
  std::optional<quic::runtime::Connection> connection;
  if (inputs.client.transport && inputs.client.transport->connection()) connection = *inputs.client.transport->connection();
  bool orderly = true;
  if (connection) {
    for (;;) {
      auto stream = co_await connection->accept_uni();
      if (!stream) {
        orderly = ended_in_order(stream.error());
        break;
      }
      auto bytes = co_await common::rt::with_deadline(stream->read_to_end(stream_batch::kMaxFrame), kStreamReadLimit);
      if (!bytes || !*bytes) continue;
      auto manager = inputs.manager.lock();
      if (!manager) co_return;
      handle_relay_stream(*manager, inputs, **bytes);
    }
  }
  if (auto manager = inputs.manager.lock()) {
    std::vector<std::string> states;
    if (inputs.client.identity_states)
      inputs.client.identity_states->for_each(
          [&](const std::string& id, const std::weak_ptr<client::RelayIdentityState>&) { states.push_back(id); });
    manager->relay_disconnected({.key = inputs.key,
                                 .alias = inputs.alias,
                                 .relay_identity = inputs.relay_identity,
                                 .transport = inputs.client.transport,
                                 .budget_id = inputs.client.identity_state ? inputs.client.identity_state->budget_id : 0},
                                inputs.identities, states, orderly);
  }
  inputs.client.release_pacing();
}

}  // namespace vantor_client_lib::network::receiver
