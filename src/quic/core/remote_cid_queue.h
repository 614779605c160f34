// RemoteCidQueue: the peer's connection IDs this side may use (the active one and up to four
// spares from NEW_CONNECTION_ID frames), with Retire Prior To applied and the sequence numbers to
// retire reported to the caller.
//
//   quic::core::RemoteCidQueue q(handshake_cid);
//   auto r = q.insert(frame);           // InsertError, or what became retired
//   if (auto switched = q.next()) { /* retire switched->retired, use switched->reset_token */ }
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error_format.h"
#include "common/result.h"
#include "quic/core/connection_id.h"
#include "quic/core/frame.h"
#include "quic/core/reset_token.h"

namespace quic::core {

class RemoteCidQueue {
 public:
  static constexpr std::size_t kSlots = 5;

  enum class InsertError : std::uint8_t { Retired, ExceedsLimit };
  struct Retirement {
    std::uint64_t start = 0, end = 0;  // retired sequence numbers [start, end)
    ResetToken reset_token;            // of the new active ID
    friend bool operator==(const Retirement&, const Retirement&) = default;
  };

  explicit RemoteCidQueue(const ConnectionId& handshake_cid);

  // Success without a value when nothing was retired.
  common::Result<std::optional<Retirement>, InsertError> insert(const frame::NewConnectionId& frame);
  // Switches to the next spare ID; nothing when no spare is stored.
  std::optional<Retirement> next();
  const ConnectionId& active() const;
  std::optional<ResetToken> active_reset_token() const;
  std::uint64_t active_sequence() const { return base_sequence_; }
  void replace_initial(const ConnectionId& cid);

 private:
  struct Slot {
    ConnectionId id;
    std::optional<ResetToken> reset_token;
  };
  std::size_t index_of(std::uint64_t sequence) const;

  std::array<std::optional<Slot>, kSlots> buffer_;
  std::size_t cursor_ = 0;
  std::uint64_t base_sequence_ = 0;
};

// "connection ID already retired", "connection ID limit exceeded"
std::string_view text(RemoteCidQueue::InsertError e);

}  // namespace quic::core

template <>
inline constexpr bool common::kFormatsAsText<quic::core::RemoteCidQueue::InsertError> = true;
