// A prepared Home admission holds only while the device's entry is the very object it saw.
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "mesh_vpn/admission/home_admission/decide.h"

namespace mesh_vpn::admission::home_admission {
namespace entry_unchanged_test {

TEST(EntryUnchanged, ComparesTheDevicesEntryByIdentityNotByContents) {
  std::map<std::string, std::shared_ptr<int>> table;
  std::shared_ptr<int> none;
  EXPECT_TRUE(entry_unchanged(table, "device", none)) << "empty table, nothing remembered";
  auto seen = std::make_shared<int>(1);
  EXPECT_FALSE(entry_unchanged(table, "device", seen)) << "the entry it saw is gone";

  table["other"] = std::make_shared<int>(2);
  EXPECT_TRUE(entry_unchanged(table, "device", none)) << "another device's entry is no change";
  table["device"] = seen;
  EXPECT_FALSE(entry_unchanged(table, "device", none)) << "an entry appeared";
  EXPECT_TRUE(entry_unchanged(table, "device", seen));
  table["device"] = std::make_shared<int>(1);  // equal contents, a new object
  EXPECT_FALSE(entry_unchanged(table, "device", seen));
  EXPECT_FALSE(entry_unchanged(table, "devic", table["device"])) << "identities compared in full";
}

}  // namespace entry_unchanged_test
}  // namespace mesh_vpn::admission::home_admission
