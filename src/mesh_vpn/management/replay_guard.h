// The management task's guard against replayed and stale requests: one session per administrator
// transport (at most 32), opened by an information request without a boot nonce at sequence 0
// and answered with a fresh boot nonce; later requests carry that nonce and increasing
// sequences. A request repeated byte for byte gets the cached answer again.
//
//   ReplayGuard guard;
//   auto verdict = guard.check(request);
//   if (auto* accepted = std::get_if<ReplayGuard::Accepted>(&*verdict)) answer(accepted->boot_nonce);
//   else if (auto* duplicate = std::get_if<ReplayGuard::Duplicate>(&*verdict)) resend(duplicate->answer);
//   guard.record_response(request, answer_frame);
//
// Owned by the one management task; not locked.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "relay_lib/schema/vpn_management.h"

namespace mesh_vpn::management {

using relay_lib::schema::Bytes32;
using relay_lib::schema::ManagementError;
using relay_lib::schema::SignedManagementRecord;

class ReplayGuard {
 public:
  static constexpr std::size_t kMaxSessions = 32;

  struct Accepted {
    Bytes32 boot_nonce{};
  };
  struct Duplicate {
    std::vector<std::uint8_t> answer{};  // the cached answer frame, to be sent as it is
  };
  using Verdict = std::variant<Accepted, Duplicate>;

  // `draw` gives 32 random bytes for a new boot nonce (the crypto random source by default).
  explicit ReplayGuard(std::function<Bytes32()> draw = {});

  // A request whose sender is its `transport_identity` (checked before): StaleBoot, ReplayRejected
  // or Busy, or the verdict.
  [[nodiscard]] std::expected<Verdict, ManagementError> check(const SignedManagementRecord& request);
  // The boot nonce of the sender's session, if it has one.
  std::optional<Bytes32> current_nonce(const Bytes32& transport) const;
  // Caches `answer` for `request` when the session still stands at its sequence and body; else
  // ReplayRejected.
  [[nodiscard]] std::expected<void, ManagementError> record_response(const SignedManagementRecord& request,
                                                                     std::span<const std::uint8_t> answer);

  std::size_t sessions() const { return entries_.size(); }

 private:
  struct Entry {
    Bytes32 transport{};
    Bytes32 request_id{};
    Bytes32 boot_nonce{};
    std::uint64_t sequence = 0;
    Bytes32 body_digest{};
    std::optional<std::vector<std::uint8_t>> answer{};
  };
  Entry* find(const Bytes32& transport);
  const Entry* find(const Bytes32& transport) const;
  // A new nonce, never equal to `previous`.
  Bytes32 fresh_nonce(const std::optional<Bytes32>& previous);

  std::function<Bytes32()> draw_;
  std::vector<Entry> entries_;
};

}  // namespace mesh_vpn::management
