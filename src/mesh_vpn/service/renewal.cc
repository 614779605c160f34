#include "mesh_vpn/service/renewal.h"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/log.h"
#include "common/result.h"

namespace mesh_vpn::service::renewal {
namespace {

constexpr std::string_view kTarget = "mesh_vpn::service::renewal";

// Sets the flag when the refresh's frame goes, whether it ended, failed or was never resumed.
struct EndMark {
  std::shared_ptr<std::atomic<bool>> ended;
  ~EndMark() { ended->store(true); }
};

// The function object is a copy held by this frame, so that a refresh whose body captures state
// outlives the slot that started it.
boost::asio::awaitable<void> run_refresh(TopologyRefreshSlot::Refresh refresh, std::shared_ptr<RenewalEngine> engine,
                                         std::shared_ptr<std::atomic<bool>> ended) {
  EndMark mark{std::move(ended)};
  co_await refresh(std::move(engine));
}

}  // namespace

RenewalFrame::RenewalFrame(RenewalSession session, std::shared_ptr<const common::rt::Watch<bool>> sharing_hidden,
                           std::shared_ptr<const sharing::link::DirectoryState> directory)
    : session_(std::move(session)),
      sharing_hidden_source_(std::move(sharing_hidden)),
      directory_source_(std::move(directory)) {}

RenewalFrame::Inputs RenewalFrame::read_inputs() {
  auto [hidden, version] = sharing_hidden_source_->snapshot();
  seen_version_ = version;
  return {directory_source_->highest_revision.load(), hidden};
}

common::Result<void, VpnError> RenewalFrame::encode(Inputs inputs) {
  auto attempt = HomeAttemptId::draw();
  if (!attempt) return std::unexpected(attempt.error());
  const HomeAdmissionRequest request{
      .version = 1,
      .supported_capabilities = 31,
      .required_capabilities = 31,
      .attempt_id = *attempt,
      .operation = HomeOperation::Renew,
      .mode = session_.mode,
      .strict_dns = session_.strict_dns,
      .session_id = session_.session_id,
      .known_policy_generation = session_.known_policy_generation,
      .access_password = std::nullopt,
      .sharing_hidden = inputs.sharing_hidden,
      .directory_revision = inputs.directory_revision,
  };
  auto frame = wire::control::encode_home_request(request);
  if (!frame) return std::unexpected(frame.error());
  frame_ = std::move(*frame);
  directory_revision_ = inputs.directory_revision;
  sharing_hidden_ = inputs.sharing_hidden;
  return {};
}

common::Result<void, VpnError> RenewalFrame::build() { return encode(read_inputs()); }

common::Result<void, VpnError> RenewalFrame::refresh() {
  const Inputs inputs = read_inputs();
  if (!frame_.empty() && inputs.directory_revision == directory_revision_ && inputs.sharing_hidden == sharing_hidden_) {
    return {};
  }
  return encode(inputs);
}

bool TopologyRefreshSlot::start(const std::shared_ptr<RenewalEngine>& engine) {
  if (running()) return false;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(engine->executor(), run_refresh(refresh_, engine, ended), boost::asio::detached);
  ended_ = std::move(ended);
  return true;
}

void recover_unacknowledged(const std::shared_ptr<RenewalEngine>& engine, std::string_view host_identity,
                            status::VpnRuntimeState& status, common::Duration elapsed,
                            TopologyRefreshSlot& refresh) {
  status.set_status(status::kStarting, "Restoring authenticated VPN route", std::nullopt);
  common::log::warn(kTarget, "VPN host has not acknowledged admission renewal; refreshing relay topology",
                    {{"elapsed_seconds", elapsed.secs()}});
  if (auto dropped = engine->drop_peer_session(host_identity); !dropped) {
    common::log::warn(kTarget, "VPN host peer session invalidation failed",
                      {{"error", VpnError::from_relay_error(dropped.error()).text()}});
  }
  refresh.start(engine);
}

namespace {

RenewalTiming::Instant due(const RenewalTiming& timing) {
  return timing.renewal_due && *timing.renewal_due < timing.next_renewal ? *timing.renewal_due : timing.next_renewal;
}

}  // namespace

std::optional<RenewalAction> next_action(RenewalTiming& timing, RenewalTiming::Instant now, bool no_worker) {
  if (now >= timing.expiry) return RenewalAction::Expired;
  if (!timing.reconnecting && now >= timing.last_acknowledgement + kAcknowledgementTimeout) {
    timing.reconnecting = true;
    timing.next_renewal = now;
    return RenewalAction::StartReconnecting;
  }
  if (!no_worker) return std::nullopt;
  if (now >= due(timing)) {
    timing.next_renewal = now + kRenewalInterval;
    timing.renewal_due.reset();
    return timing.reconnecting ? RenewalAction::SendReconnecting : RenewalAction::Send;
  }
  return std::nullopt;
}

RenewalTiming::Instant wake_instant(const RenewalTiming& timing, bool no_worker) {
  RenewalTiming::Instant wake = timing.expiry;
  if (!timing.reconnecting) wake = std::min(wake, timing.last_acknowledgement + kAcknowledgementTimeout);
  if (no_worker) wake = std::min(wake, due(timing));
  return wake;
}

}  // namespace mesh_vpn::service::renewal
