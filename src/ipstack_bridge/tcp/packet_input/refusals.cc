/*
 * Counts refused SYNs and logs only the first refusal and the admission that ends the run, with
 * the count itself marking whether an episode is open.
 */
#include "ipstack_bridge/tcp/packet_input/refusals.h"

#include <limits>

#include "common/log.h"
#include "ipstack_bridge/tcp/packet_input/admission_queue.h"

namespace ipstack_bridge::tcp::packet_input {
void SynRefusals::refused(TcpAdmissionQueue queue, std::size_t capacity) {
  if (refused_syns_ == 0) {
    common::log::warn(kLogTarget, "TCP admission capacity exhausted; new SYN refused",
                      {{"admission_queue", name(queue)}, {"capacity", capacity}});
  }
  // Wrapping to zero would look like a closed episode and log the first-refusal line again.
  if (refused_syns_ != std::numeric_limits<std::uint64_t>::max()) ++refused_syns_;
}

void SynRefusals::admitted() {
  if (refused_syns_ == 0) return;
  common::log::warn(kLogTarget, "TCP admission capacity restored", {{"refused_syns", refused_syns_}});
  refused_syns_ = 0;
}

}  // namespace ipstack_bridge::tcp::packet_input
