#include "mesh_vpn/mesh/engine.h"

#include <string>

#include <gtest/gtest.h>

namespace mesh_vpn::mesh::engine {
namespace mesh_engine_test {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(MeshEngineChannels, TheLanesHoldSixteenAndOneHundredTwentyEightEntries) {
  auto lanes = MeshEngine::new_channels();
  for (std::size_t i = 0; i < 16; ++i) {
    ASSERT_TRUE(lanes.home_directory_sender.try_send({.sender = bytes("host"), .payload = {}, .sequence = i}));
  }
  auto full = lanes.home_directory_sender.try_send({});
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().full());
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(lanes.file_transfer_sender.try_send({}));
  EXPECT_TRUE(lanes.file_transfer_sender.try_send({}).error().full());

  auto first = lanes.home_directory_receiver.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 0u);  // in order
  EXPECT_EQ(first->sender, bytes("host"));
}

TEST(MeshEngineChannels, ThePeerFilterIsSharedAndSetOnce) {
  auto lanes = MeshEngine::new_channels();
  EXPECT_EQ(lanes.peer_filter, lanes.receivers_peer_filter);
  EXPECT_TRUE(lanes.peer_filter->admits(bytes("anyone")));  // unset: every sender

  EXPECT_TRUE(lanes.receivers_peer_filter->set(bytes("host")));
  EXPECT_TRUE(lanes.peer_filter->admits(bytes("host")));
  EXPECT_FALSE(lanes.peer_filter->admits(bytes("hostile")));  // same prefix, longer
  EXPECT_FALSE(lanes.peer_filter->admits(bytes("hos")));
  EXPECT_FALSE(lanes.peer_filter->admits({}));

  EXPECT_FALSE(lanes.receivers_peer_filter->set(bytes("other")));  // never changed again
  EXPECT_TRUE(lanes.peer_filter->admits(bytes("host")));
  EXPECT_FALSE(lanes.peer_filter->admits(bytes("other")));
}

}  // namespace mesh_engine_test
}  // namespace mesh_vpn::mesh::engine
