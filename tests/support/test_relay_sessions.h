// The test relay as the road between two peers of a peer session: the owner's control frames
// travel as streams over a real QUIC connection to the relay, which hands each "VLPS" frame to
// the peer's endpoint (the responder) and the peer's reply to the owner's endpoint, as the
// receive path would; every other stream (a session envelope) is kept for the test to open.
//
//   support::SessionRelay road(owner_endpoint, owner_key, peer_endpoint, peer_key);
//   road.connect();                                            // the owner's QUIC client
//   auto session = road.establish(peer_text);                  // over the relay
//   road.envelopes();                                          // what else arrived
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/rt/runtime.h"
#include "relay_lib/transport/peer_authentication/peer_authentication.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "support/test_relay.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

namespace support {

class SessionRelay final : public relay_lib::transport::peer_authentication::ControlTransport {
 public:
  using Endpoint = vantor_client_lib::network::peer_sessions::PeerSessionEndpoint;
  using IdentityKey = relay_lib::crypto::asymmetric::IdentityKey;

  SessionRelay(std::shared_ptr<Endpoint> owner, IdentityKey owner_key, std::shared_ptr<Endpoint> peer, IdentityKey peer_key);
  ~SessionRelay() override;

  // Connects the owner's QUIC client to the relay.
  void connect();
  // The owner establishes a session with the peer over the relay (bounded by the setup deadline).
  relay_lib::transport::peer_authentication::Result establish(const std::string& peer);

  // One control frame as one stream to the relay.
  boost::asio::awaitable<common::Result<void, relay_lib::transport::peer_authentication::PeerSessionError>> send(
      const std::string& peer, std::vector<std::uint8_t> frame) override;

  // The streams that were no control frame, in order of arrival.
  std::vector<std::vector<std::uint8_t>> envelopes() const;
  std::size_t control_frames() const;
  TestRelay& relay() { return relay_; }
  relay_lib::transport::quic_client::QuicClient& client() { return *client_; }
  common::rt::Runtime& runtime() { return *runtime_; }

 private:
  void arrived(const RelayStream& stream);

  std::shared_ptr<Endpoint> owner_, peer_;
  IdentityKey owner_key_, peer_key_;
  TestRelay relay_;
  std::unique_ptr<common::rt::Runtime> runtime_;
  std::optional<relay_lib::transport::quic_client::QuicClient> client_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> envelopes_;
  std::size_t control_frames_ = 0;
};

}  // namespace support
