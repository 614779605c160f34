// The file-transfer engine's timing record: ten durations, checked before the engine starts
// anything. The sharing link's file-transfer session starts the engine with `sharing_link()`.
//
//   auto timings = file_transfer::TransferTimings::sharing_link();
//   if (auto valid = timings.validate(); !valid) return std::unexpected(valid.error());
//
// Valid: the sixth is not zero, sixth <= fifth <= seventh, and every one at most one day.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/duration.h"
#include "common/error_format.h"
#include "common/result.h"
#include "vantor_client_lib/file_transfer/error.h"

namespace vantor_client_lib::file_transfer {

inline constexpr common::Duration kMaxTiming = common::Duration::from_secs(86'400);

struct TransferTimings {
  // By position: durations[0] is the record's first.
  std::array<common::Duration, 10> durations{};

  static TransferTimings sharing_link();
  [[nodiscard]] common::Result<void, FileTransferError> validate() const;
};

}  // namespace vantor_client_lib::file_transfer
