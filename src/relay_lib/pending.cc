/*
 * Computes a delivery's deadline, comparing with the maximum minus the timeout first so that the
 * addition cannot overflow.
 */
#include "relay_lib/pending.h"

namespace relay_lib::pending {

Instant deadline_of(const Timing& timing) {
  Instant deadline = timing.start > Instant::max() - kDeliveryTimeout ? Instant::max() : timing.start + kDeliveryTimeout;
  if (timing.retry && !timing.marked) deadline = std::min(deadline, *timing.retry);
  return deadline;
}

}  // namespace relay_lib::pending
