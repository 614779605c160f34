#include "mesh_vpn/management/update.h"

namespace mesh_vpn::management::update {

std::expected<void, common::IoError> self_test_unsupported() {
  return std::unexpected(common::IoError(ENOTSUP, "VPN update self-test is unsupported on this platform"));
}

}  // namespace mesh_vpn::management::update
