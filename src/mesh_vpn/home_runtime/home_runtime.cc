#include "mesh_vpn/home_runtime/home_runtime.h"

#include "mesh_vpn/home_settings.h"
#include "relay_lib/crypto/asymmetric.h"

namespace mesh_vpn::home_runtime {

std::expected<std::shared_ptr<HomeHostRuntime>, VpnError> assemble(const std::filesystem::path& state_directory,
                                                                   [[maybe_unused]] const config::ValidatedConfig& config,
                                                                   identity::SigningKey signing_key,
                                                                   std::shared_ptr<status::VpnRuntimeState> status) {
  if (!state_directory.is_absolute()) {
    return std::unexpected(VpnError::config("Home host state directory must be absolute"));
  }
  auto password = home_settings::load_access_password(state_directory);
  if (!password) return std::unexpected(password.error());
  auto sharing = home_settings::load_file_sharing(state_directory);
  if (!sharing) return std::unexpected(sharing.error());

  auto runtime = std::make_shared<HomeHostRuntime>();
  runtime->state_directory = state_directory;
  runtime->host_identity = relay_lib::crypto::asymmetric::encode_identity(signing_key->identity());
  runtime->signing_key = std::move(signing_key);
  runtime->status = std::move(status);
  runtime->access_password = std::move(*password);
  runtime->file_sharing = std::make_shared<common::rt::Watch<bool>>(*sharing);
  return runtime;
}

}  // namespace mesh_vpn::home_runtime
