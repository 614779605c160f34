/*
 * A ring of five slots in which the cursor marks the active ID and the base is its sequence
 * number; a slot k steps ahead belongs to base plus k. Inserting fills a slot and, when the frame
 * retires past the base, moves cursor and base together, as switching to a spare does. The active
 * slot must stay filled, because the accessors dereference it unchecked.
 */
#include "quic/core/remote_cid_queue.h"

#include <algorithm>

#include "common/result.h"
#include "quic/core/assert.h"

namespace quic::core {

std::string_view text(RemoteCidQueue::InsertError e) {
  return e == RemoteCidQueue::InsertError::Retired ? "connection ID already retired" : "connection ID limit exceeded";
}

RemoteCidQueue::RemoteCidQueue(const ConnectionId& handshake_cid) { buffer_[0] = Slot{handshake_cid, std::nullopt}; }

// Needs a sequence not below the base. With cursor 3 and base 7, sequence 9 lands in slot (3 + 2)
// % 5 = 0.
std::size_t RemoteCidQueue::index_of(std::uint64_t sequence) const {
  return static_cast<std::size_t>((cursor_ + (sequence - base_sequence_)) % kSlots);
}

common::Result<std::optional<RemoteCidQueue::Retirement>, RemoteCidQueue::InsertError> RemoteCidQueue::insert(
    const frame::NewConnectionId& frame) {
  const std::uint64_t s = frame.sequence, r = frame.retire_prior_to, b = base_sequence_;
  if (s < b) return std::unexpected(InsertError::Retired);
  const std::uint64_t d = r > b ? r - b : 0;
  // The limit applies to the window after retirement: base 2 and retire 4 accept sequences up to
  // 8. Refusal comes before any change.
  if (s - b >= d + kSlots) return std::unexpected(InsertError::ExceedsLimit);
  if (r <= b) {
    buffer_[index_of(s)] = Slot{frame.id, frame.reset_token};
    return std::nullopt;
  }
  const std::size_t new_slot = index_of(s);
  // Clearing precedes the store because the new ID may reuse a retired slot, as with base 0 and
  // retire and sequence both 5.
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(d, kSlots); ++i) buffer_[(cursor_ + i) % kSlots].reset();
  buffer_[new_slot] = Slot{frame.id, frame.reset_token};
  const std::size_t from = static_cast<std::size_t>((cursor_ + d) % kSlots);
  std::optional<std::size_t> h;
  for (std::size_t k = 0; k < kSlots; ++k) {
    if (buffer_[(from + k) % kSlots]) {
      h = k;
      break;
    }
  }
  check(h.has_value(), "it is impossible to retire a CID without supplying a new one");
  cursor_ = (from + *h) % kSlots;
  base_sequence_ = r + *h;
  check(buffer_[cursor_]->reset_token.has_value(), "non-initial CID missing reset token");
  // Capped because nothing past the old window was stored: base 0 jumping to 10 reports [0, 5).
  return Retirement{b, std::min(b + kSlots, r + *h), *buffer_[cursor_]->reset_token};
}

std::optional<RemoteCidQueue::Retirement> RemoteCidQueue::next() {
  std::optional<std::size_t> e;
  for (std::size_t k = 1; k < kSlots; ++k) {
    if (buffer_[(cursor_ + k) % kSlots]) {
      e = k;
      break;
    }
  }
  if (!e) return std::nullopt;
  buffer_[cursor_].reset();
  const std::uint64_t old_base = base_sequence_;
  cursor_ = (cursor_ + *e) % kSlots;
  // Skipped empty slots are retired too: base 4 with the nearest spare at 6 reports [4, 6).
  base_sequence_ += *e;
  check(buffer_[cursor_]->reset_token.has_value(), "non-initial CID missing reset token");
  return Retirement{old_base, old_base + *e, *buffer_[cursor_]->reset_token};
}

const ConnectionId& RemoteCidQueue::active() const { return buffer_[cursor_]->id; }

std::optional<ResetToken> RemoteCidQueue::active_reset_token() const { return buffer_[cursor_]->reset_token; }

void RemoteCidQueue::replace_initial(const ConnectionId& cid) { buffer_[cursor_] = Slot{cid, std::nullopt}; }

}  // namespace quic::core
