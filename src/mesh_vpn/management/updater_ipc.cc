#include "mesh_vpn/management/updater_ipc.h"

#include "common/result.h"
#include "platform/private_file.h"

namespace mesh_vpn::management::updater_ipc {

common::Result<void, common::IoError> write_record(const std::filesystem::path& directory, std::string_view name,
                                                  const relay_lib::schema::UpdateLifecycleRecord& record) {
  auto bytes = relay_lib::schema::UpdateLifecycleMessage::encode(record);
  if (!bytes) return std::unexpected(common::IoError(EINVAL, bytes.error().text()));
  auto written = platform::private_file::replace_through(directory / name, *bytes, directory / kPendingFile);
  if (!written) return std::unexpected(written.error().error);
  return {};
}

}  // namespace mesh_vpn::management::updater_ipc
