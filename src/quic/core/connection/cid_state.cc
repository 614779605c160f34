/*
 * Keeps the set of issued sequence numbers the peer has not retired, beside a queue of expiry
 * times in issue order. Issuing adds to both, a retire frame removes from the set, and the expiry
 * timer consumes the queue's front to advance Retire Prior To. The timer advances only when the
 * set shows nothing left below the previous value.
 */
#include "quic/core/connection/cid_state.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/result.h"

namespace quic::core {
namespace {

namespace log = common::log;
constexpr std::string_view kCidStateTarget = "quic::core::connection::cid_state";

}  // namespace

// All handshake IDs share one expiry time, so they form a single batch: with 2 issued, one entry
// holds sequence 1.
LocalCidState::LocalCidState(std::size_t cid_len, std::optional<Duration> lifetime, Instant now,
                             std::uint64_t issued)
    : lifetime_(lifetime), issued_(issued), cid_len_(cid_len) {
  for (std::uint64_t seq = 0; seq < issued; ++seq) {
    active_.insert(seq);
    track_lifetime(seq, now);
  }
}

void LocalCidState::track_lifetime(std::uint64_t sequence, Instant now) {
  if (!lifetime_) return;
  // An expiry past the clock's range is not tracked: such an ID never expires.
  if (now.time_since_epoch().count() > Duration::max().count() - lifetime_->count()) return;
  const Instant at = now + *lifetime_;
  if (!expiry_.empty() && expiry_.back().at == at) {
    expiry_.back().sequence = sequence;  // the batch grows
    return;
  }
  expiry_.push_back(Expiry{sequence, at});
}

void LocalCidState::add_issued(std::span<const IssuedConnectionId> ids, Instant now) {
  if (ids.empty()) return;
  issued_ += ids.size();
  for (const auto& id : ids) active_.insert(id.sequence);
  // Tracking the last ID covers the whole batch, which is why the IDs must arrive in increasing
  // order.
  track_lifetime(ids.back().sequence, now);
}

std::optional<Instant> LocalCidState::next_expiry() const {
  if (expiry_.empty()) return std::nullopt;
  const Expiry& front = expiry_[0];
  if (log::enabled(log::Level::Trace, kCidStateTarget)) {
    log::trace(kCidStateTarget, fmt::format("CID {} will expire at {}ns", front.sequence, front.at.time_since_epoch().count()));
  }
  return front.at;
}

bool LocalCidState::any_active_in(std::uint64_t from, std::uint64_t to) const {
  if (from >= to) return false;
  for (std::uint64_t seq : active_) {
    if (seq >= from && seq < to) return true;
  }
  return false;
}

// With both marks at 0 and a front entry of sequence 1, Retire Prior To becomes 2, and the result
// is true while 0 or 1 is active. If 0 is still active at the next firing, the mark stays at 2 and
// the result is false.
bool LocalCidState::on_expiry_timer() {
  const bool unretired = any_active_in(confirmed_retire_prior_to_, retire_prior_to_);
  const std::uint64_t current = retire_prior_to_;
  std::optional<Expiry> front;
  if (!expiry_.empty()) front = expiry_.pop_front();
  // A new Retire Prior To only once the peer has honoured the previous one (RFC 9000 section 5.1.2).
  if (!unretired) {
    confirmed_retire_prior_to_ = retire_prior_to_;
    if (front) retire_prior_to_ = front->sequence + 1;
  }
  return any_active_in(current, retire_prior_to_);
}

common::Result<bool, TransportError> LocalCidState::on_retire_frame(std::uint64_t sequence, std::uint64_t limit) {
  if (cid_len_ == 0) {
    return std::unexpected(TransportError::PROTOCOL_VIOLATION("RETIRE_CONNECTION_ID when CIDs aren't in use"));
  }
  if (sequence >= issued_) {
    log::debug(kCidStateTarget, "got RETIRE_CONNECTION_ID for unissued sequence number", {{"sequence", sequence}});
    return std::unexpected(TransportError::PROTOCOL_VIOLATION("RETIRE_CONNECTION_ID for unissued sequence number"));
  }
  // Erasing an already retired sequence does nothing, so a repeated frame is accepted.
  active_.erase(sequence);
  // With a limit of 8 and 7 IDs left, one more may be issued.
  return limit > active_.size();
}

}  // namespace quic::core
