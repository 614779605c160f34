// The set of stream ids a control-frame queue owes MAX_STREAM_DATA for: ascending and without
// duplicates whether its ids sit inside the set or in its vector, across the change from one to
// the other, and through copies, moves and merges.
#include "quic/core/control_frame_queue.h"

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quic::core::ControlFrameQueue;
using quic::core::StreamId;
using quic::core::StreamIdSet;

std::vector<std::uint64_t> values(const StreamIdSet& set) {
  std::vector<std::uint64_t> out;
  for (StreamId id : set.ids()) out.push_back(id.value);
  return out;
}

std::vector<std::uint64_t> values(const std::set<std::uint64_t>& set) { return {set.begin(), set.end()}; }

TEST(StreamIdSet, BehavesAsAnOrderedSetOnEitherSideOfItsInlineRoom) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    StreamIdSet set;
    std::set<std::uint64_t> model;
    const std::uint64_t range = 1 + round % 6;  // from one id to six: in and past the inline room
    for (int step = 0; step < 40; ++step) {
      const StreamId id{rng() % range * 4};
      switch (rng() % 5) {
        case 0:
        case 1:
          EXPECT_EQ(set.insert(id), model.insert(id.value).second);
          break;
        case 2:
          EXPECT_EQ(set.erase(id), model.erase(id.value) == 1);
          break;
        case 3:
          if (!model.empty()) {
            EXPECT_EQ(set.pop_first().value, *model.begin());
            model.erase(model.begin());
          }
          break;
        default:
          set.retain([&](StreamId s) { return s.value != id.value; });
          model.erase(id.value);
      }
      ASSERT_EQ(values(set), values(model)) << "round " << round << " step " << step;
      EXPECT_EQ(set.size(), model.size());
      EXPECT_EQ(set.empty(), model.empty());
      EXPECT_EQ(set.contains(id), model.contains(id.value));
      StreamIdSet copy = set;
      EXPECT_EQ(copy, set);
      StreamIdSet moved = std::move(copy);
      EXPECT_EQ(values(moved), values(model));
      EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from set is empty
    }
  }
}

TEST(StreamIdSet, AMergeJoinsTheSetsOfBothQueues) {
  for (std::size_t n : {1u, 2u, 5u}) {
    SCOPED_TRACE(n);
    ControlFrameQueue target, other;
    std::set<std::uint64_t> model;
    for (std::uint64_t i = 0; i < n; ++i) {
      target.max_stream_data.insert(StreamId{i * 8});
      other.max_stream_data.insert(StreamId{i * 12});
      model.insert({i * 8, i * 12});
    }
    target.merge(std::move(other));
    EXPECT_EQ(values(target.max_stream_data), values(model));
    EXPECT_TRUE(other.max_stream_data.empty());  // NOLINT(bugprone-use-after-move)
  }
}

}  // namespace
