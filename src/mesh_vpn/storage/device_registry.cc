/*
 * Turns a device registry file into a verified value and back again. Reading opens the path once,
 * checks the opened descriptor against the storage rules, and only then reads and verifies the
 * bytes, so every check concerns the same file even if the path is replaced meanwhile. Writing
 * builds the complete content in memory before it touches the disk, so devices that break the
 * rules leave the directory and the previous file alone. Nothing is kept between calls.
 */
#include "mesh_vpn/storage/device_registry.h"

#include <unistd.h>

#include "common/result.h"
#include "mesh_vpn/secret_store.h"
#include "platform/private_file.h"
#include "platform/protected_storage.h"

namespace mesh_vpn::storage::device_registry {
namespace {

namespace protected_storage = platform::protected_storage;
using relay_lib::schema::DeviceRegistryFile;

VpnError invalid() { return VpnError::security("Ostrevane device registry is invalid"); }
VpnError not_private() { return VpnError::security("device registry must be a bounded private file"); }

}  // namespace

common::Result<std::optional<DeviceRegistry>, VpnError> decode(const std::filesystem::path& path) {
  using platform::private_file::FailureKind;
  auto file = platform::private_file::open_for_reading(path, DeviceRegistryFile::kMaxLength);
  if (!file) {
    const auto& failure = file.error();
    switch (failure.kind) {
      case FailureKind::NotFound:
        return std::optional<DeviceRegistry>{};
      case FailureKind::Open:
        // ENOTDIR means that a component of the path is not a directory, as when the state
        // directory's name belongs to a plain file. No registry can exist there, so it counts as
        // absent; other open errors, such as a denied permission, fall through to the `Config`
        // error.
        if (failure.error.code() == ENOTDIR) return std::optional<DeviceRegistry>{};
        [[fallthrough]];
      case FailureKind::Directory:  // no file to read: refused as its open would have been
        return std::unexpected(VpnError::config("device registry cannot be read: " + failure.error.text()));
      case FailureKind::Link:
      case FailureKind::TooLarge:
        return std::unexpected(not_private());
      case FailureKind::NotRegular:  // what the storage check says of an object of the wrong kind
        return std::unexpected(VpnError::security(
            protected_storage::StorageError::check(std::string(protected_storage::kLinkedOrWrongKind)).check_text()));
      default:
        return std::unexpected(VpnError::io(failure.error));
    }
  }
  // Runs before the first byte is read. A broken storage rule and a failing system call both
  // arrive as errors here: the first becomes `Security`, the second `Io`.
  if (auto ok = protected_storage::check_protected_handle(file->fd.get(), protected_storage::ObjectKind::File,
                                                        ::geteuid());
      !ok) {
    const auto& e = ok.error();
    if (e.is_check()) return std::unexpected(VpnError::security(e.check_text()));
    return std::unexpected(VpnError::io(*e.io_error()));
  }
  auto read = platform::private_file::read_open(*file);
  file->fd.reset();
  if (!read) {
    // The size limit can also be hit during the read, for example when the file grew after it was
    // opened; the answer is the same as for a file found too large at the open.
    if (read.error().kind == FailureKind::TooLarge) return std::unexpected(not_private());
    return std::unexpected(VpnError::io(read.error().error));
  }
  auto registry = DeviceRegistryFile::verify(*read);
  if (!registry) return std::unexpected(invalid());
  return std::optional<DeviceRegistry>(std::move(*registry));
}

common::Result<void, VpnError> encode(const std::filesystem::path& path, std::string_view host_identity,
                                     std::span<const RegisteredDevice> devices, std::string_view label) {
  auto bytes = build(host_identity, devices);
  if (!bytes) return std::unexpected(bytes.error());
  // A bare file name has no parent path: it lies in the working directory, and there is nothing to
  // create.
  if (path.has_parent_path()) {
    if (auto made = platform::private_file::create_private_directories(path.parent_path()); !made) {
      return std::unexpected(VpnError::io(made.error().error));
    }
  }
  return secret_store::write_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), label);
}

common::Result<std::vector<std::uint8_t>, VpnError> build(std::string_view host_identity,
                                                         std::span<const RegisteredDevice> devices) {
  DeviceRegistry registry{std::string(host_identity), std::vector<RegisteredDevice>(devices.begin(), devices.end())};
  auto bytes = DeviceRegistryFile::build(registry);
  if (!bytes) return std::unexpected(invalid());
  return std::move(*bytes);
}

// Entries that are not approved are skipped and duplicates are kept; without an approved entry the
// list is empty.
std::vector<std::string> approved_identities(std::span<const ApprovalEntry> entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.approved) out.push_back(e.identity);
  return out;
}

}  // namespace mesh_vpn::storage::device_registry
