#include "mesh_vpn/mesh/engine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "common/log.h"
#include "common/rt/block_pool.h"
#include "common/rt/one_thread.h"
#include "common/rt/watch.h"
#include "mesh_vpn/mesh/engine_events.h"
#include "mesh_vpn/mesh/engine_tasks.h"
#include "mesh_vpn/mesh/relay_readiness.h"
#include "mesh_vpn/mesh/timing.h"
#include "mesh_vpn/status.h"
#include "relay_lib/crypto/asymmetric/kept_identity.h"
#include "vantor_client_lib/network/network_manager.h"
#include "vantor_client_lib/network/peer_sessions/live_frames.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

namespace mesh_vpn::mesh::engine {
namespace {

namespace metrics = relay_lib::metrics;

constexpr std::size_t kDataQueuePhase = 2;
constexpr std::string_view kNoEndpoint = "Home payload has no matching live authenticated endpoint";

namespace home_authorization = admission::home_authorization;
namespace peer_sessions = vantor_client_lib::network::peer_sessions;

// The relay client's hold on one peer session of the engine's identity: the session as the
// registration's registry held it, and that registration's watched flag.
class SessionLink final : public home_authorization::EndpointLink {
 public:
  SessionLink(peer_sessions::LiveFrame frame, std::shared_ptr<common::rt::Watch<bool>> active)
      : frame_(std::move(frame)), active_(std::move(active)) {}
  const peer_sessions::LiveFrame& frame() const { return frame_; }
  bool ended() const override {
    return !active_->snapshot().first || frame_.registry->sessions().session(frame_.header.session_id) != frame_.session;
  }
  // Wakes on the registration's end; a session replaced meanwhile is seen by ended() and by the
  // endpoint check of every packet path, not by this wait.
  std::optional<common::rt::Notify::Waiter> end_waiter() const override { return active_->change_waiter(); }
  boost::asio::awaitable<void> wait_ended() const override {
    for (;;) {
      auto [registered, version] = active_->snapshot();
      if (!registered || ended()) co_return;
      (void)co_await active_->changed(version);
    }
  }

 private:
  peer_sessions::LiveFrame frame_;
  std::shared_ptr<common::rt::Watch<bool>> active_;
};

// A message that was not taken: the lane was full (true) or closed (false).
template <typename T>
bool try_send(common::rt::BoundedSender<T>& lane, T item, bool& closed) {
  auto sent = lane.try_send(std::move(item));
  closed = !sent && sent.error().closed();
  return sent.has_value();
}

// A payload's file identifier (its bytes 4 to 8) as one word, read once for every comparison the
// routing makes; zero for a payload too short to carry one, which no identifier below equals.
using Identifier = std::uint32_t;
constexpr Identifier identifier(const char (&text)[5]) {
  return std::bit_cast<Identifier>(std::array<char, 4>{text[0], text[1], text[2], text[3]});
}
Identifier identifier_of(std::span<const std::uint8_t> payload) {
  Identifier id = 0;
  if (payload.size() >= 8) std::memcpy(&id, payload.data() + 4, sizeof id);
  return id;
}
constexpr Identifier kHostPairing = identifier("VLHP"), kFileTransfer = identifier("VLFT");

IncomingKind kind_of(Identifier id) {
  switch (id) {
    case identifier("VLVC"): return IncomingKind::Control;
    case identifier("VLPA"): return IncomingKind::Pairing;
    case identifier("VLHD"): return IncomingKind::HomeDirectory;
    case identifier("VLVM"): return IncomingKind::Management;
    default: return IncomingKind::Data;
  }
}

// Set while this thread runs a consumer's turn: a payload its step makes the sink route again is
// queued, not run inside the turn.
thread_local bool in_turn = false;

}  // namespace

bool run_in_idle_loop(IncomingTurns& turns, MeshIncomingMessage& message) {
  if (in_turn) return false;
  std::unique_lock lock(turns.mutex, std::try_to_lock);
  if (!lock.owns_lock() || turns.idle == nullptr) return false;
  namespace asio = boost::asio;
  using Pool = asio::io_context::executor_type;
  bool here = false;
  if (const auto* pool = turns.executor.target<Pool>()) {
    // Only a loop of one thread: on a pool the consumer's task may still be on its way into its
    // wait on another thread.
    here = pool->running_in_this_thread() && common::rt::deadline_detail::runs_on_one_thread(pool->context());
  } else if (const auto* strand = turns.executor.target<asio::strand<Pool>>()) {
    here = strand->running_in_this_thread();
  }
  if (!here) return false;
  in_turn = true;
  struct Leave {
    ~Leave() { in_turn = false; }
  } leave;
  return turns.idle->take(message);
}

bool PeerFilter::admits(std::string_view sender) const {
  const auto* identity = identity_.get();
  return identity == nullptr || std::ranges::equal(*identity, sender, {}, {}, [](char c) { return static_cast<std::uint8_t>(c); });
}

IncomingChannels MeshEngine::new_channels() {
  auto filter = std::make_shared<PeerFilter>();
  auto [directory_sender, directory_receiver] =
      common::rt::bounded_channel<MeshIncomingMessage>(kHomeDirectoryLaneCapacity);
  auto [transfer_sender, transfer_receiver] =
      common::rt::bounded_channel<FileTransferDelivery>(kFileTransferLaneCapacity);
  return IncomingChannels{
      .peer_filter = filter,
      .receivers_peer_filter = filter,
      .home_directory_sender = std::move(directory_sender),
      .home_directory_receiver = std::move(directory_receiver),
      .file_transfer_sender = std::move(transfer_sender),
      .file_transfer_receiver = std::move(transfer_receiver),
  };
}

MeshIncomingLanes MeshEngine::new_lanes() {
  auto [management_sender, management_receiver] =
      common::rt::bounded_channel<MeshIncomingMessage>(kManagementLaneCapacity);
  auto [control_sender, control_receiver] = common::rt::bounded_channel<MeshIncomingMessage>(kControlLaneCapacity);
  auto [default_sender, default_receiver] = common::rt::bounded_channel<MeshIncomingMessage>(kDefaultLaneCapacity);
  auto channels = new_channels();
  auto turns = std::make_shared<IncomingTurns>();
  return MeshIncomingLanes{
      .senders = LaneSenders{.management = std::move(management_sender),
                             .control = std::move(control_sender),
                             .default_lane = std::move(default_sender),
                             .peer_filter = channels.peer_filter,
                             .home_directory = std::move(channels.home_directory_sender),
                             .file_transfer = std::move(channels.file_transfer_sender),
                             .turns = turns},
      .receivers = LaneReceivers{.management = std::move(management_receiver),
                                 .control = std::move(control_receiver),
                                 .default_lane = std::move(default_receiver),
                                 .peer_filter = channels.receivers_peer_filter,
                                 .home_directory = std::move(channels.home_directory_receiver),
                                 .file_transfer = std::move(channels.file_transfer_receiver),
                                 .turns = turns},
  };
}

MeshEngine::MeshEngine(Parts parts)
    : parts_(std::move(parts)), tasks_(std::make_unique<Tasks>(parts_.manager->runtime)) {}

MeshEngine::~MeshEngine() {
  token_.cancel();
  // Tasks still listed are left to end by themselves, not aborted.
  std::unique_ptr<common::rt::TaskSet<void>> left;
  {
    std::lock_guard lock(tasks_->mutex);
    left = std::move(tasks_->set);
  }
  if (left && !left->empty()) {
    auto drain = [](std::unique_ptr<common::rt::TaskSet<void>> set) -> boost::asio::awaitable<void> {
      co_await set->join_all();
    };
    boost::asio::co_spawn(tasks_->executor, drain(std::move(left)), boost::asio::detached);
  }
}

void MeshEngine::spawn(boost::asio::awaitable<void> task) {
  std::lock_guard lock(tasks_->mutex);
  if (!tasks_->set) tasks_->set = std::make_unique<common::rt::TaskSet<void>>(tasks_->executor);
  tasks_->set->spawn(std::move(task));
}

common::Result<home_authorization::AdmittedEndpoint, VpnError> MeshEngine::home_sender_endpoint(
    std::string_view sender, const home_authorization::SessionKey& session_key) const {
  auto refused = [] { return std::unexpected(VpnError::security(std::string(kNoEndpoint))); };
  if (token_.is_cancelled()) return refused();
  const auto& manager = *parts_.manager;
  // Only the parts of the registration used here are copied out of its entry, all from the one
  // look-up, so the session is checked against the registration it was found in.
  decltype(vantor_client_lib::network::IdentityEntry::peer_sessions) registry;
  decltype(vantor_client_lib::network::IdentityEntry::active) active;
  decltype(vantor_client_lib::network::IdentityEntry::identity) identity;
  manager.identities.with(parts_.registered_identity, [&](const vantor_client_lib::network::IdentityEntry& e) {
    registry = e.peer_sessions;
    active = e.active;
    identity = e.identity;
  });
  if (!registry || !active || !identity) return refused();
  auto session = registry->sessions().session(session_key);
  if (!session) return refused();
  // The registry's own check of the session against its sender and this identity.
  const peer_sessions::LiveFrameHeader header{
      .session_id = session_key, .expires_at = session->deadline(), .transcript_digest = session->transcript_digest()};
  const auto* sender_key = relay_lib::crypto::asymmetric::kept_verifying_key(sender);
  if (sender_key == nullptr) return refused();
  const auto sender_bytes = sender_key->key.bytes();
  auto found = peer_sessions::frame_of_session(std::move(registry), identity->identity(), std::move(session), sender_bytes, header);
  if (!found || !*found) return refused();
  const auto deadline = header.expires_at.time_point();
  // One a batch: from the thread's kept blocks.
  return home_authorization::AdmittedEndpoint{
      .deadline = deadline,
      .session_key = session_key,
      .link = std::allocate_shared<const SessionLink>(common::rt::PoolAllocator<SessionLink>(), std::move(**found),
                                                      std::move(active)),
  };
}

common::Result<void, VpnError> MeshEngine::check_home_endpoint(const home_authorization::AdmittedEndpoint& endpoint) const {
  const auto* link = dynamic_cast<const SessionLink*>(endpoint.link.get());
  if (token_.is_cancelled() || link == nullptr || link->frame().header.session_id != endpoint.session_key ||
      link->frame().header.expires_at.time_point() != endpoint.deadline ||
      !peer_sessions::session_for_frame(*parts_.manager, parts_.registered_identity, link->frame())) {
    return std::unexpected(VpnError::security(std::string(kNoEndpoint)));
  }
  return {};
}

IncomingKind incoming_kind(std::span<const std::uint8_t> payload) { return kind_of(identifier_of(payload)); }

MeshIncomingSink::MeshIncomingSink(LaneSenders lanes, std::shared_ptr<status::VpnRuntimeState> runtime)
    : lanes_(std::move(lanes)), runtime_(std::move(runtime)) {}

bool MeshIncomingSink::deliver(vantor_client_lib::ReceivedPayload item) {
  // The sender's text goes on as the relay client made it, to every consumer.
  if (!route_incoming(std::move(item.sender), std::move(item.payload), item.session_key)) {
    common::log::debug("mesh_vpn::mesh::engine", "VPN incoming queue closed");
  }
  return true;
}

bool MeshIncomingSink::route_incoming(std::string sender, std::vector<std::uint8_t> payload,
                                      std::optional<admission::home_authorization::SessionKey> session_key) {
  const std::uint64_t sequence = received_.fetch_add(1, std::memory_order_relaxed);
  auto count = [&] { runtime_->record_activity(); };
  bool closed = false;
  const Identifier id = identifier_of(payload);

  if (id == kHostPairing) {
    count();  // no VPN consumer takes host pairing messages
    return true;
  }
  if (id == kFileTransfer) {
    if (!try_send(lanes_.file_transfer, FileTransferDelivery{std::move(sender), std::move(payload)}, closed) &&
        !closed) {
      count();
    }
    return true;
  }
  if (lanes_.peer_filter && !lanes_.peer_filter->admits(sender)) {
    count();
    return true;
  }
  const IncomingKind kind = kind_of(id);
  MeshIncomingMessage message{.sender = std::move(sender), .payload = std::move(payload), .session_key = session_key,
                              .receive_phase = {}, .sequence = sequence, .kind = kind};
  auto lane_of = [&]() -> common::rt::BoundedSender<MeshIncomingMessage>* {
    switch (kind) {
      case IncomingKind::HomeDirectory: return &lanes_.home_directory;
      case IncomingKind::Management: return &lanes_.management;
      case IncomingKind::Control: return &lanes_.control;
      case IncomingKind::Pairing:
      case IncomingKind::Data: break;
    }
    return nullptr;
  };
  if (auto* lane = lane_of()) {
    bool is_control = lane == &lanes_.control;
    if (try_send(*lane, std::move(message), closed)) return true;
    if (!closed) count();
    return !(closed && is_control);
  }

  // Every other payload: timed from the moment it enters the default lane.
  auto& timer = message.receive_phase.emplace(metrics::receive_phases::start_phase(metrics::SendPhaseMetrics::global(),
                                                                                    kDataQueuePhase));
  timer.add(metrics::ReceiveItem::DataQueueItems, 1);
  timer.add(metrics::ReceiveItem::EncodedBytes, message.payload.size());
  if (lanes_.turns && run_in_idle_loop(*lanes_.turns, message)) return true;
  auto sent = lanes_.default_lane.try_send(std::move(message));
  if (sent) return true;
  // The message came back with the refusal: its timer ends as failed.
  if (sent.error().value.receive_phase) sent.error().value.receive_phase->finish(metrics::Outcome::Failed);
  if (sent.error().full()) {
    count();
    return true;
  }
  return false;
}

}  // namespace mesh_vpn::mesh::engine
