// Peer-session establishment over a real QUIC connection: the owner's control frames travel as
// streams to the test relay, the peer answers them with its own endpoint, and a payload the owner
// seals under the new session reaches the relay as a stream the peer opens.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "relay_lib/crypto/payload_encryption.h"
#include "support/test_relay_sessions.h"

namespace peer_sessions_session_relay_test {

namespace ps = vantor_client_lib::network::peer_sessions;
namespace asym = relay_lib::crypto::asymmetric;
namespace sa = relay_lib::crypto::asymmetric::session_authentication;

TEST(SessionRelay, TwoPeersEstablishOverTheRelayAndTheFirstPayloadOpens) {
  auto owner_keys = asym::generate_signing_key();
  auto peer_keys = asym::generate_signing_key();
  auto owner = ps::PeerSessionEndpoint::create(owner_keys.first).value();
  auto peer = ps::PeerSessionEndpoint::create(peer_keys.first).value();
  support::SessionRelay road(owner, owner_keys.second, peer, peer_keys.second);
  road.connect();

  auto session = road.establish(peer->local_identity());
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(road.control_frames(), 2u) << "one offer, one establishment";
  EXPECT_TRUE(owner->live().is_current(peer->local_identity(), *session));
  auto held = peer->sessions().session((*session)->session_id());
  ASSERT_TRUE(held) << "the peer installed the same session";

  // A payload sealed under the session travels as a stream of its own and opens at the peer.
  const std::vector<std::uint8_t> payload(3'000, 0x42);
  auto sealed = asym::seal_prepared((*session)->sender(), payload).value();
  auto sent = road.send(peer->local_identity(), sealed);
  auto done = boost::asio::co_spawn(road.runtime().executor(), std::move(sent), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(done.get());
  ASSERT_TRUE(support::TestRelay::wait([&] { return road.envelopes().size() == 1; }));
  EXPECT_EQ(asym::decrypt_from_sender(*peer_keys.first, road.envelopes()[0]).value(), payload);
}

}  // namespace peer_sessions_session_relay_test
