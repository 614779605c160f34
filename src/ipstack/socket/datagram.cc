#include "ipstack/socket/datagram.h"

namespace ipstack::socket {

bool same_family(const wire::IpAddress& a, const wire::IpAddress& b) { return a.index() == b.index(); }

common::Result<void, common::IoError> check_hop_limit(std::optional<std::uint8_t> hop_limit) {
  if (hop_limit == 0) return std::unexpected(common::IoError(EINVAL, "hop limit must be nonzero"));
  return {};
}

}  // namespace ipstack::socket
