// The host loop's dispatch, driven by sequences of events: no runtime, no lanes, no mesh. Each
// step gives an event and the action the machine must answer with.
#include "mesh_vpn/service/host_loop_machine.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mesh_vpn/admission/admission_state.h"

namespace mesh_vpn::service::host_loop_machine {
namespace host_loop_machine_test {

// Turns an action into the text the table rows compare against, so a row can pin kind, values and
// log wording in one string. The visitor picks its branch at compile time, and each branch returns
// a non-empty string, which lets an empty expectation serve as a placeholder elsewhere in the
// file.
std::string describe(const Action& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, CountActivity>) {
          // The units are part of the text because they differ by case: a batch of 3 packets
          // refused by the sender gate expects CountActivity(3), a dropped control message
          // CountActivity(1).
          return fmt::format("CountActivity({})", a.units);
        } else if constexpr (std::is_same_v<A, Log>) {
          std::string fields;
          // Each field brings its own leading separator, so a record without fields ends right
          // after its message. Fields print in the order the machine added them, which makes that
          // order part of the expectation.
          for (const auto& f : a.fields) fields += fmt::format("; {}={}", f.name, f.value);
          // A limited warning with one field reads "Log(WARN limited mesh_vpn::service unexpected
          // VPN control message; sender=phone)". The word "limited" appears only when the flag is
          // set, so a row also fails if a record gains or loses its rate limit.
          return fmt::format("Log({}{} {} {}{})", common::log::level_name(a.level), a.limited ? " limited" : "", a.target,
                             a.message, fields);
        } else if constexpr (std::is_same_v<A, CheckEndpoint>) {
          return "CheckEndpoint";
        } else if constexpr (std::is_same_v<A, RecordPairing>) {
          // The reason is read only when it is set; without one the record stands for the frame's
          // arrival. In the rows a dropped frame gets both records, the arrival first and the
          // reason later.
          return a.dropped ? "RecordPairing(dropped " + *a.dropped + ")" : "RecordPairing(arrived)";
        } else if constexpr (std::is_same_v<A, SubmitPairing>) {
          return "SubmitPairing";
        } else if constexpr (std::is_same_v<A, WipeFrame>) {
          // Expected only for a request that carries a password, and before Precheck, so that the
          // later steps run after the password has left the frame.
          return "WipeFrame";
        } else if constexpr (std::is_same_v<A, RefuseGatewayAdmission>) {
          // Answered with Submitted, like the other lane submissions, so a full lane shows up as
          // Submitted{false}.
          return "RefuseGatewayAdmission";
        } else if constexpr (std::is_same_v<A, Precheck>) {
          return "Precheck";
        } else if constexpr (std::is_same_v<A, SubmitAdmission>) {
          // The lane comes from the precheck's result: Undecided gives 0, CurrentSession 1 and
          // DeviceRefused 2.
          return fmt::format("SubmitAdmission({})", a.lane);
        } else if constexpr (std::is_same_v<A, AnswerProbe>) {
          // Answered with ProbeAnswered, which holds an error text or nothing; no lane submission
          // follows.
          return "AnswerProbe";
        } else if constexpr (std::is_same_v<A, ApplyHostAnswer>) {
          // Reached only after two passed endpoint checks. An error in the Applied answer becomes
          // the error of End instead of a counted drop.
          return "ApplyHostAnswer";
        } else if constexpr (std::is_same_v<A, OfferToClassicIntake>) {
          // Expected where the facts say classic gateway. If the intake declines the frame, it
          // goes on to DecodeBatch without a ReadClassicControl step.
          return "OfferToClassicIntake";
        } else if constexpr (std::is_same_v<A, ReadClassicControl>) {
          return "ReadClassicControl";
        } else if constexpr (std::is_same_v<A, RefuseUnpaired>) {
          // Also answered with Submitted: true leads to Next, false to one counted drop.
          return "RefuseUnpaired";
        } else if constexpr (std::is_same_v<A, DecodeBatch>) {
          return "DecodeBatch";
        } else if constexpr (std::is_same_v<A, CheckSenderGate>) {
          // The answer's optional text is the refusal. The two flags after it choose between
          // AuthorizeBatch, DeliverClassic and a drop, together with the facts.
          return "CheckSenderGate";
        } else if constexpr (std::is_same_v<A, DeliverClassic>) {
          // The classic path goes from the gate straight to delivery: no AuthorizeBatch step comes
          // between them, unlike the path that ends in Deliver.
          return "DeliverClassic";
        } else if constexpr (std::is_same_v<A, AuthorizeBatch>) {
          return "AuthorizeBatch";
        } else if constexpr (std::is_same_v<A, Deliver>) {
          return "Deliver";
        } else if constexpr (std::is_same_v<A, Next>) {
          // Marks the end of one message. The machine then expects a new arrival, a stop or a
          // closed lane; any answer sent at this point was not asked for.
          return "Next";
        } else {
          // An action kind added to the variant without a branch above lands here and stops the
          // build, so it cannot be printed as an End by mistake.
          static_assert(std::is_same_v<A, End>);
          // The error's text carries its category as a prefix, for example "End(service state
          // error: mesh incoming queue closed)", so rows check the kind of error as well as its
          // message.
          return a.error ? "End(" + a.error->text() + ")" : "End(ok)";
        }
      },
      action);
}

// One exchange with the machine: the event handed to resume and the text of the action it must
// return. From the second step on, the event is normally the answer to the previous step's action,
// so the order of steps matters.
struct Step {
  Event event;
  // Compared in full, not as a prefix. Empty means "not filled in yet" and must be replaced by
  // `resolved` before the row runs, since no action prints as an empty string.
  std::string expected;
};
using Steps = std::vector<Step>;

// Lets a row be built from a shared opening and its own ending. The left side is a copy, so the
// shared pieces stay unchanged and sums can be chained.
Steps operator+(Steps a, const Steps& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Facts a row leaves out keep their defaults, here the client authorization and the gateway
// identity that only the client's facts set.
const Facts kHomeHost{.home_host = true, .admission = true, .classic_gateway = false, .mesh = true, .packet_device = true};
// Differs from kHomeHost in classic_gateway alone, so a different outcome for the same events
// comes from that one fact.
const Facts kClassicGateway{.home_host = true, .admission = true, .classic_gateway = true, .mesh = true, .packet_device = true};
// The gateway identity "host" has to match the sender in the rows where the client accepts an
// answer; the row with sender "intruder" passes the endpoint check and is still dropped.
const Facts kHomeClient{.home_host = false,
                        .admission = false,
                        .classic_gateway = false,
                        .mesh = true,
                        .packet_device = true,
                        .client_authorization = true,
                        .gateway_identity = "host"};

// The defaults describe an authenticated frame from "phone" without a password, so a row names
// only what is unusual about it. The sender name reappears in expected log fields as sender=phone,
// so changing the default changes those texts too.
Arrived from(Content content, bool authenticated = true, std::string sender = "phone", bool password = false) {
  return Arrived{.content = content, .sender = std::move(sender), .authenticated = authenticated, .password = password};
}

// One unit for one message. A batch can also be counted as 1: when it does not decode, and when a
// decoded batch of 3 has no authorization that holds. The gate's refusal and a missing packet
// device count all 3.
const std::string kDropped = "CountActivity(1)";
// Expected when the facts name a Home host but give it no admission state. That ends the whole
// loop, whereas a Home client, which has no admission state either, just drops the same messages.
// A pairing frame ends it on arrival, a request or probe only after its endpoint check.
const std::string kUnavailable = "End(service state error: gateway admission is unavailable)";

// A Home control message that passed the endpoint check.
Steps live(Content content, bool password = false) {
  // The second step's expectation stays empty because the action after the check depends on
  // content and facts; callers pass the result through `resolved`. The sender is fixed to "phone",
  // so rows that need the client's own host as sender write their steps out.
  return {{from(content, true, "phone", password), "CheckEndpoint"}, {EndpointChecked{true}, ""}};
}

// The batch path after its gate, for a batch of 3 packets.
Steps gated(GateChecked gate, const std::string& then) {
  // `then` is the action expected once the gate has answered. The 3 set here is the number that
  // must come back in CountActivity(3). The arrival is always authenticated, so the
  // unauthenticated batch spells out its steps instead of using this helper.
  return {{from(Content::Batch), "DecodeBatch"}, {BatchDecoded{3, std::nullopt}, "CheckSenderGate"}, {std::move(gate), then}};
}

// One row of the table: a machine is built from the facts and then fed the steps in order. The
// name appears in failure output.
struct Case {
  const char* name;
  Facts facts;
  Steps steps;
};

// Fills in the action of a step left empty by `live`: the one the next step's row names.
Steps resolved(Steps steps, const std::string& after_endpoint) {
  // Only empty expectations are replaced, and all of them get the same text, so call this on the
  // result of `live` before appending steps that carry their own.
  for (auto& step : steps)
    if (step.expected.empty()) step.expected = after_endpoint;
  return steps;
}

TEST(HostLoopMachine, SequencesOfEvents) {
  // The three precheck results share one path and differ only in the lane. With CurrentSession and
  // 1 the expected actions are CheckEndpoint, Precheck, SubmitAdmission(1) and Next.
  const auto home_lane = [](admission::AdmissionPrecheck precheck, std::size_t lane) {
    // The placeholder is filled before the sum is formed, so "Precheck" goes into the endpoint
    // step and the appended steps keep their own texts.
    return resolved(live(Content::AdmissionRequest), "Precheck") +
           Steps{{Prechecked{precheck}, fmt::format("SubmitAdmission({})", lane)}, {Submitted{true}, "Next"}};
  };
  // Read a row as a conversation: each action is answered by the next step's event. The order of
  // side effects is part of the check. A dropped pairing frame records its reason and then counts;
  // an undecodable control message or batch counts first and then logs. A gateway's refused Home
  // request counts, logs and submits the refusal, and a full lane adds a second count. A host's
  // answer is checked twice against its endpoint, since the endpoint can go between the checks.
  const Case cases[] = {
      // The wait's own ends.
      {"the token cancelled ends the loop with success", kHomeHost, {{Stopped{}, "End(ok)"}}},
      {"a closed lane ends the loop", kHomeHost, {{LaneClosed{}, "End(service state error: mesh incoming queue closed)"}}},
      // Pairing frames.
      {"a pairing frame goes to lane 0", kHomeHost,
       {{from(Content::Pairing), "RecordPairing(arrived)"},
        {Done{}, "CheckEndpoint"},
        {EndpointChecked{true}, "SubmitPairing"},
        {Submitted{true}, "Next"}}},
      {"a pairing frame on a Home client is counted and dropped", kHomeClient,
       {{from(Content::Pairing), kDropped}, {Done{}, "Next"}}},
      {"a pairing frame without an admission state ends the loop",
       Facts{.home_host = true, .admission = false, .mesh = true},
       {{from(Content::Pairing), kUnavailable}}},
      {"a pairing frame on a classic gateway is counted and dropped", kClassicGateway,
       {{from(Content::Pairing), kDropped}, {Done{}, "Next"}}},
      {"an unauthenticated pairing frame", kHomeHost,
       {{from(Content::Pairing, false), "RecordPairing(arrived)"},
        {Done{}, "RecordPairing(dropped unauthenticated)"},
        {Done{}, kDropped},
        {Done{}, "Next"}}},
      {"a pairing frame whose secure session ended", kHomeHost,
       {{from(Content::Pairing), "RecordPairing(arrived)"},
        {Done{}, "CheckEndpoint"},
        {EndpointChecked{false}, "RecordPairing(dropped secure session ended)"},
        {Done{}, kDropped},
        {Done{}, "Next"}}},
      {"a pairing frame with no mesh to check it", Facts{.home_host = true, .admission = true, .mesh = false},
       {{from(Content::Pairing), "RecordPairing(arrived)"},
        {Done{}, "RecordPairing(dropped secure session ended)"},
        {Done{}, kDropped},
        {Done{}, "Next"}}},
      {"a pairing frame finding lane 0 full", kHomeHost,
       {{from(Content::Pairing), "RecordPairing(arrived)"},
        {Done{}, "CheckEndpoint"},
        {EndpointChecked{true}, "SubmitPairing"},
        {Submitted{false}, "RecordPairing(dropped admission lane busy)"},
        {Done{}, kDropped},
        {Done{}, "Next"}}},
      // Home control messages: the checks they share.
      {"an unauthenticated Home request is counted and dropped", kHomeHost,
       {{from(Content::AdmissionRequest, false), kDropped}, {Done{}, "Next"}}},
      {"a Home request whose endpoint is gone is counted and dropped", kHomeHost,
       {{from(Content::AdmissionRequest), "CheckEndpoint"}, {EndpointChecked{false}, kDropped}, {Done{}, "Next"}}},
      // Home admission requests.
      {"an undecided request goes to lane 0", kHomeHost, home_lane(admission::AdmissionPrecheck::Undecided, 0)},
      {"a request for the current session goes to lane 1", kHomeHost,
       home_lane(admission::AdmissionPrecheck::CurrentSession, 1)},
      {"a request the device is refused goes to lane 2", kHomeHost,
       home_lane(admission::AdmissionPrecheck::DeviceRefused, 2)},
      {"a request's password leaves the frame first", kHomeHost,
       resolved(live(Content::AdmissionRequest, true), "WipeFrame") +
           Steps{{Done{}, "Precheck"},
                 {Prechecked{admission::AdmissionPrecheck::Undecided}, "SubmitAdmission(0)"},
                 {Submitted{true}, "Next"}}},
      {"a request finding its lane full is counted", kHomeHost,
       resolved(live(Content::AdmissionRequest), "Precheck") +
           Steps{{Prechecked{admission::AdmissionPrecheck::Undecided}, "SubmitAdmission(0)"},
                 {Submitted{false}, kDropped},
                 {Done{}, "Next"}}},
      {"a classic gateway refuses a Home request from lane 3", kClassicGateway,
       resolved(live(Content::AdmissionRequest), kDropped) +
           Steps{{Done{}, "Log(WARN limited mesh_vpn::service::classic Ostrevane admission refused by a VPN gateway; sender=phone)"},
                 {Done{}, "RefuseGatewayAdmission"},
                 {Submitted{false}, kDropped},
                 {Done{}, "Next"}}},
      {"a Home request to a Home client is counted and dropped", kHomeClient,
       resolved(live(Content::AdmissionRequest), kDropped) + Steps{{Done{}, "Next"}}},
      {"a Home request without an admission state ends the loop",
       Facts{.home_host = true, .admission = false, .mesh = true},
       resolved(live(Content::AdmissionRequest), kUnavailable)},
      // Presence probes.
      {"a presence probe is answered inline", kHomeHost,
       resolved(live(Content::PresenceProbe), "AnswerProbe") + Steps{{ProbeAnswered{std::nullopt}, "Next"}}},
      {"a refused presence probe is logged and counted", kHomeHost,
       resolved(live(Content::PresenceProbe), "AnswerProbe") +
           Steps{{ProbeAnswered{"Home presence probe rate exceeded"},
                  "Log(DEBUG mesh_vpn::service Home presence probe dropped; error=Home presence probe rate exceeded)"},
                 {Done{}, kDropped},
                 {Done{}, "Next"}}},
      {"a presence probe to a classic gateway is counted and dropped", kClassicGateway,
       resolved(live(Content::PresenceProbe), kDropped) + Steps{{Done{}, "Next"}}},
      {"a presence probe to a Home client is counted and dropped", kHomeClient,
       resolved(live(Content::PresenceProbe), kDropped) + Steps{{Done{}, "Next"}}},
      {"a presence probe without an admission state ends the loop",
       Facts{.home_host = true, .admission = false, .mesh = true},
       resolved(live(Content::PresenceProbe), kUnavailable)},
      // The host's answers, on a Home client.
      {"a Home client applies its host's answer", kHomeClient,
       Steps{{from(Content::HostAnswer, true, "host"), "CheckEndpoint"},
             {EndpointChecked{true}, "CheckEndpoint"},
             {EndpointChecked{true}, "ApplyHostAnswer"},
             {Applied{std::nullopt}, "Next"}}},
      {"an answer that ends the client's loop", kHomeClient,
       Steps{{from(Content::HostAnswer, true, "host"), "CheckEndpoint"},
             {EndpointChecked{true}, "CheckEndpoint"},
             {EndpointChecked{true}, "ApplyHostAnswer"},
             {Applied{VpnError::security("Unexpected Home admission")}, "End(security validation failed: Unexpected Home admission)"}}},
      {"an answer whose endpoint went between the checks is counted", kHomeClient,
       Steps{{from(Content::HostAnswer, true, "host"), "CheckEndpoint"},
             {EndpointChecked{true}, "CheckEndpoint"},
             {EndpointChecked{false}, kDropped},
             {Done{}, "Next"}}},
      {"an answer from another peer than the client's host is counted", kHomeClient,
       Steps{{from(Content::HostAnswer, true, "intruder"), "CheckEndpoint"}, {EndpointChecked{true}, kDropped}, {Done{}, "Next"}}},
      {"an answer on a host is counted", kHomeHost,
       resolved(live(Content::HostAnswer), kDropped) + Steps{{Done{}, "Next"}}},
      // Classic control messages.
      {"a classic gateway's intake takes a control message", kClassicGateway,
       {{from(Content::Classic), "OfferToClassicIntake"}, {IntakeAnswered{true}, "Next"}}},
      {"what the intake leaves is a batch", kClassicGateway,
       {{from(Content::Classic), "OfferToClassicIntake"}, {IntakeAnswered{false}, "DecodeBatch"}}},
      {"an undecodable control message is logged and counted", kHomeHost,
       {{from(Content::Classic), "ReadClassicControl"},
        {ClassicControlRead{ClassicRead::Undecodable, "malformed VPN control message: x"}, kDropped},
        {Done{}, "Log(WARN limited mesh_vpn::service VPN control message dropped; sender=phone; error=malformed VPN control message: x)"},
        {Done{}, "Next"}}},
      {"a Home host refuses a classic connection request from lane 3", kHomeHost,
       {{from(Content::Classic), "ReadClassicControl"},
        {ClassicControlRead{ClassicRead::ConnectionRequest, ""}, "RefuseUnpaired"},
        {Submitted{true}, "Next"}}},
      {"a refusal finding lane 3 full is counted", kHomeHost,
       {{from(Content::Classic), "ReadClassicControl"},
        {ClassicControlRead{ClassicRead::ConnectionRequest, ""}, "RefuseUnpaired"},
        {Submitted{false}, kDropped},
        {Done{}, "Next"}}},
      {"a connection request to a Home client is unexpected", kHomeClient,
       {{from(Content::Classic), "ReadClassicControl"},
        {ClassicControlRead{ClassicRead::ConnectionRequest, ""}, kDropped},
        {Done{}, "Log(WARN limited mesh_vpn::service unexpected VPN control message; sender=phone)"},
        {Done{}, "Next"}}},
      {"an answer kind sent to a host is unexpected", kHomeHost,
       {{from(Content::Classic), "ReadClassicControl"},
        {ClassicControlRead{ClassicRead::AdmissionResponse, ""}, kDropped},
        {Done{}, "Log(WARN limited mesh_vpn::service unexpected VPN control message; sender=phone)"},
        {Done{}, "Next"}}},
      {"a frame that is no control message is a batch", kHomeHost,
       {{from(Content::Classic), "ReadClassicControl"}, {ClassicControlRead{ClassicRead::NotControl, ""}, "DecodeBatch"}}},
      // Packet batches.
      {"a Home device's batch is delivered", kHomeHost,
       gated(GateChecked{std::nullopt, true, true}, "AuthorizeBatch") +
           Steps{{Authorized{true}, "Deliver"}, {Done{}, "Next"}}},
      {"a Home client's batch from its host is delivered under its own authorization", kHomeClient,
       gated(GateChecked{std::nullopt, false, false}, "AuthorizeBatch") +
           Steps{{Authorized{true}, "Deliver"}, {Done{}, "Next"}}},
      {"a batch that does not decode is logged and counted", kHomeHost,
       {{from(Content::Batch), "DecodeBatch"},
        {BatchDecoded{0, "VPN packet batch is empty"}, kDropped},
        {Done{}, "Log(WARN limited mesh_vpn::service VPN batch dropped; error=VPN packet batch is empty)"},
        {Done{}, "Next"}}},
      {"a batch the sender gate refuses counts each packet", kHomeHost,
       gated(GateChecked{"client has not connected", false, false}, "CountActivity(3)") +
           Steps{{Done{}, "Log(WARN limited mesh_vpn::service remote tunnel policy drop; error=client has not connected)"},
                 {Done{}, "Next"}}},
      {"the mesh-only kind drops every batch", Facts{.home_host = true, .admission = true, .mesh = true, .packet_device = false},
       gated(GateChecked{std::nullopt, true, true}, "CountActivity(3)") +
           Steps{{Done{}, "Log(DEBUG mesh_vpn::service Home packets dropped while the service runs without a packet device)"},
                 {Done{}, "Next"}}},
      {"a classic client's batch is held to its lease", kClassicGateway,
       gated(GateChecked{std::nullopt, true, false}, "DeliverClassic") + Steps{{Done{}, "Next"}}},
      {"a batch from a lease without a Home session", kHomeHost,
       gated(GateChecked{std::nullopt, true, false}, kDropped) + Steps{{Done{}, "Next"}}},
      {"a host's batch from the gateway side (no lease) holds no authorization", kHomeHost,
       gated(GateChecked{std::nullopt, false, false}, kDropped) + Steps{{Done{}, "Next"}}},
      {"an unauthenticated batch", kHomeHost,
       Steps{{from(Content::Batch, false), "DecodeBatch"},
             {BatchDecoded{3, std::nullopt}, "CheckSenderGate"},
             {GateChecked{std::nullopt, true, true}, kDropped},
             {Done{}, "Next"}}},
      {"a batch whose authorization does not hold", kHomeHost,
       gated(GateChecked{std::nullopt, true, true}, "AuthorizeBatch") + Steps{{Authorized{false}, kDropped}, {Done{}, "Next"}}},
      // One machine, message after message; an answer nobody asked for.
      {"messages in a row, then the stop", kHomeHost,
       gated(GateChecked{std::nullopt, true, true}, "AuthorizeBatch") +
           Steps{{Authorized{true}, "Deliver"}, {Done{}, "Next"}} +
           Steps{{from(Content::Pairing), "RecordPairing(arrived)"},
                 {Done{}, "CheckEndpoint"},
                 {EndpointChecked{true}, "SubmitPairing"},
                 {Submitted{true}, "Next"},
                 {Stopped{}, "End(ok)"},
                 {from(Content::Pairing), "End(ok)"}}},
      {"an answer with no action asked ends the loop", kHomeHost,
       {{Done{}, "End(service state error: host loop: an answer came with no action asked)"}}},
      {"an answer of the wrong kind ends the loop", kHomeHost,
       {{from(Content::Batch), "DecodeBatch"}, {Done{}, "End(service state error: host loop: an answer that was not asked for)"}}},
  };
  for (const auto& c : cases) {
    // Stays in force for the whole iteration, so each failure below names its row; without it all
    // rows would report the same source line.
    SCOPED_TRACE(c.name);
    // A new machine for each row keeps rows independent. Within a row the state carries over,
    // which the row with several messages in sequence relies on: after the stop it sends another
    // pairing frame and still expects End(ok).
    HostLoopMachine machine(c.facts);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // Steps count from 0, so "step 2" is the third pair in the row, including those that came
      // from `live` or `gated`.
      SCOPED_TRACE(fmt::format("step {}", i));
      // A mismatch does not stop the row, and the remaining events are still fed in. Once the
      // machine has left the expected path, later steps may fail as a consequence, so start from
      // the lowest failing step.
      EXPECT_EQ(describe(machine.resume(c.steps[i].event)), c.steps[i].expected);
    }
  }
}

}  // namespace host_loop_machine_test
}  // namespace mesh_vpn::service::host_loop_machine
