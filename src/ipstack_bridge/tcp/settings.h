// The per-socket sizes and limits of a stack's TCP part, as the stack build hands them over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ipstack_bridge/tcp/socket_pool.h"

namespace ipstack_bridge::tcp {

// The per-socket sizes and limits the TCP part runs with.
struct TcpSettings {
  std::uint32_t receive_window_bytes = 0;
  std::uint32_t send_window_bytes = 0;
  std::uint32_t receive_staging_bytes = 0;
  std::uint32_t send_staging_bytes = 0;
  std::size_t socket_limit = 0;  // the effective limit (lowered to the lease's maximum)
  std::shared_ptr<socket_pool::TcpPoolLease> lease;
};

}  // namespace ipstack_bridge::tcp
