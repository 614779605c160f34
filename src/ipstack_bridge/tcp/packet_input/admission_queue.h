// TcpAdmissionQueue: the limit that refused a new connection's SYN, logged by its name with the
// capacity of that limit ("TCP admission capacity exhausted; new SYN refused").
//
//   log::warn(kTarget, "TCP admission capacity exhausted; new SYN refused",
//             {{"admission_queue", packet_input::name(queue)}, {"capacity", capacity}});
#pragma once

#include <cstdint>
#include <string_view>

namespace ipstack_bridge::tcp::packet_input {

// The log target of the packet input.
inline constexpr std::string_view kLogTarget = "ipstack_bridge::tcp::packet_input";

enum class TcpAdmissionQueue : std::uint8_t {
  Listener = 0,               // no free slot in the listener queue
  SocketCreation = 1,         // no free slot in the socket-creation queue
  SocketLifetime = 2,         // no free socket-lifetime permit
  SharedLeaseCapacity = 3,    // the pool lease is at its per-lease maximum
  SharedElasticCapacity = 4,  // the pool's elastic capacity is used up
};

constexpr std::string_view name(TcpAdmissionQueue queue) {
  switch (queue) {
    case TcpAdmissionQueue::Listener: return "Listener";
    case TcpAdmissionQueue::SocketCreation: return "SocketCreation";
    case TcpAdmissionQueue::SocketLifetime: return "SocketLifetime";
    case TcpAdmissionQueue::SharedLeaseCapacity: return "SharedLeaseCapacity";
    case TcpAdmissionQueue::SharedElasticCapacity: return "SharedElasticCapacity";
  }
  return "Unknown";
}

}  // namespace ipstack_bridge::tcp::packet_input
