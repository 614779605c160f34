/*
 * Keeps a host's devices and their pending replacements in two maps, and turns each change into
 * file writes followed by a swap in memory. A changing call takes the write lock, prepares new
 * maps, writes the files and hands the maps to commit, which rebuilds the derived lists, raises
 * the revision and publishes it. Reads take the shared lock and return copies or pointers to
 * immutable lists, so a snapshot stays the same after later commits. The private helpers take no
 * lock and rely on their caller's.
 */
#include "mesh_vpn/home_runtime/device_registry.h"

#include <mutex>
#include <utility>

#include "common/result.h"

namespace mesh_vpn::home_runtime {
namespace {

namespace files = storage::device_registry;

// The map iterates in ascending key order, so the resulting list does not depend on the order in
// which devices were added.
std::vector<DeviceRegistration> in_key_order(const DeviceIndex& index) {
  std::vector<DeviceRegistration> out;
  out.reserve(index.size());
  for (const auto& [identity, device] : index) out.push_back(device);
  return out;
}

}  // namespace

DeviceRegistry::DeviceRegistry(std::string host_identity, std::filesystem::path state_directory, DeviceIndex devices,
                               DeviceIndex pending_replacements)
    : host_identity_(std::move(host_identity)),
      state_directory_(std::move(state_directory)),
      devices_(std::move(devices)),
      pending_replacements_(std::move(pending_replacements)) {
  // The shared lists start as null pointers; filling them here gives readers valid lists at
  // revision 0, before the first commit.
  rebuild();
}

// Stores the unchanged revision once more only to wake followers that kept the channel. The last
// shared_ptr has gone by now, so their weak reference no longer locks.
DeviceRegistry::~DeviceRegistry() { changes_->store(revision_); }

common::Result<std::shared_ptr<DeviceRegistry>, VpnError> DeviceRegistry::create(std::string host_identity,
                                                                                std::filesystem::path state_directory,
                                                                                DeviceIndex devices,
                                                                                DeviceIndex pending_replacements) {
  // Both sets are put into file form only to learn whether that succeeds; the built result is
  // dropped and no file is written.
  for (const DeviceIndex* set : {&devices, &pending_replacements}) {
    auto built = files::build(host_identity, in_key_order(*set));
    if (!built) return std::unexpected(built.error());
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<DeviceRegistry>(new DeviceRegistry(std::move(host_identity), std::move(state_directory),
                                                            std::move(devices), std::move(pending_replacements)));
}

// Derives the lists from the two maps. With A confirmed and holding a replacement, and B
// unconfirmed, the view is A's replacement then B, the approved list is A alone, and the pending
// set is A and B. A stays approved while its replacement waits.
void DeviceRegistry::rebuild() {
  auto view = std::make_shared<std::vector<DeviceRegistration>>();
  auto approved = std::make_shared<std::vector<std::string>>();
  view->reserve(devices_.size());
  pending_.clear();
  for (const auto& [identity, device] : devices_) {
    auto replacement = pending_replacements_.find(identity);
    view->push_back(replacement != pending_replacements_.end() ? replacement->second : device);
    if (device.confirmed) {
      approved->push_back(identity);
    } else {
      pending_.insert(identity);
    }
  }
  // A confirmed device with a replacement was skipped by the loop above but still awaits a
  // confirmation. The set absorbs an identity that is found both ways.
  for (const auto& [identity, replacement] : pending_replacements_) pending_.insert(identity);
  // New vectors are swapped in and the old ones are never edited, because readers may still hold
  // them without the lock.
  view_ = std::move(view);
  approved_ = std::move(approved);
}

// The pointer leads into one of the maps, so it is valid only while the lock is held and that
// entry is not replaced or erased.
const DeviceRegistration* DeviceRegistry::current(const std::string& identity) const {
  if (auto r = pending_replacements_.find(identity); r != pending_replacements_.end()) return &r->second;
  if (auto d = devices_.find(identity); d != devices_.end()) return &d->second;
  return nullptr;
}

common::Result<void, VpnError> DeviceRegistry::write_devices(const DeviceIndex& devices) const {
  return files::encode(state_directory_ / files::kDevicesFile, host_identity_, in_key_order(devices),
                       "Ostrevane device registry");
}

common::Result<void, VpnError> DeviceRegistry::write_replacements(const DeviceIndex& replacements) const {
  return files::encode(state_directory_ / files::kReplacementsFile, host_identity_, in_key_order(replacements),
                       "Ostrevane pending device replacements");
}

// Call this only after the file writes succeeded, since nothing here can be rolled back. The lists
// and the revision change under the same write lock, so no reader sees one without the other.
std::uint64_t DeviceRegistry::commit(DeviceIndex devices, DeviceIndex replacements) {
  devices_ = std::move(devices);
  pending_replacements_ = std::move(replacements);
  rebuild();
  ++revision_;
  changes_->store(revision_);
  return revision_;
}

std::optional<DeviceRegistration> DeviceRegistry::lookup(const std::string& identity) const {
  std::shared_lock lock(mutex_);
  if (const auto* entry = current(identity)) return *entry;
  return std::nullopt;
}

// Revision and list are read under one lock, so they belong together; calling revision()
// separately could pair the list with a later number.
ApprovedIdentities DeviceRegistry::approved_identities() const {
  std::shared_lock lock(mutex_);
  return {revision_, approved_};
}

DeviceIndex DeviceRegistry::devices() const {
  std::shared_lock lock(mutex_);
  return devices_;
}

DeviceIndex DeviceRegistry::pending_replacements() const {
  std::shared_lock lock(mutex_);
  return pending_replacements_;
}

DeviceRegistryView DeviceRegistry::view() const {
  std::shared_lock lock(mutex_);
  return {view_, revision_, !pending_.empty()};
}

std::uint64_t DeviceRegistry::revision() const {
  std::shared_lock lock(mutex_);
  return revision_;
}

common::Result<std::uint64_t, VpnError> DeviceRegistry::register_pending(DeviceRegistration registration) {
  std::unique_lock lock(mutex_);
  // Repeating the entry already in force is a no-op, so a retried call neither writes a file nor
  // wakes followers.
  if (const auto* entry = current(registration.client_identity); entry && *entry == registration) return revision_;
  auto registered = devices_.find(registration.client_identity);
  // Only new identities meet the limit. With 128 devices registered, one of them can still
  // register again; unconfirmed registrations count, replacements do not.
  if (registered == devices_.end() && devices_.size() >= kMaxRegisteredDevices) {
    return std::unexpected(VpnError::state("Ostrevane device capacity is exhausted"));
  }
  registration.confirmed = false;
  auto devices = devices_;
  auto replacements = pending_replacements_;
  // The key is copied out first because the registration itself is moved into the map.
  std::string identity = registration.client_identity;
  // A confirmed device keeps its entry, and so its approval, until the replacement is confirmed.
  // An unconfirmed one is simply overwritten. Each branch writes only the file whose map it
  // changed.
  if (registered != devices_.end() && registered->second.confirmed) {
    replacements.insert_or_assign(identity, std::move(registration));
    if (auto written = write_replacements(replacements); !written) return std::unexpected(written.error());
  } else {
    devices.insert_or_assign(identity, std::move(registration));
    if (auto written = write_devices(devices); !written) return std::unexpected(written.error());
  }
  return commit(std::move(devices), std::move(replacements));
}

common::Result<std::uint64_t, VpnError> DeviceRegistry::confirm(const std::string& identity,
                                                                const PairingIdentifier& pairing_id,
                                                                const PairingIdentifier& confirmation_request_id) {
  std::unique_lock lock(mutex_);
  const auto* entry = current(identity);
  if (!entry) return std::unexpected(VpnError::state("pending Ostrevane device disappeared"));
  // Both identifiers must match the entry in force. Once a replacement is pending, the identifiers
  // of the older registration are refused here.
  if (entry->pairing_id != pairing_id || entry->confirmation_request_id != confirmation_request_id) {
    return std::unexpected(VpnError::security("device confirmation does not match the pending registration"));
  }
  const bool has_replacement = pending_replacements_.contains(identity);
  // Confirming an already confirmed device again succeeds without a write. With a replacement, the
  // entry checked is the replacement, which still has to be installed.
  if (entry->confirmed && !has_replacement) return revision_;
  auto devices = devices_;
  auto replacements = pending_replacements_;
  // Relies on each replacement having a registered device under the same identity, since at()
  // throws for a missing key.
  auto& registered = devices.at(identity);
  if (auto replacement = replacements.extract(identity)) registered = std::move(replacement.mapped());
  registered.confirmed = true;
  if (auto written = write_devices(devices); !written) return std::unexpected(written.error());
  if (auto written = write_replacements(replacements); !written) return std::unexpected(written.error());
  return commit(std::move(devices), std::move(replacements));
}

common::Result<bool, VpnError> DeviceRegistry::erase(const std::string& identity) {
  auto devices = devices_;
  auto replacements = pending_replacements_;
  devices.erase(identity);
  const bool had_replacement = replacements.erase(identity) > 0;
  // The replacement goes first: a devices file without the device beside a replacements file
  // that still holds its replacement would not load again, should the second write fail (or the
  // host stop between the two).
  if (had_replacement) {
    if (auto written = write_replacements(replacements); !written) return std::unexpected(written.error());
  }
  if (auto written = write_devices(devices); !written) return std::unexpected(written.error());
  commit(std::move(devices), std::move(replacements));
  return true;
}

common::Result<bool, VpnError> DeviceRegistry::withdraw(const std::string& identity,
                                                        const PairingIdentifier& pairing_id) {
  std::unique_lock lock(mutex_);
  // The registered entry decides, not a pending replacement.
  auto registered = devices_.find(identity);
  // With a registered entry of pairing P1 and a replacement of pairing P2, withdrawing P2 returns
  // false and changes nothing, while withdrawing P1 removes both.
  if (registered == devices_.end() || registered->second.pairing_id != pairing_id) return false;
  return erase(identity);
}

common::Result<bool, VpnError> DeviceRegistry::remove(const std::string& identity) {
  std::unique_lock lock(mutex_);
  if (!devices_.contains(identity)) return false;
  return erase(identity);
}

common::Result<bool, VpnError> DeviceRegistry::discard_pending() {
  std::unique_lock lock(mutex_);
  if (pending_.empty()) return false;
  DeviceIndex devices;
  // Confirmed devices stay as registered, so one whose replacement is dropped falls back to its
  // earlier entry.
  for (const auto& [identity, device] : devices_)
    if (device.confirmed) devices.emplace(identity, device);
  // Left empty on purpose: a replacement is by definition unconfirmed, so writing the empty set
  // clears them all.
  DeviceIndex replacements;
  if (auto written = write_devices(devices); !written) return std::unexpected(written.error());
  if (auto written = write_replacements(replacements); !written) return std::unexpected(written.error());
  commit(std::move(devices), std::move(replacements));
  return true;
}

}  // namespace mesh_vpn::home_runtime
