#include "mesh_vpn/service/sender/flow_queue.h"

#include <cmath>

namespace mesh_vpn::service::sender::flow_queue {

std::chrono::steady_clock::time_point scale_duration_by_inverse_sqrt(std::chrono::steady_clock::time_point base,
                                                                     std::chrono::nanoseconds interval,
                                                                     std::uint64_t count) {
  double n = static_cast<double>(count == 0 ? 1 : count);
  double seconds = static_cast<double>(interval.count()) / 1e9 / std::sqrt(n);
  auto d = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
  return base + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace mesh_vpn::service::sender::flow_queue
