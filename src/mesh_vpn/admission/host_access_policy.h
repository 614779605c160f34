// The product website's confirmation of this host's devices, as host reporting stores it, and its
// verdict on one device. The admission state (admission_state.h) keeps the stored policy under its
// lock; the Home admission decision reads a copy.
//
//   switch (policy.verdict(identity, now)) { case AccessVerdict::PolicyPending: ... }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/rt/clock.h"

namespace mesh_vpn::admission {

enum class AccessVerdict : std::uint8_t { Admitted, PolicyPending, DeviceNotAllowed };

struct HostAccessPolicy {
  common::rt::Clock::Instant valid_until{};  // counts only strictly before
  std::unordered_set<std::string> approved;  // canonical identity texts, the form of a sender's identity
  bool confirmed = false;

  // Confirmed, before valid_until and listing the identity.
  bool permits(std::string_view identity, common::rt::Clock::Instant now) const;
  // In this order: PolicyPending at or after valid_until; DeviceNotAllowed for an empty set or
  // one without the identity; PolicyPending when not confirmed; else Admitted.
  AccessVerdict verdict(std::string_view identity, common::rt::Clock::Instant now) const;
};

}  // namespace mesh_vpn::admission
