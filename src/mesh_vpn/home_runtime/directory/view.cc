/*
 * Works out, from one lease table and one registry snapshot, who the directory lists.
 * `collect_current_members` copies the records out of the locked table, `build_member_view` adds
 * names and picks the listed members, and `track_sessions` compares the view with the sessions of
 * the previous rebuild. `is_listed_device` applies the exclusion and approval tests to a single
 * record.
 */
#include "mesh_vpn/home_runtime/directory/view.h"

#include <algorithm>

namespace mesh_vpn::home_runtime::directory {

namespace {

bool approved(const RegistrySnapshot& registry, const std::string& identity) {
  // No approved list means nobody is approved; the search needs the list sorted.
  return registry.approved && std::binary_search(registry.approved->begin(), registry.approved->end(), identity);
}

}  // namespace

RegistrySnapshot registry_snapshot(const DeviceRegistry& registry) {
  return {.approved = registry.approved_identities().identities, .devices = registry.devices()};
}

std::vector<MemberRecord> collect_current_members(const admission::ClientLeases& table, std::uint64_t now) {
  std::vector<MemberRecord> out;
  out.reserve(table.home_clients.size());
  for (const auto& [identity, lease] : table.by_identity) {
    if (!lease || !admission::lease_recently_active(*lease, now)) continue;
    auto read = admission::sharing_state(*lease);
    if (!read) continue;
    out.push_back({std::make_shared<const std::string>(identity), std::move(read->state), read->hidden});
  }
  return out;
}

MemberView build_member_view(std::span<const MemberRecord> records, const RegistrySnapshot& registry) {
  MemberView view;
  for (const MemberRecord& record : records) {
    std::optional<std::string> name;
    if (!record.sharing.excluded() && approved(registry, *record.identity)) {
      if (auto device = registry.devices.find(*record.identity); device != registry.devices.end()) {
        name = device->second.display_name;
      }
    }
    if (name && record.hidden == 0) {
      view.listed.push_back({record.identity, *name, static_cast<std::uint8_t>(record.sharing.takes_part() ? 0 : 1)});
    }
    // Hidden and nameless members stay in `members`; only `listed` leaves them out.
    view.members.insert_or_assign(*record.identity, MemberTableEntry{std::move(name), record.identity, record.sharing,
                                                                     record.hidden});
  }
  std::ranges::sort(view.listed, [](const DirectoryEntry& a, const DirectoryEntry& b) { return *a.identity < *b.identity; });
  return view;
}

std::set<std::string, std::less<>> track_sessions(SessionTable& sessions, const MemberView& view) {
  std::set<std::string, std::less<>> rejoined;
  SessionTable current;
  for (const auto& [identity, entry] : view.members) {
    const HomeSessionId& session = entry.sharing.session();
    if (entry.hidden == 0) {
      // A member with no stored session isn't a rejoin, only one whose stored session differs, say
      // S1 before and S2 now.
      if (auto seen = sessions.find(identity); seen != sessions.end() && seen->second != session) rejoined.insert(identity);
    }
    current.emplace(identity, session);
  }
  // Members absent from this view drop out of the table, so one that returns at a later rebuild
  // counts as new.
  sessions = std::move(current);
  return rejoined;
}

// No device record is needed here, whereas a view entry gets its name only with one.
bool is_listed_device(const RegistrySnapshot& registry, const MemberRecord& record) {
  return !record.sharing.excluded() && approved(registry, *record.identity);
}

}  // namespace mesh_vpn::home_runtime::directory
