// RelayClient: one authenticated connection to one relay, as seen from one local identity (the
// connection's first client, or an identity view of it for another local identity). A plain
// record: copies share every handle. The views of one connection share its transport, its relay
// identity slot, its per-identity states and the circuit manager; each has its own identity
// state, key pair and handshake, which must name the connection's relay.
//
//   auto client = co_await RelayClient::authenticate({.transport = connected, .relay_address = key, ...});
//   if (!client) fail(client.error());   // the handshake's or the assignment's text
//   auto view = co_await RelayClient::authenticate_identity(*client, {.signing = other, ...});
//   auto d = relay_client::identity_slot_read(*client);   // what the relay demands of this identity
//
// The relay is not authenticated by TLS but by the channel handshake: a signed, mined reply bound
// to this TLS session's exporter. Mining and the check of the reply run on the runtime's blocking
// pool, each holding one of the process's 4 proof-of-work permits.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "common/sharded_map.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/pow/controller.h"
#include "relay_lib/schema/bandwidth_assignment.h"
#include "relay_lib/schema/block_record.h"
#include "relay_lib/schema/channel_handshake.h"
#include "vantor_client_lib/client/identity_state.h"
#include "vantor_client_lib/application.h"

namespace common::rt {
class Runtime;
}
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

using relay_lib::crypto::asymmetric::LocalSigningKey;
using relay_lib::pow::difficulty::Difficulty;
using relay_lib::schema::bandwidth_assignment::Assignment;
using relay_lib::schema::block_record::BlockRecord;
using Key32 = std::array<std::uint8_t, 32>;

// The relay's identity text, fixed by the connection's first successful handshake.
class RelayIdentitySlot {
 public:
  std::optional<std::string> read() const {
    std::shared_lock lock(mutex_);
    return identity_;
  }
  // The text written over `out`, whose room it keeps, under the same lock; false (and `out` as it
  // was) when none is set.
  bool read_into(std::string& out) const {
    std::shared_lock lock(mutex_);
    if (!identity_) return false;
    out.assign(*identity_);
    return true;
  }
  void write(std::string identity) {
    std::unique_lock lock(mutex_);
    identity_ = std::move(identity);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> identity_;
};

// The X25519 material of one client: its sender key pair (a secret from the crypto random source
// and its public key) and the static secret derived from its signing key. Every copy of the
// client shares the one object; both secrets are wiped when the last copy goes.
class ClientKeys {
 public:
  static std::shared_ptr<const ClientKeys> create(const LocalSigningKey& signing);
  ~ClientKeys();
  ClientKeys(const ClientKeys&) = delete;
  ClientKeys& operator=(const ClientKeys&) = delete;

  const Key32& session_secret() const { return session_secret_; }
  const Key32& session_public() const { return session_public_; }
  const Key32& static_secret() const { return static_secret_; }

 private:
  ClientKeys() = default;
  Key32 session_secret_{};
  Key32 session_public_{};
  Key32 static_secret_{};
};

// A successful handshake: the relay's identity text, its decoded reply, and, only when the reply
// carries a bandwidth assignment, the reply's block read in full for the assignment's checks.
struct RelayHandshakeReply {
  std::string relay_identity;
  relay_lib::schema::channel_handshake::ChannelHandshake handshake;
  std::optional<BlockRecord> block;
};

// What one identity brings to a connection.
struct IdentityInputs {
  std::shared_ptr<const LocalSigningKey> signing;
  std::shared_ptr<network::peer_sessions::PeerSessionEndpoint> peer_sessions;
  std::shared_ptr<DownloadPacing> download_pacing;
  std::shared_ptr<UploadPacing> upload_pacing;
};

// What the connection's first authentication is given.
struct Authentication {
  std::shared_ptr<relay_lib::transport::quic_client::QuicClient> transport;  // connected
  std::string relay_address;
  IdentityInputs identity;
  std::shared_ptr<relay_lib::circuit::CircuitManager> circuits;
  common::rt::Runtime* runtime = nullptr;  // its blocking pool mines and checks the reply
  // The handshake's response wait and the probe's deadline; the producer's signed deadline.
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();
};

struct RelayClient {
  using ClientResult = common::Result<RelayClient, std::string>;

  // The connection's first client: the transport must hold an open connection; the handshake
  // fixes the relay's identity for the connection, then the relay's first assignment is applied
  // (or any previous one withdrawn). The caller has checked that the inputs' peer-session
  // endpoint serves the identity (network/peer_sessions/channel.h). Failures: "relay transport
  // is not connected before the channel handshake", "connected relay transport is unavailable",
  // the handshake's and the assignment's texts.
  static boost::asio::awaitable<ClientResult> authenticate(Authentication inputs);

  // An identity view of `existing`'s connection for another local identity, with a handshake of
  // its own that must name the connection's relay: "relay identity is unavailable" before any
  // handshake succeeded there, "identity view authenticated a different relay" otherwise. The
  // identity's registration on the connection is reused while alive with the same pacing states.
  // The caller has checked the peer-session endpoint as for authenticate.
  static boost::asio::awaitable<ClientResult> authenticate_identity(RelayClient existing, IdentityInputs identity);

  // The channel handshake on the transport's current connection: the hello mined at the command
  // difficulty, the answer awaited 5 s after the request is sent, the reply checked.
  static boost::asio::awaitable<common::Result<RelayHandshakeReply, std::string>> channel_handshake(RelayClient client);

  // A fresh handshake within 3 s ("relay path liveness probe timed out") that must name the same
  // relay ("relay path liveness identity changed"), whose assignment is then applied (or the one
  // in force withdrawn). The client is handed back.
  static boost::asio::awaitable<std::pair<RelayClient, common::Result<void, std::string>>> probe_path_liveness(
      RelayClient client);

  // Bandwidth assignment. `block` is the relay's verified block that carried the assignment.
  common::Result<void, std::string> apply_bandwidth_assignment(const Assignment& assignment,
                                                                            const BlockRecord& block) const;
  // The relay gave none: the one in force goes, unless it was adopted with a non-zero generation
  // on this connection or a newer connection holds the identity's entry.
  common::Result<void, std::string> withdraw_bandwidth_assignment(std::string_view relay_identity) const;
  // One relay bandwidth update frame (command 20) from the session-control path. Its origin and
  // target are checked before its block is decoded, its claimed difficulty against the command's
  // rule before its proof is hashed.
  common::Result<void, std::string> apply_bandwidth_update(std::span<const std::uint8_t> frame) const;
  // The assignment in force (none when the relay gave none), or "relay bandwidth assignment lock
  // poisoned".
  [[nodiscard]] common::Result<std::optional<Assignment>, std::string> bandwidth_snapshot() const;
  // No policy in the download and then the upload pacing of every live identity state of the
  // connection (a connection given up).
  void release_pacing() const;

  std::string relay_address;
  std::string identity;  // the local identity's text
  // This identity view, told apart from every other one the process made (a managed payload
  // names the view it was reserved under); 0 for a client made by hand.
  std::uint64_t view_id = 0;
  std::shared_ptr<relay_lib::transport::quic_client::QuicClient> transport;
  std::shared_ptr<const LocalSigningKey> signing;
  std::shared_ptr<relay_lib::circuit::CircuitManager> circuits;
  std::shared_ptr<RelayIdentitySlot> relay_identity;
  // Target identity text -> its X25519 public key, and -> the key agreed with the session secret.
  std::shared_ptr<common::ShardedMap<std::string, Key32>> recipient_public_keys;
  std::shared_ptr<common::ShardedMap<std::string, Key32>> recipient_shared_keys;
  std::shared_ptr<IdentityStates> identity_states;
  std::shared_ptr<RelayIdentityState> identity_state;
  std::shared_ptr<network::peer_sessions::PeerSessionEndpoint> peer_sessions;
  std::shared_ptr<const ClientKeys> keys;
  std::uint64_t client_max_bytes_per_second = 0;
  common::rt::Runtime* runtime = nullptr;
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();
};

namespace relay_client {

// The failure of a client step whose error is its text.
inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The handshake's built-in floor, also what a relay that assigned nothing demands: express,
// n_bits 1, hash length 32.
Difficulty floor_difficulty();

// The proof of work the connection's relay demands of this client now: the floor before any
// relay identity is known or when the relay assigned none.
Difficulty identity_slot_read(const RelayClient& client);

struct IdentitySnapshot {
  std::optional<std::string> relay_identity;
  std::shared_ptr<relay_lib::transport::quic_client::QuicClient> transport;
  std::shared_ptr<const relay_lib::pow::controller::DifficultyController> difficulties;
};
IdentitySnapshot identity_snapshot(const RelayClient& client);

// The rate announced in the handshake from the `[scaling]` target: rounded down, at least 1,
// the largest u64 from 2^64 on.
std::uint64_t announced_rate(double target_bps);

}  // namespace relay_client

}  // namespace vantor_client_lib::client
