#include "mesh_vpn/sharing/link.h"

#include <algorithm>

namespace mesh_vpn::sharing::link {

void EngineSlot::start(std::uint64_t generation, std::shared_ptr<common::rt::Watch<bool>> flag) {
  std::lock_guard lock(mutex_);
  engine_ = RunningEngine{generation, std::move(flag)};
}

void EngineSlot::end(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (engine_ && engine_->generation == generation) engine_.reset();
}

bool forward_engine_flag(EngineSlot& slot, std::uint64_t generation, bool flag) {
  std::lock_guard lock(slot.mutex_);
  if (!slot.engine_ || slot.engine_->generation != generation || !slot.engine_->flag) return false;
  slot.engine_->flag->store(flag);
  return true;
}

std::optional<DirectoryChange> apply_directory(DirectoryState& state,
                                               home_runtime::directory::DirectoryView directory) {
  if (directory.revision <= state.highest_revision.load()) return std::nullopt;
  state.highest_revision.store(directory.revision);

  auto snapshot = std::make_shared<DirectorySnapshot>();
  snapshot->sharing = directory.sharing;
  snapshot->index.reserve(directory.members.size());
  for (auto& member : directory.members) {
    // The decoder refuses a frame that lists a member twice; a repeat would keep the first entry.
    snapshot->index.try_emplace(std::move(member.identity),
                                DirectorySnapshot::Indexed{std::move(member.display_name), member.role});
  }

  std::vector<std::string> departed;
  if (state.snapshot) {
    for (const auto& [identity, entry] : state.snapshot->index) {
      if (!snapshot->index.contains(identity)) departed.push_back(identity);
    }
  }

  snapshot->members.reserve(snapshot->index.size());
  // Every member of the frame, a hidden sender introduced to this member (role 2 as decoded) too:
  // it is listed so that its files can be told apart from strangers'.
  for (const auto& [identity, entry] : snapshot->index) {
    snapshot->members.push_back({identity, entry.display_name, entry.role});
  }
  // std::string compares its characters as unsigned bytes, a prefix first: the order is total
  // because identities are unique.
  std::sort(snapshot->members.begin(), snapshot->members.end(), [](const auto& a, const auto& b) {
    return a.display_name != b.display_name ? a.display_name < b.display_name : a.identity < b.identity;
  });

  DirectoryChange change;
  if (!departed.empty()) change.departed = std::move(departed);
  change.sharing_marker = directory.sharing == 1 ? 3 : 2;
  change.snapshot = snapshot;
  state.snapshot = std::move(snapshot);
  return change;
}

}  // namespace mesh_vpn::sharing::link
