/*
 * Chooses the next action from the current step, the stored message and the fixed facts, and
 * performs no work itself. An arrival is accepted only while idle and is copied into `message_`,
 * against which the later answers are judged. Replies of several actions go through `queued_`,
 * which gives out one action per Done. An answer whose type does not fit the step ends the machine
 * with a state error. Steps change only in `await` and `end`, so each path out of a handler goes
 * through one of those two.
 */
#include "mesh_vpn/service/host_loop_machine.h"

#include <algorithm>
#include <utility>

#include "mesh_vpn/admission/admission_precheck.h"

namespace mesh_vpn::service::host_loop_machine {

namespace {

constexpr std::string_view kClassicTarget = "mesh_vpn::service::classic";

VpnError admission_unavailable() { return VpnError::state("gateway admission is unavailable"); }

// Leaves `limited` and `target` at their defaults, so these lines are rate limited and go to the
// service's own target unless the caller changes them.
Log warn(std::string message, std::vector<common::log::Field> fields) {
  return Log{.level = common::log::Level::Warn, .message = std::move(message), .fields = std::move(fields)};
}

}  // namespace

Action HostLoopMachine::resume(const Event& event) {
  // After the end each further event gives a plain End again; the error that ended the loop is
  // given once and not repeated.
  if (step_ == Step::Ended) return End{std::nullopt};
  // Stopped and LaneClosed have a meaning only here, between messages. At another step they count
  // as an answer nobody asked for and end the loop with an error.
  if (step_ == Step::Idle) {
    if (const auto* message = std::get_if<Arrived>(&event)) return arrived(*message);
    if (std::holds_alternative<Stopped>(event)) return end(std::nullopt);
    if (std::holds_alternative<LaneClosed>(event)) return end(VpnError::state("mesh incoming queue closed"));
    return end(VpnError::state("host loop: an answer came with no action asked"));
  }
  return answered(event);
}

// While idle this goes straight to `arrived`. At another step the message is wrapped as an Event,
// so the other overload gives the same End or error as for any misplaced event.
Action HostLoopMachine::resume(const Arrived& message) {
  if (step_ == Step::Idle) return arrived(message);
  return resume(Event(message));
}

Action HostLoopMachine::arrived(const Arrived& message) {
  // Copied because the handling spans several calls of `resume`, and the caller's message need not
  // live that long.
  message_ = message;
  packets_ = 0;
  switch (message_.content) {
    case Content::Pairing:
      if (!facts_.home_host) return drop(1);
      // A Home host without admission state cannot work at all, so this ends the loop, while a
      // message that merely does not belong here is dropped and counted as one unit.
      if (!facts_.admission) return end(admission_unavailable());
      if (facts_.classic_gateway) return drop(1);
      // The arrival is recorded before authentication is looked at, so a pairing refused later
      // shows up as an arrival followed by a drop with its reason.
      return await(Step::PairingRecorded, RecordPairing{std::nullopt});
    case Content::AdmissionRequest:
    case Content::PresenceProbe:
    case Content::HostAnswer:
      // These three kinds share the authentication and endpoint checks;
      // `home_control_endpoint_live` tells them apart again by `message_.content`.
      if (!message_.authenticated || !facts_.mesh) return drop(1);
      return await(Step::HomeEndpoint, CheckEndpoint{});
    case Content::Classic: return classic();
    case Content::Batch: return batch();
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return drop(1);
}

// Each case first checks that the event is the type its step waits for, and only then reads it.
Action HostLoopMachine::answered(const Event& event) {
  auto unexpected = [this] { return end(VpnError::state("host loop: an answer that was not asked for")); };
  switch (step_) {
    case Step::Queued: {
      if (!std::holds_alternative<Done>(event)) return unexpected();
      auto next = std::move(queued_.back());
      queued_.pop_back();
      return await(next.awaits, std::move(next.action));
    }
    case Step::PairingRecorded:
      if (!std::holds_alternative<Done>(event)) return unexpected();
      if (!message_.authenticated) return drop_pairing("unauthenticated");
      if (!facts_.mesh) return drop_pairing("secure session ended");
      return await(Step::PairingEndpoint, CheckEndpoint{});
    case Step::PairingEndpoint: {
      const auto* checked = std::get_if<EndpointChecked>(&event);
      if (checked == nullptr) return unexpected();
      if (!checked->live) return drop_pairing("secure session ended");
      return await(Step::PairingSubmitted, SubmitPairing{});
    }
    case Step::PairingSubmitted: {
      const auto* submitted = std::get_if<Submitted>(&event);
      if (submitted == nullptr) return unexpected();
      // A full lane drops the pairing with a recorded reason; the other submissions below only
      // count a unit.
      if (!submitted->accepted) return drop_pairing("admission lane busy");
      return await(Step::Idle, Next{});
    }
    case Step::HomeEndpoint: {
      const auto* checked = std::get_if<EndpointChecked>(&event);
      if (checked == nullptr) return unexpected();
      if (!checked->live) return drop(1);
      return home_control_endpoint_live();
    }
    case Step::PasswordWiped:
      if (!std::holds_alternative<Done>(event)) return unexpected();
      return admission_request();
    case Step::GatewayRefusalSubmitted:
    case Step::AdmissionSubmitted:
    case Step::UnpairedSubmitted: {
      const auto* submitted = std::get_if<Submitted>(&event);
      if (submitted == nullptr) return unexpected();
      if (!submitted->accepted) return drop(1);
      return await(Step::Idle, Next{});
    }
    case Step::Prechecking: {
      const auto* checked = std::get_if<Prechecked>(&event);
      if (checked == nullptr) return unexpected();
      // A request the pre-check cannot yet decide, one for the sender's current session, and
      // one the device is refused for each have their own lane.
      const std::size_t lane = checked->precheck == admission::AdmissionPrecheck::Undecided        ? 0
                               : checked->precheck == admission::AdmissionPrecheck::CurrentSession ? 1
                                                                                                    : 2;
      return await(Step::AdmissionSubmitted, SubmitAdmission{lane});
    }
    case Step::ProbeAnswering: {
      const auto* answer = std::get_if<ProbeAnswered>(&event);
      if (answer == nullptr) return unexpected();
      // No error means the probe was answered, and the message is done. With an error the log line
      // comes before the count, the reverse of the order in `drop`.
      if (!answer->error) return await(Step::Idle, Next{});
      return then({{Log{.level = common::log::Level::Debug,
                        .message = "Home presence probe dropped",
                        .fields = {{"error", *answer->error}},
                        .limited = false},
                    Step::Queued},
                   {CountActivity{1}, Step::Queued},
                   {Next{}, Step::Idle}});
    }
    case Step::HostAnswerEndpoint: {
      const auto* checked = std::get_if<EndpointChecked>(&event);
      if (checked == nullptr) return unexpected();
      if (!checked->live) return drop(1);
      return await(Step::HostAnswerApplying, ApplyHostAnswer{});
    }
    case Step::HostAnswerApplying: {
      const auto* applied = std::get_if<Applied>(&event);
      if (applied == nullptr) return unexpected();
      if (applied->ended) return end(*applied->ended);
      return await(Step::Idle, Next{});
    }
    case Step::IntakeOffered: {
      const auto* intake = std::get_if<IntakeAnswered>(&event);
      if (intake == nullptr) return unexpected();
      // An unconsumed frame is still the current message, so it goes on to be decoded as a packet
      // batch.
      if (intake->consumed) return await(Step::Idle, Next{});
      return batch();
    }
    case Step::ClassicReading: {
      const auto* read = std::get_if<ClassicControlRead>(&event);
      if (read == nullptr) return unexpected();
      return classic_read(*read);
    }
    case Step::BatchDecoding: {
      const auto* decoded = std::get_if<BatchDecoded>(&event);
      if (decoded == nullptr) return unexpected();
      // The number of packets is unknown when decoding fails, so the whole frame counts as one
      // unit.
      if (decoded->error) return drop(1, warn("VPN batch dropped", {{"error", *decoded->error}}));
      // Kept for the gate's answer: if a batch of 5 packets is refused there, `drop(packets_)`
      // gives CountActivity{5}.
      packets_ = decoded->packets;
      return await(Step::GateChecking, CheckSenderGate{});
    }
    case Step::GateChecking: {
      const auto* gate = std::get_if<GateChecked>(&event);
      if (gate == nullptr) return unexpected();
      return gate_checked(*gate);
    }
    case Step::AuthorizingBatch: {
      const auto* authorized = std::get_if<Authorized>(&event);
      if (authorized == nullptr) return unexpected();
      if (!authorized->valid) return drop(1);
      return then({{Deliver{}, Step::Queued}, {Next{}, Step::Idle}});
    }
    case Step::Idle:
    case Step::Ended: break;
  }
  return unexpected();
}

// Runs once the sender's endpoint is known to be live, and applies the rules of each Home control
// kind.
Action HostLoopMachine::home_control_endpoint_live() {
  switch (message_.content) {
    case Content::AdmissionRequest:
      // The frame's copy of the access password goes now; the request's copies wipe their own.
      if (message_.password) return await(Step::PasswordWiped, WipeFrame{});
      return admission_request();
    case Content::PresenceProbe:
      // The order matters: a client or a classic gateway drops the probe, and only a Home host
      // with no admission state falls through to the next line, which ends the loop.
      if (!facts_.home_host || (facts_.admission && facts_.classic_gateway)) return drop(1);
      if (!facts_.admission) return end(admission_unavailable());
      return await(Step::ProbeAnswering, AnswerProbe{});
    // An answer that passes here has its endpoint checked a second time, at HostAnswerEndpoint,
    // directly before it is applied.
    case Content::HostAnswer:
      // Only a Home client takes an acceptance or a rejection, and only from its host.
      if (!facts_.home_host && facts_.client_authorization && facts_.gateway_identity &&
          message_.sender == *facts_.gateway_identity)
        return await(Step::HostAnswerEndpoint, CheckEndpoint{});
      return drop(1);
    case Content::Pairing:
    case Content::Classic:
    case Content::Batch: break;
  }
  return drop(1);
}

// Entered directly when the request carries no password, or after the Done of WipeFrame when it
// does. The classic gateway case is tested first, so it refuses the request whatever `home_host`
// says.
Action HostLoopMachine::admission_request() {
  if (facts_.admission && facts_.classic_gateway) {
    auto line = warn("Ostrevane admission refused by a VPN gateway", {{"sender", message_.sender}});
    line.target = kClassicTarget;
    // This list ends in an action with an answer of its own: after the count and the log line, the
    // machine waits for Submitted instead of going idle.
    return then({{CountActivity{1}, Step::Queued},
                 {std::move(line), Step::Queued},
                 {RefuseGatewayAdmission{}, Step::GatewayRefusalSubmitted}});
  }
  if (!facts_.home_host) return drop(1);
  if (!facts_.admission) return end(admission_unavailable());
  return await(Step::Prechecking, Precheck{});
}

Action HostLoopMachine::classic() {
  // A classic gateway's intake takes the connection requests; what it leaves is a batch.
  if (facts_.admission && facts_.classic_gateway) return await(Step::IntakeOffered, OfferToClassicIntake{});
  return await(Step::ClassicReading, ReadClassicControl{});
}

// Only a frame that is no control message goes on as a batch. A connection request is refused by a
// Home host; elsewhere it falls to the final warning, as an admission response does everywhere.
Action HostLoopMachine::classic_read(const ClassicControlRead& read) {
  switch (read.read) {
    case ClassicRead::Undecodable:
      return drop(1, warn("VPN control message dropped", {{"sender", message_.sender}, {"error", read.error}}));
    case ClassicRead::NotControl: return batch();
    case ClassicRead::ConnectionRequest:
      if (facts_.home_host) return await(Step::UnpairedSubmitted, RefuseUnpaired{});
      break;
    case ClassicRead::AdmissionResponse: break;
  }
  return drop(1, warn("unexpected VPN control message", {{"sender", message_.sender}}));
}

Action HostLoopMachine::batch() { return await(Step::BatchDecoding, DecodeBatch{}); }

// The checks run from the gate's refusal, through the missing device and classic delivery, to the
// Home authorization. The first two drops count each packet; the later ones count the batch as one
// unit.
Action HostLoopMachine::gate_checked(const GateChecked& gate) {
  // The sender gate: a host takes batches only from a client holding a live lease.
  if (gate.error) return drop(packets_, warn("remote tunnel policy drop", {{"error", *gate.error}}));
  if (!facts_.packet_device)
    return drop(packets_, Log{.level = common::log::Level::Debug,
                              .message = "Home packets dropped while the service runs without a packet device",
                              .fields = {},
                              .limited = false});
  // A classic client's packets are held to its lease one by one and written as they are.
  if (facts_.admission && facts_.classic_gateway && gate.home)
    return then({{DeliverClassic{}, Step::Queued}, {Next{}, Step::Idle}});
  // The authorization the whole batch is checked against: the sender's Home session on a host,
  // the client's own with its host.
  const bool authorization = gate.home ? gate.home_session : facts_.client_authorization;
  // For example, `home` true with `home_session` false stops here even when `client_authorization`
  // is set, because a host judges the batch by the sender's session alone.
  if (!authorization || !message_.authenticated || !facts_.mesh) return drop(1);
  return await(Step::AuthorizingBatch, AuthorizeBatch{});
}

// The list must not be empty, since `next_queued` reads the back at once. The list {A, B, C} is
// stored as C, B, A: A is returned now, and B and C each wait for a Done.
Action HostLoopMachine::then(std::initializer_list<Queued> actions) {
  // Into the queue's own room (the next at the back): a batch's actions cost no list of their own.
  queued_.clear();
  for (auto it = actions.end(); it != actions.begin();) queued_.push_back(*--it);
  return next_queued();
}

// The entry is moved out before `pop_back`, which destroys it. The entry's own `awaits` becomes
// the new step.
Action HostLoopMachine::next_queued() {
  auto next = std::move(queued_.back());
  queued_.pop_back();
  return await(next.awaits, std::move(next.action));
}

// Gives the count, then the line, then Next. `drop(3, line)` takes two Done answers to reach Next,
// `drop(0, line)` takes one, and `drop(0)` gives Next at once.
Action HostLoopMachine::drop(std::size_t units, std::optional<Log> line) {
  // In reverse, the next at the back.
  queued_.clear();
  queued_.push_back({Next{}, Step::Idle});
  if (line) queued_.push_back({std::move(*line), Step::Queued});
  // A batch of no packets counts nothing, as the loop's count of each packet did.
  if (units > 0) queued_.push_back({CountActivity{units}, Step::Queued});
  return next_queued();
}

// Called only after the arrival was recorded, so the drop recorded here always follows it.
Action HostLoopMachine::drop_pairing(std::string reason) {
  return then({{RecordPairing{std::move(reason)}, Step::Queued}, {CountActivity{1}, Step::Queued}, {Next{}, Step::Idle}});
}

// An End passed in overrides the given step with Ended, so nothing can be resumed after it.
Action HostLoopMachine::await(Step step, Action action) {
  // (Every queue ends with Next or End: a Queued step always has one more action to give.)
  step_ = std::holds_alternative<End>(action) ? Step::Ended : step;
  return action;
}

// Actions still queued are discarded. No error means the loop ends with success.
Action HostLoopMachine::end(std::optional<VpnError> error) {
  queued_.clear();
  step_ = Step::Ended;
  return End{std::move(error)};
}

}  // namespace mesh_vpn::service::host_loop_machine
