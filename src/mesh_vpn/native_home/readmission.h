// Readmission of the native Home client: after a session that had been connected ends for a
// reason a new admission can cure, wait (1, 2, 4, 8, 16, 30, 30 ... s; back to 1 s after a
// session that stayed connected a minute) and start the next one. Any other end is the run's.
//
//   readmission::Readmission policy;
//   auto step = policy.session_ended(result, token.is_cancelled(), connected_since->take_elapsed());
//   if (auto* again = std::get_if<readmission::Readmission::Readmit>(&step)) wait(again->delay);
//
// The policy is a plain value driven by the loop in run(); it neither waits nor reads a clock.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/duration.h"
#include "common/result.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/native_home/native_home.h"

namespace mesh_vpn::native_home::readmission {

// RelayReadinessTimeout, ConnectionTimeout, HomeUnavailable, HomeReadmissionRequired,
// HomeNetworkPolicyEnded, and a Home refusal for a stale policy, a stale session or a required
// reconnect.
bool readmissible(const VpnError& error);

inline constexpr common::Duration kFirstDelay = common::Duration::from_secs(1);
inline constexpr common::Duration kLongestDelay = common::Duration::from_secs(30);
// A session connected at least this long resets the delay.
inline constexpr common::Duration kSettledSession = common::Duration::from_secs(60);

class Readmission {
 public:
  // The run ends with this result.
  struct Finish {
    common::Result<void, VpnError> result;
  };
  // Wait `delay`, then start a new session.
  struct Readmit {
    VpnError error;
    common::Duration delay;
  };
  using Step = std::variant<Finish, Readmit>;

  // `connected_for`: how long the session's packet service ran, none when it never started.
  Step session_ended(common::Result<void, VpnError> ended, bool cancelled, std::optional<common::Duration> connected_for);
  common::Duration next_delay() const { return next_delay_; }

 private:
  common::Duration next_delay_ = kFirstDelay;
  bool readmitted_before_ = false;
};

// Sessions one after another as above; a cancellation during a wait ends the run with success.
// Each readmission logs WARN "Home session ended; readmitting" {error, delay_ms} (target
// mesh_vpn::native_home::readmission) and shows the restoring status while it waits.
boost::asio::awaitable<common::Result<void, VpnError>> run(RunInputs inputs, std::vector<std::string> seed_relays,
                                                           std::string pipe_name, SessionRunner session);

}  // namespace mesh_vpn::native_home::readmission
