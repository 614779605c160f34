// The sharing link of a Home member: its engine slot and the rule that forwards the session's
// sharing flag to the file-transfer engine running in it, the newest Home directory it has seen
// (an immutable snapshot that readers share while the next frame is applied), and the bound of its
// table of entries.
//
//   sharing::link::EngineSlot slot;
//   slot.start(generation, flag);                        // when the engine starts for a session
//   bool delivered = sharing::link::forward_engine_flag(slot, generation, !sharing_visible);
//
//   sharing::link::DirectoryState directory;
//   if (auto change = sharing::link::apply_directory(directory, std::move(view))) drop(change->departed);
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/rt/watch.h"
#include "mesh_vpn/home_runtime/directory/frame.h"

namespace mesh_vpn::sharing::link {

// The file-transfer engine of one sharing session, as the slot knows it: the session generation
// it was started for and the flag it watches.
struct RunningEngine {
  std::uint64_t generation;
  std::shared_ptr<common::rt::Watch<bool>> flag;
};

// One engine at most per sharing session; its start, its end and flag updates are serialised by
// the slot's mutex.
class EngineSlot {
 public:
  void start(std::uint64_t generation, std::shared_ptr<common::rt::Watch<bool>> flag);
  // Empties the slot when it still holds the engine of `generation`.
  void end(std::uint64_t generation);

 private:
  friend bool forward_engine_flag(EngineSlot& slot, std::uint64_t generation, bool flag);
  std::mutex mutex_;
  std::optional<RunningEngine> engine_;
};

// Stores `flag` into the watched flag of the engine running in the slot when that engine was
// started for `generation`, and reports whether it did; otherwise nothing changes.
bool forward_engine_flag(EngineSlot& slot, std::uint64_t generation, bool flag);

// A published Home directory; never changed once published, so a reader that holds it keeps a
// consistent view.
struct DirectorySnapshot {
  struct Indexed {
    std::string display_name;
    std::uint8_t role = 0;
  };
  // The indexed members, by display name, then identity (bytes, unsigned).
  std::vector<home_runtime::directory::Member> members;
  // Every member of the frame, including those left out of the list.
  std::unordered_map<std::string, Indexed> index;
  std::uint8_t sharing = 0;
};

// Owned by one sharing link, which alone writes it. The revision is also read by the admission
// renewal of the same Home client, on another task, so it is an atomic; the snapshot is the
// link's alone.
struct DirectoryState {
  std::atomic<std::uint64_t> highest_revision{0};
  std::shared_ptr<const DirectorySnapshot> snapshot;  // none until the first frame is applied
};

// What a newer directory changed.
struct DirectoryChange {
  // The identities of the previous snapshot that the new one lacks; none when nobody left (and
  // for the first frame).
  std::optional<std::vector<std::string>> departed;
  std::uint8_t sharing_marker = 2;  // 3 when the frame's sharing is 1, else 2
  std::shared_ptr<const DirectorySnapshot> snapshot;
};

// Applies a decoded directory frame: a revision not above the highest applied one changes nothing
// (nullopt); a newer one is published as the state's snapshot and reported.
std::optional<DirectoryChange> apply_directory(DirectoryState& state, home_runtime::directory::DirectoryView directory);

// The most entries the sharing-link table keeps.
inline constexpr std::size_t kMaxTableEntries = 32;

// Inserts or replaces the entry under `key`; when the table then holds more than 32 entries the
// one with the smallest key is removed and its identifier returned.
template <typename Entry>
  requires requires(const Entry& e) {
    { e.id } -> std::convertible_to<std::array<std::uint8_t, 16>>;
  }
std::optional<std::array<std::uint8_t, 16>> insert_bounded(std::map<std::uint64_t, Entry>& table, std::uint64_t key,
                                                           Entry entry) {
  table.insert_or_assign(key, std::move(entry));
  if (table.size() <= kMaxTableEntries) return std::nullopt;
  auto smallest = table.begin();
  std::array<std::uint8_t, 16> evicted = smallest->second.id;
  table.erase(smallest);
  return evicted;
}

}  // namespace mesh_vpn::sharing::link
