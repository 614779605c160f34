/*
 * Checks that member_entry turns a stored host member into a directory entry only when it has a
 * name, with the map key as identity and 2 as role.
 */
#include "mesh_vpn/home_runtime/directory/directory.h"

#include <gtest/gtest.h>

namespace home_runtime_directory_test {
namespace directory = mesh_vpn::home_runtime::directory;

TEST(HomeDirectoryMemberEntry, ListsOnlyNamedMembersAsRoleTwo) {
  // The second member is present but nameless, so absence and namelessness are tested apart.
  std::unordered_map<std::string, directory::HostMember> members{{"named", {"Kitchen"}}, {"unnamed", {}}};
  auto entry = directory::member_entry(members, "named");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (mesh_vpn::home_runtime::directory::Member{"named", "Kitchen", 2}));
  EXPECT_FALSE(directory::member_entry(members, "unnamed"));
  EXPECT_FALSE(directory::member_entry(members, "unknown"));
  EXPECT_FALSE(directory::member_entry(members, "Named")) << "byte-exact lookup";
}

}  // namespace home_runtime_directory_test
