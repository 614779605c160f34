/*
 * Looks up one identity in the member table and turns it into a frame entry.
 */
#include "mesh_vpn/home_runtime/directory/directory.h"

namespace mesh_vpn::home_runtime::directory {

std::optional<Member> member_entry(const std::unordered_map<std::string, HostMember>& members,
                                    std::string_view identity) {
  auto it = members.find(std::string(identity));
  if (it == members.end() || !it->second.display_name) return std::nullopt;
  // Role 2 is the highest that build_directory accepts.
  return Member{it->first, *it->second.display_name, 2};
}

}  // namespace mesh_vpn::home_runtime::directory
