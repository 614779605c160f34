#include "vantor_client_lib/client/relay_client.h"

#include <openssl/curve25519.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "common/random.h"
#include "common/result.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/transport/quic_client/quic_client.h"

namespace vantor_client_lib::client {

namespace asio = boost::asio;
namespace asymmetric = relay_lib::crypto::asymmetric;
namespace quic_client = relay_lib::transport::quic_client;

namespace {

constexpr std::string_view kNoTransport = "connected relay transport is unavailable";

using relay_client::fail;

// The connection key of the transport's current connection (none without one).
std::optional<std::uint64_t> connection_key(const quic_client::QuicClient& transport) {
  if (!transport.connection()) return std::nullopt;
  return transport.connection()->stable_connection_id();
}

std::shared_ptr<RelayIdentityState> new_state(const RelayClient& client, const IdentityInputs& identity,
                                              std::uint64_t key) {
  auto state = RelayIdentityState::create({.identity = client.identity,
                                           .circuits = client.circuits,
                                           .relay_identity = client.relay_identity,
                                           .registry = client.identity_states,
                                           .download_pacing = identity.download_pacing,
                                           .upload_pacing = identity.upload_pacing,
                                           .connection_key = key});
  client.identity_states->insert(client.identity, state);  // the previous entry is released
  return state;
}

// The relay's first assignment on this identity state, or none in force.
common::Result<void, std::string> apply_first(const RelayClient& client, const RelayHandshakeReply& reply) {
  if (reply.handshake.initial_bandwidth_assignment && reply.block) {
    return client.apply_bandwidth_assignment(*reply.handshake.initial_bandwidth_assignment, *reply.block);
  }
  return client.withdraw_bandwidth_assignment(reply.relay_identity);
}

}  // namespace

std::shared_ptr<const ClientKeys> ClientKeys::create(const LocalSigningKey& signing) {
  std::shared_ptr<ClientKeys> keys(new ClientKeys());
  common::random::fill(keys->session_secret_);
  X25519_public_from_private(keys->session_public_.data(), keys->session_secret_.data());
  // Derived into a named local that is wiped, so that no copy of the secret stays on the stack.
  Key32 derived = asymmetric::x25519_secret_from_signing_key(signing);
  keys->static_secret_ = derived;
  common::random::wipe(derived);
  return keys;
}

ClientKeys::~ClientKeys() {
  common::random::wipe(session_secret_);
  common::random::wipe(static_secret_);
}

namespace {
std::uint64_t next_view_id() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

asio::awaitable<RelayClient::ClientResult> RelayClient::authenticate(Authentication inputs) {
  const auto& signing = inputs.identity.signing;
  std::string identity = asymmetric::encode_identity(signing->identity());
  if (!inputs.transport || !quic_client::connection_is_open(*inputs.transport)) {
    co_return fail("relay transport is not connected before the channel handshake");
  }
  auto key = connection_key(*inputs.transport);
  if (!key) co_return fail(kNoTransport);

  RelayClient client;
  client.view_id = next_view_id();
  client.relay_address = std::move(inputs.relay_address);
  client.identity = std::move(identity);
  client.transport = std::move(inputs.transport);
  client.signing = signing;
  client.keys = ClientKeys::create(*signing);
  client.circuits = std::move(inputs.circuits);
  client.client_max_bytes_per_second = relay_client::announced_rate(client.circuits->scaling_target_bps);
  client.relay_identity = std::make_shared<RelayIdentitySlot>();
  client.identity_states = std::make_shared<IdentityStates>();
  client.identity_state = new_state(client, inputs.identity, *key);
  client.recipient_public_keys = std::make_shared<common::ShardedMap<std::string, Key32>>();
  client.recipient_shared_keys = std::make_shared<common::ShardedMap<std::string, Key32>>();
  client.peer_sessions = std::move(inputs.identity.peer_sessions);
  client.runtime = inputs.runtime;
  client.clock = std::move(inputs.clock);

  auto reply = co_await channel_handshake(client);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  client.relay_identity->write(reply->relay_identity);
  if (auto applied = apply_first(client, *reply); !applied) co_return std::unexpected(std::move(applied.error()));
  co_return client;
}

asio::awaitable<RelayClient::ClientResult> RelayClient::authenticate_identity(RelayClient existing,
                                                                             IdentityInputs identity) {
  std::string text = asymmetric::encode_identity(identity.signing->identity());
  auto keys = ClientKeys::create(*identity.signing);
  auto key = existing.transport ? connection_key(*existing.transport) : std::nullopt;
  if (!key) co_return fail(kNoTransport);

  RelayClient view;
  view.view_id = next_view_id();
  view.relay_address = existing.relay_address;
  view.identity = std::move(text);
  view.transport = existing.transport;
  view.signing = identity.signing;
  view.keys = std::move(keys);
  view.circuits = existing.circuits;
  view.client_max_bytes_per_second = existing.client_max_bytes_per_second;
  view.relay_identity = existing.relay_identity;
  view.identity_states = existing.identity_states;
  view.recipient_public_keys = std::make_shared<common::ShardedMap<std::string, Key32>>();
  view.recipient_shared_keys = std::make_shared<common::ShardedMap<std::string, Key32>>();
  view.peer_sessions = std::move(identity.peer_sessions);
  view.runtime = existing.runtime;
  view.clock = existing.clock;
  // The registration of this identity on the connection, while alive and made for its pacing.
  std::shared_ptr<RelayIdentityState> reused;
  if (auto entry = view.identity_states->get(view.identity)) {
    auto alive = entry->lock();
    if (alive && alive->download_pacing == identity.download_pacing && alive->upload_pacing == identity.upload_pacing) {
      reused = std::move(alive);
    }
  }
  view.identity_state = reused ? std::move(reused) : new_state(view, identity, *key);

  auto relay = view.relay_identity->read();
  if (!relay) co_return fail("relay identity is unavailable");
  auto reply = co_await channel_handshake(view);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->relay_identity != *relay) co_return fail("identity view authenticated a different relay");
  if (auto applied = apply_first(view, *reply); !applied) co_return std::unexpected(std::move(applied.error()));
  co_return view;
}

namespace relay_client {

Difficulty floor_difficulty() { return relay_lib::pow::controller::default_difficulty(); }

Difficulty identity_slot_read(const RelayClient& client) {
  auto relay = client.relay_identity ? client.relay_identity->read() : std::nullopt;
  if (!relay || !client.identity_state) return floor_difficulty();
  // The table's own fallback is the same floor.
  return client.identity_state->difficulties.relay_policy(*relay);
}

IdentitySnapshot identity_snapshot(const RelayClient& client) {
  IdentitySnapshot snapshot{.relay_identity = client.relay_identity ? client.relay_identity->read() : std::nullopt,
                            .transport = client.transport,
                            .difficulties = nullptr};
  if (client.identity_state) {
    snapshot.difficulties = std::shared_ptr<const relay_lib::pow::controller::DifficultyController>(
        client.identity_state, &client.identity_state->difficulties);
  }
  return snapshot;
}

std::uint64_t announced_rate(double target_bps) {
  constexpr double kTwoTo64 = 18'446'744'073'709'551'616.0;
  const double rate = std::max(1.0, std::floor(target_bps));  // NaN reads as 1
  if (rate >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

}  // namespace relay_client

}  // namespace vantor_client_lib::client
