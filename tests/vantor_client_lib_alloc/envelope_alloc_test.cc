// What a sender's endpoint envelope costs once its thread is warm: the room of the last packet's
// sealed payload and proof list is written over, so a packet costs fewer allocations than the
// first one a thread builds. Counted by the replaced global operator new.
#include <thread>

#include <gtest/gtest.h>

#include "common/random.h"
#include "relay_lib/api/session_packet.h"
#include "relay_lib/circuit/session_envelope.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/fixtures.h"
#include "support/allocation_counter.h"

namespace envelope_alloc_test {

namespace sp = relay_lib::api::session_packet;
namespace routed_envelope = relay_lib::circuit::session_envelope;
namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace asym = relay_lib::crypto::asymmetric;
using namespace fixtures;

TEST(EndpointEnvelopeAllocations, AWarmThreadsPacketReusesTheLastPacketsPayloadAndProofRoom) {
  const Identity owner = identity(), peer = identity(), relay = identity();
  const auto deadline = common::Instant::now().saturating_add(common::Duration::from_secs(600));
  auto sealer = [](const Identity& to) {
    return asym::prepare_sender(to.key->identity(), common::random::bytes<32>(), asym::NonceMode::Random).value();
  };
  auto session = std::make_shared<sa::LiveSession>(sealer(peer), deadline, common::random::bytes<32>(), owner.key->identity(),
                                                   peer.key->identity(), common::random::bytes<32>(),
                                                   common::random::bytes<32>(), sa::peer_session_binding());
  auto hops = std::make_shared<relay_lib::circuit::CircuitSession>(
      std::vector<relay_lib::dht::routing::RoutingEntry>{},
      std::vector<std::shared_ptr<sa::LiveSession>>{std::make_shared<sa::LiveSession>(
          sealer(relay), deadline, common::random::bytes<32>(), owner.key->identity(), relay.key->identity(),
          common::random::bytes<32>(), common::random::bytes<32>(), sa::SessionBinding{.role = 1})},
      0);
  const sp::PacketRoute route{.entries = {owner.text, relay.text, peer.text},
                              .target = peer.text,
                              .sessions = hops,
                              .hop_tags = routed_envelope::session_hop_tags};
  const sp::SessionPacket packet{.owner = owner.key->identity(), .difficulty = express(4)};
  const Bytes payload = filled(100, 7);
  const auto build = [&] {
    auto built = sp::endpoint_envelope::build_blocking(session, packet, route, payload);
    ASSERT_TRUE(built) << built.error().text();
  };
  // Each count on a thread of its own: the first packet of a fresh thread, then a warm one's.
  std::uint64_t cold = 0, warm = 0;
  std::thread([&] {
    const auto before = support::allocations();
    build();
    cold = support::allocations() - before;
    for (int i = 0; i < 20; ++i) build();
    const auto warm_before = support::allocations();
    for (int i = 0; i < 100; ++i) build();
    warm = (support::allocations() - warm_before) / 100;
  }).join();
  std::printf("allocations per packet: first on a thread %llu, warm %llu\n", static_cast<unsigned long long>(cold),
              static_cast<unsigned long long>(warm));
  // The sealed payload's buffer, the proof list, the owner's text and the block's parts cost
  // nothing once warm: what is left is the envelope's own bytes and the one encode's builder.
  EXPECT_LE(warm, 2u);
  EXPECT_LT(warm, cold);
}

}  // namespace envelope_alloc_test
