// A circuit checked against a target before sends over it (check_route_to_target): it ends at a relay the target is attached to and its first relay has a
// difficulty policy. The send path keeps the check while it sends over the circuit, and asks it
// what proof of work a payload of a given size must carry there. check_route makes the same check
// and keeps only what a send needs (no copies of the circuit's, first hop's or target's names).
//
//   auto checked = check_route_to_target(manager, circuit_id, target, requested);
//   auto required = route::difficulty_for_size(*checked, payload.size() + 60);
//   auto route = check_route(manager, circuit_id, target, requested);   // one send's check
//   auto required = route::difficulty_for_size(*route, payload.size() + 60);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/once_cell.h"
#include "common/result.h"
#include "relay_lib/circuit/circuit_session.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/pow/difficulty.h"

namespace relay_lib::circuit::route {
struct KeptRoute;

struct CheckedCircuitRoute {
  std::string circuit_id;
  std::string first_hop;
  std::vector<std::uint8_t> target;
  pow::difficulty::Difficulty difficulty;  // as requested
  std::shared_ptr<CircuitSession> session;  // keeps the installed sessions alive
  std::uint32_t work_quantum = 0;
  pow::difficulty::Difficulty policy;
  // The first size asked for and its difficulty, shared by every copy; filled once.
  std::shared_ptr<common::OnceCell<std::pair<std::uint64_t, pow::difficulty::Difficulty>>> difficulty_cache =
      std::make_shared<common::OnceCell<std::pair<std::uint64_t, pow::difficulty::Difficulty>>>();
};

// The difficulty that `bytes` bytes must carry over this route: the first size asked for is
// computed once and kept (concurrent first uses compute it once); any other size is computed
// afresh and not kept, so a larger later payload is never priced as the first one was.
pow::difficulty::Difficulty difficulty_for_size(const CheckedCircuitRoute& route, std::uint64_t bytes);

// The check's findings as one send uses them: the circuit's sessions (which hold its path) and
// the first hop's policy.
struct RouteCheck {
  std::shared_ptr<CircuitSession> session;
  pow::difficulty::Difficulty difficulty;  // as requested
  std::uint32_t work_quantum = 0;
  pow::difficulty::Difficulty policy;
};

// The difficulty that `bytes` bytes must carry over the route, computed for this size.
pow::difficulty::Difficulty difficulty_for_size(const RouteCheck& route, std::uint64_t bytes);

// One sender's check of its circuit toward one target between packets (kept_check_route): the
// findings, with what they were made for and the route revision read before. The hop sessions
// are held weakly: a kept check never keeps retired sessions (and their keys) alive.
struct KeptCheck {
  std::string circuit_id{};
  std::string target{};
  std::uint64_t revision = 0;
  std::weak_ptr<CircuitSession> session{};
  pow::difficulty::Difficulty difficulty{};
  std::uint32_t work_quantum = 0;
  pow::difficulty::Difficulty policy{};
  bool held = false;
};

}  // namespace relay_lib::circuit::route

namespace relay_lib::circuit {

class CircuitManager;

// Which circuit reaches the target: the requested one if it ends at a relay of the target, else
// route selection's; circuit_for_target first checks the target is a key.
common::Result<std::string, std::string> circuit_for_target(
    CircuitManager& manager, std::string_view target, std::uint64_t payload_bytes,
    const pow::difficulty::Difficulty& difficulty,
    const std::shared_ptr<const crypto::asymmetric::LocalSigningKey>& signing_key, std::optional<std::string_view> circuit);
common::Result<std::string, std::string> select_circuit(
    CircuitManager& manager, std::string_view target, std::uint64_t payload_bytes,
    const pow::difficulty::Difficulty& difficulty,
    const std::shared_ptr<const crypto::asymmetric::LocalSigningKey>& signing_key, std::optional<std::string_view> circuit);
// For a sender that keeps its route to one target from one identity between packets, in `kept`
// (only its caller uses it). kept_circuit: the kept circuit while the manager's route revision
// reads as it did before that circuit was chosen and its lease's expiry has not come, which is
// when selection would give the same lease again; none (and nothing kept) once either moved.
// While it serves, the lease's idle span starts again at most once a second, as a get at each
// packet would start it, so a lease in use never lapses. choose_kept_circuit: circuit_for_target
// without a requested circuit, its answer kept (a failure keeps nothing); the size and difficulty
// only weigh in a new selection.
std::optional<std::string> kept_circuit(CircuitManager& manager, route::KeptRoute& kept);
common::Result<std::string, std::string> choose_kept_circuit(
    CircuitManager& manager, route::KeptRoute& kept, std::string_view target, std::uint64_t payload_bytes,
    const pow::difficulty::Difficulty& difficulty,
    const std::shared_ptr<const crypto::asymmetric::LocalSigningKey>& signing_key);
// check_route for a sender that keeps its findings in `kept` (its alone) between packets: the kept
// findings for the same circuit, target and difficulty while the route revision reads as it did
// before they were made and their hop sessions are still the circuit's and all fresh now (the
// revision moves with everything else the check reads: the circuit's draining or removal, its
// sessions' invalidation, the route graph, the relay's and the identity's difficulty); else
// check_route's answer, kept when it is no refusal.
common::Result<route::RouteCheck, std::string> kept_check_route(CircuitManager& manager, route::KeptCheck& kept,
                                                               std::string_view id, std::string_view target,
                                                               const pow::difficulty::Difficulty& difficulty);
// The check of an established circuit against a target; check_route is the same check, with the
// same refusals in the same order, without the names.
common::Result<route::RouteCheck, std::string> check_route(CircuitManager& manager, std::string_view id,
                                                          std::string_view target,
                                                          const pow::difficulty::Difficulty& difficulty);
common::Result<route::CheckedCircuitRoute, std::string> check_route_to_target(CircuitManager& manager, std::string_view id,
                                                                             std::string_view target,
                                                                             const pow::difficulty::Difficulty& difficulty);

}  // namespace relay_lib::circuit
