// Verifying a circuit before it carries session traffic: one authenticated session per relay of
// its path, set up in two round trips over the circuit itself (an offer of challenges, then the
// signed establishments), and installed in the circuit manager.
//
//   if (verification::reserve(*manager, id))
//     bool ok = co_await session_verification::establish({id, relay, manager, key, owner, false});
//
// One round trip is `exchange_setup_phase`: a signed, proven set-up emission out to the path's
// last hop and back to its first, and the wait for the answer that the receive side authenticates
// and hands over through the manager's pending exchanges (by request id).
//
// What the relay client lends a setup (its connection to the circuit's first relay, the assembly
// of the emission, the proof-of-work producer) is the SetupRelay interface: over a relay
// connection transport/setup_relay.h; tests also give a double.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/duration.h"
#include "common/instant.h"
#include "common/result.h"
#include "common/rt/clock.h"
#include "common/sharded_map.h"
#include "relay_lib/circuit/pending_verification.h"
#include "relay_lib/circuit/table.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/pow/difficulty.h"
#include "relay_lib/schema/block_record.h"
#include "relay_lib/schema/circuit_verification.h"

namespace common::rt {
class Notify;
}  // namespace common::rt

namespace relay_lib::circuit {
class CircuitManager;
}  // namespace relay_lib::circuit

namespace relay_lib::circuit::session_verification {

using Bytes = std::vector<std::uint8_t>;
using schema::circuit_verification::SetupPhase;

inline constexpr std::string_view kTarget = "relay_lib::circuit::session_verification";
// The lifetime every circuit session is bounded by.
inline constexpr common::Duration kSessionLifetime = common::Duration::from_secs(7'200);
// Recipients of one verification: 1 to 6 relays after the owner.
inline constexpr std::size_t kMaxRecipients = 6;

// Each hop's identity text cut to its first 8 bytes (back to a character boundary), joined by
// "->"; empty for no hops.
std::string hop_path_text(std::span<const dht::routing::RoutingEntry> hops);

// A phase exchange's record in the verification that runs it: awaiting while its response waiter
// is registered under `request_id`, timed out when no response came in time.
struct SetupAttempt {
  bool awaiting = false;
  Digest request_id{};
  bool timed_out = false;
};

// The relay client's side of a setup: the connection to the circuit's first relay and the work
// done on its behalf.
class SetupRelay {
 public:
  virtual ~SetupRelay() = default;
  // The identity text of the relay the connection leads to; it selects the proof-of-work difficulty.
  virtual std::string relay_identity() const = 0;
  // The signed hop layers of a set-up emission over `route` (the path out and back), each hop
  // given its input from `hop_inputs` by position; the path's or the signing's failure text.
  virtual common::Result<std::vector<Bytes>, std::string> assemble(const Path& route, const Digest& block_digest,
                                                                  const crypto::asymmetric::LocalSigningKey& local,
                                                                  std::span<const Bytes> hop_inputs) = 0;
  // Mines the record's proof of work and gives the finished envelope bytes, or the producer's text.
  virtual boost::asio::awaitable<common::Result<Bytes, std::string>> produce_proof(
      schema::block_record::BlockRecord record, std::string first_hop,
      std::shared_ptr<const crypto::asymmetric::LocalSigningKey> local) = 0;
  // Sends the envelope on a unidirectional stream of the connection; the send's failure text.
  virtual boost::asio::awaitable<common::Result<void, std::string>> send_message_uni(Bytes envelope) = 0;
  // The timer of the response wait and the clock of the measured durations.
  virtual std::shared_ptr<common::rt::Clock> clock() const { return common::rt::Clock::steady(); }
  // The crypto random source (request ids and challenges).
  virtual void fill_random(std::span<std::uint8_t> out);
};

struct PhaseExchange {
  common::Duration response_timeout;  // counted from the end of the send
  std::vector<Bytes> hop_inputs;      // one per hop position, passed to the assembly
  SetupPhase phase = SetupPhase::None;
  std::shared_ptr<CircuitManager> manager;
  std::string circuit_id;
  std::shared_ptr<SetupRelay> relay;
  std::shared_ptr<const crypto::asymmetric::LocalSigningKey> local;
  Path path;  // source first, the probe endpoint last
};

struct SetupPhaseOutcome {
  std::vector<HopSetupReceipt> responses;  // (payload, request id) of each answering hop
  common::Duration proof;
  common::Duration round_trip;
  Digest digest{};  // BLAKE3 of the sent envelope's block
};

// One round trip, at the difficulty the manager holds for the connection's relay; the proof's
// duration is a sample of the manager's proof-of-work rate. Failures: "Missing probe endpoint"
// (empty path, before anything else), the assembly's, producer's, decoder's or send's text,
// "Circuit setup response closed before authentication", "Circuit setup response timed out on
// path " and the path text. The pending entry is never removed here; `attempt` is written as the
// exchange goes.
boost::asio::awaitable<common::Result<SetupPhaseOutcome, std::string>> exchange_setup_phase(PhaseExchange exchange,
                                                                                       SetupAttempt& attempt);

// Held for the whole verification of one circuit; releasing it (also when the verification is
// dropped) removes a still registered response waiter, ends the reservation and wakes every
// waiter of topology_changed, in that order.
class CircuitVerificationGuard {
 public:
  CircuitVerificationGuard(const CircuitManager& manager, std::string circuit_id);
  ~CircuitVerificationGuard() { release(); }
  // Moved, the reservation goes along: the moved-from guard releases nothing.
  CircuitVerificationGuard(CircuitVerificationGuard&& other) noexcept;
  CircuitVerificationGuard(const CircuitVerificationGuard&) = delete;
  CircuitVerificationGuard& operator=(const CircuitVerificationGuard&) = delete;
  CircuitVerificationGuard& operator=(CircuitVerificationGuard&&) = delete;
  void release();
  const std::string& circuit_id() const { return circuit_id_; }

  SetupAttempt attempt;
  bool path_failure = false;  // a phase ended without an answer from every recipient

 private:
  std::string circuit_id_;
  std::shared_ptr<common::ShardedSet<std::string>> reservations_;
  std::shared_ptr<PendingCircuitVerification> pending_;
  std::shared_ptr<common::rt::Notify> changed_;
  bool released_ = false;
};

struct Establish {
  std::string circuit_id;
  std::shared_ptr<SetupRelay> relay;
  std::shared_ptr<CircuitManager> manager;
  std::shared_ptr<const crypto::asymmetric::LocalSigningKey> local;
  std::string owner;  // the owner's identity text
  bool is_reverify = false;
};

// The circuit's verification reservation (verification::reserve) held by a guard from the
// moment it is taken; none when another task holds it or the insertion lock is poisoned.
std::optional<CircuitVerificationGuard> reserve(CircuitManager& manager, const std::string& circuit_id);

// Verifies the circuit hop by hop and installs its sessions under `reservation` (of the same
// circuit). True when installed and committed; a failure is logged (WARN "Circuit session
// establishment failed") and handed to the manager's recorder. Dropped at a suspension point, or
// before it ever ran (a co_await of it in a cancelled task throws before it starts), it releases
// the reservation and records nothing: the guard lives in the coroutine's frame from the call.
boost::asio::awaitable<bool> establish(Establish request, CircuitVerificationGuard reservation);
// The same for a circuit the caller reserved itself with verification::reserve; a task that is
// cancelled between that and the start of this call leaves the reservation taken.
boost::asio::awaitable<bool> establish(Establish request);

// How a background verification ended: not run (the semaphore closed, or another verification
// holds the circuit), verified, or failed (the failure logged and recorded by `establish`).
enum class ProbeOutcome : std::uint8_t { NotRun, Verified, Failed };

// The verification of a background probe: waits for one of the manager's verification_permits
// (reserving nothing meanwhile, so that an on-demand verification of the circuit can still run),
// then reserves the circuit and runs `establish`; the permit goes back when it ends.
boost::asio::awaitable<ProbeOutcome> verify_with_permit(Establish request);

// A probe task not yet started, with the circuits it verifies. `make` is given the circuits the
// probe may take: those whose earlier probe has ended.
struct Probe {
  std::vector<std::string> circuits;
  std::function<boost::asio::awaitable<void>(std::vector<std::string> circuits)> make;
};

// Starts the probe as a task of the manager's verification_tasks (the set is made on `executor`
// by the first probe; CircuitManager::abort_tasks aborts every one). Under the set's lock it
// first reaps the probes that ended, logging WARN "circuit verification task panicked" for one
// that threw. A circuit whose earlier probe has not ended is left out: so a slow circuit never
// piles up probes; with none left the probe is dropped unstarted. False when nothing started
// (also with WARN "verification task set is unavailable; probe not started" when the set's lock
// is poisoned).
bool start_probe(const boost::asio::any_io_executor& executor, CircuitManager& manager, Probe probe);
// The probe of one circuit: `verify_with_permit`.
bool start_probe(const boost::asio::any_io_executor& executor, Establish request);

}  // namespace relay_lib::circuit::session_verification
