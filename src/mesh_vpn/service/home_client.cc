#include "mesh_vpn/service/home_client.h"

#include <atomic>
#include <utility>
#include <variant>

#include "common/log.h"
#include "common/random.h"
#include "common/rt/select.h"
#include "common/rt/watch.h"
#include "mesh_vpn/label.h"
#include "mesh_vpn/mesh/mesh.h"
#include "mesh_vpn/service/outbound.h"
#include "mesh_vpn/status.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "vantor_client_lib/network/network_manager.h"

namespace mesh_vpn::service::home {

namespace asio = boost::asio;
namespace rt = common::rt;
using admission::home_authorization::HomeAuthorization;
using admission::home_authorization::HomeAuthorizationInner;

namespace {

constexpr std::string_view kTarget = "mesh_vpn::service::home";

std::string_view mode_text(config::HomeConnectionMode mode) {
  return mode == config::HomeConnectionMode::HomeInternet ? "home_internet" : "home_only";
}

std::string_view dns_text(HomeDnsPolicy dns) {
  switch (dns) {
    case HomeDnsPolicy::StrictHome: return "strict_home";
    case HomeDnsPolicy::CurrentNetwork: return "current_network";
    case HomeDnsPolicy::HostFallback: return "host_fallback";
  }
  return "unknown";
}

std::string_view internet_text(const std::optional<HomeInternetStatus>& internet) {
  if (!internet) return "none";
  return *internet == HomeInternetStatus::Available ? "available" : "refused_host_lan_only";
}

class EngineClientMesh final : public ClientMesh, public renewal::RenewalMesh {
 public:
  EngineClientMesh(std::shared_ptr<mesh::engine::MeshEngine> engine, std::string gateway)
      : engine_(std::move(engine)), gateway_(std::move(gateway)) {}
  common::Result<admission::home_authorization::AdmittedEndpoint, VpnError> home_sender_endpoint(
      std::string_view sender, const admission::home_authorization::SessionKey& key) const override {
    return engine_->home_sender_endpoint(sender, key);
  }
  common::Result<void, VpnError> check_home_endpoint(
      const admission::home_authorization::AdmittedEndpoint& endpoint) const override {
    return engine_->check_home_endpoint(endpoint);
  }
  asio::awaitable<common::Result<void, VpnError>> send_request(std::vector<std::uint8_t> frame, bool first) override {
    co_return co_await mesh::send_admission_request(*engine_, gateway_, std::move(frame), first);
  }
  common::Result<void, VpnError> drop_host_session() override {
    auto dropped = mesh::drop_peer_session(*engine_, gateway_);
    if (!dropped) return std::unexpected(std::move(dropped.error()));
    return {};
  }
  void host_answered() override {
    if (engine_->evidence()) mesh::evidence::admission_response(*engine_->evidence(), gateway_);
  }
  void mark_connected() override {
    if (connected_.exchange(true)) return;
    if (engine_->network_manager()) engine_->network_manager()->wake_relay_maintenance();
  }
  // The renewal worker's side.
  asio::any_io_executor executor() const override { return executor_; }
  common::Result<void, relay_lib::errors::PeerSessionError> drop_peer_session(std::string_view peer) override {
    auto dropped = engine_->network_manager()->drop_peer_session(engine_->registered_identity(), peer);
    if (!dropped) return std::unexpected(std::move(dropped.error()));
    return {};
  }
  common::Result<std::optional<renewal::RenewalTiming::Instant>, VpnError> host_session_expiry() override {
    auto session = engine_->network_manager()->peer_session(engine_->registered_identity(), gateway_);
    if (!session) return std::unexpected(VpnError::from_relay_error(session.error()));
    if (!*session) return std::optional<renewal::RenewalTiming::Instant>{};
    return std::optional<renewal::RenewalTiming::Instant>((*session)->deadline().time_point());
  }
  asio::awaitable<common::Result<void, VpnError>> recover_relay() override {
    connected_.store(false);
    engine_->network_manager()->refresh_relay_topology();
    co_return co_await mesh::wait_for_relay(engine_->network_manager(), engine_->relay(), engine_->token(),
                                            mesh::RelayWait::Refresh);
  }
  void set_executor(asio::any_io_executor executor) { executor_ = std::move(executor); }

 private:
  std::shared_ptr<mesh::engine::MeshEngine> engine_;
  std::string gateway_;
  std::atomic<bool> connected_{false};
  asio::any_io_executor executor_;
};

// The session's copy of the request with its frame, and the labels its events carry.
struct Attempting {
  RequestFrame frame;
  std::string host;
  std::string mode;
};

using Message = mesh::engine::MeshIncomingMessage;

// Waits for the first of: the run's stop, the revocation, a message on the lane, `until`; in
// this order when several are ready. Takes nothing from the lane.
enum class Woke { Cancelled, Revoked, Message, Timer };
asio::awaitable<Woke> wait_any(const rt::CancellationToken& token, std::shared_ptr<rt::Watch<bool>> revoked,
                               rt::Receiver<Message>& control, rt::Clock& clock, rt::Clock::Instant until) {
  auto raced = co_await rt::select_biased(
      token.cancelled(),
      rt::select_biased(watch_access_updates(std::move(revoked)),
                        rt::select_biased(control.ready(), clock.sleep_until(until))));
  if (raced.index() == 0) co_return Woke::Cancelled;
  auto& rest = std::get<1>(raced);
  if (rest.index() == 0) co_return Woke::Revoked;
  co_return std::get<1>(rest).index() == 0 ? Woke::Message : Woke::Timer;
}

bool revoked_now(const std::shared_ptr<rt::Watch<bool>>& revoked) { return !revoked || revoked->snapshot().first; }


// What one message from the control lane settles for the admission.
struct Taken {
  enum class Kind { None, Ignored, Retry, Failed, Admitted } kind = Kind::None;
  std::optional<VpnError> error = std::nullopt;
  std::optional<ClientAdmission> admission = std::nullopt;
};

Taken failed(VpnError error) { return Taken{.kind = Taken::Kind::Failed, .error = std::move(error)}; }

// Takes the lane's next message, if any (None without one): an answer that is not the host's
// authenticated answer to this attempt is ignored; a refusal that allows another attempt under a
// fresh identifier retries; an acceptance of the requested policy is installed.
Taken take_message(rt::Receiver<Message>& control, Attempting& state, const std::string& gateway, ClientMesh& mesh,
                   const ClientAdmissionInputs& inputs, const std::shared_ptr<rt::Clock>& clock) {
  auto message = control.try_receive();
  if (!message) return {};
  HomeAdmissionRequest& request = state.frame.request();
  auto screened =
      screen_answer(message->sender, message->payload, message->session_key, gateway, mesh, request.attempt_id);
  if (!screened) return failed(std::move(screened.error()));
  if (!*screened) return Taken{.kind = Taken::Kind::Ignored};
  HostAnswer answer = std::move(**screened);
  if (auto* refusal = std::get_if<HomeAdmissionRejection>(&answer.answer)) {
    mesh.host_answered();
    auto fresh = HomeAttemptId::draw();
    if (!fresh) return failed(std::move(fresh.error()));
    if (retry_after_refusal(request, *refusal, *fresh)) return Taken{.kind = Taken::Kind::Retry};
    common::log::warn(kTarget, "Home admission refused",
                      {{"host", state.host}, {"mode", state.mode}, {"reason", refusal->message}});
    if (refusal->reason.kind == HomeRefusalReason::Kind::HomeInternetRefused)
      inputs.status->set_home_internet(HomeInternetStatus::RefusedHostLanOnly);
    return failed(VpnError::home_rejected(refusal->reason, refusal->message));
  }
  auto& accepted = std::get<HomeAdmissionAccepted>(answer.answer);
  if (auto policy = check_accepted_policy(request, accepted); !policy) return failed(std::move(policy.error()));
  if (auto live = mesh.check_home_endpoint(answer.endpoint); !live) return failed(std::move(live.error()));
  mesh.host_answered();
  common::log::info(kTarget, "Home admission accepted",
                    {{"host", state.host},
                     {"mode", state.mode},
                     {"dns", std::string(dns_text(accepted.dns_policy))},
                     {"home_internet", std::string(internet_text(accepted.home_internet))}});
  inputs.status->set_home_internet(accepted.home_internet);
  auto inner = HomeAuthorizationInner::create(grant_of(accepted), std::move(answer.endpoint), true, clock);
  if (auto bound = inputs.status->bind_home_dns(inner); !bound) return failed(std::move(bound.error()));
  if (auto recorded = inputs.status->record_home_dns(inner, accepted.dns_observation); !recorded)
    return failed(std::move(recorded.error()));
  return Taken{.kind = Taken::Kind::Admitted,
               .admission = ClientAdmission{.authorization = HomeAuthorization(std::move(inner)),
                                            .accepted = std::move(accepted)}};
}
}  // namespace

ClientEngine engine_client(std::shared_ptr<mesh::engine::MeshEngine> engine, std::string gateway_identity,
                           asio::any_io_executor executor) {
  auto both = std::make_shared<EngineClientMesh>(std::move(engine), std::move(gateway_identity));
  both->set_executor(std::move(executor));
  return ClientEngine{.admission = both, .renewal = both};
}

admission::home_admission::HomeGrant grant_of(const HomeAdmissionAccepted& accepted) {
  return admission::home_admission::HomeGrant{.host_name = accepted.host_name,
                                              .route_set = accepted.policy(),
                                              .attempt_id = accepted.attempt_id,
                                              .session_id = accepted.session_id,
                                              .tunnel_ipv6 = accepted.tunnel_ipv6,
                                              .tunnel_ipv4 = accepted.tunnel_ipv4,
                                              .directory_available = accepted.directory_available};
}

asio::awaitable<common::Result<ClientAdmission, VpnError>> admit_client(ClientAdmissionInputs inputs) {
  using Result = common::Result<ClientAdmission, VpnError>;
  const config::AppConfig& config = *inputs.config;
  if (!config.gateway_identity) co_return std::unexpected(VpnError::config("Home gateway is missing"));
  if (!config.home_client) co_return std::unexpected(VpnError::config("Home intent is missing"));
  const std::string gateway = *config.gateway_identity;
  auto clock = inputs.clock ? inputs.clock : rt::Clock::steady();
  auto attempt_id = HomeAttemptId::draw();
  if (!attempt_id) co_return std::unexpected(std::move(attempt_id.error()));
  Attempting state{.frame = RequestFrame(initial_request(config, inputs.sharing, *attempt_id)),
                   .host = label::abbreviate_label(gateway),
                   .mode = std::string(mode_text(config.home_client->requested_mode))};
  HomeAdmissionRequest& request = state.frame.request();
  auto revoked = inputs.status->watch_relay_revocation();
  common::log::info(kTarget, "Home admission requested",
                    {{"host", state.host}, {"mode", state.mode}, {"strict_dns", request.strict_dns}});
  auto revocation = [&]() -> asio::awaitable<VpnError> {
    common::log::warn(kTarget, "Home admission refused: Ostrevane relays revoked this device",
                      {{"host", state.host}, {"mode", state.mode}});
    co_return co_await watch_access_updates(revoked);
  };
  auto& control = *inputs.control;
  ClientMesh& mesh = *inputs.mesh;

  AdmissionAttempts attempts;
  attempts.start(clock->now());
  for (bool more = true; more;) {
    if (auto encoded = state.frame.encode(); !encoded) co_return std::unexpected(std::move(encoded.error()));
    // One attempt: the stop, the revocation, the deadline, a message, the send, in this order.
    bool next = false;
    while (!next) {
      if (inputs.token.is_cancelled()) co_return std::unexpected(VpnError::state("Home preparation cancelled"));
      if (revoked_now(revoked)) co_return std::unexpected(co_await revocation());
      const auto now = clock->now();
      if (now >= attempts.deadline()) {
        common::log::warn(kTarget, "Home admission response timed out",
                          {{"host", state.host}, {"attempt", attempts.attempt()}});
        if (auto dropped = mesh.drop_host_session(); !dropped) co_return std::unexpected(std::move(dropped.error()));
        next = true;
        break;
      }
      // The lane's next message is taken in a plain function: nothing of it lives in this frame.
      auto taken = take_message(control, state, gateway, mesh, inputs, clock);
      if (taken.kind == Taken::Kind::Ignored) continue;
      if (taken.kind == Taken::Kind::Retry) {
        next = true;
        break;
      }
      if (taken.kind == Taken::Kind::Failed) co_return std::unexpected(std::move(*taken.error));
      if (taken.kind == Taken::Kind::Admitted) co_return Result(std::move(*taken.admission));
      if (control.drained()) co_return std::unexpected(VpnError::mesh("Home response stream closed"));
      if (attempts.on_wake(now) == AdmissionAttempts::Wake::Send) {
        auto sent = co_await rt::select_biased(
            inputs.token.cancelled(),
            rt::select_biased(watch_access_updates(revoked),
                              rt::select_biased(mesh.send_request(state.frame.frame(), attempts.first_send()),
                                                clock->sleep_until(attempts.deadline()))));
        if (sent.index() == 0) co_return std::unexpected(VpnError::state("Home preparation cancelled"));
        auto& rest = std::get<1>(sent);
        if (rest.index() == 0) co_return std::unexpected(co_await revocation());
        auto& outcome = std::get<1>(rest);
        if (outcome.index() == 0 && std::get<0>(outcome)) {
          attempts.sent(clock->now());
          continue;
        }
        // A failed send, or one the deadline overtook: a fresh peer session for the next attempt.
        if (auto dropped = mesh.drop_host_session(); !dropped) co_return std::unexpected(std::move(dropped.error()));
        next = true;
        break;
      }
      switch (co_await wait_any(inputs.token, revoked, control, *clock, attempts.wake_at())) {
        case Woke::Cancelled: co_return std::unexpected(VpnError::state("Home preparation cancelled"));
        case Woke::Revoked: co_return std::unexpected(co_await revocation());
        case Woke::Message:
        case Woke::Timer: break;
      }
    }
    more = attempts.next_attempt(clock->now());
  }
  common::log::warn(kTarget, "Home host did not answer the admission request", {{"host", state.host}, {"mode", state.mode}});
  co_return std::unexpected(VpnError::home_unavailable());
}

std::optional<VpnError> apply_host_answer(const HomeControlMessage& answer,
                                          const admission::home_authorization::AdmittedEndpoint& endpoint,
                                          const std::shared_ptr<HomeAuthorizationInner>& client,
                                          status::VpnRuntimeState& status, rt::Watch<std::uint64_t>* acceptances) {
  const HomeAuthorization authorization(client);
  if (const auto* refusal = std::get_if<HomeAdmissionRejection>(&answer)) {
    auto pending = authorization.matches(refusal->attempt_id.bytes());
    if (!pending || !*pending) return std::nullopt;
    return VpnError::home_rejected(refusal->reason, refusal->message);
  }
  const auto* accepted = std::get_if<HomeAdmissionAccepted>(&answer);
  if (!accepted) return std::nullopt;
  auto pending = authorization.matches(accepted->attempt_id.bytes());
  if (!pending || !*pending) return std::nullopt;
  if (auto renewed = authorization.accept_renewal(grant_of(*accepted), endpoint); !renewed) {
    common::log::warn(kTarget, "Home renewal acknowledgement ignored", {{"error", renewed.error().text()}});
    return std::nullopt;
  }
  status.set_home_internet(accepted->home_internet);
  if (auto recorded = status.record_home_dns(client, accepted->dns_observation); !recorded)
    common::log::warn(kTarget, "Home DNS telemetry not stored", {{"error", recorded.error().text()}});
  if (acceptances) bump_admission_counter(*acceptances);
  return std::nullopt;
}

}  // namespace mesh_vpn::service::home
