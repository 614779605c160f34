// The Home directory's pruning when the table of current devices changes: an index entry stays
// only while the device it names is current under the lease it was entered with.
//
//   directory::HomeDirectory::prune(state, devices);   // an empty table empties both indexes
//
// The directory state is the caller's: it offers its two indexes (ranges of entries with
// `identity` and `lease`) and their removal routines, which keep its other tables in step.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mesh_vpn::home_runtime::directory {

// The two identifiers of the lease under which an entry was made.
struct LeaseIds {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  friend bool operator==(const LeaseIds&, const LeaseIds&) = default;
};

// What the device table holds of a device's current state.
struct DeviceState {
  LeaseIds current_lease;
  std::uint32_t capabilities = 0;
};

// Capability bit of the devices that the second index lists.
inline constexpr std::uint32_t kSecondIndexCapability = 0x20;

struct CurrentDevice {
  std::optional<std::uint64_t> lease_number;
  std::uint8_t mode = 0;
  std::shared_ptr<const DeviceState> state;
};

// Keyed by device identity, compared as bytes.
using CurrentDevices = std::map<std::string, CurrentDevice>;

template <class D>
concept PrunableDirectory = requires(D& d, const typename D::Entry& e) {
  { e.identity } -> std::convertible_to<const std::string&>;
  { e.lease } -> std::convertible_to<const LeaseIds&>;
  d.first_index();
  d.second_index();
  d.remove_first_index_entry(e);
  d.remove_second_index_entry(e);
};

struct HomeDirectory {
  // Kept while the device is current under the entry's lease with its mode flag set.
  static bool first_index_keep(const std::string& identity, const LeaseIds& lease, const CurrentDevices& devices);
  // Kept while the device is current under the entry's lease, has capability 0x20 and its mode
  // flag clear.
  static bool second_index_keep(const std::string& identity, const LeaseIds& lease, const CurrentDevices& devices);

  // Collects every entry that fails its index's keep test before removing any, so that removals
  // never disturb the scan.
  template <PrunableDirectory D>
  static void prune(D& directory, const CurrentDevices& devices) {
    std::vector<typename D::Entry> dropped;
    for (const auto& entry : directory.first_index()) {
      if (!first_index_keep(entry.identity, entry.lease, devices)) dropped.push_back(entry);
    }
    for (const auto& entry : dropped) directory.remove_first_index_entry(entry);
    dropped.clear();
    for (const auto& entry : directory.second_index()) {
      if (!second_index_keep(entry.identity, entry.lease, devices)) dropped.push_back(entry);
    }
    for (const auto& entry : dropped) directory.remove_second_index_entry(entry);
  }
};

}  // namespace mesh_vpn::home_runtime::directory
