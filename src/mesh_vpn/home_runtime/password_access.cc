#include "mesh_vpn/home_runtime/password_access.h"

#include "common/log.h"
#include "mesh_vpn/home_host_address.h"

namespace mesh_vpn::home_runtime::password_access {

namespace {
constexpr std::string_view kTarget = "mesh_vpn::home_runtime::password_access";
}  // namespace

std::optional<std::string> host_address(const HomeHostRuntime& runtime) {
  auto address = home_host_address::encode(runtime.host_identity);
  if (!address) {
    common::log::warn(kTarget, "Home host address could not be encoded", {{"error", address.error().to_string()}});
    return std::nullopt;
  }
  return std::move(*address);
}

}  // namespace mesh_vpn::home_runtime::password_access
