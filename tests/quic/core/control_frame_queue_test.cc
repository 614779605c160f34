// The lists a control-frame queue and a sent packet's record keep: the set of stream ids owed
// MAX_STREAM_DATA, ascending and without duplicates, and the streams of RESET_STREAM and
// STOP_SENDING frames, in order; whether their elements sit inside them or in their vector, across
// the change from one to the other, and through copies, moves and merges.
#include "quic/core/control_frame_queue.h"

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace core_control_frame_queue_test {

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

// The same steps on an inline vector and a std::vector give the same sequence.
TEST(InlineVector, BehavesAsAVectorOnEitherSideOfItsInlineRoom) {
  using quic::core::InlineVector;
  std::mt19937 rng(11);
  for (int round = 0; round < 100; ++round) {
    InlineVector<std::pair<int, int>, 1> list;
    std::vector<std::pair<int, int>> model;
    for (int step = 0; step < 30; ++step) {
      const int v = static_cast<int>(rng() % 100);
      switch (rng() % 6) {
        case 0:
        case 1:
          list.emplace_back(v, -v);
          model.emplace_back(v, -v);
          break;
        case 2:
          if (!model.empty()) {
            EXPECT_EQ(list.back(), model.back());
            list.pop_back();
            model.pop_back();
          }
          break;
        case 3: {
          const std::size_t at = model.empty() ? 0 : rng() % (model.size() + 1);
          list.insert(list.begin() + at, {v, v});
          model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), {v, v});
          break;
        }
        case 4:
          if (!model.empty()) {
            const std::size_t at = rng() % model.size();
            list.erase(list.begin() + at);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
          }
          break;
        default: {
          const std::pair<int, int> two[] = {{v, 1}, {v, 2}};
          list.insert(list.end(), std::begin(two), std::end(two));
          model.insert(model.end(), std::begin(two), std::end(two));
        }
      }
      ASSERT_TRUE(std::equal(list.begin(), list.end(), model.begin(), model.end())) << round << " " << step;
      ASSERT_EQ(list.size(), model.size());
      auto copy = list;
      EXPECT_EQ(copy, list);
      auto moved = std::move(copy);
      EXPECT_EQ(moved, list);
      EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from vector is empty
    }
  }
}

TEST(ControlFrameQueue, AMergeJoinsTheListsOfBothQueues) {
  for (std::size_t n : {1u, 2u, 5u}) {
    SCOPED_TRACE(n);
    ControlFrameQueue target, other;
    std::set<std::uint64_t> model;
    for (std::uint64_t i = 0; i < n; ++i) {
      target.max_stream_data.insert(StreamId{i * 8});
      other.max_stream_data.insert(StreamId{i * 12});
      model.insert({i * 8, i * 12});
    }
    target.reset_stream.emplace_back(StreamId{n}, quic::core::VarInt::from_u32(1));
    other.reset_stream.emplace_back(StreamId{n + 4}, quic::core::VarInt::from_u32(2));
    other.reset_stream.emplace_back(StreamId{n + 8}, quic::core::VarInt::from_u32(3));
    target.merge(std::move(other));
    EXPECT_EQ(values(target.max_stream_data), values(model));
    EXPECT_TRUE(other.max_stream_data.empty());  // NOLINT(bugprone-use-after-move)
    ASSERT_EQ(target.reset_stream.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(target.reset_stream[i].first.value, n + 4 * i);  // its own first, then the other's in order
      EXPECT_EQ(target.reset_stream[i].second.value(), i + 1);
    }
  }
}

}  // namespace core_control_frame_queue_test
