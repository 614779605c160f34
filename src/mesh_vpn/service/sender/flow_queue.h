// The outbound flow queue's drop schedule: the control law that spaces the queue's drops ever
// closer while its packets keep waiting too long, the interval divided by the square root of the
// number of drops so far.
//
//   drop_next = flow_queue::scale_duration_by_inverse_sqrt(drop_next, interval, drop_count);
#pragma once

#include <chrono>
#include <cstdint>

namespace mesh_vpn::service::sender::flow_queue {

// base + interval / sqrt(max(count, 1)), to the nearest nanosecond.
std::chrono::steady_clock::time_point scale_duration_by_inverse_sqrt(std::chrono::steady_clock::time_point base,
                                                                     std::chrono::nanoseconds interval,
                                                                     std::uint64_t count);

}  // namespace mesh_vpn::service::sender::flow_queue
