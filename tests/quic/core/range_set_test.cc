/*
 * Checks two containers of half-open integer ranges, one taking start and end separately, the
 * other taking a Range. Each test builds sets through inserts and removals, then compares the
 * whole ordered content, so a missed merge or a wrong split shows up at once. The return values
 * matter as much as the content: insert and remove report whether the set changed, and replace
 * hands back what was already present.
 */
#include <gtest/gtest.h>

#include "quic/core/array_range_set.h"
#include "quic/core/range_set.h"

namespace core_range_set_test {

using namespace quic::core;

std::vector<Range> contents(const ArrayRangeSet& s) { return {s.begin(), s.end()}; }

TEST(ArrayRangeSet, InsertMergesTouchingRangesAndMovesToTheHeap) {
  ArrayRangeSet s;
  EXPECT_FALSE(s.insert(3, 3));
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.insert(5, 7));
  EXPECT_TRUE(s.insert(7, 9));
  EXPECT_EQ(contents(s), (std::vector<Range>{{5, 9}}));
  // 6..8 lies inside 5..9, so nothing changes and the result is false; 2..6 below overlaps only
  // partly and extends the start.
  EXPECT_FALSE(s.insert(6, 8));
  EXPECT_TRUE(s.insert(2, 6));
  EXPECT_EQ(contents(s), (std::vector<Range>{{2, 9}}));

  ArrayRangeSet h;
  h.insert(1, 2);
  h.insert(5, 6);
  EXPECT_FALSE(h.on_heap());
  h.insert(9, 10);
  EXPECT_TRUE(h.on_heap());
  EXPECT_EQ(h.debug_string(), "ArrayRangeSet([1..2, 5..6, 9..10])");
  // 2..9 touches 1..2 and 9..10 and covers 5..6, so three ranges collapse into one. The set still
  // stays on the heap: shrinking does not move it back.
  EXPECT_TRUE(h.insert(2, 9));
  EXPECT_EQ(contents(h), (std::vector<Range>{{1, 10}}));
  EXPECT_TRUE(h.on_heap());
  h.insert(20, 21);
  h.insert(15, 16);
  EXPECT_EQ(h.max(), (Range{20, 21}));
  h.keep_newest(2);
  EXPECT_EQ(contents(h), (std::vector<Range>{{15, 16}, {20, 21}}));
}

TEST(ArrayRangeSet, Remove) {
  ArrayRangeSet a;
  a.insert(1, 3);
  a.insert(5, 8);
  // One removal can drop a range and cut another: 1..3 goes entirely, 5..8 keeps 6..8.
  EXPECT_TRUE(a.remove(0, 6));
  EXPECT_EQ(contents(a), (std::vector<Range>{{6, 8}}));
  ArrayRangeSet b;
  b.insert(1, 10);
  EXPECT_TRUE(b.remove(4, 5));
  EXPECT_EQ(contents(b), (std::vector<Range>{{1, 4}, {5, 10}}));
  EXPECT_FALSE(b.remove(20, 30));
  EXPECT_FALSE(b.remove(4, 4));
  EXPECT_TRUE(b.remove(0, 100));
  EXPECT_TRUE(b.empty());
}

TEST(RangeSet, InsertReplaceAndRemove) {
  RangeSet s;
  s.insert({0, 5});
  EXPECT_TRUE(s.insert({5, 10}));
  EXPECT_EQ(s.ranges(), (std::vector<Range>{{0, 10}}));
  EXPECT_FALSE(s.insert({2, 4}));

  RangeSet r;
  r.insert({0, 5});
  r.insert({8, 10});
  // Returns the parts of 3..12 that were already held, clipped to it: 0..5 yields 3..5.
  EXPECT_EQ(r.replace({3, 12}), (std::vector<Range>{{3, 5}, {8, 10}}));
  EXPECT_EQ(r.ranges(), (std::vector<Range>{{0, 12}}));
  RangeSet e;
  EXPECT_TRUE(e.replace({4, 6}).empty());
  EXPECT_EQ(e.ranges(), (std::vector<Range>{{4, 6}}));
  RangeSet t;
  t.insert({10, 12});
  EXPECT_TRUE(t.replace({5, 10}).empty());  // touching, nothing present
  EXPECT_EQ(t.ranges(), (std::vector<Range>{{5, 12}}));

  RangeSet m;
  m.insert({0, 10});
  m.insert({20, 30});
  EXPECT_TRUE(m.remove({5, 25}));
  EXPECT_EQ(m.ranges(), (std::vector<Range>{{0, 5}, {25, 30}}));
  EXPECT_TRUE(m.remove({26, 27}));
  EXPECT_EQ(m.ranges(), (std::vector<Range>{{0, 5}, {25, 26}, {27, 30}}));
  EXPECT_TRUE(m.contains(4));
  // Ends are exclusive, so 25..26 does not hold 26.
  EXPECT_FALSE(m.contains(26));
  EXPECT_EQ(m.pop_min(), (Range{0, 5}));
  EXPECT_EQ(m.min(), (Range{25, 26}));
}

TEST(RangeSet, AddsRangeOnlyWhenApart) {
  RangeSet s;
  EXPECT_TRUE(s.adds_range({0, 1}));
  s.insert({10, 20});
  s.insert({30, 40});
  struct Case {
    Range r;
    bool adds;
  } cases[] = {
      {{0, 9}, true},   {{0, 10}, false}, {{20, 21}, false}, {{21, 29}, true}, {{25, 30}, false},
      {{41, 50}, true}, {{40, 50}, false}, {{15, 35}, false}, {{5, 5}, false},  {{5, 45}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.adds_range(c.r), c.adds) << c.r.start << ".." << c.r.end;
    // A fresh copy per case keeps the two starting ranges; the real insert must grow the count
    // exactly when adds_range predicted it. For 5..45 the count falls from 2 to 1.
    RangeSet copy = s;
    copy.insert(c.r);
    EXPECT_EQ(copy.len() > s.len(), c.adds) << c.r.start << ".." << c.r.end;
  }
}

}  // namespace core_range_set_test
