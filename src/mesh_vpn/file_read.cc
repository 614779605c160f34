#include "mesh_vpn/file_read.h"

#include <unistd.h>

namespace mesh_vpn::file_read {

std::expected<std::vector<std::uint8_t>, common::IoError> read_up_to(int fd, std::size_t max_bytes) {
  std::vector<std::uint8_t> bytes(max_bytes);
  std::size_t total = 0;
  while (total < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::IoError::last());
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  bytes.resize(total);
  return bytes;
}

}  // namespace mesh_vpn::file_read
