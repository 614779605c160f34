// The mesh engine: the VPN identity joined to the relay network (its network manager, event
// handler, readiness record, start-up baseline and own tasks, made by mesh::start_engine and
// taken off the network by mesh::stop_transport), and its incoming side: the five bounded lanes
// that payloads delivered to the VPN identity are sorted into by their file identifier, the
// set-once peer filter, and the sink the relay client delivers to, which never waits (a full lane
// drops and counts the payload).
//
//   auto started = co_await mesh::start_engine(inputs, services);   // (engine, lane receivers)
//   auto endpoint = started->engine->home_sender_endpoint(sender, session_key);
//   co_await mesh::stop_transport(*started->engine);
//
//   auto lanes = engine::MeshEngine::new_lanes();
//   auto sink = std::make_shared<engine::MeshIncomingSink>(std::move(lanes.senders), runtime);
//   manager->set_live_sink(identity, sink, ...);          // the relay client delivers to it
//   auto message = co_await lanes.receivers.control.receive();
//   lanes.receivers.peer_filter->set(host_identity);      // from then on only the host is admitted
//
// Lanes and capacities: management 8 ("VLVM"), control 256 ("VLVC"), default 256 (every other
// payload of an admitted sender), home_directory 16 ("VLHD"), file_transfer 128 ("VLFT", from any
// sender). Host pairing messages ("VLHP") are dropped and counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/once_cell.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/mesh/phase_summary.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "vantor_client_lib/application.h"

namespace mesh_vpn::status {
class VpnRuntimeState;
}
namespace vantor_client_lib::network {
class NetworkManager;
}
namespace mesh_vpn::mesh {
class RelayClientHandle;
}
namespace mesh_vpn::mesh::timing {
class HeldResolution;
}
namespace mesh_vpn::mesh {
class DirectSend;
}
namespace mesh_vpn::mesh::evidence {
class AdmissionEvidence;
class AdmissionHistory;
}

namespace mesh_vpn::mesh::engine {

// What a payload is, by its file identifier: read once, as the sink sorts it into its lane, and
// carried with it so that its consumer need not find out again.
enum class IncomingKind : std::uint8_t {
  Data,           // every other payload (VPN packet batches): the default lane
  Pairing,        // "VLPA", a pairing frame: the default lane
  Control,        // "VLVC", a VPN or Home control message: the control lane
  Management,     // "VLVM"
  HomeDirectory,  // "VLHD"
};
IncomingKind incoming_kind(std::span<const std::uint8_t> payload);

// One payload received from the relay network.
struct MeshIncomingMessage {
  std::string sender;  // the sender's identity text, as delivered
  std::vector<std::uint8_t> payload;
  // The relay delivery: the key of the authenticated peer session the payload came over; none
  // for a delivery without an authenticated session.
  std::optional<admission::home_authorization::SessionKey> session_key{};
  // Default-lane messages only: runs from the moment the payload entered the lane; a message
  // dropped with it still running records a cancelled observation.
  std::optional<relay_lib::metrics::receive_phases::ReceivePhaseTimer> receive_phase;
  std::uint64_t sequence = 0;          // payloads the sink had received before this one
  IncomingKind kind = IncomingKind::Data;
};

// The turn of the default lane's consumer (the host loop) while it waits with nothing queued: the
// sink hands it a payload in place (run_in_idle_loop) instead of queueing it and waking the
// consumer's task. Shared by the lanes' two ends.
struct IncomingTurns {
  // The waiting consumer: `take` runs its step for the message in the caller, under `mutex`, and
  // answers true (the message taken), or false with the message untouched (to be queued).
  class Idle {
   public:
    virtual bool take(MeshIncomingMessage& message) = 0;

   protected:
    ~Idle() = default;
  };
  std::mutex mutex;
  Idle* idle = nullptr;                    // behind `mutex`: none while the consumer runs
  boost::asio::any_io_executor executor{};  // behind `mutex`: the waiting consumer's
};

// The message handed to the waiting consumer of `turns` in place: false, untouched, unless the
// consumer waits, on this thread (its executor's), with nothing else queued for it, and takes it.
// Never reached again from inside a turn it runs.
bool run_in_idle_loop(IncomingTurns& turns, MeshIncomingMessage& message);

// An element of the file-transfer lane.
struct FileTransferDelivery {
  std::string sender;  // the sender's identity text, as delivered
  std::vector<std::uint8_t> payload;
};

// A set-once identity: while unset every sender is admitted, once set only that identity. It
// changes at most once and never back.
class PeerFilter {
 public:
  // False, and nothing changed, when an identity is set already.
  bool set(std::vector<std::uint8_t> identity) { return identity_.set(std::move(identity)); }
  bool admits(std::string_view sender) const;

 private:
  common::OnceCell<std::vector<std::uint8_t>> identity_;
};

inline constexpr std::size_t kManagementLaneCapacity = 8;
inline constexpr std::size_t kControlLaneCapacity = 256;
inline constexpr std::size_t kDefaultLaneCapacity = 256;
inline constexpr std::size_t kHomeDirectoryLaneCapacity = 16;
inline constexpr std::size_t kFileTransferLaneCapacity = 128;

struct IncomingChannels {
  std::shared_ptr<PeerFilter> peer_filter;            // the sink's handle
  std::shared_ptr<PeerFilter> receivers_peer_filter;  // the same filter, kept with the receivers
  common::rt::BoundedSender<MeshIncomingMessage> home_directory_sender;
  common::rt::Receiver<MeshIncomingMessage> home_directory_receiver;
  common::rt::BoundedSender<FileTransferDelivery> file_transfer_sender;
  common::rt::Receiver<FileTransferDelivery> file_transfer_receiver;
};

// The sending ends, as the sink holds them.
struct LaneSenders {
  common::rt::BoundedSender<MeshIncomingMessage> management;
  common::rt::BoundedSender<MeshIncomingMessage> control;
  common::rt::BoundedSender<MeshIncomingMessage> default_lane;
  std::shared_ptr<PeerFilter> peer_filter;
  common::rt::BoundedSender<MeshIncomingMessage> home_directory;
  common::rt::BoundedSender<FileTransferDelivery> file_transfer;
  std::shared_ptr<IncomingTurns> turns = nullptr;  // none: every message is queued
};

// The receiving ends, with the second handle on the peer filter; each lane closes when its
// receiver is dropped.
struct LaneReceivers {
  common::rt::Receiver<MeshIncomingMessage> management;
  common::rt::Receiver<MeshIncomingMessage> control;
  common::rt::Receiver<MeshIncomingMessage> default_lane;
  std::shared_ptr<PeerFilter> peer_filter;
  common::rt::Receiver<MeshIncomingMessage> home_directory;
  common::rt::Receiver<FileTransferDelivery> file_transfer;
  std::shared_ptr<IncomingTurns> turns = nullptr;
};

struct MeshIncomingLanes {
  LaneSenders senders;
  LaneReceivers receivers;
};

class MeshEngineEvents;

// One VPN identity on the relay network. Shared by the run that started it; the relay client
// and its tasks never keep it alive. After mesh::stop_transport it is inert (token cancelled,
// identity unregistered, relay client shut down) but stays valid; dropping the last handle
// cancels the token, releases the timer resolution and leaves its own tasks to end by themselves.
class MeshEngine final : public admission::home_authorization::EndpointAuthority {
 public:
  // An unset peer filter with its two handles, the Home directory lane (16 messages) and the
  // file-transfer lane (128).
  static IncomingChannels new_channels();
  // The five lanes and an unset peer filter shared by both ends.
  static MeshIncomingLanes new_lanes();

  struct Parts {
    std::string registered_identity;
    phase_summary::Baseline baseline;
    std::shared_ptr<vantor_client_lib::network::NetworkManager> manager;
    std::shared_ptr<MeshEngineEvents> events;
    std::shared_ptr<RelayClientHandle> relay;
    std::shared_ptr<PeerFilter> peer_filter;
    std::shared_ptr<status::VpnRuntimeState> runtime;
    // The stop's deadline for the engine's own tasks.
    std::shared_ptr<common::rt::Clock> clock;
    std::unique_ptr<timing::HeldResolution> resolution;
    // The relay client's circuit-only send to a peer; none: every send fails "Not connected".
    std::shared_ptr<DirectSend> direct_send{};
    // The admission requests awaiting their response, and the recent refusals.
    std::shared_ptr<evidence::AdmissionEvidence> evidence{};
    std::shared_ptr<evidence::AdmissionHistory> history{};
  };
  explicit MeshEngine(Parts parts);
  ~MeshEngine() override;
  MeshEngine(const MeshEngine&) = delete;
  MeshEngine& operator=(const MeshEngine&) = delete;

  // The key under which the identity, its sink and its announcement are installed.
  const std::string& registered_identity() const { return parts_.registered_identity; }
  const phase_summary::Baseline& baseline() const { return parts_.baseline; }
  const std::shared_ptr<vantor_client_lib::network::NetworkManager>& network_manager() const { return parts_.manager; }
  const std::shared_ptr<MeshEngineEvents>& events() const { return parts_.events; }
  const std::shared_ptr<RelayClientHandle>& relay() const { return parts_.relay; }
  const std::shared_ptr<PeerFilter>& peer_filter() const { return parts_.peer_filter; }
  const std::shared_ptr<status::VpnRuntimeState>& runtime() const { return parts_.runtime; }
  const std::shared_ptr<common::rt::Clock>& clock() const { return parts_.clock; }
  const std::shared_ptr<DirectSend>& direct_send() const { return parts_.direct_send; }
  const std::shared_ptr<evidence::AdmissionEvidence>& evidence() const { return parts_.evidence; }
  const std::shared_ptr<evidence::AdmissionHistory>& history() const { return parts_.history; }
  // Cancelled by the stop and by the drop; the engine's own tasks end on it.
  const common::rt::CancellationToken& token() const { return token_; }

  // Starts one of the engine's own tasks: the stop waits for them up to 3 s after cancelling the
  // token, then aborts what still runs.
  void spawn(boost::asio::awaitable<void> task);

  // The authenticated endpoint of the peer session `sender` established with this identity under
  // `session_key`, and whether an endpoint is still that live session. Both fail with `Security`
  // "Home payload has no matching live authenticated endpoint" once the token is cancelled, and
  // whenever the relay client holds no such usable session (its own error is dropped). Never wait.
  common::Result<admission::home_authorization::AdmittedEndpoint, VpnError> home_sender_endpoint(
      std::string_view sender, const admission::home_authorization::SessionKey& session_key) const override;
  common::Result<void, VpnError> check_home_endpoint(
      const admission::home_authorization::AdmittedEndpoint& endpoint) const override;

  struct Tasks;  // the task list and its asynchronous lock (transport_stop.cc)
  Tasks& tasks() const { return *tasks_; }

 private:
  Parts parts_;
  common::rt::CancellationToken token_;
  std::unique_ptr<Tasks> tasks_;
};

// The VPN identity's live-receive sink. Safe to call from several delivery tasks at once: it
// shares only the lanes, an atomic counter and the runtime's atomic counters, and never waits.
class MeshIncomingSink final : public vantor_client_lib::LiveReceiveSink {
 public:
  MeshIncomingSink(LaneSenders lanes, std::shared_ptr<status::VpnRuntimeState> runtime);

  // Routes the payload; logs DEBUG "VPN incoming queue closed" when its lane (control or
  // default) is closed. Always takes the payload: a refusal never reaches the relay client.
  bool deliver(vantor_client_lib::ReceivedPayload item) override;
  // False when the control or the default lane is closed; never waits.
  bool route_incoming(std::string sender, std::vector<std::uint8_t> payload,
                      std::optional<admission::home_authorization::SessionKey> session_key = std::nullopt);
  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }

 private:
  LaneSenders lanes_;
  std::atomic<std::uint64_t> received_{0};
  std::shared_ptr<status::VpnRuntimeState> runtime_;
};

}  // namespace mesh_vpn::mesh::engine
