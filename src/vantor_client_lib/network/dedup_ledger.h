// DedupLedger: the receive path's memory of the application messages it delivered, shared by
// all registered identities. It tells a new message (reserved, now in flight) from one already
// delivered in the last 300 s, one being delivered right now, and a message id that its sender
// reuses for other content. It is bounded: 65,536 entries in all, 3,840 per sender (a fair share
// once the ledger is three-quarters full); when full it answers Saturated and the sender is left
// to redeliver.
//
//   auto ledger = DedupLedger::create();
//   auto outcome = ledger->reserve(sender, message_id, kind, content);
//   if (auto* r = std::get_if<DedupReservation>(&outcome)) { if (kept) r->complete(); }  // else released
//
// Keys are keyed BLAKE3 under a 32-byte key drawn once per process, so no sender can aim its
// messages at one bucket. Completed entries expire lazily, in the reserving call.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "common/instant.h"
#include "common/siphash.h"

namespace vantor_client_lib::network {

using DedupKey = std::array<std::uint8_t, 32>;

namespace dedup {

inline constexpr common::Duration kSeenWindow = common::Duration::from_secs(300);
inline constexpr common::Duration kEvictableAge = common::Duration::from_secs(120);
inline constexpr std::size_t kCapacity = 65'536;
inline constexpr std::size_t kShareThreshold = 49'151;
inline constexpr std::size_t kSenderCeiling = 3'840;
inline constexpr std::size_t kCompactionLength = 131'072;

// The process's ledger key: 32 random bytes drawn on first use.
const DedupKey& process_key();
// The sender key and the message key under `key`: keyed BLAKE3 over the sender's length (8 bytes
// little-endian) and bytes, then, for the message key, the message id.
std::pair<DedupKey, DedupKey> keys_of(const DedupKey& key, std::span<const std::uint8_t> sender,
                                      std::span<const std::uint8_t> message_id);
}  // namespace dedup

class DedupReservation;

struct DedupAlreadyCompleted {};
struct DedupConflict {};
struct DedupInFlight {};
struct DedupSaturated {};
using DedupOutcome = std::variant<DedupReservation, DedupAlreadyCompleted, DedupConflict, DedupInFlight, DedupSaturated>;

class DedupLedger {
  struct State;

 public:
  // Keyed by the process key unless `key` is given (tests).
  static std::shared_ptr<DedupLedger> create(common::MonotonicClock clock = common::Instant::now,
                                             std::optional<DedupKey> key = std::nullopt);
  DedupLedger(const DedupLedger&) = delete;
  DedupLedger& operator=(const DedupLedger&) = delete;

  DedupOutcome reserve(std::span<const std::uint8_t> sender, std::span<const std::uint8_t> message_id,
                       std::uint8_t kind, std::span<const std::uint8_t> content);
  DedupOutcome reserve(std::string_view sender, std::string_view message_id, std::uint8_t kind,
                       std::string_view content);

  // Completed plus in-flight entries.
  std::size_t entries() const;
  std::size_t senders() const;
  std::size_t completion_order_length() const;

 private:
  friend class DedupReservation;
  explicit DedupLedger(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A reserved message: completed once, or released when dropped armed.
class DedupReservation {
 public:
  DedupReservation(DedupReservation&& other) noexcept;
  DedupReservation& operator=(DedupReservation&&) = delete;
  DedupReservation(const DedupReservation&) = delete;
  DedupReservation& operator=(const DedupReservation&) = delete;
  ~DedupReservation();

  // The application kept the message: completed now.
  void complete();
  const DedupKey& message_key() const { return message_key_; }

 private:
  friend class DedupLedger;
  DedupReservation(std::shared_ptr<DedupLedger::State> state, const DedupKey& key) : state_(std::move(state)), message_key_(key) {}
  std::shared_ptr<DedupLedger::State> state_;  // null once settled
  DedupKey message_key_;
};

}  // namespace vantor_client_lib::network
