#include "mesh_vpn/management/request_ledger.h"

#include "common/blake3.h"
#include "common/random.h"
#include "common/result.h"

namespace mesh_vpn::management {
namespace {

using Kind = ManagementError::Kind;
namespace rs = relay_lib::schema;

std::unexpected<ManagementError> refuse(Kind kind) { return std::unexpected(ManagementError(kind)); }

bool is_opening(const rs::ManagementRecord& m) {
  return std::holds_alternative<rs::InfoRequest>(m.payload) && !m.boot_nonce && m.request_sequence == 0;
}

}  // namespace

ManagementRequestLedger::ManagementRequestLedger(std::function<Bytes32()> draw)
    : draw_(draw ? std::move(draw) : std::function<Bytes32()>([] { return common::random::bytes<32>(); })) {
  entries_.reserve(kMaxEntries);
}

Bytes32 ManagementRequestLedger::fresh_boot_nonce(const std::optional<Bytes32>& previous) {
  Bytes32 nonce = draw_();
  if (previous && nonce == *previous) ++nonce[0];  // wraps modulo 256
  return nonce;
}

common::Result<ManagementRequestLedger::LedgerAdmission, ManagementError> ManagementRequestLedger::admit(
    const SignedManagementRecord& request) {
  const auto& m = request.message;
  const Bytes32 digest = common::Blake3::hash(request.body);
  if (m.domain == rs::ManagementDomain::Manifest) return refuse(Kind::InvalidDomain);
  auto found = entries_.find(m.transport_identity);
  auto repeat_or_busy = [](const Entry& e) -> common::Result<ManagementRequestLedger::LedgerAdmission, ManagementError> {
    if (e.last_response) return Repeat{*e.last_response};
    return refuse(Kind::Busy);
  };

  if (is_opening(m)) {
    if (found != entries_.end()) {
      Entry& entry = found->second;
      if (entry.request_id == m.request_id) {
        if (entry.request_digest == digest && entry.request_sequence == 0) return repeat_or_busy(entry);
        return refuse(Kind::ReplayRejected);
      }
      entry = Entry{.request_id = m.request_id, .boot_nonce = fresh_boot_nonce(entry.boot_nonce), .request_digest = digest};
      return Fresh{entry.boot_nonce};
    }
    if (entries_.size() >= kMaxEntries) return refuse(Kind::Busy);
    Entry entry{.request_id = m.request_id, .boot_nonce = fresh_boot_nonce(std::nullopt), .request_digest = digest};
    const Bytes32 nonce = entry.boot_nonce;
    entries_.emplace(m.transport_identity, std::move(entry));
    return Fresh{nonce};
  }

  if (found == entries_.end() || !m.boot_nonce || *m.boot_nonce != found->second.boot_nonce) return refuse(Kind::StaleBoot);
  Entry& entry = found->second;
  if (m.request_sequence < entry.request_sequence) return refuse(Kind::ReplayRejected);
  if (m.request_sequence > entry.request_sequence) {
    entry.request_sequence = m.request_sequence;
    entry.request_digest = digest;
    entry.last_response.reset();
    return Fresh{entry.boot_nonce};
  }
  if (entry.request_digest != digest) return refuse(Kind::ReplayRejected);
  return repeat_or_busy(entry);
}

common::Result<void, ManagementError> ManagementRequestLedger::record_response(const SignedManagementRecord& request,
                                                                             std::span<const std::uint8_t> response) {
  const Bytes32 digest = common::Blake3::hash(request.body);
  auto found = entries_.find(request.message.transport_identity);
  if (found == entries_.end() || found->second.request_sequence != request.message.request_sequence ||
      found->second.request_digest != digest) {
    return refuse(Kind::ReplayRejected);
  }
  found->second.last_response.emplace(response.begin(), response.end());
  return {};
}

std::optional<Bytes32> ManagementRequestLedger::current_boot_nonce(const Bytes32& transport) const {
  auto found = entries_.find(transport);
  if (found == entries_.end()) return std::nullopt;
  return found->second.boot_nonce;
}

}  // namespace mesh_vpn::management
