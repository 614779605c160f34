#include "mesh_vpn/sharing/link.h"

#include <gtest/gtest.h>

namespace {
namespace link = mesh_vpn::sharing::link;

TEST(SharingLink, FlagReachesOnlyTheEngineOfItsGeneration) {
  link::EngineSlot slot;
  EXPECT_FALSE(link::forward_engine_flag(slot, 1, true));  // no engine yet

  auto flag = std::make_shared<common::rt::Watch<bool>>(false);
  slot.start(7, flag);
  EXPECT_FALSE(link::forward_engine_flag(slot, 6, true));  // an older session generation
  EXPECT_EQ(flag->snapshot(), std::make_pair(false, std::uint64_t{0}));

  EXPECT_TRUE(link::forward_engine_flag(slot, 7, true));
  EXPECT_EQ(flag->snapshot(), std::make_pair(true, std::uint64_t{1}));

  slot.end(6);  // not the running engine: stays
  EXPECT_TRUE(link::forward_engine_flag(slot, 7, false));
  slot.end(7);
  EXPECT_FALSE(link::forward_engine_flag(slot, 7, true));
  EXPECT_EQ(flag->snapshot(), std::make_pair(false, std::uint64_t{2}));
}

}  // namespace
