// The management task's ledger of administrator requests: one session per administrator
// transport (at most 32, never removed), opened by an information request without a boot nonce
// at sequence 0 and answered with a boot nonce only this run of the host knows; later requests
// carry that nonce and increasing sequences. A request repeated byte for byte gets the recorded
// answer again instead of being carried out twice. Kept in memory only.
//
//   ManagementRequestLedger ledger;
//   auto admission = ledger.admit(request);
//   if (auto* fresh = std::get_if<ManagementRequestLedger::Fresh>(&*admission)) answer(fresh->boot_nonce);
//   else if (auto* repeat = std::get_if<ManagementRequestLedger::Repeat>(&*admission)) resend(repeat->response);
//   ledger.record_response(request, answer_frame);
//
// Owned by the one management task; not locked.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/siphash.h"
#include "relay_lib/schema/vpn_management.h"

namespace mesh_vpn::management {

using relay_lib::schema::Bytes32;
using relay_lib::schema::ManagementError;
using relay_lib::schema::SignedManagementRecord;

class ManagementRequestLedger {
 public:
  static constexpr std::size_t kMaxEntries = 32;

  // New: the host acts on it and answers with this boot nonce.
  struct Fresh {
    Bytes32 boot_nonce{};
  };
  // The last admitted request again: these bytes are sent again and nothing is done.
  struct Repeat {
    std::vector<std::uint8_t> response{};
  };
  using LedgerAdmission = std::variant<Fresh, Repeat>;

  // `draw` gives 32 random bytes for a new boot nonce (the crypto random source by default).
  explicit ManagementRequestLedger(std::function<Bytes32()> draw = {});

  // A request whose sender is its `transport_identity` (checked before): InvalidDomain, StaleBoot,
  // ReplayRejected or Busy, or the admission. A refusal changes nothing.
  common::Result<LedgerAdmission, ManagementError> admit(const SignedManagementRecord& request);
  // Stores a copy of `response` for `request` when it is still the transport's last admitted
  // request (same sequence and body); else ReplayRejected and nothing changes.
  common::Result<void, ManagementError> record_response(const SignedManagementRecord& request,
                                                                     std::span<const std::uint8_t> response);
  // The boot nonce of the transport's session, if it has one.
  std::optional<Bytes32> current_boot_nonce(const Bytes32& transport) const;

  std::size_t entries() const { return entries_.size(); }

 private:
  struct Entry {
    std::optional<std::vector<std::uint8_t>> last_response{};
    Bytes32 request_id{};
    Bytes32 boot_nonce{};
    std::uint64_t request_sequence = 0;
    Bytes32 request_digest{};
  };
  // A nonce that never equals `previous`.
  Bytes32 fresh_boot_nonce(const std::optional<Bytes32>& previous);

  std::function<Bytes32()> draw_;
  std::unordered_map<Bytes32, Entry, common::siphash::Hasher, std::equal_to<>> entries_;
};

}  // namespace mesh_vpn::management
