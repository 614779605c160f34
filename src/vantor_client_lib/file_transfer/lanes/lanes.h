// The lanes of the file-transfer engine: one per peer, each with a task that sends the peer's
// queued frames one at a time through the managed send, control frames first (queue.h gives the
// order and the bounds). A lane lives while a transfer holds it or frames wait; the task closes it
// when it finds neither, and the next frame for that peer starts a new one.
//
//   lanes::TransferLanes lanes(executor, sender, std::move(report_sender));
//   lanes.retain(peer);                                           // a transfer with that peer began
//   lanes.enqueue_control(peer, id, ControlKind::Offer, FrameOrigin::Transfer, std::move(offer));
//   if (!lanes.enqueue_chunk(peer, id, 0, std::move(chunk))) treat_as_sent();
//   lanes.release(peer, id, /*drop_ack=*/false);                  // its ending frames still leave
//   lanes.stop();                                                 // control frames leave, chunks go
//
// Every member of TransferLanes is called from the engine's task alone; a lane's task shares only
// its PeerLane, under the lane's mutex, which is never held across a send or a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/instant.h"
#include "common/result.h"
#include "common/rt/channel.h"
#include "common/rt/notify.h"
#include "common/rt/task_set.h"
#include "common/siphash.h"
#include "vantor_client_lib/file_transfer/lanes/queue.h"

namespace vantor_client_lib::network {
class NetworkManager;
}

namespace vantor_client_lib::file_transfer::lanes {

inline constexpr std::string_view kTarget = "vantor_client_lib::file_transfer::lanes";

// When a chunk's send ended (whether or not it succeeded): the chunk window's send time.
struct ChunkReport {
  TransferId transfer{};
  std::uint32_t chunk = 0;
  common::Instant sent;
};

// The send a lane makes of one encoded frame to a peer.
class FrameSender {
 public:
  virtual ~FrameSender() = default;
  virtual boost::asio::awaitable<common::Result<void, common::Error>> send(const std::string& peer,
                                                                         std::vector<std::uint8_t> frame) = 0;
};

// The relay client's managed send from one registered identity.
class ManagedSender final : public FrameSender {
 public:
  ManagedSender(std::shared_ptr<network::NetworkManager> manager, std::string local)
      : manager_(std::move(manager)), local_(std::move(local)) {}
  boost::asio::awaitable<common::Result<void, common::Error>> send(const std::string& peer,
                                                                 std::vector<std::uint8_t> frame) override;

 private:
  std::shared_ptr<network::NetworkManager> manager_;
  std::string local_;
};

struct PeerLane {
  common::rt::Notify wake;  // keeps one permit: a notify before the task's wait is not lost
  std::mutex mutex;
  // Behind `mutex`:
  LaneQueue queue;
  std::uint64_t holders = 0;
  bool stopping = false;
  bool closed = false;
  bool abandoned = false;  // closed because its task ended abnormally: its frames and holders pass on
};

// The lane's task: sends until the lane is empty and unheld, then closes it and gives its peer.
boost::asio::awaitable<std::string> run(std::string peer, std::shared_ptr<PeerLane> lane,
                                        std::shared_ptr<FrameSender> sender,
                                        common::rt::BoundedSender<ChunkReport> reports, common::MonotonicClock clock);
// Delivers one report, waiting for room; gives up once the lane is stopping.
boost::asio::awaitable<void> report_chunk(PeerLane& lane, common::rt::BoundedSender<ChunkReport>& reports,
                                          ChunkReport report);

class TransferLanes {
 public:
  TransferLanes(boost::asio::any_io_executor executor, std::shared_ptr<FrameSender> sender,
                common::rt::BoundedSender<ChunkReport> reports, common::MonotonicClock clock = common::Instant::now);
  TransferLanes(const TransferLanes&) = delete;
  TransferLanes& operator=(const TransferLanes&) = delete;

  // A refused frame is counted and logged at DEBUG; the caller is not told.
  void enqueue_control(const std::string& peer, const TransferId& transfer, ControlKind kind, FrameOrigin origin,
                       std::vector<std::uint8_t> frame);
  // False when the lane refused the chunk (128 waiting); nothing is logged.
  bool enqueue_chunk(const std::string& peer, const TransferId& transfer, std::uint32_t chunk,
                     std::vector<std::uint8_t> frame);
  void retain(const std::string& peer);
  // The transfer's chunks and its Offer, OfferReceived, Accept, Finish (and Ack when `drop_ack`)
  // go; its Refuse, Verdict, Stop (and Ack otherwise) still leave. One hold less.
  void release(const std::string& peer, const TransferId& transfer, bool drop_ack);
  // Everything of the transfer goes; the holds stay.
  void forget(const std::string& peer, const TransferId& transfer);
  // Takes the ended lane tasks and drops the closed lanes they leave.
  void reap();
  // Engine stop: every lane unheld and stopping; its control frames still leave, its chunks go.
  void stop();
  // Completes once every lane task has ended (after stop(), once their control frames left).
  boost::asio::awaitable<void> join_all();

  std::uint64_t dropped() const { return dropped_; }
  // The peer has a lane that takes frames (tests look, the engine needs not).
  bool is_open(const std::string& peer) const;
  std::size_t lane_count() const { return peers_.size(); }
  std::size_t task_count() const { return tasks_.size(); }

 private:
  template <typename Push>
  bool open_lane(const std::string& peer, std::uint64_t holders, Push&& push);
  template <typename Push>
  bool push(const std::string& peer, Push&& push);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<FrameSender> sender_;
  common::rt::BoundedSender<ChunkReport> reports_;
  common::MonotonicClock clock_;
  std::unordered_map<std::string, std::shared_ptr<PeerLane>, common::siphash::Hasher, std::equal_to<>> peers_;
  common::rt::TaskSet<std::string> tasks_;
  std::uint64_t dropped_ = 0;
};

}  // namespace vantor_client_lib::file_transfer::lanes
