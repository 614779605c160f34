#include "mesh_vpn/device_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mesh_vpn/private_file.h"
#include "mesh_vpn/secret_store.h"
#include "platform/protected_storage.h"
#include "common/unique_fd.h"

namespace mesh_vpn::device_registry {
namespace {

namespace storage = platform::protected_storage;
using relay_lib::schema::DeviceRegistryFile;

VpnError invalid() { return VpnError::security("Ostrevane device registry is invalid"); }
VpnError not_private() { return VpnError::security("device registry must be a bounded private file"); }

}  // namespace

std::expected<std::optional<DeviceRegistry>, VpnError> decode(const std::filesystem::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::optional<DeviceRegistry>{};
    if (error == ELOOP) return std::unexpected(not_private());
    return std::unexpected(VpnError::config("device registry cannot be read: " + common::IoError(error).text()));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(VpnError::io(common::IoError::last()));
  // A directory is no file to read: refused as its open would have been.
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(VpnError::config("device registry cannot be read: " + common::IoError(EISDIR).text()));
  }
  if (S_ISLNK(st.st_mode) || st.st_size > static_cast<off_t>(DeviceRegistryFile::kMaxLength)) {
    return std::unexpected(not_private());
  }
  if (auto ok = storage::check_protected_handle(fd.get(), storage::ObjectKind::File, ::geteuid()); !ok) {
    const auto& e = ok.error();
    if (e.is_check()) return std::unexpected(VpnError::security(e.check_text()));
    return std::unexpected(VpnError::io(*e.io_error()));
  }
  auto read = private_file::read_up_to(fd.get(), DeviceRegistryFile::kMaxLength + 1);
  fd.reset();
  if (!read) return std::unexpected(VpnError::io(read.error()));
  std::vector<std::uint8_t> bytes = std::move(*read);
  auto registry = DeviceRegistryFile::verify(bytes);
  if (!registry) return std::unexpected(invalid());
  return std::optional<DeviceRegistry>(std::move(*registry));
}

std::expected<void, VpnError> encode(const std::filesystem::path& path, std::string_view host_identity,
                                     std::span<const RegisteredDevice> devices, std::string_view label) {
  DeviceRegistry registry{std::string(host_identity), std::vector<RegisteredDevice>(devices.begin(), devices.end())};
  auto bytes = DeviceRegistryFile::build(registry);
  if (!bytes) return std::unexpected(invalid());
  if (path.has_parent_path()) {
    if (auto made = private_file::create_private_directories(path.parent_path()); !made) {
      return std::unexpected(VpnError::io(made.error()));
    }
  }
  return secret_store::write_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), label);
}

std::vector<std::string> approved_identities(std::span<const ApprovalEntry> entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.approved) out.push_back(e.identity);
  return out;
}

}  // namespace mesh_vpn::device_registry
