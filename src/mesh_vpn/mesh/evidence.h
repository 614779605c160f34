// Admission evidence and admission history of one mesh engine.
//
// AdmissionEvidence ties a VPN admission request to the circuit it went over: the sender records
// a pending attempt, and when the expected peer's admission response comes back the attempt is
// handed to the circuit manager as an answered send on that circuit (both instants), evidence
// that the route carries traffic both ways. At most one attempt is pending (a soft limit: two
// recordings for different peers at the same moment may both pass), for at most 30 s; a sweep
// settles the others.
//
//   evidence::AdmissionEvidence store(engine_identity, manager->circuits);
//   evidence::record_attempt(store, circuit_key, host_identity, sent_at, kind);
//   evidence::admission_response(store, responder);            // from the host loop
//   auto settled = evidence::sweep(store, now);                 // RouteLost or Expired each
//
// AdmissionHistory keeps the 16 most recent refused Home admissions, oldest first.
//
//   history.record(device_identity, now, reason_code);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/instant.h"
#include "common/poison_mutex.h"
#include "common/rt/cancellation.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "relay_lib/circuit/attempt_ledger.h"

namespace relay_lib::circuit {
class CircuitManager;
}

namespace mesh_vpn::mesh::evidence {

inline constexpr std::size_t kPendingCapacity = 1;
inline constexpr std::int64_t kAttemptLifetimeSeconds = 30;

class AdmissionEvidence {
 public:
  // `name`: the engine's registered identity, the sender of every attempt recorded here.
  AdmissionEvidence(std::string name, std::shared_ptr<relay_lib::circuit::CircuitManager> circuits);

  const std::string& name() const { return name_; }
  // Woken after every stored attempt and every matched response.
  common::rt::Notify& changed() { return changed_; }
  relay_lib::circuit::attempt_ledger::AttemptLedger<std::string>& attempts() { return attempts_; }
  const relay_lib::circuit::attempt_ledger::AttemptLedger<std::string>& attempts() const { return attempts_; }
  relay_lib::circuit::CircuitManager& circuits() const { return *circuits_; }

 private:
  std::string name_;
  std::shared_ptr<relay_lib::circuit::CircuitManager> circuits_;
  relay_lib::circuit::attempt_ledger::AttemptLedger<std::string> attempts_;
  common::rt::Notify changed_;
};

// Records an attempt sent over the circuit `route` to `peer`; it replaces a pending one of the
// same peer. Another peer's attempt while one is pending is not stored: WARN "VPN admission
// evidence not recorded" with `error` "route attempt ledger capacity is exhausted".
void record_attempt(AdmissionEvidence& store, std::string route, std::string peer, common::Instant sent_at,
                    std::uint8_t kind);
// An admission response from `responder`, arrived at `now` (default: the monotonic clock's now).
// A pending attempt of that peer is taken and reported to the circuit manager as answered. While
// only another peer's attempt is pending, that attempt stays, with WARN "VPN admission response
// came from an unexpected peer"; with nothing pending: nothing, not even a line.
void admission_response(AdmissionEvidence& store, std::string_view responder);
void admission_response(AdmissionEvidence& store, std::string_view responder, common::Instant now);

enum class Stale : std::uint8_t { RouteLost, Expired };
std::string_view text(Stale s);  // "RouteLost", "Expired"
struct SettledAttempt {
  std::string peer;
  relay_lib::circuit::attempt_ledger::AttemptRecord record;
  Stale stale;
};
// The keep rule: an attempt stays while the circuit manager still knows its circuit and it is at
// most 30 s old at `now`. Every other is removed and returned, each logged DEBUG "VPN admission
// attempt settled without response" with `stale` true when it aged out over a route still held,
// false when its route is gone.
std::vector<SettledAttempt> sweep(AdmissionEvidence& store, common::Instant now);

// The engine's expiry task: sleeps until the earliest attempt's 30 s have passed, woken anew by
// every recording and answer, then sweeps with `clock`'s now; ends when `token` is cancelled
// (attempts still open stay in the store, unlogged).
boost::asio::awaitable<void> run(std::shared_ptr<AdmissionEvidence> store, std::shared_ptr<common::rt::Clock> clock,
                                 common::rt::CancellationToken token);

inline constexpr std::size_t kHistoryCapacity = 16;

struct RefusedAdmission {
  std::string device;  // shortened for display
  common::Instant at;
  std::uint8_t reason = 0;
};

class AdmissionHistory {
 public:
  void record(std::string_view identity, common::Instant at, std::uint8_t reason);
  // Oldest first; empty when the ring's lock was found broken.
  std::vector<RefusedAdmission> entries() const;

 private:
  mutable common::PoisonMutex mutex_;
  std::deque<RefusedAdmission> ring_;
};

}  // namespace mesh_vpn::mesh::evidence
