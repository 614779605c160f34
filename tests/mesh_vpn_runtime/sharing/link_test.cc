/*
 * Drives three pieces of link state through their functions and checks what they return and what
 * they leave behind. The slot tests forward a flag into a shared watch and read back its value and
 * version. The directory tests feed frames into a DirectoryState and compare the returned change
 * with the stored snapshot, and the table test fills a map up to its bound. Within a test the
 * steps build on each other: later expectations count the versions, members or keys that earlier
 * steps left.
 */
#include "mesh_vpn/sharing/link.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

namespace sharing_link_test {
namespace link = mesh_vpn::sharing::link;

TEST(SharingLink, FlagReachesOnlyTheEngineOfItsGeneration) {
  link::EngineSlot slot;
  EXPECT_FALSE(link::forward_engine_flag(slot, 1, true));  // no engine yet

  // The test keeps its own pointer to the watch, so it can still read it after the slot has ended.
  // A snapshot pairs the value with a version: 0 at creation, then one more for each flag that
  // gets through.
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
  // Version 2 stands for the two forwards that returned true; the one after end(7) did not touch
  // the watch.
  EXPECT_EQ(flag->snapshot(), std::make_pair(false, std::uint64_t{2}));
}

using mesh_vpn::home_runtime::directory::DirectoryView;
using mesh_vpn::home_runtime::directory::Member;

DirectoryView frame(std::uint64_t revision, std::vector<Member> members, std::uint8_t sharing = 0) {
  return {revision, sharing, std::move(members)};
}

// Keeps the order of the snapshot, so comparing the result also checks the sorting. The name comes
// first here, while a frame's member starts with its identity.
std::vector<std::pair<std::string, std::string>> listed(const link::DirectorySnapshot& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : s.members) out.emplace_back(m.display_name, m.identity);
  return out;
}

TEST(SharingLinkDirectory, OnlyNewerRevisionsAreApplied) {
  link::DirectoryState state;
  auto first = link::apply_directory(state, frame(5, {}));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->departed) << "the first frame reports no departures, even an empty one";
  EXPECT_EQ(first->snapshot, state.snapshot);

  auto published = state.snapshot;
  // Revision 5 equals the highest one applied and 4 is below it; a repeat is refused like an older
  // frame, even though it carries a new member.
  for (std::uint64_t revision : {5u, 4u}) {
    SCOPED_TRACE(revision);
    EXPECT_FALSE(link::apply_directory(state, frame(revision, {{"a", "A", 0}})));
    EXPECT_EQ(state.snapshot, published) << "the published snapshot stays the same object";
    EXPECT_EQ(state.highest_revision, 5u);
  }
}

TEST(SharingLinkDirectory, DeparturesAndTheSharingMarker) {
  link::DirectoryState state;
  ASSERT_TRUE(link::apply_directory(state, frame(5, {{"a", "A", 0}, {"b", "B", 1}})));
  auto older = state.snapshot;

  auto change = link::apply_directory(state, frame(6, {{"b", "B", 1}}));
  ASSERT_TRUE(change);
  EXPECT_EQ(change->departed, std::vector<std::string>{"a"});
  EXPECT_EQ(change->sharing_marker, 2);
  EXPECT_EQ(listed(*change->snapshot), (std::vector<std::pair<std::string, std::string>>{{"B", "b"}}));
  EXPECT_EQ(older->members.size(), 2u) << "a holder of the previous snapshot keeps its view";

  ASSERT_TRUE(link::apply_directory(state, frame(7, {{"c", "C", 0}, {"d", "D", 2}})));
  change = link::apply_directory(state, frame(8, {}, 1));  // sharing unavailable: no members
  ASSERT_TRUE(change);
  ASSERT_TRUE(change->departed);
  auto departed = *change->departed;
  // Sorted because the test does not depend on the order in which departures are reported.
  std::sort(departed.begin(), departed.end());
  EXPECT_EQ(departed, (std::vector<std::string>{"c", "d"})) << "members left out of the list depart too";
  EXPECT_EQ(change->sharing_marker, 3);
  EXPECT_EQ(change->snapshot->sharing, 1);

  change = link::apply_directory(state, frame(9, {}, 2));
  ASSERT_TRUE(change);
  // Frame 8 left no members, so nobody can depart here, and the field holds no value rather than
  // an empty list.
  EXPECT_FALSE(change->departed);
  EXPECT_EQ(change->sharing_marker, 2);
}

// Every role is listed: a member without the directory capability (1) and a hidden sender
// introduced to this member (2) as much as a member that takes part (0).
TEST(SharingLinkDirectory, MemberListOrderHoldsEveryRole) {
  link::DirectoryState state;
  auto change = link::apply_directory(
      state, frame(1, {{"y", "b", 0}, {"z", "a", 1}, {"x", "a", 0}, {"w", "hidden", 2}, {"v", "\xc3\xa9", 0},
                       {"u", "ab", 0}}));
  ASSERT_TRUE(change);
  // Bytes compare unsigned (the UTF-8 "é" after "b"), a prefix first, equal names by identity.
  EXPECT_EQ(listed(*change->snapshot),
            (std::vector<std::pair<std::string, std::string>>{
                {"a", "x"}, {"a", "z"}, {"ab", "u"}, {"b", "y"}, {"hidden", "w"}, {"\xc3\xa9", "v"}}));
  // The index is keyed by identity, not by the display name that orders the list.
  ASSERT_TRUE(change->snapshot->index.contains("w"));
  EXPECT_EQ(change->snapshot->index.at("w").role, 2);
  EXPECT_EQ(change->snapshot->index.size(), 6u);
}

struct TableEntry {
  std::array<std::uint8_t, 16> id;
};

TEST(SharingLinkTable, TheThirtyThirdKeyEvictsTheSmallest) {
  std::map<std::uint64_t, TableEntry> table;
  // The tag becomes the first byte of the id and the rest stays zero, so an evicted id shows which
  // entry left.
  auto entry = [](std::uint8_t tag) { return TableEntry{{tag}}; };
  // Keys 100 to 131 are exactly 32 entries, which fit without an eviction.
  for (std::uint64_t key = 100; key < 132; ++key) {
    EXPECT_FALSE(link::insert_bounded(table, key, entry(static_cast<std::uint8_t>(key))));
  }
  EXPECT_FALSE(link::insert_bounded(table, 120, entry(7))) << "replacing a key adds no entry";
  EXPECT_EQ(table.at(120).id[0], 7);
  // Key 50 would be the 33rd entry and is itself the smallest, so it goes straight out again and
  // 100 to 131 remain.
  auto evicted = link::insert_bounded(table, 50, entry(50));  // the new key is the smallest
  ASSERT_TRUE(evicted);
  EXPECT_EQ((*evicted)[0], 50);
  // Now 100 is the smallest of the 33, so it makes room for 200.
  evicted = link::insert_bounded(table, 200, entry(200));
  ASSERT_TRUE(evicted);
  EXPECT_EQ((*evicted)[0], 100);
  EXPECT_EQ(table.size(), 32u);
  EXPECT_FALSE(table.contains(100));
}

}  // namespace sharing_link_test
