// The relay client's side of a circuit set-up over a real relay connection: what the set-up
// exchange needs of it (circuit/session_verification.h), bound to the connection to the circuit's
// first relay. Each set-up emission's hop layers are assembled from its route and the circuit
// code's per-hop inputs, its record is mined by the proof-of-work producer (under the process's
// mining permits, the job on the runtime's blocking pool) and signed as a command 36 envelope by
// the local identity, and the envelope leaves on the connection's unidirectional send (through
// its batched sender when it has one).
//
//   auto relay = std::make_shared<setup_relay::QuicSetupRelay>(
//       setup_relay::Connection{.client = client, .relay_identity = relay_text, .runtime = &runtime});
//   co_await session_verification::establish({.circuit_id = id, .relay = relay, .manager = m, ...});
//
// The client is shared with its owner; the adapter only sends on its current connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "common/rt/runtime.h"
#include "relay_lib/circuit/session_verification.h"
#include "relay_lib/transport/quic_client/quic_client.h"

namespace relay_lib::transport::setup_relay {

using Bytes = std::vector<std::uint8_t>;

// The command of a circuit set-up emission.
inline constexpr std::uint16_t kSetupCommand = 36;

struct Connection {
  std::shared_ptr<quic_client::QuicClient> client;  // connected to the circuit's first relay
  std::string relay_identity;  // that relay's identity text, as its channel handshake proved it
  common::rt::Runtime* runtime = nullptr;  // its blocking pool mines; must outlive the adapter
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();
};

class QuicSetupRelay final : public circuit::session_verification::SetupRelay {
 public:
  explicit QuicSetupRelay(Connection connection) : c_(std::move(connection)) {}

  std::string relay_identity() const override { return c_.relay_identity; }
  // The route's identity texts through circuit_emission::assemble: its path rule's or signing's text.
  common::Result<std::vector<Bytes>, std::string> assemble(const circuit::Path& route, const circuit::Digest& block_digest,
                                                          const crypto::asymmetric::LocalSigningKey& local,
                                                          std::span<const Bytes> hop_inputs) override;
  // The producer's envelope, or its error's display text ("proof-of-work packet packaging
  // failed: ...").
  boost::asio::awaitable<common::Result<Bytes, std::string>> produce_proof(
      schema::block_record::BlockRecord record, std::string first_hop,
      std::shared_ptr<const crypto::asymmetric::LocalSigningKey> local) override;
  // quic_client::send_message_uni; the send error's text ("Not connected", "batch send timed
  // out", ...).
  boost::asio::awaitable<common::Result<void, std::string>> send_message_uni(Bytes envelope) override;
  std::shared_ptr<common::rt::Clock> clock() const override { return c_.clock; }

 private:
  Connection c_;
};

}  // namespace relay_lib::transport::setup_relay
