#include "mesh_vpn/update.h"

namespace mesh_vpn::update {

std::expected<void, common::Error> self_test_unsupported() {
  return std::unexpected(common::Error("VPN update self-test is unsupported on this platform"));
}

}  // namespace mesh_vpn::update
