// What one step of a transfer tells the engine: nothing, progress (its byte count grew), a
// changed state (its snapshot is republished), verified (as changed, and the verified download is
// announced), or its end with the final status and reason and the terminal frame answered to the
// peer (kind 0 Refuse, 1 Stop, 2 Verdict, 255 none) with that frame's reason and first repeat.
//
//   std::optional<TransferOutcome> outcome = window::on_frame(receive, env, frame);
//   if (outcome && outcome->kind == TransferOutcome::Kind::End) finish(*outcome);
#pragma once

#include <cstdint>
#include <optional>

#include "common/duration.h"

namespace vantor_client_lib::file_transfer {

struct TransferOutcome {
  enum class Kind : std::uint8_t { Progress, StateChanged, Verified, End };
  static constexpr std::uint8_t kRefuse = 0, kStop = 1, kVerdict = 2, kNoFrame = 255;

  Kind kind = Kind::Progress;
  // End only:
  std::optional<common::Duration> repeat_interval;
  std::uint8_t status = 0;  // 0 completed, 1 refused, 2 stopped
  std::uint8_t reason = 0;
  std::uint8_t terminal = kNoFrame;
  std::uint8_t frame_reason = 0;

  static TransferOutcome of(Kind kind) {
    TransferOutcome outcome;
    outcome.kind = kind;
    return outcome;
  }
  static TransferOutcome end(std::uint8_t status, std::uint8_t reason, std::uint8_t terminal,
                             std::optional<common::Duration> repeat) {
    return {.kind = Kind::End, .repeat_interval = repeat, .status = status, .reason = reason, .terminal = terminal,
            .frame_reason = terminal == kNoFrame ? std::uint8_t{0} : reason};
  }
  friend bool operator==(const TransferOutcome&, const TransferOutcome&) = default;
};

using MaybeOutcome = std::optional<TransferOutcome>;

}  // namespace vantor_client_lib::file_transfer
