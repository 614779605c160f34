#include "mesh_vpn/service/host_loop.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>
#include <utility>
#include <variant>

#include "common/io_error.h"
#include "common/log.h"
#include "common/random.h"
#include "common/rt/idle_turn.h"
#include "common/rt/notify.h"
#include "common/rt/optional_arm.h"
#include "common/rt/race.h"
#include "common/rt/select.h"
#include "common/rt/task_set.h"
#include "common/unique_fd.h"
#include "mesh_vpn/admission/home_admission/lifecycle.h"
#include "mesh_vpn/label.h"
#include "mesh_vpn/mesh/mesh.h"
#include "mesh_vpn/service/admission_lanes.h"
#include "mesh_vpn/service/classic.h"
#include "mesh_vpn/service/home_client.h"
#include "mesh_vpn/service/host_loop_machine.h"
#include "mesh_vpn/service/outbound.h"
#include "mesh_vpn/service/packet_path.h"
#include "mesh_vpn/service/sender/queue.h"
#include "mesh_vpn/service/sender/select_loop.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/dns_observer.h"
#include "mesh_vpn/wire/control.h"
#include "mesh_vpn/wire/vpn_batch.h"

namespace mesh_vpn::service {

namespace {

namespace asio = boost::asio;
using admission::AdmissionPrecheck;
using admission::home_admission::HomeDecision;
using admission::home_admission::HomeRefusal;
using admission::home_admission::PreparedAdmission;
using admission::home_authorization::SessionKey;
using mesh::engine::MeshIncomingMessage;

constexpr std::string_view kTarget = "mesh_vpn::service";
constexpr std::string_view kHomeTarget = "mesh_vpn::service::home";

HomeAdmissionAccepted accepted_of(const admission::home_admission::HomeGrant& grant,
                                  admission::InternetAvailability internet) {
  const auto& routes = grant.route_set;
  HomeAdmissionAccepted accepted{.attempt_id = grant.attempt_id,
                                 .session_id = grant.session_id,
                                 .policy_generation = routes.generation,
                                 .mode = routes.mode,
                                 .dns_policy = routes.dns_kind,
                                 .routes = routes.routes,
                                 .home_networks = routes.home_networks,
                                 .virtual_dns = routes.virtual_dns,
                                 .tunnel_ipv4 = grant.tunnel_ipv4,
                                 .tunnel_ipv6 = grant.tunnel_ipv6,
                                 .host_name = grant.host_name,
                                 .directory_available = grant.directory_available,
                                 .dns_observation = std::nullopt,
                                 .home_internet = std::nullopt};
  if (internet == admission::InternetAvailability::Available) accepted.home_internet = HomeInternetStatus::Available;
  if (internet == admission::InternetAvailability::HostLanOnly)
    accepted.home_internet = HomeInternetStatus::RefusedHostLanOnly;
  return accepted;
}

// The sender's Home control answer, sent over the mesh (bound to the device's authorization when
// it has one); a failed send is the job's error.
asio::awaitable<common::Result<void, VpnError>> answer(
    HostMesh& mesh, const std::string& sender, common::Result<std::vector<std::uint8_t>, VpnError> frame,
    std::optional<admission::home_authorization::HomeAuthorization> authorization = std::nullopt) {
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  std::string target = sender;
  std::vector<std::uint8_t> payload = std::move(*frame);
  co_return co_await mesh.send_home_control(std::move(target), std::move(payload), std::move(authorization));
}

// The authorization an acceptance is sent under: the granted session's, bound to the endpoint
// the request came through. The grant's session no longer live: `HomeReadmissionRequired`.
asio::awaitable<common::Result<admission::home_authorization::HomeAuthorization, VpnError>> granted_authorization(
    admission::AdmissionState& state, const std::shared_ptr<HostMesh>& mesh, const std::string& sender,
    const SessionKey& session, const admission::home_admission::HomeGrant& grant) {
  admission::LeaseHandle lease = co_await admission::leases::live_lease(state, sender);
  if (!lease || !lease->home || lease->home->session_id() != grant.session_id)
    co_return std::unexpected(VpnError::home_readmission_required());
  co_return admission::home_authorization::HomeAuthorization::authorize_sender(lease->home->authorization(), mesh, sender,
                                                                              session);
}

// An acceptance, under the granted session's authorization.
asio::awaitable<common::Result<void, VpnError>> answer_grant(const std::shared_ptr<HostMesh>& mesh,
                                                            admission::AdmissionState& state, const std::string& sender,
                                                            const SessionKey& session,
                                                            const admission::home_admission::HomeGrant& grant,
                                                            admission::InternetAvailability internet) {
  auto authorization = co_await granted_authorization(state, mesh, sender, session, grant);
  if (!authorization) co_return std::unexpected(std::move(authorization.error()));
  auto accepted = accepted_of(grant, internet);
  // How the device's Home DNS is doing, as its DNS observers last recorded it.
  if (auto latest = userspace_gateway::home_forwarder::dns_observer::DnsObserver::latest(*authorization); latest) {
    accepted.dns_observation = *latest;
  }
  auto frame = wire::control::encode_home_accepted(accepted);
  co_return co_await answer(*mesh, sender, std::move(frame), std::move(*authorization));
}

// A lane 0-2 job: one Home admission, its failure logged.
asio::awaitable<void> admission_job(HomeAdmissionRequest request, std::string sender, SessionKey session,
                                    std::shared_ptr<admission::AdmissionState> state, std::shared_ptr<HostMesh> mesh,
                                    admission::home_admission::DecisionServices services,
                                    std::shared_ptr<PacketDeviceRoad> device) {
  auto admitted = co_await admit_over_mesh(std::move(request), std::move(sender), session, std::move(state),
                                           std::move(mesh), std::move(services), std::move(device));
  if (!admitted) warn_limited("Home admission failed", {{"error", admitted.error().text()}});
}

namespace machine = host_loop_machine;

void collect_ended(AdmissionLanes& lanes) {
  while (auto ended = lanes.try_join_next())
    if (!*ended) common::log::warn(kTarget, "VPN admission worker failed", {{"error", ended->error().text()}});
}

// The loop's side of one message: what the machine's actions work on, kept as they produce it.
struct Held {
  MeshIncomingMessage message;
  std::string& sender;  // the loop's, whose room serves every message
  // Out of line: only control messages have one, and held in place it would make the frame of
  // every batch's handling too large for Asio to recycle.
  std::unique_ptr<HomeControlMessage> decoded{};
  std::optional<admission::home_authorization::AdmittedEndpoint> endpoint{};
  // The loop's, whose room serves every batch: the decoded packets of this one.
  std::vector<std::span<const std::uint8_t>>& packets;
  std::optional<PacketSender> gate{};
  std::optional<admission::home_authorization::HomeAuthorization> validated{};
  // The batch's sender once its delivery begins (a delivery begun in place goes on with it).
  std::optional<BatchSender> batch_sender{};
};

// Carries out the machine's actions for the loop: the waits, the lanes, the log and the device.
// While the loop waits with nothing queued, the engine's sink may run the loop's step for a new
// message in its own call (take): the same steps the loop would take on waking, under the turns'
// lock, which the loop takes to stop waiting.
struct Dispatch final : mesh::engine::IncomingTurns::Idle {
  HostLoop& loop;
  AdmissionLanes& lanes;
  machine::HostLoopMachine machine;
  // The sender's text and the arrival of the message in hand, kept from message to message so
  // that their room is made once.
  std::string sender{};
  std::vector<std::span<const std::uint8_t>> packets{};
  machine::Arrived arrival{};
  // The message in hand, out of the handling's frame (which it would make too large for Asio to
  // recycle); let go when its handling ends.
  std::optional<Held> current{};
  // A handling begun that must wait: the action it waits at, and the rest of a batch delivery
  // begun without a wait. The loop's task carries it on (finish_rest) before its next look.
  struct Rest {
    machine::Action action;
    std::optional<asio::awaitable<void>> delivering;
  };
  std::optional<Rest> rest{};
  // What a step run in place left the loop's task: the loop's end, or what the step threw (the
  // task throws it on waking, as if its own step had).
  std::optional<common::Result<void, VpnError>> ended{};
  std::exception_ptr failure{};
  // The loop's wait: its block, what it waits on besides the lanes' messages, and its wake-up for
  // what a step run in place leaves it.
  mesh::IncomingBlock* block = nullptr;
  bool waits_on_control = false;
  bool waits_on_jobs = false;
  common::rt::Notify wake;

  Dispatch(HostLoop& host_loop, AdmissionLanes& admission_lanes)
      : loop(host_loop), lanes(admission_lanes), machine(facts_of(host_loop)) {}
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  // The control hint of the loop's next look.
  bool control_hint() const { return !loop.context.home_host || lanes.has_room(); }

  // The loop's pass for `message`, run by the sink while the loop waits: false, with the message
  // untouched, when the loop would not take it next (a stop, something left for the task, a
  // message queued before it); else the loop's look would have handed it out, and it is handled
  // as the loop handles it. What the loop's task must carry on wakes it.
  bool take(MeshIncomingMessage& message) override {
    if (failure || rest || ended || loop.token.is_cancelled()) return false;
    const bool hint = control_hint();
    if (block->default_slot || block->control_slot || block->default_lane.is_ready() ||
        (hint && block->control.is_ready()))
      return false;
    collect_ended(lanes);
    // Handed out as the loop's look hands out a default-lane message with no control message.
    block->control_streak = 0;
    mesh::leave_lane(message);
    try {
      ended = handle_now(std::move(message));
    } catch (...) {
      failure = std::current_exception();
    }
    // The loop's task is woken for what is left to it, and for a wait it no longer covers: jobs
    // now running, control messages now let through.
    if (failure || rest || ended || (lanes.any_job() && !waits_on_jobs) || (control_hint() && !waits_on_control))
      wake.notify_waiters();
    return true;
  }

  static machine::Facts facts_of(const HostLoop& loop) {
    const auto& admission = loop.context.gateway_admission;
    return {.home_host = loop.context.home_host,
            .admission = admission != nullptr,
            .classic_gateway = admission && admission->classic_gateway,
            .mesh = loop.mesh != nullptr,
            .packet_device = loop.packet_device != nullptr,
            .client_authorization = loop.context.home_client_authorization != nullptr,
            .gateway_identity = loop.context.gateway_identity};
  }

  void activity(std::size_t units = 1) const {
    for (std::size_t i = 0; i < units; ++i) loop.runtime->record_activity();
  }

  // What the message is: its lane's kind, a control frame decoded as a Home control message
  // (on a host only as a request: admission or presence).
  const machine::Arrived& read(Held& held) {
    machine::Arrived& arrived = arrival;
    arrived.content = machine::Content::Batch;
    arrived.sender.assign(held.sender);
    arrived.authenticated = held.message.session_key.has_value();
    arrived.password = false;
    switch (held.message.kind) {
      case mesh::engine::IncomingKind::Pairing: arrived.content = machine::Content::Pairing; break;
      case mesh::engine::IncomingKind::Control: {
        auto decoded = loop.context.home_host ? wire::control::home_request_of(held.message.payload)
                                              : wire::control::decode_home_control(held.message.payload);
        // A frame that is no Home control message is a classic one; its error is not reported.
        if (!decoded) {
          arrived.content = machine::Content::Classic;
          break;
        }
        if (const auto* request = std::get_if<HomeAdmissionRequest>(&*decoded)) {
          arrived.content = machine::Content::AdmissionRequest;
          arrived.password = request->access_password.has_value();
        } else if (std::holds_alternative<HomePresenceProbe>(*decoded)) {
          arrived.content = machine::Content::PresenceProbe;
        } else {
          arrived.content = machine::Content::HostAnswer;
        }
        held.decoded = std::make_unique<HomeControlMessage>(std::move(*decoded));
        break;
      }
      case mesh::engine::IncomingKind::Data:
      case mesh::engine::IncomingKind::Management:
      case mesh::engine::IncomingKind::HomeDirectory: break;
    }
    return arrived;
  }

  // The message's handling begun and carried on while no step waits: the loop's outcome when the
  // machine says End, none when it says Next or a step must wait. A step that must wait leaves
  // `rest` set, for finish_rest; else the message is let go. Every step that need not wait is a
  // plain call, and a batch's delivery too while none of its packets waits.
  std::optional<common::Result<void, VpnError>> handle_now(MeshIncomingMessage&& message) {
    struct Release {
      Dispatch& dispatch;
      ~Release() {
        if (!dispatch.rest) dispatch.current.reset();
      }
    } release{*this};
    packets.clear();
    Held& held = current.emplace(Held{.message = std::move(message), .sender = sender, .packets = packets});
    held.sender.assign(held.message.sender);
    machine::Action action = machine.resume(read(held));
    std::optional<asio::awaitable<void>> delivering;
    auto outcome = advance(action, delivering);
    if (!outcome) {
      rest.emplace(Rest{.action = std::move(action), .delivering = std::move(delivering)});
      return std::nullopt;
    }
    return std::move(*outcome);
  }

  // The rest of a handling begun by handle_now, from the step that waits: the loop's outcome
  // (End), or none (Next). The message is let go however it ends.
  asio::awaitable<std::optional<common::Result<void, VpnError>>> finish_rest() {
    struct Release {
      Dispatch& dispatch;
      ~Release() {
        dispatch.rest.reset();
        dispatch.current.reset();
      }
    } release{*this};
    Held& held = *current;
    machine::Action& action = rest->action;
    std::optional<asio::awaitable<void>>& delivering = rest->delivering;
    for (;;) {
      if (delivering) {
        auto begun = std::move(*delivering);
        delivering.reset();
        co_await std::move(begun);
        action = machine.resume(machine::Done{});
      } else if (std::holds_alternative<machine::Deliver>(action)) {
        co_await loop.packet_device->deliver(batch_of(held));
        action = machine.resume(machine::Done{});
      } else {
        // The actions that wait and no batch meets (and a sender gate whose lease must wait) go
        // on in a frame of their own.
        auto waiting = step_waiting(action, held);
        co_await std::move(waiting);
      }
      if (auto outcome = advance(action, delivering)) co_return std::move(*outcome);
    }
  }

  // Carries the actions out from `action` while none waits: the outcome at Next (an empty
  // outcome) or End; none with `action` at the step that must wait, and `delivering` set when
  // that step is the rest of a batch delivery begun here.
  std::optional<std::optional<common::Result<void, VpnError>>> advance(machine::Action& action,
                                                                       std::optional<asio::awaitable<void>>& delivering) {
    Held& held = *current;
    // From the batch's authorization on, its checks while it is handed on here share one reading
    // of the authorization and the clock a packet; it ends as this call returns, at any wait.
    std::optional<admission::home_authorization::CheckMoment> moment;
    for (;;) {
      if (std::holds_alternative<machine::Next>(action)) return std::optional<common::Result<void, VpnError>>();
      if (std::holds_alternative<machine::End>(action)) return end_of(std::get<machine::End>(action));
      if (std::holds_alternative<machine::Deliver>(action)) {
        auto step = loop.packet_device->deliver_now(batch_of(held));
        if (std::holds_alternative<std::monostate>(step)) return std::nullopt;
        if (auto* begun = std::get_if<asio::awaitable<void>>(&step)) {
          delivering.emplace(std::move(*begun));
          return std::nullopt;
        }
        action = machine.resume(machine::Done{});
      } else {
        if (!moment && std::holds_alternative<machine::AuthorizeBatch>(action)) {
          if (const auto& pair = batch_authorization(held)) moment.emplace(*pair);
        }
        if (!step_now(action, held)) return std::nullopt;
      }
    }
  }

  // The batch in hand as the packet path takes it (its sender made once, on the first call).
  HomeBatch batch_of(Held& held) {
    if (!held.batch_sender) held.batch_sender.emplace(BatchSender{.sender = std::move(*held.gate)});
    return HomeBatch{.packets = held.packets,
                     .frame = held.message.payload,
                     .sender = *held.batch_sender,
                     .validated = *held.validated,
                     .context = loop.context,
                     .mtu = loop.mtu,
                     .runtime = *loop.runtime};
  }

  // The sender gate's answer, to the machine.
  machine::Action gate_checked(common::Result<PacketSender, VpnError>& gate, Held& held) {
    machine::GateChecked checked;
    if (!gate) {
      checked.error = gate.error().text();
    } else {
      checked.home = gate->home();
      checked.home_session = gate->home() && gate->lease->home != nullptr;
      held.gate.emplace(std::move(*gate));
    }
    return machine.resume(std::move(checked));
  }

  // An action that needs no wait carried out and `action` moved on: true; false for one that
  // must wait (step_waiting). The lease is looked up in place unless its lock or an idle lease's
  // expiry would wait.
  bool step_now(machine::Action& action, Held& held) {
    if (rare_wait(action)) return false;
    if (std::holds_alternative<machine::CheckSenderGate>(action)) {
      auto gate = packet_sender_gate_now(loop.context, held.sender);
      if (!gate) return false;
      action = gate_checked(*gate, held);
      return true;
    }
    action = machine.resume(perform(action, held));
    return true;
  }

  // An action that waits carried out, and `action` moved on.
  asio::awaitable<void> step_waiting(machine::Action& action, Held& held) {
    if (std::holds_alternative<machine::CheckSenderGate>(action)) {
      auto gate = co_await packet_sender_gate(loop.context, held.sender);
      action = gate_checked(gate, held);
      co_return;
    }
    auto waiting = wait_rare(action, held);
    machine::Event answered = co_await std::move(waiting);
    action = machine.resume(std::move(answered));
  }

  static bool rare_wait(const machine::Action& action) {
    return std::holds_alternative<machine::Precheck>(action) || std::holds_alternative<machine::AnswerProbe>(action) ||
           std::holds_alternative<machine::OfferToClassicIntake>(action) ||
           std::holds_alternative<machine::DeliverClassic>(action);
  }

  // The waiting actions of admission, presence and the classic road, and their answers.
  asio::awaitable<machine::Event> wait_rare(const machine::Action& action, Held& held) {
    if (std::holds_alternative<machine::Precheck>(action)) {
      const auto& request = std::get<HomeAdmissionRequest>(*held.decoded);
      const AdmissionPrecheck precheck =
          co_await admission::home_admission::precheck_request(*loop.context.gateway_admission, held.sender, request);
      co_return machine::Prechecked{precheck};
    }
    if (std::holds_alternative<machine::AnswerProbe>(action)) {
      const auto& probe = std::get<HomePresenceProbe>(*held.decoded);
      auto answered = co_await answer_presence_probe(*loop.context.gateway_admission, held.sender, probe);
      co_return machine::ProbeAnswered{answered ? std::nullopt : std::optional<std::string>(answered.error().text())};
    }
    if (std::holds_alternative<machine::OfferToClassicIntake>(action)) {
      const classic::Intake intake{loop.context.gateway_admission, loop.mesh, loop.runtime, loop.decisions.runtime,
                                   &lanes};
      const bool consumed = co_await classic::next_message(held.message, intake);
      co_return machine::IntakeAnswered{consumed};
    }
    const ClassicBatch classic_batch{.packets = held.packets,
                                     .state = *loop.context.gateway_admission,
                                     .lease = held.gate->lease,
                                     .mtu = loop.mtu,
                                     .runtime = *loop.runtime};
    co_await loop.packet_device->deliver_classic(classic_batch);
    co_return machine::Done{};
  }

  static common::Result<void, VpnError> end_of(machine::End& ended) {
    if (ended.error) return std::unexpected(std::move(*ended.error));
    return {};
  }

  // The pairing activity log: the pairing host's, whose window all loops share, else the loop's.
  std::shared_ptr<pairing::host::activity::Log> pairing_log() const {
    const auto& admission = loop.context.gateway_admission;
    if (admission && admission->pairing) return {admission->pairing, &admission->pairing->activity};
    return loop.pairing_activity;
  }

  // The actions that do not wait, and their answers.
  machine::Event perform(machine::Action& action, Held& held) {
    auto& message = held.message;
    if (auto* count = std::get_if<machine::CountActivity>(&action)) {
      activity(count->units);
      return machine::Done{};
    }
    if (auto* line = std::get_if<machine::Log>(&action)) {
      if (line->limited) {
        warn_limited(line->message, std::move(line->fields), line->target);
      } else {
        common::log::emit_fields(line->level, line->target, line->message, std::move(line->fields));
      }
      return machine::Done{};
    }
    if (std::holds_alternative<machine::CheckEndpoint>(action)) {
      held.endpoint.reset();
      if (auto endpoint = loop.mesh->home_sender_endpoint(held.sender, *message.session_key)) held.endpoint = *endpoint;
      return machine::EndpointChecked{held.endpoint.has_value()};
    }
    if (auto* record = std::get_if<machine::RecordPairing>(&action)) {
      namespace pairing_activity = pairing::host::activity;
      if (record->dropped) {
        pairing_log()->record(held.sender, pairing_activity::Dropped{std::move(*record->dropped)});
      } else {
        pairing_log()->record(held.sender, pairing_activity::Arrived{});
      }
      return machine::Done{};
    }
    if (std::holds_alternative<machine::SubmitPairing>(action)) {
      PairingRequest request{.session = *message.session_key,
                             .payload = std::move(message.payload),
                             .sender = held.sender,
                             .pairing = loop.context.gateway_admission->pairing,
                             .mesh = loop.mesh,
                             .activity = pairing_log(),
                             .step = loop.pairing_step};
      return machine::Submitted{lanes.submit(0, request_over_session(std::move(request)))};
    }
    if (std::holds_alternative<machine::WipeFrame>(action)) {
      common::random::wipe(message.payload);
      return machine::Done{};
    }
    if (std::holds_alternative<machine::RefuseGatewayAdmission>(action))
      return machine::Submitted{refuse_gateway_admission(held.sender, std::get<HomeAdmissionRequest>(*held.decoded))};
    if (auto* submit = std::get_if<machine::SubmitAdmission>(&action)) {
      auto& request = std::get<HomeAdmissionRequest>(*held.decoded);
      return machine::Submitted{lanes.submit(submit->lane, admission_job(std::move(request), held.sender, *message.session_key,
                                                                         loop.context.gateway_admission, loop.mesh,
                                                                         loop.decisions, loop.packet_device))};
    }
    if (std::holds_alternative<machine::ApplyHostAnswer>(action))
      return machine::Applied{home::apply_host_answer(*held.decoded, *held.endpoint, loop.context.home_client_authorization,
                                                      *loop.runtime, loop.acceptances.get())};
    if (std::holds_alternative<machine::ReadClassicControl>(action)) {
      auto control = wire::control::decode_vpn_control(message.payload);
      if (!control) return machine::ClassicControlRead{machine::ClassicRead::Undecodable, control.error().text()};
      if (!*control) return machine::ClassicControlRead{machine::ClassicRead::NotControl, {}};
      return machine::ClassicControlRead{**control == ClassicControl::ConnectionRequest
                                             ? machine::ClassicRead::ConnectionRequest
                                             : machine::ClassicRead::AdmissionResponse,
                                         {}};
    }
    if (std::holds_alternative<machine::RefuseUnpaired>(action))
      return machine::Submitted{lanes.submit(3, classic::refuse_unpaired(held.sender, loop.mesh, loop.runtime))};
    if (std::holds_alternative<machine::DecodeBatch>(action)) {
      auto decoded = wire::vpn_batch::decode_into(message.payload, held.packets);
      if (!decoded) return machine::BatchDecoded{0, decoded.error().text()};
      return machine::BatchDecoded{held.packets.size(), std::nullopt};
    }
    if (std::holds_alternative<machine::AuthorizeBatch>(action)) {
      std::shared_ptr<admission::home_authorization::HomeAuthorizationInner> pair = batch_authorization(held);
      auto validated = admission::home_authorization::HomeAuthorization::authorize_sender(std::move(pair), loop.mesh,
                                                                                         held.sender, *message.session_key);
      if (validated) held.validated.emplace(std::move(*validated));
      return machine::Authorized{validated.has_value()};
    }
    // Every action is carried out above: one that is not is a fault of the loop's.
    return machine::Done{};
  }

  // The record a batch is authorized by: the sender's Home session on a host, the client's own
  // with its host.
  const std::shared_ptr<admission::home_authorization::HomeAuthorizationInner>& batch_authorization(const Held& held) const {
    return held.gate->home() ? held.gate->lease->home->authorization() : loop.context.home_client_authorization;
  }

  // A classic gateway's refusal of a Home request, from lane 3; false: the lane was full.
  bool refuse_gateway_admission(const std::string& sender, const HomeAdmissionRequest& request) {
    HomeAdmissionRejection rejection{
        .attempt_id = request.attempt_id,
        .reason = {HomeRefusalReason::Kind::UnsupportedBackend, HomeRefusalReason::kNone},
        .message = "This VPN gateway is not a Ostrevane host. Ostrevane apps cannot connect to it.",
        .current_session_id = std::nullopt,
        .policy_generation = 0};
    auto frame = wire::control::encode_home_rejected(rejection);
    auto job = [](std::shared_ptr<HostMesh> mesh, std::string to,
                  common::Result<std::vector<std::uint8_t>, VpnError> encoded) -> asio::awaitable<void> {
      if (!encoded) {
        common::log::warn("mesh_vpn::service::classic", "VPN admission response encoding failed",
                          {{"sender", to}, {"error", encoded.error().text()}});
        co_return;
      }
      auto sent = co_await answer(*mesh, to, std::move(encoded));
      if (!sent)
        warn_limited("VPN admission response failed", {{"sender", to}, {"error", sent.error().text()}},
                     "mesh_vpn::service::classic");
    };
    return lanes.submit(3, job(loop.mesh, sender, std::move(frame)));
  }
};

// The rest of a payload send begun without a wait, with the success value dropped.
asio::awaitable<common::Result<void, VpnError>> void_of(
    asio::awaitable<common::Result<std::string, VpnError>> rest) {
  auto sent = co_await std::move(rest);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return common::Result<void, VpnError>{};
}

class EngineMesh final : public HostMesh {
 public:
  explicit EngineMesh(std::shared_ptr<mesh::engine::MeshEngine> engine) : engine_(std::move(engine)) {}
  common::Result<admission::home_authorization::AdmittedEndpoint, VpnError> home_sender_endpoint(
      std::string_view sender, const SessionKey& session_key) const override {
    return engine_->home_sender_endpoint(sender, session_key);
  }
  common::Result<void, VpnError> check_home_endpoint(
      const admission::home_authorization::AdmittedEndpoint& endpoint) const override {
    return engine_->check_home_endpoint(endpoint);
  }
  asio::awaitable<common::Result<void, VpnError>> send_payload(std::string target,
                                                              std::vector<std::uint8_t> payload) override {
    auto sent = co_await mesh::send_vpn_payload(*engine_, std::move(target), std::move(payload));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return common::Result<void, VpnError>{};
  }
  common::rt::NowOrRest<common::Result<void, VpnError>> send_payload_now(const std::string& target,
                                                                        std::vector<std::uint8_t>& payload) override {
    using Out = common::rt::NowOrRest<common::Result<void, VpnError>>;
    auto step = mesh::send_vpn_payload_now(*engine_, target, payload);
    if (auto* done = common::rt::now_outcome(step)) {
      if (!*done) return Out(std::in_place_index<1>, std::unexpected(std::move(done->error())));
      return Out(std::in_place_index<1>);
    }
    if (auto* rest = common::rt::now_rest(step)) return Out(std::in_place_index<2>, void_of(std::move(*rest)));
    return Out(std::in_place_index<0>);
  }
  common::Result<void, VpnError> drop_peer_session(std::string_view peer) override {
    auto dropped = mesh::drop_peer_session(*engine_, peer);
    if (!dropped) return std::unexpected(std::move(dropped.error()));
    return {};
  }
  void record_refusal(std::string_view peer, std::uint8_t denial) override {
    if (const auto& history = engine_->history()) history->record(peer, common::Instant::now(), denial);
  }
  asio::awaitable<common::Result<void, VpnError>> send_home_control(
      std::string target, std::vector<std::uint8_t> payload,
      std::optional<admission::home_authorization::HomeAuthorization> authorization) override {
    if (authorization)
      co_return co_await mesh::send_to_home_device(std::move(payload), *engine_, std::move(target),
                                                   std::move(*authorization));
    // A refusal answers a device that holds no authorization: it goes out unbound.
    auto preparing = mesh::prepare_live_send(*engine_, std::move(target), std::move(payload));
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    co_return co_await mesh::send_owned_payload(*engine_, std::move(prepared->session), prepared->payload);
  }

 private:
  std::shared_ptr<mesh::engine::MeshEngine> engine_;
};

}  // namespace

common::Result<void, VpnError> HostMesh::check_endpoint(const std::string& device_identity,
                                                        const pairing::host::SecureSessionRef& session) const {
  auto endpoint = home_sender_endpoint(device_identity, session.session_key);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  if (endpoint->deadline != session.expires)
    return std::unexpected(VpnError::security("Home payload has no matching live authenticated endpoint"));
  return {};
}

std::shared_ptr<HostMesh> engine_mesh(std::shared_ptr<mesh::engine::MeshEngine> engine) {
  return std::make_shared<EngineMesh>(std::move(engine));
}

namespace {

std::string_view operation_name(HomeOperation operation) {
  switch (operation) {
    case HomeOperation::Initial: return "Initial";
    case HomeOperation::Replace: return "Replace";
    case HomeOperation::Renew: return "Renew";
    case HomeOperation::Probe: return "Probe";
  }
  return "Unknown";
}

std::string_view mode_name(config::HomeConnectionMode mode) {
  return mode == config::HomeConnectionMode::HomeInternet ? "HomeInternet" : "HomeOnly";
}

std::string reason_text(const HomeRefusalReason& reason) {
  static constexpr std::string_view kNames[] = {
      "UpdateRequired", "UnsupportedMode", "UnsupportedBackend", "AccessDenied", "HomeInternetRefused",
      "InvalidPolicy",  "StalePolicy",     "StaleSession",       "InvalidRenewal", "ReconnectRequired",
      "AddressCapacity", "Busy",           "PasswordRequired",   "PasswordRejected", "Unrecognized"};
  const auto index = static_cast<std::size_t>(reason.kind);
  std::string text(index < std::size(kNames) ? kNames[index] : "Unrecognized");
  const bool detailed = reason.kind == HomeRefusalReason::Kind::AccessDenied ||
                        reason.kind == HomeRefusalReason::Kind::HomeInternetRefused;
  return text + "(" + std::to_string(detailed && reason.detail != HomeRefusalReason::kNone ? reason.detail : 0) + ")";
}

std::string_view internet_text(admission::InternetAvailability internet) {
  switch (internet) {
    case admission::InternetAvailability::Available: return "available";
    case admission::InternetAvailability::HostLanOnly: return "refused (HostLanOnly)";
    case admission::InternetAvailability::None: break;
  }
  return "none";
}

// One admission's request facts, as its log lines show them.
struct AdmissionFacts {
  std::string sender;
  SessionKey session;
  HomeAttemptId attempt_id;
  HomeOperation operation;
  config::HomeConnectionMode mode;

  std::vector<common::log::Field> fields() const {
    return {{"identity", label::abbreviate_label(sender)},
            {"operation", operation_name(operation)},
            {"mode", mode_name(mode)}};
  }
};

// A rejection to the device: only while its session is live, after the relay peer session with
// it was dropped when `drop` (the device then sets up a fresh one for its next attempt).
asio::awaitable<common::Result<void, VpnError>> send_rejection(HostMesh& mesh, const AdmissionFacts& facts,
                                                              const HomeRefusal& refusal, bool drop) {
  auto frame = wire::control::encode_home_rejected(refusal);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  if (auto live = mesh.home_sender_endpoint(facts.sender, facts.session); !live)
    co_return std::unexpected(std::move(live.error()));
  if (drop) {
    if (auto dropped = mesh.drop_peer_session(facts.sender); !dropped) co_return std::unexpected(std::move(dropped.error()));
  }
  co_return co_await answer(mesh, facts.sender, std::move(frame));
}

// The admission could not be prepared: WARN, then the device is told `Busy`.
asio::awaitable<common::Result<void, VpnError>> not_prepared(HostMesh& mesh, const AdmissionFacts& facts,
                                                            const VpnError& error) {
  auto fields = facts.fields();
  fields.push_back({"error", error.text()});
  common::log::emit_fields(common::log::Level::Warn, kHomeTarget, "Home admission could not be prepared", std::move(fields));
  const HomeRefusal refusal{.attempt_id = facts.attempt_id,
                            .reason = {HomeRefusalReason::Kind::Busy, HomeRefusalReason::kNone},
                            .message = "Home admission could not be prepared",
                            .current_session_id = std::nullopt,
                            .policy_generation = 0};
  co_return co_await send_rejection(mesh, facts, refusal, /*drop=*/true);
}

}  // namespace

asio::awaitable<common::Result<void, VpnError>> admit_over_mesh(HomeAdmissionRequest request, std::string sender,
                                                               SessionKey session,
                                                               std::shared_ptr<admission::AdmissionState> state,
                                                               std::shared_ptr<HostMesh> mesh,
                                                               admission::home_admission::DecisionServices services,
                                                               std::shared_ptr<PacketDeviceRoad> device) {
  auto endpoint = mesh->home_sender_endpoint(sender, session);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  services.mesh = mesh;
  const AdmissionFacts facts{.sender = sender,
                             .session = session,
                             .attempt_id = request.attempt_id,
                             .operation = request.operation,
                             .mode = request.mode};
  const bool commit_it = request.operation != HomeOperation::Probe;
  admission::home_admission::DecisionInputs inputs{
      .request = std::move(request), .endpoint = *endpoint, .admission = state, .identity = sender};
  auto decided = co_await admission::home_admission::decide(std::move(inputs), services);
  if (!decided) co_return co_await not_prepared(*mesh, facts, decided.error());
  const admission::InternetAvailability internet = co_await admission::leases::internet_availability(*state);
  if (auto* refusal = std::get_if<HomeRefusal>(&*decided)) {
    auto fields = facts.fields();
    fields.push_back({"reason", reason_text(refusal->reason)});
    common::log::emit_fields(common::log::Level::Warn, kHomeTarget, "Home admission refused", std::move(fields));
    if (refusal->reason.kind == HomeRefusalReason::Kind::AccessDenied) mesh->record_refusal(sender, refusal->reason.detail);
    const bool drop = facts.operation == HomeOperation::Initial || facts.operation == HomeOperation::Probe;
    co_return co_await send_rejection(*mesh, facts, *refusal, drop);
  }
  auto accepted = [&] {
    if (facts.operation == HomeOperation::Renew) return;
    auto fields = facts.fields();
    fields.push_back({"home_internet", internet_text(internet)});
    common::log::emit_fields(common::log::Level::Info, kHomeTarget, "Home admission accepted", std::move(fields));
  };
  if (auto* confirmed = std::get_if<admission::home_admission::HomeGrant>(&*decided)) {
    common::log::emit_fields(common::log::Level::Debug, kHomeTarget, "Home admission confirmed the current session", facts.fields());
    accepted();
    co_return co_await answer_grant(mesh, *state, sender, session, *confirmed, internet);
  }
  auto& prepared = std::get<PreparedAdmission>(*decided);
  if (!commit_it) co_return common::Result<void, VpnError>{};
  // The mesh-only kind holds no device to carry the session, nor to let it go.
  if (!device) co_return std::unexpected(VpnError::state("Packet device does not support Home retirement"));
  const auto& forwarding = services.forwarding;
  if (forwarding.prepare) {
    auto ready = co_await forwarding.prepare(prepared.lease);
    if (!ready) co_return co_await not_prepared(*mesh, facts, ready.error());
  }
  // Whatever ends the admission before the device is told (an error, the loop's own end) undoes
  // the device's forwarding; a session told of is retired with its lease.
  struct Undo {
    const admission::home_admission::HomeSessionForwarding& forwarding;
    admission::LeaseHandle lease;
    void now() {
      if (lease && forwarding.abandon) forwarding.abandon(std::move(lease));
      lease = nullptr;
    }
    ~Undo() { now(); }
  } undo{forwarding, forwarding.prepare ? prepared.lease : nullptr};
  auto committed = co_await admission::home_admission::commit(prepared, *state, services);
  if (!committed) {
    // The device lets the session go before it is told.
    undo.now();
    co_return co_await not_prepared(*mesh, facts, committed.error());
  }
  if (forwarding.confirm) {
    if (auto confirmed = forwarding.confirm(prepared.lease); !confirmed) {
      // The lease is in the table already: it goes the way of every retired session.
      {
        auto table = co_await state->leases.write();
        if (auto found = table->by_identity.find(sender); found != table->by_identity.end() && found->second == prepared.lease)
          admission::retire_session(*table, prepared.lease);
      }
      state->notify_changed();
      co_return std::unexpected(std::move(confirmed.error()));
    }
  }
  undo.lease = nullptr;
  common::log::info(kTarget, "Home device admitted",
                    {{"client", label::abbreviate_label(sender)},
                     {"tunnel_ipv4", asio::ip::address_v4(committed->tunnel_ipv4).to_string()},
                     {"tunnel_ipv6", asio::ip::address_v6(committed->tunnel_ipv6).to_string()}});
  accepted();
  co_return co_await answer_grant(mesh, *state, sender, session, *committed, internet);
}

asio::awaitable<common::Result<void, VpnError>> answer_presence_probe(admission::AdmissionState& state,
                                                                     std::string identity,
                                                                     const HomePresenceProbe& probe) {
  const std::string client = label::abbreviate_label(identity);
  auto refused = [&](VpnError error) -> common::Result<void, VpnError> {
    common::log::info(kHomeTarget, "Home presence probe refused", {{"identity", client}, {"error", error.text()}});
    return std::unexpected(std::move(error));
  };
  auto not_authorized = [] { return VpnError::security("Home presence is not authorized"); };
  admission::LeaseHandle lease = co_await admission::leases::live_lease(state, identity);
  if (!lease || !lease->home || lease->home->session_id() != probe.session_id) co_return refused(not_authorized());
  if (auto valid = lease->home->authorization()->revalidate(); !valid) co_return refused(std::move(valid.error()));
  if (auto current = co_await admission::home_admission::lifecycle::check_lease_current(state, lease); !current)
    co_return refused(std::move(current.error()));
  {
    auto policy = co_await state.home_policy.read();
    const asio::ip::address address(asio::ip::address_v4(probe.address));
    bool inside = false;
    if (policy->has_value() && (*policy)->generation == lease->home->policy_generation()) {
      for (const auto& network : (*policy)->approved_networks)
        if (network.is_ipv4() && network.contains(address)) inside = true;
    }
    if (!inside) co_return refused(not_authorized());
  }
  {
    const auto now = state.clock->now();
    common::PoisonGuard hold(lease->home->presence_mutex);
    if (lease->home->presence_mutex.poisoned()) co_return refused(VpnError::state("Home admission state is unavailable"));
    auto& last = lease->home->last_presence;
    // A clock read earlier than the stored instant counts as no time passed.
    if (last && (now < *last || now - *last < std::chrono::milliseconds(500)))
      co_return refused(VpnError::security("Home presence probe rate exceeded"));
    last = now;
  }
  common::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) co_return std::unexpected(VpnError::io(common::IoError::last()));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(probe.port);
  std::memcpy(&to.sin_addr, probe.address.data(), 4);
  const auto& nonce = probe.nonce.bytes();
  if (::sendto(socket.get(), nonce.data(), nonce.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
    co_return std::unexpected(VpnError::io(common::IoError::last()));
  common::log::info(kHomeTarget, "Home presence probe answered", {{"identity", client}});
  co_return common::Result<void, VpnError>{};
}

namespace {

// Waits for what may let the loop move on: the token, a message on the control lane (only while
// the hint lets control messages through), a packet batch, an admission job's end (only while a
// lane holds one). No arm takes anything (the next look takes the message, a job's outcome is
// collected by the loop), so the race loses nothing; every arm is a callback wait, so the wait
// costs no coroutine per arm.
asio::awaitable<void> wait_for_next(const common::rt::CancellationToken& token, mesh::IncomingBlock& block,
                                    bool control, const AdmissionLanes& lanes, common::rt::Notify::Waiter* woken) {
  namespace arm = common::rt::arm;
  const auto fixed = common::rt::Race::Fixed;
  // The wake-up of a step run in place, last: present only while the sink may take the loop's turn.
  auto wake = [woken] { return arm::optional(woken ? std::optional(arm::notified(*woken)) : std::nullopt); };
  // (Named values: g++ 12 destroys temporaries inside a co_await twice.)
  if (lanes.any_job() && control) {
    auto first = common::rt::first_of(fixed, arm::cancelled(token), arm::ready(block.control),
                                      arm::ready(block.default_lane), lanes.joinable_waiter(0),
                                      lanes.joinable_waiter(1), lanes.joinable_waiter(2), lanes.joinable_waiter(3),
                                      wake());
    (void)co_await std::move(first);
  } else if (lanes.any_job()) {
    auto first = common::rt::first_of(fixed, arm::cancelled(token), arm::ready(block.default_lane),
                                      lanes.joinable_waiter(0), lanes.joinable_waiter(1), lanes.joinable_waiter(2),
                                      lanes.joinable_waiter(3), wake());
    (void)co_await std::move(first);
  } else if (control) {
    auto first = common::rt::first_of(fixed, arm::cancelled(token), arm::ready(block.control),
                                      arm::ready(block.default_lane), wake());
    (void)co_await std::move(first);
  } else {
    auto first = common::rt::first_of(fixed, arm::cancelled(token), arm::ready(block.default_lane), wake());
    (void)co_await std::move(first);
  }
}

common::Result<void, VpnError> end_of(host_loop_machine::Action action) {
  auto& ended = std::get<host_loop_machine::End>(action);
  if (ended.error) return std::unexpected(std::move(*ended.error));
  return {};
}

}  // namespace

asio::awaitable<common::Result<void, VpnError>> run_host_loop(HostLoop& loop, mesh::IncomingBlock& block,
                                                             AdmissionLanes& lanes) {
  Dispatch dispatch{loop, lanes};
  dispatch.block = &block;
  mesh::engine::IncomingTurns* turns = block.turns.get();
  if (turns) {
    auto executor = co_await asio::this_coro::executor;
    std::lock_guard lock(turns->mutex);
    turns->executor = executor;
  }
  for (;;) {
    // What a step run in place while the loop waited left it: a throw, the rest of a handling
    // that must wait, the loop's end.
    if (dispatch.failure) std::rethrow_exception(std::exchange(dispatch.failure, nullptr));
    if (dispatch.rest) {
      if (auto handled = co_await dispatch.finish_rest()) co_return std::move(*handled);
      continue;
    }
    if (dispatch.ended) co_return std::move(*dispatch.ended);
    // Checked first: a message always preferred below would otherwise hold a stop off for as
    // long as a peer keeps sending.
    if (loop.token.is_cancelled()) co_return end_of(dispatch.machine.resume(host_loop_machine::Stopped{}));
    // Ended jobs are collected on every pass: under a steady stream of messages the wait below
    // never reports one, and uncollected jobs would hold their lanes full for good.
    collect_ended(lanes);
    const bool control_hint = dispatch.control_hint();
    // A message ready now is handled at once, with no race run for it.
    auto look = mesh::look_incoming(block, control_hint);
    if (look.message) {
      auto handled = dispatch.handle_now(std::move(*look.message));
      if (!handled && dispatch.rest) handled = co_await dispatch.finish_rest();
      if (handled) co_return std::move(*handled);
      continue;
    }
    if (look.closed) co_return end_of(dispatch.machine.resume(host_loop_machine::LaneClosed{}));
    // Nothing to hand out: one race over the token, the lanes and the jobs, during which the sink
    // may take the loop's turn for a new message.
    dispatch.waits_on_control = control_hint;
    dispatch.waits_on_jobs = lanes.any_job();
    std::optional<common::rt::Notify::Waiter> woken;
    if (turns) woken.emplace(dispatch.wake.waiter());
    {
      const common::rt::IdleTurn<mesh::engine::IncomingTurns> idle(turns, &dispatch);
      co_await wait_for_next(loop.token, block, control_hint, lanes, woken ? &*woken : nullptr);
    }
  }
}

namespace {

// The mesh-only kind holds nothing per Home session: a retired session is forgotten at once.
class NothingToRetire final : public PacketDeviceRoad {
 public:
  asio::awaitable<void> deliver(HomeBatch) override { co_return; }
  asio::awaitable<common::Result<void, VpnError>> retire_home(const admission::LeaseHandle&) override {
    co_return common::Result<void, VpnError>{};
  }
};

// The tasks beside the loop. The first error of the outbound road ends the loop with it; the
// retirement task's end is logged and the run goes on without it.
struct Companions {
  explicit Companions(const asio::any_io_executor& executor, common::rt::CancellationToken loop_token)
      : tasks(executor), token(std::move(loop_token)) {}
  common::rt::TaskSet<void> tasks;
  common::rt::CancellationToken token;  // the loop's own: cancelled by a failing companion
  std::mutex mutex;
  std::optional<VpnError> failure;  // behind `mutex` until the tasks are joined

  void spawn_outbound(asio::awaitable<common::Result<void, VpnError>> task) {
    tasks.spawn([](Companions& self, asio::awaitable<common::Result<void, VpnError>> body) -> asio::awaitable<void> {
      auto ended = co_await std::move(body);
      if (ended || self.token.is_cancelled()) co_return;
      common::log::error(kTarget, "VPN outbound path stopped", {{"error", ended.error().text()}});
      {
        std::lock_guard hold(self.mutex);
        if (!self.failure) self.failure = std::move(ended.error());
      }
      self.token.cancel();
    }(*this, std::move(task)));
  }
  void spawn_retirement(asio::awaitable<common::Result<void, VpnError>> task) {
    tasks.spawn([](asio::awaitable<common::Result<void, VpnError>> body) -> asio::awaitable<void> {
      auto ended = co_await std::move(body);
      if (!ended) common::log::error(kHomeTarget, "Home retirement stopped", {{"error", ended.error().text()}});
    }(std::move(task)));
  }
};

}  // namespace

asio::awaitable<common::Result<void, VpnError>> spawn_host_loop(HostLoop loop, mesh::IncomingBlock block) {
  auto executor = co_await asio::this_coro::executor;
  AdmissionLanes lanes(executor);
  const common::rt::CancellationToken companions_token = loop.token.child();
  loop.token = companions_token;
  Companions companions(executor, companions_token);
  const auto& admission = loop.context.gateway_admission;
  if (loop.context.home_host && admission && !admission->classic_gateway) {
    std::shared_ptr<PacketDeviceRoad> retiring = loop.packet_device;
    if (!retiring) retiring = std::make_shared<NothingToRetire>();
    companions.spawn_retirement(home::run_retirement(admission, std::move(retiring), companions_token));
  }
  if (auto reader = loop.packet_device ? loop.packet_device->outbound_reader() : nullptr) {
    auto queue = sender::VpnOutboundQueue::create(loop.mtu);
    if (!queue) co_return std::unexpected(std::move(queue.error()));
    const sender::BatchSendServices sends{.engine = mesh_payload_sender(loop.mesh),
                                          .guard = std::make_shared<AuthorizationSendGuard>()};
    // DNS first, so that its loop is waiting before any bulk traffic is queued.
    for (std::uint8_t cls : {std::uint8_t{1}, std::uint8_t{0}})
      companions.spawn_outbound(sender::select_loop(sends, *queue, companions_token, loop.runtime, cls));
    sender::PacketChecks checks{.inspect = admission::inspection::inspect_tunnel_packet,
                                .flow_key = sender::flow_key};
    companions.spawn_outbound(sender::enqueue_packets(
        {.device = std::move(reader), .destinations = home::tunnel_destinations(loop.context), .checks = checks},
        *queue, companions_token, loop.runtime, loop.mtu));
  }
  auto result = co_await run_host_loop(loop, block, lanes);
  companions_token.cancel();
  co_await companions.tasks.join_all();
  co_await lanes.shutdown();
  if (result && companions.failure) co_return std::unexpected(std::move(*companions.failure));
  co_return result;
}

}  // namespace mesh_vpn::service
