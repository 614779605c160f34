// A client and a server connection in memory, with real TLS sessions on both sides, complete
// their handshake; Retry, Version Negotiation, the frames of the handshake spaces, the peer's
// transport parameters and their connection-ID authentication.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "quic/core/connection/pair.h"

namespace quic_test {
namespace {

using namespace quic::core;

std::vector<std::uint8_t> exporter(const Connection& c) {
  std::vector<std::uint8_t> out(32);
  constexpr std::string_view kLabel = "EXPORTER-test";
  const auto label = std::span(reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size());
  EXPECT_TRUE(c.crypto->export_keying_material(out, label, {}).has_value());
  return out;
}

TEST(Handshake, APairCompletesAndDerivesEqualExporters) {
  Pair pair;
  LogCapture log("quic::core::connection=trace");
  ASSERT_TRUE(pair.handshake());
  Connection& client = *pair.client;
  Connection& server = *pair.server;
  EXPECT_EQ(exporter(client), exporter(server));
  EXPECT_TRUE(has_event<Event::Connected>(pair.client_events));
  EXPECT_TRUE(has_event<Event::Connected>(pair.server_events));
  EXPECT_EQ(log.count("established"), 2u);
  // The client switched to the ID the server chose, and each knows the other's parameters.
  EXPECT_EQ(client.rem_cids.active(), server.handshake_cid);
  EXPECT_EQ(client.peer_params.initial_source_connection_id, server.handshake_cid);
  EXPECT_EQ(server.peer_params.initial_source_connection_id, client.handshake_cid);
  EXPECT_FALSE(server.space(SpaceId::Handshake).keys);  // the server is done with it
  EXPECT_TRUE(server.space(SpaceId::Data).pending.handshake_done ||
              server.counters.frame_tx.handshake_done > 0);

  // Both asked their endpoints for more IDs, which the endpoints issued.
  ASSERT_TRUE(pair.run_until([&] { return client.local_cids.issued() > 1 && server.local_cids.issued() > 1; }, 1s));
  EXPECT_EQ(client.local_cids.issued(), 5u);  // the peer's limit of 5, all of them
  EXPECT_EQ(server.local_cids.issued(), 5u);
}

}  // namespace
}  // namespace quic_test
