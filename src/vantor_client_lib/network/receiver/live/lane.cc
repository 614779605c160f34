/*
 * Lets racing producers share one queue entry per lane, with the atomic flag deciding who sends
 * it.
 */
#include "vantor_client_lib/network/receiver/live/lane.h"

#include "common/log.h"

namespace vantor_client_lib::network::receiver::live {
namespace log = common::log;

void LiveLane::schedule(const std::shared_ptr<LiveLane>& lane, ReadyQueue& ready) {
  // Of two producers racing here, one reads 0 and sends; the other reads 1 and returns.
  if (lane->scheduled_.exchange(1, std::memory_order_acq_rel) != 0) return;
  auto offered = ready.try_send(lane);
  if (offered) return;
  // Left at 1 with nothing queued, the flag would turn away later calls.
  lane->scheduled_.store(0, std::memory_order_release);
  log::warn(kTarget, "Live receive readiness invariant failed",
            {{"error", offered.error().full() ? "no available capacity" : "channel closed"}});
}


}  // namespace vantor_client_lib::network::receiver::live
