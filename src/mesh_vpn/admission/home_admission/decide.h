// The Home admission of one request that a device sent over the relay network: the decision
// (confirm the device's current session, prepare a new one, or refuse it with a reason) and the
// commit that installs a prepared session once nothing it relied on has changed.
//
//   auto decided = co_await home_admission::decide(std::move(inputs));
//   if (!decided) log(decided.error());                             // undecided: answer nothing
//   else if (auto* prepared = std::get_if<PreparedAdmission>(&*decided))
//     auto grant = co_await home_admission::commit(*prepared, *state, *mesh);
//
// The refusal policy is the pure steps of decision.h: decide() reads what each step needs (the
// allowlist, the access policy, the readiness before the device's gate; the password state, the
// Home policy and the device's session under it), calls the step and carries out its answer,
// the password's verification on the blocking pool among them.
//
// All admission work of one device is serialised by its admission gate, held from the access
// checks to the end of the commit. The access password is wiped wherever its copies go; Argon2
// runs only on the blocking pool, at most two verifications at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/poison_mutex.h"
#include "common/result.h"
#include "common/rt/semaphore.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/admission/home_admission/gates.h"
#include "mesh_vpn/admission/home_admission/refusal.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/home_runtime/admission_readiness.h"

namespace common::rt {
class Runtime;
}
namespace platform::network_interfaces {
class InterfaceLister;
}

namespace mesh_vpn::admission::home_admission {

// The twin of a tunnel IPv4 address under the Home tunnel prefix: 10.77.0.n gives
// fd77:a7c1:5e3b::n for n from 2 to 254; none otherwise.
std::optional<std::array<std::uint8_t, 16>> home_tunnel_ipv6_twin(const std::array<std::uint8_t, 4>& ipv4);


// A new session the decision prepared; commit() installs it. Dropped uncommitted, it releases
// the gate and the address reservation.
struct PreparedAdmission {
  AdmissionGateGuard gate;
  home_authorization::AdmittedEndpoint endpoint;
  LeaseHandle lease;     // not in any index; its authorization inactive
  LeaseHandle replaced;  // the device's live lease when the decision looked, or none
  bool committed = false;
};

using HomeDecision = std::variant<HomeGrant, PreparedAdmission, HomeRefusal>;

// The Home runtime's readiness, as the decision reads it.
using HostReadiness = home_runtime::AdmissionReadiness;

// The packet device's own forwarding of each admitted Home session (a userspace stack per
// device), around the commit of a prepared admission: `prepare` before the commit (its error
// refuses the admission), `confirm` once committed and just before the device is told (its error
// retires the session), `abandon` for a preparation whose admission went no further (it starts
// the retirement and returns at once). Empty: the device keeps nothing per session.
struct HomeSessionForwarding {
  std::function<boost::asio::awaitable<common::Result<void, VpnError>>(LeaseHandle)> prepare;
  std::function<common::Result<void, VpnError>(const LeaseHandle&)> confirm;
  std::function<void(LeaseHandle)> abandon;
};

// What a decision stands on besides the admission state.
struct DecisionServices {
  std::shared_ptr<const home_authorization::EndpointAuthority> mesh;
  common::rt::Runtime* runtime = nullptr;  // its blocking pool verifies passwords
  // The Home network check of a policy copy against the host's current network (under the
  // process-wide Home network lock); false refuses "Home network requires review".
  std::function<boost::asio::awaitable<bool>(config::HostHomePolicy)> network_check;
  // The Home host runtime's readiness; none: no runtime, the step is skipped.
  std::function<HostReadiness()> readiness;
  // Runs between the decision and its commit's checks (tests change the state there).
  std::function<void()> before_commit_checks;
  HomeSessionForwarding forwarding{};
};

// The Home network check as a running host makes it: the host's network inventory, taken on
// the runtime's blocking pool under the process-wide home-setup lock, must still show the
// policy's selected interface with exactly its approved networks. An inventory that cannot be
// taken fails the check too. `runtime` outlives every decision that uses the check.
std::function<boost::asio::awaitable<bool>(config::HostHomePolicy)> inventory_network_check(
    common::rt::Runtime& runtime, std::shared_ptr<platform::network_interfaces::InterfaceLister> lister);

struct DecisionInputs {
  HomeAdmissionRequest request;  // its access password is wiped when the decision ends
  home_authorization::AdmittedEndpoint endpoint;
  std::shared_ptr<AdmissionState> admission;
  std::string identity;
};

// The request's outcome (see the header comment), or an error when it could not be decided
// (`Security` "Home payload has no matching live authenticated endpoint", a broken lock, a
// verification that did not complete, a route set that does not build).
boost::asio::awaitable<common::Result<HomeDecision, VpnError>> decide(DecisionInputs inputs, DecisionServices services);

// Whether the device's entry in `table` (identity -> shared entry) is still the one a decision
// saw: the very same object when it saw one (an equal but new entry is a change), and no entry
// when it saw none.
template <typename Table, typename Key, typename Handle>
bool entry_unchanged(const Table& table, const Key& identity, const Handle& seen) {
  auto found = table.find(identity);
  if (found == table.end()) return seen == nullptr;
  return seen != nullptr && seen == found->second;
}

// `Security` "Home admission predecessor or policy changed" unless the access basis, the Home
// policy generation and the replaced lease are still those of the prepared admission.
boost::asio::awaitable<common::Result<void, VpnError>> check_still_current(AdmissionState& state,
                                                                          const PreparedAdmission& prepared);

// Installs the prepared session under the Home policy, allowlist, host access policy and lease
// table locks (in that order), retiring the lease it replaces, and returns its grant.
// `Security` "Home admission predecessor or policy changed", "Home admission changed while
// preparing", the endpoint error; a failed replacement still retires the replaced lease.
boost::asio::awaitable<common::Result<HomeGrant, VpnError>> commit(PreparedAdmission& prepared, AdmissionState& state,
                                                                  const DecisionServices& services);

}  // namespace mesh_vpn::admission::home_admission
