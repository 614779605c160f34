/*
 * Fills in and checks the ten durations purely by array position, so the order of the initialiser
 * and the indices in `validate` have to change together.
 */
#include "vantor_client_lib/file_transfer/timings.h"

#include <algorithm>

namespace vantor_client_lib::file_transfer {
using common::Duration;

TransferTimings TransferTimings::sharing_link() {
  return {.durations = {Duration::from_secs(30), Duration::from_secs(300), Duration::from_secs(30),
                        Duration::from_secs(60), Duration::from_secs(2), Duration::from_secs(1),
                        Duration::from_secs(20), Duration::from_millis(40), Duration::from_secs(120),
                        Duration::from_millis(250)}};
}

common::Result<void, FileTransferError> TransferTimings::validate() const {
  const Duration& fifth = durations[4];
  const Duration& sixth = durations[5];
  const Duration& seventh = durations[6];
  // The preset passes with 1 s <= 2 s <= 20 s; equal neighbours pass too, because just the strict
  // inversions are refused.
  const bool ordered = !sixth.is_zero() && !(fifth < sixth) && !(seventh < fifth);
  const bool bounded = std::ranges::none_of(durations, [](const Duration& d) { return kMaxTiming < d; });
  if (!ordered || !bounded) return std::unexpected(FileTransferError{});
  return {};
}

}  // namespace vantor_client_lib::file_transfer
