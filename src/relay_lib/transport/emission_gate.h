// EmissionGate: the byte-credit gate every relay-bound managed packet passes before its bytes go
// to a QUIC stream. It holds the client to the bandwidth policy the relay assigned: a pool of
// 1,049,088 bytes of capacity shared by the live reservations, and a credit bucket refilled at the
// assigned rate. A packet takes an EmissionReservation for its size: at once when capacity and
// credit allow, else after waiting in an ordered queue served by one scheduler task per gate; it
// fails when it cannot be served before its signed deadline.
//
//   EmissionGate gate(clock);                         // common::rt::Clock::steady() in production
//   gate.set_policy(true, 1'000, 0);                  // 1,000 bytes per second
//   auto r = co_await gate.admit(size, deadline, std::nullopt);
//   if (r && r->start()) write_packet();              // a dropped reservation gives its bytes back
//
// Amounts are unsigned 128-bit nano-bytes (bytes x 10^9), so rate x elapsed nanoseconds adds
// directly; additions saturate at the maximum, subtractions at zero. All state sits behind one
// mutex that is never held across a wait; a reservation is released (and a refused reply dropped)
// outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error_format.h"
#include "common/result.h"
#include "common/rt/clock.h"

namespace relay_lib::transport::emission_gate {

__extension__ typedef unsigned __int128 NanoBytes;
using Instant = common::rt::Clock::Instant;

inline constexpr std::uint64_t kCapacityBytes = 1'049'088;
inline constexpr NanoBytes kNanoPerByte = 1'000'000'000;
inline constexpr NanoBytes kCapacity = NanoBytes{kCapacityBytes} * kNanoPerByte;
inline constexpr std::size_t kMaxWaiters = 64;
inline constexpr std::uint32_t kMaxBypasses = 32;

struct EmissionError {
  enum class Kind : std::uint8_t {
    ExceedsReceiveLimit,      // "emission exceeds receive limit"
    Expired,                  // "signed packet expired before transport emission"
    CreditBeforeExpiry,       // "signed packet cannot acquire emission credit before expiry"
    CapacityBeforeExpiry,     // "signed packet cannot acquire emission capacity before expiry"
    AdmissionCapacity,        // "emission admission capacity exhausted"
    AdmissionSequence,        // "emission admission sequence exhausted"
    SchedulerStopped,         // "emission scheduler stopped before reservation"
    CannotResize,             // "emission reservation cannot be resized"
    ExceedsReservedBound,     // "emission exceeds reserved byte bound"
    PolicyChanged,            // "emission policy changed before write"
  };
  Kind kind;
  std::string_view text() const;
  friend bool operator==(const EmissionError&, const EmissionError&) = default;
};

struct GateState;

// A grant of emission bytes; moved, never copied. Dropping it releases it.
class EmissionReservation {
 public:
  EmissionReservation(EmissionReservation&& other) noexcept;
  EmissionReservation& operator=(EmissionReservation&& other) noexcept;
  EmissionReservation(const EmissionReservation&) = delete;
  EmissionReservation& operator=(const EmissionReservation&) = delete;
  ~EmissionReservation() { release(); }

  // Marks the write begun: afterwards no resize, and a release returns capacity but no credit.
  // PolicyChanged under a zero policy or after the policy changed in kind.
  common::Result<void, EmissionError> start();
  // Takes the mark back when nothing was written after all (the session changed before the
  // first byte): a release then returns the credit as well.
  void clear_started();
  bool is_denied() const;
  // Shrinks the reservation to `size` bytes (it never grows).
  common::Result<void, EmissionError> resize(std::uint64_t size);
  // Gives the bytes back now; the reservation is empty afterwards.
  void release();

  NanoBytes amount() const { return amount_; }
  std::uint64_t generation() const { return generation_; }
  bool counted() const { return counted_; }
  bool started() const { return started_; }
  bool queued() const { return queued_; }

 private:
  friend struct GateState;
  friend class EmissionGate;
  EmissionReservation(std::shared_ptr<GateState> gate, NanoBytes amount, std::uint64_t generation, bool counted,
                      bool queued)
      : gate_(std::move(gate)), amount_(amount), generation_(generation), counted_(counted), queued_(queued) {}

  std::shared_ptr<GateState> gate_;  // empty once released or moved from
  NanoBytes amount_ = 0;
  std::uint64_t generation_ = 0;
  bool counted_ = false;
  bool started_ = false;
  bool queued_ = false;
};

// What a test may look at: the amounts and the sizes of the three waiting indexes.
struct GateSnapshot {
  std::optional<std::uint64_t> policy;
  NanoBytes credit;
  NanoBytes reserved;
  std::uint64_t generation;
  std::size_t waiters;
  std::size_t needs;
  std::size_t deadlines;
  bool scheduler_running;
};

// A shared handle: copies are the same gate.
class EmissionGate {
 public:
  explicit EmissionGate(std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady());

  // Installs the effective bandwidth policy: disabled (no accounting), a rate of 0 (every packet
  // waits), or a rate in bytes per second with the assignment's work quantum.
  void set_policy(bool enabled, std::uint64_t rate, std::uint32_t work_quantum);

  // A reservation of `size` bytes before `deadline`. A `previous` reservation is traded in: its
  // bytes go back to the gate under the same lock, so they are never counted twice. The scheduler
  // task, when one must run, is spawned on the caller's executor.
  boost::asio::awaitable<common::Result<EmissionReservation, EmissionError>> admit(
      std::uint64_t size, std::optional<Instant> deadline, std::optional<EmissionReservation> previous) const;
  // The same admission (no reservation traded in) when it needs no wait: the answer; none when
  // it would queue, with the gate untouched (admit then decides anew).
  std::optional<common::Result<EmissionReservation, EmissionError>> try_admit(std::uint64_t size,
                                                                              std::optional<Instant> deadline) const;

  GateSnapshot snapshot() const;
  const std::shared_ptr<common::rt::Clock>& clock() const;

 private:
  std::shared_ptr<GateState> state_;
};

}  // namespace relay_lib::transport::emission_gate

template <>
inline constexpr bool common::kFormatsAsText<relay_lib::transport::emission_gate::EmissionError> = true;
