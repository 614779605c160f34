/*
 * Drives the stream id map and the ring buffer into their less common states and compares the
 * outcome with known answers. The map test applies the same random insertions, removals and
 * lookups to the map and to std::unordered_map, comparing each result, the size after each step
 * and the contents at the end. The ring test follows a fixed script of pushes, pops and a shrink.
 */
#include "quic/core/streams/id_map.h"

#include <random>
#include <unordered_map>

#include <gtest/gtest.h>

#include "quic/core/streams/ring.h"

namespace streams_id_map_test {

using namespace quic::core;
using namespace quic::core::streams;

// Removals shift later members of a probe run back; a map of dense stream ids (as a connection
// has) and one of colliding ids must both stay exact through growth and churn.
TEST(IdMap, MatchesAStandardMapThroughChurn) {
  // Stride 4 gives the ids 0, 4, ..., 2400. Stride 2^20 gives multiples of 1048576, whose low 20
  // bits are all zero. The stride also seeds the generator, so a failing sequence repeats on the
  // next run.
  for (std::uint64_t stride : {4u, 1u << 20}) {
    std::mt19937_64 rng(stride);
    IdMap<std::uint64_t> m;
    std::unordered_map<std::uint64_t, std::uint64_t> ref;
    for (int step = 0; step < 50000; ++step) {
      const StreamId id{stride * std::uniform_int_distribution<std::uint64_t>(0, 600)(rng)};
      switch (rng() % 3) {
        case 0: {
          // Neither map overwrites on a duplicate id, so the value compared is the step that
          // inserted the id, not the current one.
          const auto [v, inserted] = m.try_emplace(id, step);
          const auto [it, ref_inserted] = ref.try_emplace(id.value, step);
          ASSERT_EQ(inserted, ref_inserted);
          ASSERT_EQ(*v, it->second);
          break;
        }
        case 1: {
          const auto got = m.take(id);
          const auto it = ref.find(id.value);
          ASSERT_EQ(got.has_value(), it != ref.end());
          if (got) {
            ASSERT_EQ(*got, it->second);
            ref.erase(it);
          }
          break;
        }
        default: {
          const std::uint64_t* v = m.find(id);
          const auto it = ref.find(id.value);
          ASSERT_EQ(v != nullptr, it != ref.end());
          if (v) {
            ASSERT_EQ(*v, it->second);
          }
        }
      }
      ASSERT_EQ(m.size(), ref.size());
    }
    std::size_t seen = 0;
    m.for_each([&](StreamId id, std::uint64_t v) {
      ++seen;
      EXPECT_EQ(ref.at(id.value), v);
    });
    EXPECT_EQ(seen, ref.size());
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_FALSE(m.contains(StreamId{0}));
  }
}

TEST(Ring, WrapsGrowsAndShrinks) {
  Ring<int> r;
  for (int i = 0; i < 3; ++i) r.push_back(i);
  EXPECT_EQ(r.pop_front(), 0);
  for (int i = 3; i < 10; ++i) r.push_back(i);  // wraps, then grows
  EXPECT_EQ(r.size(), 9u);
  // 0 was popped, so index 0 holds 1 and index 8 holds 9.
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], static_cast<int>(i) + 1);
  while (r.size() > 1) r.pop_front();
  r.shrink_to(2);
  EXPECT_EQ(r.capacity(), 2u);
  EXPECT_EQ(r.front(), 9);
}

}  // namespace streams_id_map_test
