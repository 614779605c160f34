#include "ostrevane_host/modes.h"

#include <cstdlib>

namespace ostrevane_host::modes {

Outcome init(const std::filesystem::path&, const std::vector<boost::asio::ip::address>&,
             const std::optional<std::string>&) {
  return std::unexpected(common::Error("the init mode is not available in this build"));
}

Outcome identity(const std::filesystem::path&, bool) {
  return std::unexpected(common::Error("the identity mode is not available in this build"));
}

Outcome configure_admin(const std::filesystem::path&) {
  return std::unexpected(common::Error("the configure-admin mode is not available in this build"));
}

std::filesystem::path vpn_config_path() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr) return "mesh-vpn.toml";
  return std::filesystem::path(local) / "Vantorlink" / "mesh-vpn" / "mesh-vpn.toml";
}

}  // namespace ostrevane_host::modes
