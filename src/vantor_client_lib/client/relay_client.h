// RelayClient: one authenticated connection to one relay, as seen from one local identity (the
// connection's first client, or an identity view of it for another local identity). A plain
// record: copies share every handle. The views of one connection share its transport, its relay
// identity slot, its per-identity states and the circuit manager.
//
//   auto relay = client.relay_identity->read();           // none until the first handshake
//   if (quic_client::connection_is_open(*client.transport)) ...
//
// The two X25519 secrets are wiped when a copy is destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/sharded_map.h"
#include "relay_lib/crypto/asymmetric.h"

namespace relay_lib::circuit {
class CircuitManager;
}
namespace relay_lib::transport::quic_client {
class QuicClient;
}
namespace vantor_client_lib::network::peer_sessions {
class PeerSessionEndpoint;
}

namespace vantor_client_lib::client {

// The receive path's state of one local identity on one connection (its difficulty table among
// it); defined there.
struct RelayIdentityState;

// The relay's identity text, fixed by the connection's first successful handshake.
class RelayIdentitySlot {
 public:
  std::optional<std::string> read() const {
    std::shared_lock lock(mutex_);
    return identity_;
  }
  void write(std::string identity) {
    std::unique_lock lock(mutex_);
    identity_ = std::move(identity);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> identity_;
};

using Key32 = std::array<std::uint8_t, 32>;

struct RelayClient {
  RelayClient() = default;
  RelayClient(const RelayClient&) = default;
  RelayClient(RelayClient&&) = default;
  RelayClient& operator=(const RelayClient&) = default;
  RelayClient& operator=(RelayClient&&) = default;
  ~RelayClient();

  std::string relay_address;
  std::string identity;  // the local identity's text
  std::shared_ptr<relay_lib::transport::quic_client::QuicClient> transport;
  std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> signing;
  std::shared_ptr<relay_lib::circuit::CircuitManager> circuits;
  std::shared_ptr<RelayIdentitySlot> relay_identity;
  // Target identity text -> its X25519 public key, and -> the key agreed with session_secret.
  std::shared_ptr<common::ShardedMap<std::string, Key32>> recipient_public_keys;
  std::shared_ptr<common::ShardedMap<std::string, Key32>> recipient_shared_keys;
  std::shared_ptr<common::ShardedMap<std::string, std::weak_ptr<RelayIdentityState>>> identity_states;
  std::shared_ptr<RelayIdentityState> identity_state;
  std::shared_ptr<network::peer_sessions::PeerSessionEndpoint> peer_sessions;
  Key32 session_secret{};
  Key32 session_public{};
  Key32 static_secret{};
  std::uint64_t client_max_bytes_per_second = 0;
};

}  // namespace vantor_client_lib::client
