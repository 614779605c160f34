// The member view of one Home directory rebuild: which admitted members are current, which of
// them the directory lists, and which rejoined under a new session since the last rebuild.
//
//   auto records = directory::collect_current_members(*table, state->clock_millis());  // read lock held
//   auto view = directory::build_member_view(records, directory::registry_snapshot(*registry));
//   auto rejoined = directory::track_sessions(sessions, view);
//
// Identities are shared strings: a record, its view entry, its deliveries and its introductions
// all name the same text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "mesh_vpn/admission/client_leases.h"
#include "mesh_vpn/admission/member_sharing.h"
#include "mesh_vpn/home_ids.h"
#include "mesh_vpn/home_runtime/device_registry.h"

namespace mesh_vpn::home_runtime::directory {

using Identity = std::shared_ptr<const std::string>;

// One current member, as collected under the lease table's read lock.
struct MemberRecord {
  Identity identity;
  admission::MemberSharingState sharing;
  std::uint8_t hidden = 0;
};

// One listed member: role 0 with the directory capability, 1 without (sent as role + 1).
struct DirectoryEntry {
  Identity identity;
  std::string display_name;
  std::uint8_t role = 0;
  friend bool operator==(const DirectoryEntry& a, const DirectoryEntry& b) {
    return *a.identity == *b.identity && a.display_name == b.display_name && a.role == b.role;
  }
};

struct MemberTableEntry {
  std::optional<std::string> display_name;  // none: excluded, or not a registered device
  Identity identity;
  admission::MemberSharingState sharing;
  std::uint8_t hidden = 0;
};

struct MemberView {
  std::vector<DirectoryEntry> listed;                          // by identity text, byte order
  std::map<std::string, MemberTableEntry, std::less<>> members;  // every current member
};

// What a rebuild reads of the device registry: the approved identities (sorted) and the records.
struct RegistrySnapshot {
  std::shared_ptr<const std::vector<std::string>> approved;
  DeviceIndex devices;
};
RegistrySnapshot registry_snapshot(const DeviceRegistry& registry);

// Per member the session seen at the previous rebuild.
using SessionTable = std::map<std::string, HomeSessionId, std::less<>>;

// Every identity of the table whose lease is recently active at `now` and has a sharing state.
std::vector<MemberRecord> collect_current_members(const admission::ClientLeases& table, std::uint64_t now);

// Names are looked up only for members that are not excluded: an approved identity with a device
// record gives its display name. A named member that is not hidden is listed.
MemberView build_member_view(std::span<const MemberRecord> records, const RegistrySnapshot& registry);

// The visible members whose session differs from the one stored for them; the table then holds
// every current member's session.
std::set<std::string, std::less<>> track_sessions(SessionTable& sessions, const MemberView& view);

// Not excluded, and among the registry's approved identities.
bool is_listed_device(const RegistrySnapshot& registry, const MemberRecord& record);

}  // namespace mesh_vpn::home_runtime::directory
