// LocalCidState: the connection IDs a connection has issued to its peer: how many, which of them
// the peer still uses, when issued ones reach the end of their lifetime, and the Retire Prior To
// value that NEW_CONNECTION_ID frames carry so that the peer drops expired ones (RFC 9000 section
// 5.1).
//
//   quic::core::LocalCidState cids(8, std::chrono::minutes(10), now, 1);
//   cids.add_issued(issued, now);                     // the endpoint answered IdentifiersWanted
//   if (auto at = cids.next_expiry()) arm(Timer::PushNewCid, *at);
//   bool push = cids.on_expiry_timer();               // ask for a new ID when true
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>

#include "common/result.h"
#include "quic/core/issued_connection_id.h"
#include "quic/core/streams/ring.h"
#include "quic/core/time.h"
#include "quic/core/transport_error.h"

namespace quic::core {

class LocalCidState {
 public:
  // The IDs of the handshake, sequence numbers 0 to `issued` - 1, are already issued and active.
  LocalCidState(std::size_t cid_len, std::optional<Duration> lifetime, Instant now, std::uint64_t issued);

  // IDs the endpoint just issued, in increasing sequence order.
  void add_issued(std::span<const IssuedConnectionId> ids, Instant now);
  // When the oldest tracked batch of IDs expires.
  std::optional<Instant> next_expiry() const;
  // The PushNewCid timer fired: consumes the oldest expiry and moves Retire Prior To past it once
  // the peer has retired everything below the previous value. True when a new ID must be pushed
  // to make the peer retire expired ones.
  bool on_expiry_timer();
  // A received RETIRE_CONNECTION_ID; `limit` is the smaller of the peer's active_connection_id_limit
  // and 8. True when another ID may be issued in its place.
  common::Result<bool, TransportError> on_retire_frame(std::uint64_t sequence, std::uint64_t limit);

  std::uint64_t retire_prior_to() const { return retire_prior_to_; }
  std::uint64_t confirmed_retire_prior_to() const { return confirmed_retire_prior_to_; }
  std::uint64_t issued() const { return issued_; }
  std::size_t active_count() const { return active_.size(); }
  bool is_active(std::uint64_t sequence) const { return active_.contains(sequence); }
  std::size_t cid_len() const { return cid_len_; }

 private:
  struct Expiry {
    std::uint64_t sequence = 0;  // the highest of a batch that expires together
    Instant at;
  };
  void track_lifetime(std::uint64_t sequence, Instant now);
  bool any_active_in(std::uint64_t from, std::uint64_t to) const;  // some sequence in [from, to)

  streams::Ring<Expiry> expiry_;
  std::optional<Duration> lifetime_;
  std::unordered_set<std::uint64_t> active_;
  std::uint64_t issued_ = 0;
  std::uint64_t confirmed_retire_prior_to_ = 0;
  std::uint64_t retire_prior_to_ = 0;
  std::size_t cid_len_ = 0;
};

}  // namespace quic::core
