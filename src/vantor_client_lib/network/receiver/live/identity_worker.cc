#include "vantor_client_lib/network/receiver/live/identity_worker.h"

#include <atomic>
#include <exception>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "common/log.h"
#include "common/rt/idle_turn.h"
#include "relay_lib/crypto/asymmetric/session_authentication/live_session_wait.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/schema/application_payload.h"
#include "relay_lib/short_id.h"
#include "vantor_client_lib/client/session/receive.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/peer_sessions/live_frames.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"
#include "vantor_client_lib/network/receiver/packet.h"

namespace vantor_client_lib::network::receiver::live {
namespace {

namespace asio = boost::asio;
namespace rt = common::rt;
namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace receive = client::session::receive;
using relay_lib::errors::PeerSessionRegistryError;
using FrameError = std::optional<std::string>;

struct AfterDelivery {
  std::atomic<bool> set{false};
  std::mutex mutex;
  std::function<void()> hook;
};
AfterDelivery& after_delivery() {
  static AfterDelivery hook;
  return hook;
}
void run_after_delivery() {
  auto& h = after_delivery();
  if (!h.set.load(std::memory_order_acquire)) return;
  std::function<void()> hook;
  {
    std::lock_guard lock(h.mutex);
    hook = h.hook;
  }
  if (hook) hook();
}

// Out of the worker's coroutine, whose frame would otherwise hold the log call's fields.
[[gnu::noinline]] void log_refused(const LiveLaneState& lane, const std::string& error) {
  common::log::warn(kTarget, "Live receive refused", {{"identity", relay_lib::short_id(lane.identity)}, {"error", error}});
}

std::string no_session() { return PeerSessionRegistryError{PeerSessionRegistryError::Kind::UnknownSession}.text(); }

// The endpoint's retirement signal, followed by the worker's waker while frames of that session
// come one after another.
struct EndpointFollow {
  std::shared_ptr<const sa::LiveSession> session;
  std::optional<rt::CancellationToken> retired;
  rt::CancellationToken follower;

  void track(StopWaker& waker, const std::shared_ptr<const sa::LiveSession>& next) {
    if (next == session) return;
    follower.cancel();
    session = next;
    retired = sa::retirement_token(*next);
    follower = retired ? waker.follow(*retired) : rt::CancellationToken();
  }
  ~EndpointFollow() { follower.cancel(); }
};

struct Worker {
  WorkerStart& start;
  EndpointFollow endpoint;
  // What a frame run in place threw: the worker's task throws it as it stops waiting, so that
  // the worker ends as one whose own frame threw.
  std::exception_ptr failure{};

  // The stop signals of a delivery of the current endpoint's frame.
  LaneStopRace stops() const {
    return LaneStopRace(start.signals, *start.waker, endpoint.retired ? &*endpoint.retired : nullptr);
  }
  receive::DownloadDelivery delivery(const LaneStopRace& stops, const std::optional<common::Instant>& live_deadline) const {
    return {.stops = &stops, .live_deadline = live_deadline, .clock = start.clock};
  }

  // Steps 7 to 13 of one frame; its error, or none when it was delivered. What runs between
  // its waits is in plain functions, so that the frame made for each call stays small enough for
  // the runtime's per-thread recycling.
  asio::awaitable<FrameError> process(const std::shared_ptr<DeliveryTables>& manager, LiveWorkerMessage& message) {
    LiveFrame& frame = message.frame;
    auto session = current_session(frame);
    if (!session) co_return std::move(session.error());
    endpoint.track(*start.waker, *session);
    const LaneStopRace frame_stops = stops();

    auto outcome = co_await receive::deliver_download(delivery(frame_stops, message.live_deadline), download_of(frame));
    if (auto* stop = std::get_if<Stop>(&outcome)) co_return std::string(text(*stop));
    auto& finished = std::get<receive::DeliveryResult>(outcome);
    if (!finished) co_return std::move(finished.error());
    run_after_delivery();
    if (auto handed = hand_to_sink(*manager, frame, **session, *finished)) co_return std::move(*handed);
    // (Named first: g++ 12 destroys a temporary argument of a co_await twice.)
    auto dispatching = dispatch_to_application(manager, message, frame_stops, std::move(*finished));
    co_return co_await std::move(dispatching);
  }

  // process() without a wait, for a frame run in place: its error, or an empty error when it
  // was delivered; none when a step would wait (the frame has no live sink, or its pacing would
  // hold it), with nothing taken from the frame.
  std::optional<FrameError> process_now(const DeliveryTables& manager, LiveFrame& frame,
                                        const std::optional<common::Instant>& live_deadline) {
    if (!frame.entry.live_sink) return std::nullopt;
    auto session = current_session(frame);
    if (!session) return FrameError(std::move(session.error()));
    endpoint.track(*start.waker, *session);
    const LaneStopRace frame_stops = stops();
    auto outcome = receive::deliver_download_now(delivery(frame_stops, live_deadline), download_of(frame));
    if (!outcome) return std::nullopt;
    if (auto* stop = std::get_if<Stop>(&*outcome)) return FrameError(std::string(text(*stop)));
    auto& finished = std::get<receive::DeliveryResult>(*outcome);
    if (!finished) return FrameError(std::move(finished.error()));
    run_after_delivery();
    // Always an answer: the frame has a live sink.
    return hand_to_sink(manager, frame, **session, *finished);
  }

  // The frame run as the next one the waiting worker takes: false, untouched, when the worker
  // would end instead (a stop, the manager gone) or a step would wait.
  bool run_now(LiveFrame& frame, const std::optional<common::Instant>& live_deadline) {
    if (failure || first_stop(start.signals)) return false;
    auto manager = start.manager.lock();
    if (!manager) return false;
    try {
      auto error = process_now(*manager, frame, live_deadline);
      if (!error) return false;
      if (*error) log_refused(*start.lane, **error);
    } catch (...) {
      failure = std::current_exception();
      start.waker->wake->notify_waiters();
    }
    return true;
  }

  // The frame's peer session as the registry holds it now, while it has not expired.
  static common::Result<std::shared_ptr<const sa::LiveSession>, std::string> current_session(const LiveFrame& frame) {
    const auto& registry = frame.entry.peer_sessions;
    std::shared_ptr<const sa::LiveSession> session =
        registry ? registry->sessions().session(frame.session_key()) : nullptr;
    if (!session) return std::unexpected(no_session());
    if (registry->manager()->now() >= session->deadline())
      return std::unexpected(sa::SessionEstablishmentError{sa::SessionEstablishmentError::Kind::Expired}.text());
    return session;
  }

  // After the delivery: the recipient's registration and the sender's endpoint checked again,
  // then the payload to the identity's live sink. Its error, or none when the sink took the
  // payload; none of the outer optional when the identity has no sink (the payload then goes to
  // the application, still in `delivered`).
  static std::optional<FrameError> hand_to_sink(const DeliveryTables& manager, LiveFrame& frame, const sa::LiveSession& session,
                                                receive::DeliveredPayload& delivered) {
    // The registration compared where it is kept, without a copy of its entry.
    bool current = false;
    manager.identities.with(frame.recipient.view(), [&](const IdentityEntry& e) { current = e.active == frame.entry.active; });
    if (!current) return FrameError("live receive identity changed during rate admission");
    const peer_sessions::LiveFrameHeader header{
        .session_id = session.session_id(), .expires_at = session.deadline(), .transcript_digest = session.transcript_digest()};
    // The sender's key as the envelope's decoding read it from the same text, when it did.
    auto endpoint_now = frame.packet.sender_key
                            ? peer_sessions::session_endpoint(manager, frame.recipient.view(), *frame.packet.sender_key, header)
                            : peer_sessions::session_endpoint(manager, frame.recipient.view(), delivered.sender, header);
    if (!endpoint_now) return FrameError(endpoint_now.error().text());
    if (!*endpoint_now) return FrameError(no_session());
    if (!frame.entry.live_sink) return std::nullopt;
    // The sink's answer is its own business: a sink that cannot take the payload says so itself.
    // The frame ends with this hand-over, so its recipient text goes with the payload.
    (void)frame.entry.live_sink->deliver(
        {.sender = std::move(delivered.sender),
         .recipient = frame.recipient,
         .payload = std::move(delivered.payload),
         .session_key = frame.session_key()});
    return FrameError();
  }

  // Without a live sink: the decoded data packet to the application, within the frame's bound.
  asio::awaitable<FrameError> dispatch_to_application(std::shared_ptr<DeliveryTables> manager, LiveWorkerMessage& message,
                                                      const LaneStopRace& frame_stops, receive::DeliveredPayload delivered) const {
    LiveFrame& frame = message.frame;
    auto decoded = relay_lib::schema::application_payload::decode_data_packet(delivered.payload);
    if (!decoded) co_return "unsupported live payload";
    const common::Instant bound = message.live_deadline.value_or(delivered.valid_until);
    packet::PacketContext context{.manager = std::move(manager),
                                  .target = std::string(frame.recipient.view()),
                                  .sender = std::move(delivered.sender),
                                  .value = static_cast<std::uint64_t>(frame.packet.signed_timestamp)};
    auto dispatched = co_await receive::dispatch_packet(delivery(frame_stops, message.live_deadline), bound,
                                                        packet::deliver_packet(std::move(*decoded), std::move(context)));
    if (auto* stop = std::get_if<Stop>(&dispatched)) co_return std::string(text(*stop));
    if (std::holds_alternative<receive::DispatchTimedOut>(dispatched)) co_return "live receive deadline expired";
    if (!std::get<bool>(dispatched)) co_return "invalid live payload";
    co_return std::nullopt;
  }

  void unblock() {
    if (start.lane->routing_blocked.exchange(false)) signal_lane_ready(start.lane, start.ready);
  }

  // The next queued message, or none when the worker is to end. While it waits, the worker is
  // reachable for frames run in place.
  asio::awaitable<std::optional<LiveWorkerMessage>> next();
};

}  // namespace

struct WorkerTurns::Idle {
  Worker* worker;
};

namespace {

asio::awaitable<std::optional<LiveWorkerMessage>> Worker::next() {
  for (;;) {
    auto waiter = start.waker->wake->waiter();
    if (first_stop(start.signals)) co_return std::nullopt;
    if (auto message = start.frames.try_receive()) co_return std::move(*message);
    if (start.frames.drained()) co_return std::nullopt;
    {
      WorkerTurns::Idle published{this};
      const common::rt::IdleTurn<WorkerTurns> idle(start.turns.get(), &published);
      co_await waiter.wait();
    }
    if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
  }
}

}  // namespace

bool run_in_idle_worker(WorkerTurns& turns, LiveFrame& frame, const std::optional<common::Instant>& live_deadline) {
  const auto* executor = turns.executor.target<asio::io_context::executor_type>();
  if (executor == nullptr || !executor->running_in_this_thread()) return false;
  std::unique_lock lock(turns.mutex, std::try_to_lock);
  if (!lock.owns_lock() || turns.idle == nullptr) return false;
  return turns.idle->worker->run_now(frame, live_deadline);
}

asio::awaitable<void> run_identity_worker(WorkerStart start) {
  start.waker->follow(start.signals);
  Worker worker{.start = start, .endpoint = {}};
  for (;;) {
    if (start.signals.shutdown.fired() || start.signals.identity_changed.fired()) co_return;
    if (start.lane->queued_frames.load() == 0) signal_lane_ready(start.lane, start.ready);
    auto message = co_await worker.next();
    if (!message) co_return;
    worker.unblock();
    auto manager = start.manager.lock();
    if (!manager) co_return;
    FrameError error = co_await worker.process(manager, *message);
    message.reset();
    start.lane->queued_frames.fetch_sub(1);
    if (error) log_refused(*start.lane, *error);
    worker.unblock();
  }
}

namespace testing {
void set_after_delivery(std::function<void()> hook) {
  auto& h = after_delivery();
  std::lock_guard lock(h.mutex);
  h.set.store(static_cast<bool>(hook), std::memory_order_release);
  h.hook = std::move(hook);
}
}  // namespace testing

}  // namespace vantor_client_lib::network::receiver::live
