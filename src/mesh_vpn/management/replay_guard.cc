#include "mesh_vpn/management/replay_guard.h"

#include <algorithm>

#include "common/blake3.h"
#include "common/random.h"

namespace mesh_vpn::management {
namespace {

using Kind = ManagementError::Kind;
namespace rs = relay_lib::schema;

std::unexpected<ManagementError> fail(Kind kind) { return std::unexpected(ManagementError(kind)); }

bool is_session_start(const rs::ManagementRecord& m) {
  return std::holds_alternative<rs::InfoRequest>(m.payload) && !m.boot_nonce && m.request_sequence == 0;
}

}  // namespace

ReplayGuard::ReplayGuard(std::function<Bytes32()> draw)
    : draw_(draw ? std::move(draw) : std::function<Bytes32()>([] { return common::random::bytes<32>(); })) {}

ReplayGuard::Entry* ReplayGuard::find(const Bytes32& transport) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.transport == transport; });
  return it == entries_.end() ? nullptr : &*it;
}
const ReplayGuard::Entry* ReplayGuard::find(const Bytes32& transport) const {
  return const_cast<ReplayGuard*>(this)->find(transport);
}

Bytes32 ReplayGuard::fresh_nonce(const std::optional<Bytes32>& previous) {
  Bytes32 nonce = draw_();
  if (previous && nonce == *previous) {
    // Increment the first 64-bit little-endian word, wrapping.
    for (std::size_t i = 0; i < 8 && ++nonce[i] == 0; ++i) {
    }
  }
  return nonce;
}

std::expected<ReplayGuard::Verdict, ManagementError> ReplayGuard::check(const SignedManagementRecord& request) {
  const auto& m = request.message;
  const Bytes32 digest = common::Blake3::hash(request.body);
  Entry* entry = find(m.transport_identity);
  auto cached_or_busy = [](const Entry& e) -> std::expected<Verdict, ManagementError> {
    if (e.answer) return Duplicate{*e.answer};
    return fail(Kind::Busy);
  };

  if (is_session_start(m)) {
    if (entry && entry->request_id == m.request_id) {
      if (entry->body_digest == digest && entry->sequence == 0) return cached_or_busy(*entry);
      return fail(Kind::ReplayRejected);
    }
    if (!entry) {
      if (entries_.size() >= kMaxSessions) return fail(Kind::Busy);
      entries_.push_back({.transport = m.transport_identity});
      entry = &entries_.back();
      entry->boot_nonce = fresh_nonce(std::nullopt);
    } else {
      entry->boot_nonce = fresh_nonce(entry->boot_nonce);
    }
    entry->request_id = m.request_id;
    entry->sequence = 0;
    entry->body_digest = digest;
    entry->answer.reset();
    return Accepted{entry->boot_nonce};
  }

  if (!entry || !m.boot_nonce || *m.boot_nonce != entry->boot_nonce) return fail(Kind::StaleBoot);
  if (m.request_sequence < entry->sequence) return fail(Kind::ReplayRejected);
  if (m.request_sequence > entry->sequence) {
    entry->sequence = m.request_sequence;
    entry->body_digest = digest;
    entry->answer.reset();
    return Accepted{entry->boot_nonce};
  }
  if (entry->body_digest == digest) return cached_or_busy(*entry);
  return fail(Kind::ReplayRejected);
}

std::optional<Bytes32> ReplayGuard::current_nonce(const Bytes32& transport) const {
  const Entry* entry = find(transport);
  if (!entry) return std::nullopt;
  return entry->boot_nonce;
}

std::expected<void, ManagementError> ReplayGuard::record_response(const SignedManagementRecord& request,
                                                                  std::span<const std::uint8_t> answer) {
  Entry* entry = find(request.message.transport_identity);
  if (!entry || entry->sequence != request.message.request_sequence ||
      entry->body_digest != common::Blake3::hash(request.body)) {
    return fail(Kind::ReplayRejected);
  }
  entry->answer.emplace(answer.begin(), answer.end());
  return {};
}

}  // namespace mesh_vpn::management
