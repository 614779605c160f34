/*
 * Decides after each session whether the run ends or another session follows, and waits in
 * between. `run` hands the result, the token's state and the time since the ConnectedSince mark to
 * the Readmission policy, which carries the delay and the fact of an earlier readmission from
 * round to round. A Finish step returns its result unchanged; a Readmit step shows the paused
 * status, sleeps and starts again from the run's own inputs.
 */
#include "mesh_vpn/native_home/readmission.h"

#include <utility>

#include "common/log.h"
#include "common/rt/select.h"

namespace mesh_vpn::native_home::readmission {
namespace {

constexpr std::string_view kTarget = "mesh_vpn::native_home::readmission";
constexpr std::string_view kRestoring =
    "Restoring your Home connection. Home traffic stays paused until the host accepts this device again.";

}  // namespace

bool readmissible(const VpnError& error) {
  using Kind = VpnError::Kind;
  switch (error.kind()) {
    case Kind::RelayReadinessTimeout:
    case Kind::ConnectionTimeout:
    case Kind::HomeUnavailable:
    case Kind::HomeReadmissionRequired:
    case Kind::HomeNetworkPolicyEnded:
      return true;
    case Kind::HomeRejected: {
      const HomeRefusalReason* reason = error.reason();
      // A refusal without a reason is final; only the three reasons below allow another admission.
      if (!reason) return false;
      using Reason = HomeRefusalReason::Kind;
      return reason->kind == Reason::StalePolicy || reason->kind == Reason::StaleSession ||
             reason->kind == Reason::ReconnectRequired;
    }
    default:
      return false;
  }
}

Readmission::Step Readmission::session_ended(common::Result<void, VpnError> ended, bool cancelled,
                                             std::optional<common::Duration> connected_for) {
  if (ended || cancelled) return Finish{std::move(ended)};
  // After one readmission, a later attempt that fails before its service starts still counts as
  // connected, so an outage during a retry does not end the run.
  bool connected = readmitted_before_;
  if (connected_for) {
    connected = true;
    // Only a session that lasted kSettledSession resets the delay. With d for kFirstDelay, the
    // waits after a reset are d, 2d, 4d and so on, up to kLongestDelay.
    if (*connected_for >= kSettledSession) next_delay_ = kFirstDelay;
  }
  if (!connected || !readmissible(ended.error())) return Finish{std::move(ended)};
  readmitted_before_ = true;
  const common::Duration delay = next_delay_;
  const common::Duration doubled = delay.saturating_mul(2);
  next_delay_ = doubled > kLongestDelay ? kLongestDelay : doubled;
  return Readmit{std::move(ended.error()), delay};
}

boost::asio::awaitable<common::Result<void, VpnError>> run(RunInputs inputs, std::vector<std::string> seed_relays,
                                                           std::string pipe_name, SessionRunner session) {
  auto clock = inputs.clock ? inputs.clock : common::rt::Clock::steady();
  auto connected_since = std::make_shared<ConnectedSince>();
  Readmission policy;
  for (;;) {
    // (Named first: g++ 12 destroys a braced temporary argument of a co_await twice.)
    SessionArguments arguments{.config = inputs.config,
                               .seed_relays = seed_relays,
                               .pipe_name = pipe_name,
                               .token = inputs.token,
                               .status = inputs.status,
                               .sharing = inputs.sharing,
                               .connected_since = connected_since};
    auto ended = co_await session(std::move(arguments));
    // Taking the elapsed time also empties the cell, so a mark cannot carry over to the next
    // session.
    auto step = policy.session_ended(std::move(ended), inputs.token.is_cancelled(), connected_since->take_elapsed());
    if (auto* finish = std::get_if<Readmission::Finish>(&step)) co_return std::move(finish->result);
    auto& again = std::get<Readmission::Readmit>(step);
    common::log::warn(kTarget, "Home session ended; readmitting",
                      {{"error", again.error.text()}, {"delay_ms", again.delay.as_millis()}});
    inputs.status->set_status(status::kStarting, std::string(kRestoring), std::nullopt);
    const auto until = clock->now() + std::chrono::milliseconds(again.delay.as_millis());
    // Cancellation comes first so that it wins when both are ready; the run then ends in success
    // and the session's error is dropped.
    auto waited = co_await common::rt::select_biased(inputs.token.cancelled(), clock->sleep_until(until));
    if (waited.index() == 0) co_return common::Result<void, VpnError>{};
  }
}

}  // namespace mesh_vpn::native_home::readmission
