// The Home host's side of the Home directory: the member entry that a directory frame lists for
// one identity of the host's member table.
//
//   std::unordered_map<std::string, directory::HostMember> members = ...;
//   if (auto m = home_runtime::directory::member_entry(members, identity)) frame_members.push_back(*m);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mesh_vpn/home_runtime/directory/frame.h"

namespace mesh_vpn::home_runtime::directory {

// A member of the host's member table, as the directory reads it.
struct HostMember {
  std::optional<std::string> display_name;  // none: the member is not listed
};

// The frame entry for `identity` (byte-exact lookup): its display name with role 2; none for an
// unknown identity or one without a display name.
std::optional<Member> member_entry(const std::unordered_map<std::string, HostMember>& members,
                                    std::string_view identity);

}  // namespace mesh_vpn::home_runtime::directory
