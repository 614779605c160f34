/*
 * Runs HomeDirectory::prune on a double with two ordered indexes and checks what stays, what goes
 * and in which order. An entry stays when the device table holds a leased device with the same
 * lease ids and with the mode and capability its index asks for. Removals go through the double's
 * two remove functions, which erase the entry and log it, so both the log and the indexes can be
 * compared.
 */
#include "mesh_vpn/home_runtime/directory/prune.h"

#include <set>

#include <gtest/gtest.h>

namespace mesh_vpn::home_runtime::directory {

namespace prune_test {

// A directory double: two indexes and a count of the other tables' updates that each removal
// makes, which must stay in step with the indexes.
struct Directory {
  struct Entry {
    std::string identity;
    LeaseIds lease;
    friend auto operator<=>(const Entry& a, const Entry& b) {
      // Identity comes first and the lease ids after it, so the sets walk identities
      // alphabetically, and the expected removal log follows that order.
      return std::tie(a.identity, a.lease.first, a.lease.second) <=> std::tie(b.identity, b.lease.first, b.lease.second);
    }
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::set<Entry> first, second;
  std::vector<std::string> removals;
  const std::set<Entry>& first_index() const { return first; }
  const std::set<Entry>& second_index() const { return second; }
  // Erasing while the caller walked the set would invalidate its iterator: prune must collect first.
  void remove_first_index_entry(const Entry& e) {
    // Fails when an entry is removed twice or was not there. The entry is read again after the
    // erase, so prune has to pass one that lives outside the set.
    ASSERT_EQ(first.erase(e), 1u);
    removals.push_back("first " + e.identity);
  }
  void remove_second_index_entry(const Entry& e) {
    ASSERT_EQ(second.erase(e), 1u);
    removals.push_back("second " + e.identity);
  }
};

// With leased false the device keeps its lease ids but has no lease number, which is the one thing
// wrong with "unleased".
CurrentDevice device(LeaseIds lease, std::uint8_t mode, std::uint32_t capabilities, bool leased = true) {
  return CurrentDevice{.lease_number = leased ? std::optional<std::uint64_t>(7) : std::nullopt,
                       .mode = mode,
                       .state = std::make_shared<DeviceState>(DeviceState{lease, capabilities})};
}

TEST(HomeDirectoryPrune, EachIndexKeepsOnlyEntriesOfCurrentLeases) {
  const LeaseIds lease{1, 2}, old{1, 1};
  // The first index keeps mode 1; the second wants mode 0 together with the capability. So
  // "both-ways" stays in the first and leaves the second, and "no-capability" fails the second by
  // its capability bits alone.
  CurrentDevices devices{
      {"direct", device(lease, 1, 0)},
      {"shared", device(lease, 0, kSecondIndexCapability)},
      {"both-ways", device(lease, 1, kSecondIndexCapability)},
      {"renewed", device(lease, 1, kSecondIndexCapability)},
      {"unleased", device(lease, 1, kSecondIndexCapability, false)},
      {"no-capability", device(lease, 0, 0x1f)},
  };
  Directory d;
  for (const char* id : {"direct", "both-ways", "unleased", "gone", "shared"}) d.first.insert({id, lease});
  // The device is current, but the entry's lease ids {1, 1} are not its {1, 2}, so a match by
  // identity must not be enough.
  d.first.insert({"renewed", old});
  for (const char* id : {"shared", "both-ways", "no-capability", "unleased", "gone", "direct"}) d.second.insert({id, lease});
  d.second.insert({"renewed", old});

  HomeDirectory::prune(d, devices);

  std::set<Directory::Entry> first{{"both-ways", lease}, {"direct", lease}};
  std::set<Directory::Entry> second{{"shared", lease}};
  EXPECT_EQ(d.first, first);
  EXPECT_EQ(d.second, second);
  // Every first-index removal comes before any second-index one.
  std::vector<std::string> expected{"first gone",         "first renewed",       "first shared",        "first unleased",
                                    "second both-ways",   "second direct",       "second gone",         "second no-capability",
                                    "second renewed",     "second unleased"};
  EXPECT_EQ(d.removals, expected);
}

TEST(HomeDirectoryPrune, AnEmptyDeviceTableEmptiesBothIndexes) {
  Directory d;
  d.first = {{"a", {1, 2}}, {"b", {3, 4}}};
  d.second = {{"a", {1, 2}}};
  HomeDirectory::prune(d, {});
  EXPECT_TRUE(d.first.empty());
  EXPECT_TRUE(d.second.empty());
  // Two entries from the first index and one from the second.
  EXPECT_EQ(d.removals.size(), 3u);
  // A device entry without its state record keeps nothing.
  d.first = {{"a", {1, 2}}};
  // Lease number and mode are what the first index wants, but without a state there are no lease
  // ids to compare.
  HomeDirectory::prune(d, {{"a", CurrentDevice{.lease_number = 1, .mode = 1, .state = nullptr}}});
  EXPECT_TRUE(d.first.empty());
}

}  // namespace prune_test
}  // namespace mesh_vpn::home_runtime::directory
