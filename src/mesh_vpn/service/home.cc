#include "mesh_vpn/service/home.h"

#include <utility>

#include "common/random.h"
#include "common/rt/watch.h"
#include "mesh_vpn/wire/control.h"

namespace mesh_vpn::service::home {

boost::asio::awaitable<VpnError> watch_access_updates(std::shared_ptr<common::rt::Watch<bool>> revoked) {
  if (!revoked) co_return VpnError::state("Ostrevane access updates stopped");
  auto [value, version] = revoked->snapshot();
  while (!value) std::tie(value, version) = co_await revoked->changed(version);
  co_return VpnError::home_rejected(
      HomeRefusalReason{.kind = HomeRefusalReason::Kind::AccessDenied,
                        .detail = static_cast<std::uint8_t>(HomeAccessDenial::DeviceNotAllowed)},
      "Ostrevane no longer allows this device on this home");
}

HomeAdmissionRequest initial_request(const config::AppConfig& config, const std::optional<RequestSharing>& sharing,
                                     HomeAttemptId attempt_id) {
  const config::HomeClientProfile& profile = *config.home_client;
  const bool internet = profile.requested_mode == config::HomeConnectionMode::HomeInternet;
  HomeAdmissionRequest request{
      .version = 1,
      .supported_capabilities = sharing ? 0x3fu : 0x1fu,
      .required_capabilities = 0x1f,
      .attempt_id = attempt_id,
      .operation = HomeOperation::Initial,
      .mode = profile.requested_mode,
      .strict_dns = internet ? profile.dns_preferences.home_internet_strict : profile.dns_preferences.home_only_strict,
      .access_password = config.home_access_password,
  };
  if (sharing) {
    request.sharing_hidden = sharing->sharing_hidden;
    request.directory_revision = sharing->directory_revision;
  }
  return request;
}

common::Result<void, VpnError> RequestFrame::encode() {
  wipe();
  auto frame = wire::control::encode_home_request(request_);
  if (!frame) return std::unexpected(std::move(frame.error()));
  frame_ = std::move(*frame);
  return {};
}

void RequestFrame::wipe() {
  if (frame_.capacity() == 0) return;
  frame_.resize(frame_.capacity());
  common::random::wipe(std::span(frame_.data(), frame_.size()));
  if (after_wipe) after_wipe(frame_);
  frame_ = {};
}

void AdmissionAttempts::begin(int attempt, Instant now) {
  attempt_ = attempt;
  deadline_ = now + kResponseDeadline;
  next_send_ = now;
}

AdmissionAttempts::Wake AdmissionAttempts::on_wake(Instant now) {
  if (now >= deadline_) return Wake::TimedOut;
  if (next_send_ && now >= *next_send_) {
    next_send_.reset();
    return Wake::Send;
  }
  return Wake::Nothing;
}

void AdmissionAttempts::sent(Instant now) {
  sent_once_ = true;
  next_send_ = now + kResendInterval;
}

bool AdmissionAttempts::next_attempt(Instant now) {
  if (attempt_ >= kAdmissionAttempts) return false;
  begin(attempt_ + 1, now);
  return true;
}

bool retry_after_refusal(HomeAdmissionRequest& request, const HomeAdmissionRejection& refusal, HomeAttemptId fresh) {
  switch (refusal.reason.kind) {
    case HomeRefusalReason::Kind::StaleSession:
      request.operation = HomeOperation::Initial;
      request.session_id.reset();
      request.known_policy_generation = 0;
      break;
    case HomeRefusalReason::Kind::ReconnectRequired:
      request.operation = HomeOperation::Replace;
      request.session_id = refusal.current_session_id;
      request.known_policy_generation = refusal.policy_generation;
      break;
    default:
      return false;
  }
  request.attempt_id = fresh;
  return true;
}

common::Result<void, VpnError> check_accepted_policy(const HomeAdmissionRequest& request,
                                                     const HomeAdmissionAccepted& accepted) {
  const HomeDnsPolicy expected = request.strict_dns                                        ? HomeDnsPolicy::StrictHome
                                 : request.mode == config::HomeConnectionMode::HomeOnly ? HomeDnsPolicy::CurrentNetwork
                                                                                          : HomeDnsPolicy::HostFallback;
  if (accepted.mode != request.mode || accepted.dns_policy != expected)
    return std::unexpected(VpnError::security("Home host changed the requested policy"));
  return {};
}

common::Result<std::optional<HostAnswer>, VpnError> screen_answer(
    std::string_view sender_text, std::span<const std::uint8_t> payload,
    const std::optional<admission::home_authorization::SessionKey>& session_key, std::string_view gateway_identity,
    const admission::home_authorization::EndpointAuthority& engine, const HomeAttemptId& attempt) {
  if (sender_text != gateway_identity || !session_key) return std::nullopt;
  auto endpoint = engine.home_sender_endpoint(sender_text, *session_key);
  if (!endpoint) return std::nullopt;
  auto decoded = wire::control::decode_home_control(payload);
  if (!decoded) return std::unexpected(VpnError::security("Update your home host to connect"));
  if (auto* accepted = std::get_if<HomeAdmissionAccepted>(&*decoded); accepted && accepted->attempt_id == attempt)
    return HostAnswer{.answer = std::move(*accepted), .endpoint = std::move(*endpoint)};
  if (auto* refused = std::get_if<HomeAdmissionRejection>(&*decoded); refused && refused->attempt_id == attempt)
    return HostAnswer{.answer = std::move(*refused), .endpoint = std::move(*endpoint)};
  return std::nullopt;
}

}  // namespace mesh_vpn::service::home
