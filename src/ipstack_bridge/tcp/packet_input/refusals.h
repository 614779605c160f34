// SynRefusals: the count of SYNs refused since the last admitted one, and the two WARN lines of
// an episode of exhaustion: one when its first SYN is refused (naming the limit that was hit and
// its capacity), one when the next SYN is admitted (with the count). A storm of refused SYNs so
// costs one line and no allocation.
//
//   refusals.refused(TcpAdmissionQueue::SocketLifetime, limit);   // WARN only for the first
//   refusals.admitted();                                           // WARN "... restored" after any
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipstack_bridge/tcp/packet_input/admission_queue.h"

namespace ipstack_bridge::tcp::packet_input {

class SynRefusals {
 public:
  // Logs the first refusal of an episode; counts every one (saturating).
  void refused(TcpAdmissionQueue queue, std::size_t capacity);
  // Ends an episode, if one is open.
  void admitted();
  std::uint64_t refused_syns() const { return refused_syns_; }

 private:
  std::uint64_t refused_syns_ = 0;
};

}  // namespace ipstack_bridge::tcp::packet_input
