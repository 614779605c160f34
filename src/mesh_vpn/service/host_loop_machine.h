// The host loop's dispatch of one incoming message as a state machine that does no input or
// output: each call of `resume` takes what happened and answers with the one thing to do next.
// The loop (service::run_host_loop) waits for the next message, reads what it is (the kind the
// engine's lane gave it, then its control frame decoded), feeds it to the machine as `Arrived`
// and carries the actions out, feeding back each answer, until the machine says `Next` (wait for
// the next message) or `End` (the loop ends). Tests drive the machine with sequences of events.
//
//   HostLoopMachine machine(facts);
//   Action next = machine.resume(Arrived{.content = Content::Pairing, .sender = "phone", .authenticated = true});
//   // RecordPairing{}: the loop records the arrival, then
//   next = machine.resume(Done{});                             // CheckEndpoint{}
//   next = machine.resume(EndpointChecked{true});              // SubmitPairing{}
//   next = machine.resume(Submitted{true});                    // Next{}
//
// An action other than `Next` and `End` is answered by the event named beside it before anything
// else is fed; `Next` and `End` are answered by the next `Arrived` (after `End` the loop feeds
// nothing more). The loop's end when its token is cancelled, and when a lane closes, are the
// events `Stopped` and `LaneClosed`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/log.h"
#include "mesh_vpn/admission/admission_precheck.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::service::host_loop_machine {

// What the loop is (fixed for the run).
struct Facts {
  bool home_host = false;
  bool admission = false;        // a gateway admission state is present
  bool classic_gateway = false;  // that admission is a classic gateway's
  bool mesh = false;             // a mesh is present to check endpoints with
  bool packet_device = false;    // none: the mesh-only kind
  // A Home client's own authorization with its host, and the host's identity.
  bool client_authorization = false;
  std::optional<std::string> gateway_identity{};
};

// What an incoming message is: its lane's kind, and for a control frame what it decoded as.
enum class Content : std::uint8_t {
  Pairing,           // a pairing frame
  AdmissionRequest,  // a Home admission request
  PresenceProbe,     // a Home presence probe
  HostAnswer,        // a Home admission acceptance or rejection (decoded on a Home client only)
  Classic,           // a control frame that is no Home control message
  Batch,             // anything else: a VPN packet batch
};

// A `Classic` frame as the classic control decoder read it.
enum class ClassicRead : std::uint8_t {
  Undecodable,        // the decoder's error (in `ClassicControlRead::error`)
  NotControl,         // no control frame at all
  ConnectionRequest,
  AdmissionResponse,  // an answer kind, which nobody sends a host
};

// What happened.
struct Arrived {
  Content content = Content::Batch;
  std::string sender{};
  bool authenticated = false;  // delivered over an authenticated peer session
  bool password = false;       // an admission request carrying an access password
};
struct Stopped {};     // the run's token was cancelled
struct LaneClosed {};  // an incoming lane closed
// Answers of actions.
struct Done {};  // the action was carried out
struct EndpointChecked {
  bool live = false;  // the sender has a live authenticated endpoint for the session
};
struct Submitted {
  bool accepted = false;  // false: the lane was full
};
struct Prechecked {
  admission::AdmissionPrecheck precheck{};
};
struct ProbeAnswered {
  std::optional<std::string> error{};  // the refusal or failure, as its text
};
struct Applied {
  std::optional<VpnError> ended{};  // the answer ends the loop with this error
};
struct ClassicControlRead {
  ClassicRead read = ClassicRead::NotControl;
  std::string error{};  // Undecodable: the decoder's error
};
struct IntakeAnswered {
  bool consumed = false;  // false: not a control message, left to the batch path
};
struct BatchDecoded {
  std::size_t packets = 0;
  std::optional<std::string> error{};
};
struct GateChecked {
  std::optional<std::string> error{};  // the sender gate's refusal, as its text
  bool home = false;                 // a host's Home (or classic) client: the gate holds its lease
  bool home_session = false;         // that lease holds a Home session
};
struct Authorized {
  bool valid = false;  // the batch's authorization holds for the sender's endpoint
};
using Event = std::variant<Arrived, Stopped, LaneClosed, Done, EndpointChecked, Submitted, Prechecked, ProbeAnswered,
                           Applied, ClassicControlRead, IntakeAnswered, BatchDecoded, GateChecked, Authorized>;

// What to do.
struct CountActivity {  // one unit of activity per dropped unit; Done
  std::size_t units = 1;
};
struct Log {  // a line of the service's log; limited: a WARN at most 10 a second per text (warn_limited); Done
  common::log::Level level = common::log::Level::Warn;
  std::string message{};
  std::vector<common::log::Field> fields{};
  bool limited = true;
  std::string target = "mesh_vpn::service";
};
struct CheckEndpoint {};  // the sender's live authenticated endpoint; EndpointChecked
struct RecordPairing {    // the pairing activity "arrived", or "dropped" with the reason; Done
  std::optional<std::string> dropped{};
};
struct SubmitPairing {};         // the pairing job to lane 0; Submitted
struct WipeFrame {};             // the frame's copy of the access password goes; Done
struct RefuseGatewayAdmission {};  // a classic gateway's refusal of a Home request, to lane 3; Submitted
struct Precheck {};              // Home admission's pre-check of the request; Prechecked
struct SubmitAdmission {         // the Home admission job; Submitted
  std::size_t lane = 0;
};
struct AnswerProbe {};           // the presence answer, inline; ProbeAnswered
struct ApplyHostAnswer {};       // a Home client applies its host's answer; Applied
struct OfferToClassicIntake {};  // a classic gateway's intake takes control messages; IntakeAnswered
struct ReadClassicControl {};    // the frame through the classic control decoder; ClassicControlRead
struct RefuseUnpaired {};        // a Home host's refusal of a classic connection request, to lane 3; Submitted
struct DecodeBatch {};           // the packet batch of the frame; BatchDecoded
struct CheckSenderGate {};       // the sender gate; GateChecked
struct DeliverClassic {};        // a classic client's packets, each held to its lease; Done
struct AuthorizeBatch {};        // the batch's authorization, bound to the sender's endpoint; Authorized
struct Deliver {};               // the batch through the Home packet path; Done
struct Next {};                  // the message is handled: wait for the next one
struct End {                     // the loop ends: with success, or the error
  std::optional<VpnError> error{};
};
using Action = std::variant<CountActivity, Log, CheckEndpoint, RecordPairing, SubmitPairing, WipeFrame,
                            RefuseGatewayAdmission, Precheck, SubmitAdmission, AnswerProbe, ApplyHostAnswer,
                            OfferToClassicIntake, ReadClassicControl, RefuseUnpaired, DecodeBatch, CheckSenderGate, DeliverClassic,
                            AuthorizeBatch, Deliver, Next, End>;

class HostLoopMachine {
 public:
  explicit HostLoopMachine(Facts facts) : facts_(std::move(facts)) {}

  Action resume(const Event& event);
  // The same for an arrival, which is not copied into an event.
  Action resume(const Arrived& message);

 private:
  // The answer the machine waits for: that of the action it gave last.
  enum class Step : std::uint8_t {
    Idle,             // the next Arrived (or Stopped, LaneClosed)
    Queued,           // Done, then the next queued action
    PairingRecorded,  // Done of the arrival's record
    PairingEndpoint,
    PairingSubmitted,
    HomeEndpoint,
    PasswordWiped,
    GatewayRefusalSubmitted,
    Prechecking,
    AdmissionSubmitted,
    ProbeAnswering,
    HostAnswerEndpoint,
    HostAnswerApplying,
    IntakeOffered,
    ClassicReading,
    UnpairedSubmitted,
    BatchDecoding,
    GateChecking,
    AuthorizingBatch,
    Ended,
  };
  struct Queued {
    Action action;
    Step awaits;  // Queued: answered by Done
  };

  Action arrived(const Arrived& message);
  Action answered(const Event& event);
  Action home_control_endpoint_live();
  Action admission_request();
  Action classic();
  Action classic_read(const ClassicControlRead& read);
  Action batch();
  Action gate_checked(const GateChecked& gate);
  // Gives the first action and keeps the others for the Done that answers each.
  Action then(std::initializer_list<Queued> actions);
  Action next_queued();
  // Counts `units` and, when a line is given, logs it after; then the message is handled.
  Action drop(std::size_t units, std::optional<Log> line = std::nullopt);
  Action drop_pairing(std::string reason);
  Action await(Step step, Action action);
  Action end(std::optional<VpnError> error);

  Facts facts_;
  Step step_ = Step::Idle;
  Arrived message_{};
  std::size_t packets_ = 0;
  std::vector<Queued> queued_;  // in reverse: the next is at the back
};

}  // namespace mesh_vpn::service::host_loop_machine

namespace mesh_vpn::service {
using host_loop_machine::HostLoopMachine;
}
