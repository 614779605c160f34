#include "mesh_vpn/admission/host_access_policy.h"

namespace mesh_vpn::admission {

bool HostAccessPolicy::permits(std::string_view identity, common::rt::Clock::Instant now) const {
  return confirmed && now < valid_until && approved.contains(std::string(identity));
}

AccessVerdict HostAccessPolicy::verdict(std::string_view identity, common::rt::Clock::Instant now) const {
  if (now >= valid_until) return AccessVerdict::PolicyPending;
  if (approved.empty() || !approved.contains(std::string(identity))) return AccessVerdict::DeviceNotAllowed;
  if (!confirmed) return AccessVerdict::PolicyPending;
  return AccessVerdict::Admitted;
}

}  // namespace mesh_vpn::admission
