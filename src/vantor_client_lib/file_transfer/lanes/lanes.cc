/*
 * Gives each peer a queue of its own and one task that sends from it, so waiting on one peer's
 * send does not hold up another's. Callers add frames under the lane's mutex and wake the task,
 * which pops one frame at a time and sends it unlocked. The task ends when it finds nothing to
 * send and no holds, and the next frame opens a fresh lane. The map, the task set and the drop
 * counter have no lock, so calls on TransferLanes must not overlap. Call stop before join_all, as
 * the task of a held lane keeps waiting.
 */
#include "vantor_client_lib/file_transfer/lanes/lanes.h"

#include <limits>

#include "common/hex.h"
#include "common/log.h"
#include "common/rt/select.h"
#include "vantor_client_lib/network/peer_sessions/live_send.h"

namespace vantor_client_lib::file_transfer::lanes {

boost::asio::awaitable<common::Result<void, common::Error>> ManagedSender::send(const std::string& peer,
                                                                              std::vector<std::uint8_t> frame) {
  auto sent = co_await network::peer_sessions::send_managed(manager_, local_, peer, std::move(frame));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return common::Result<void, common::Error>{};
}

boost::asio::awaitable<void> report_chunk(PeerLane& lane, common::rt::BoundedSender<ChunkReport>& reports,
                                          ChunkReport report) {
  for (;;) {
    // Both waits are registered before the looks, so neither wake-up is missed between them.
    auto woken = lane.wake.waiter();
    auto room = reports.room_waiter();
    {
      std::lock_guard lock(lane.mutex);
      // A stopping lane gives up its report, so the task can end even if nobody drains the channel
      // any more.
      if (lane.stopping) co_return;
    }
    auto sent = reports.try_send(std::move(report));
    if (sent) co_return;
    if (sent.error().closed()) {
      common::log::debug(kTarget, "file transfer chunk report dropped after engine stop",
                         {{"transfer", common::hex::encode(report.transfer)}});
      co_return;
    }
    report = std::move(sent.error().value);
    (void)co_await common::rt::first_of(common::rt::Race::Fixed, common::rt::arm::notified(woken),
                                        common::rt::arm::notified(room));
  }
}

boost::asio::awaitable<std::string> run(std::string peer, std::shared_ptr<PeerLane> lane,
                                        std::shared_ptr<FrameSender> sender,
                                        common::rt::BoundedSender<ChunkReport> reports, common::MonotonicClock clock) {
  // A task that ends any other way than by closing its lane (a send that threw, an abort) still
  // closes it, marked abandoned, so that the next frame for the peer opens a new lane that takes
  // over what waits here instead of queueing behind a lane nobody serves.
  struct CloseOnUnwind {
    PeerLane& lane;
    bool done = false;
    ~CloseOnUnwind() {
      if (done) return;
      std::lock_guard lock(lane.mutex);
      lane.closed = true;
      lane.abandoned = true;
    }
  } guard{*lane};
  for (;;) {
    auto woken = lane->wake.waiter();  // registered before the pop: a notify after it is kept
    std::optional<Popped> next;
    {
      std::lock_guard lock(lane->mutex);
      next = lane->queue.pop(lane->stopping);
      // The empty pop and the closing share one lock, so a caller finds either an open lane whose
      // task will look again or a closed one to replace. Split in two, a frame could land in a
      // queue that no task serves.
      if (!next && lane->holders == 0) {
        lane->closed = true;
        guard.done = true;
        break;
      }
    }
    if (!next) {
      co_await woken.wait();
      continue;
    }
    auto sent = co_await sender->send(peer, std::move(next->bytes));
    if (!next->is_chunk) {
      if (!sent)
        common::log::debug(kTarget, "file transfer control frame send failed", {{"error", sent.error().full_text()}});
      continue;
    }
    if (!sent)
      common::log::debug(kTarget, "file transfer chunk send failed",
                         {{"transfer", common::hex::encode(next->transfer)},
                          {"chunk", std::to_string(next->chunk)},
                          {"error", sent.error().full_text()}});
    // A chunk is reported even if its send failed, with the time read after the send. Waiting for
    // room here also holds back this peer's later frames.
    co_await report_chunk(*lane, reports, ChunkReport{next->transfer, next->chunk, clock()});
  }
  co_return peer;
}

TransferLanes::TransferLanes(boost::asio::any_io_executor executor, std::shared_ptr<FrameSender> sender,
                             common::rt::BoundedSender<ChunkReport> reports, common::MonotonicClock clock)
    : executor_(executor),
      sender_(std::move(sender)),
      reports_(std::move(reports)),
      clock_(std::move(clock)),
      peers_(0, common::siphash::Hasher{}),
      tasks_(std::move(executor)) {}

template <typename Push>
bool TransferLanes::open_lane(const std::string& peer, std::uint64_t holders, Push&& push) {
  reap();
  auto lane = std::make_shared<PeerLane>();
  lane->holders = holders;
  if (auto old = peers_.find(peer); old != peers_.end()) {
    // A lane whose task died passes on its frames and holds (its task will not touch it again).
    std::lock_guard lock(old->second->mutex);
    if (old->second->abandoned) {
      // Old frames stay ahead of the new one, which is pushed below. Holds add up: a retain that
      // replaces an abandoned lane with 2 holds gives 3.
      std::swap(lane->queue, old->second->queue);
      lane->holders += std::exchange(old->second->holders, 0);
    }
  }
  const bool queued = push(lane->queue);  // the task starts whether or not the frame fitted
  // The lock on the old lane ended with the block above, since this assignment may destroy that
  // lane and its mutex.
  peers_.insert_or_assign(peer, lane);
  tasks_.spawn(run(peer, lane, sender_, reports_, clock_));
  return queued;
}

template <typename Push>
bool TransferLanes::push(const std::string& peer, Push&& push) {
  if (auto found = peers_.find(peer); found != peers_.end()) {
    PeerLane& lane = *found->second;
    std::unique_lock lock(lane.mutex);
    if (!lane.closed) {
      // The callable may move the frame away, so it runs once on either path; a refusal is
      // returned, not tried again.
      const bool queued = push(lane.queue);
      lock.unlock();
      lane.wake.notify_one();
      return queued;
    }
  }
  // The closed lane's lock is released by now, which matters because open_lane locks the same
  // mutex.
  return open_lane(peer, 0, push);
}

void TransferLanes::enqueue_control(const std::string& peer, const TransferId& transfer, ControlKind kind,
                                    FrameOrigin origin, std::vector<std::uint8_t> frame) {
  const bool queued = push(peer, [&](LaneQueue& queue) { return queue.push_control(transfer, kind, origin, std::move(frame)); });
  if (queued) return;
  // Stays at the maximum instead of wrapping to 0. The caller gets no result, so the counter and
  // the log line are what tells of the drop.
  if (dropped_ < std::numeric_limits<std::uint64_t>::max()) ++dropped_;
  common::log::debug(kTarget, "file transfer control frame dropped at lane capacity",
                     {{"transfer", common::hex::encode(transfer)},
                      {"kind", std::string(name(kind))},
                      {"origin", std::string(name(origin))},
                      {"dropped", std::to_string(dropped_)},
                      {"limit", std::to_string(kLaneSlots)},
                      {"unsolicited_limit", std::to_string(kUnsolicitedLimit)}});
}

bool TransferLanes::enqueue_chunk(const std::string& peer, const TransferId& transfer, std::uint32_t chunk,
                                  std::vector<std::uint8_t> frame) {
  return push(peer, [&](LaneQueue& queue) { return queue.push_chunk(transfer, chunk, std::move(frame)); });
}

// A hold keeps the task waiting on an empty queue; each one needs a matching release, or the lane
// stays open until stop.
void TransferLanes::retain(const std::string& peer) {
  if (auto found = peers_.find(peer); found != peers_.end()) {
    PeerLane& lane = *found->second;
    std::unique_lock lock(lane.mutex);
    if (!lane.closed) {
      ++lane.holders;
      lock.unlock();
      lane.wake.notify_one();
      return;
    }
  }
  (void)open_lane(peer, 1, [](LaneQueue&) { return true; });
}

namespace {
// The wake-up makes the task look again at holds and stopping; it follows the unlock so that the
// task does not run into a held mutex.
template <typename F>
void with_lane(std::shared_ptr<PeerLane>& lane, F&& f) {
  {
    std::lock_guard lock(lane->mutex);
    f(*lane);
  }
  lane->wake.notify_one();
}
}  // namespace

void TransferLanes::release(const std::string& peer, const TransferId& transfer, bool drop_ack) {
  auto found = peers_.find(peer);
  if (found == peers_.end()) return;
  with_lane(found->second, [&](PeerLane& lane) {
    using enum ControlKind;
    // Refuse, Verdict and Stop are in neither list, so their removal is not asked for here; forget
    // names them as well.
    if (drop_ack) lane.queue.remove_transfer(transfer, {Offer, OfferReceived, Accept, Finish, Ack});
    else lane.queue.remove_transfer(transfer, {Offer, OfferReceived, Accept, Finish});
    // A release without a hold leaves 0 instead of wrapping.
    if (lane.holders > 0) --lane.holders;
  });
}

// Leaves the holds as they are, so a transfer that retained the lane still needs its release.
void TransferLanes::forget(const std::string& peer, const TransferId& transfer) {
  auto found = peers_.find(peer);
  if (found == peers_.end()) return;
  with_lane(found->second, [&](PeerLane& lane) {
    using enum ControlKind;
    lane.queue.remove_transfer(transfer, {Offer, OfferReceived, Accept, Refuse, Ack, Finish, Verdict, Stop});
  });
}

void TransferLanes::reap() {
  while (auto ended = tasks_.try_join_next()) {
    if (!*ended) continue;  // ended abnormally: its lane closed itself as abandoned
    auto found = peers_.find(**ended);
    if (found == peers_.end()) continue;
    bool closed;
    {
      std::lock_guard lock(found->second->mutex);
      // The name may belong to a newer lane by now: if the old task had closed its lane but was
      // not joined yet when open_lane ran, the map holds the open successor, which must stay. An
      // abandoned lane stays too, for open_lane to take over.
      closed = found->second->closed && !found->second->abandoned;
    }
    if (closed) peers_.erase(found);
  }
}

void TransferLanes::stop() {
  for (auto& [peer, lane] : peers_)
    with_lane(lane, [](PeerLane& l) {
      l.holders = 0;
      l.stopping = true;
    });
}

boost::asio::awaitable<void> TransferLanes::join_all() {
  co_await tasks_.join_all();
  reap();
}

bool TransferLanes::is_open(const std::string& peer) const {
  auto found = peers_.find(peer);
  if (found == peers_.end()) return false;
  std::lock_guard lock(found->second->mutex);
  return !found->second->closed;
}

}  // namespace vantor_client_lib::file_transfer::lanes
