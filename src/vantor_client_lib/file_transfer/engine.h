// The file-transfer engine: whole files between this relay identity and the peers of its peer
// set, one engine task that owns every transfer, and the handle through which its owner drives it.
// The handle never waits: each operation looks at the shared registry and tries to queue one
// command for the task; its answer is a FileTransferError code (255: done).
//
//   auto engine = file_transfer::engine::start(manager, local, std::move(frames), events, peers,
//                                              file_transfer::TransferTimings::sharing_link());
//   if (!engine) return fail(engine.error());                 // the timings are out of range
//   auto sent = engine->send(peer, "photo.jpg", "image/jpeg", std::move(fd));  // the new transfer's id
//   engine->accept(peer, offered_id, std::move(sink_fd));     // after offer_arrived
//   engine->commit(peer, id, true);                           // after download_verified
//   co_await std::move(*engine).shutdown(file_transfer::StopReason::None);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "common/rt/oneshot.h"
#include "common/rt/watch.h"
#include "common/unique_fd.h"
#include "vantor_client_lib/file_transfer/error.h"
#include "vantor_client_lib/file_transfer/io.h"
#include "vantor_client_lib/file_transfer/registry.h"
#include "vantor_client_lib/file_transfer/timings.h"
#include "vantor_client_lib/file_transfer/window.h"

namespace common::rt {
class Runtime;
}

namespace vantor_client_lib::network {
class NetworkManager;
}

namespace vantor_client_lib::file_transfer::lanes {
class FrameSender;
}

namespace vantor_client_lib::file_transfer {

inline constexpr std::uint8_t kSuccess = 255;
inline constexpr std::size_t kCommandCapacity = 16;
inline constexpr std::uint64_t kMaxOutgoing = 8;
inline constexpr std::uint64_t kMaxOutgoingPerPeer = 2;

// The reasons a transfer's terminal frame can carry, by position; None (no reason of the
// caller's) stands for EngineStopped, and so does any value outside the nine (frames cannot
// carry one).
enum class StopReason : std::uint8_t {
  Cancelled = 0,
  Busy = 1,
  PeerLeft = 2,
  Unused = 3,
  TimedOut = 4,
  SourceFailed = 5,
  StorageFailed = 6,
  DigestMismatch = 7,
  EngineStopped = 8,
  None = 255,
};
constexpr std::uint8_t position(StopReason reason) {
  const auto value = static_cast<std::uint8_t>(reason);
  return value <= 8 ? value : std::uint8_t{8};
}

// One file-transfer frame from the relay network for this engine's identity.
struct InboundFrame {
  std::string sender;
  std::vector<std::uint8_t> bytes;
};

// The calls an engine makes to its owner, from its task alone.
class FileTransferEvents {
 public:
  virtual ~FileTransferEvents() = default;
  virtual void offer_arrived(const std::string& peer, const std::string& name,
                             const std::optional<std::string>& media_type, const TransferId& id, std::uint64_t size) = 0;
  virtual void download_verified(const TransferId& id) = 0;
  // The registry changed during the task's last event.
  virtual void changed() = 0;
};

namespace command {
struct Send {
  std::string peer;
  window::OfferFields offer;
  std::shared_ptr<io::PositionalFile> file;
  TransferId id{};
};
struct Accept {
  std::string peer;
  TransferId id{};
  std::shared_ptr<io::PositionalFile> sink;
};
struct Refuse {
  std::string peer;
  TransferId id{};
  std::uint8_t reason = 0;
};
struct Cancel {
  std::string peer;
  TransferId id{};
};
struct Commit {
  std::string peer;
  TransferId id{};
  bool committed = false;
};
}  // namespace command
using EngineCommand = std::variant<command::Send, command::Accept, command::Refuse, command::Cancel, command::Commit>;

// What an engine runs on and sends through: the relay client's runtime, its managed send, the
// identity's upload rate and the clock of its timers. `start` with a network manager fills it
// from the manager; tests hand in a send of their own and a clock they move.
struct EngineRoad {
  common::rt::Runtime* runtime = nullptr;
  std::shared_ptr<const void> runtime_holder;
  std::shared_ptr<lanes::FrameSender> sender;
  std::function<std::optional<std::uint64_t>()> upload_rate;
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();
};

// The channels between the handle and the engine task.
struct EngineLink {
  common::rt::BoundedSender<EngineCommand> commands;
  std::shared_ptr<common::rt::Watch<std::pair<PeerSet, std::uint8_t>>> peers;
  std::shared_ptr<common::rt::Watch<std::uint8_t>> accepting;
  std::optional<common::rt::oneshot::Sender<std::uint8_t>> stop;
  // Carries an empty text once the task ended normally, else what it threw; dropped when it
  // was aborted.
  std::optional<common::rt::oneshot::Receiver<std::string>> joined;
};

class FileTransferEngine {
 public:
  FileTransferEngine(EngineLink link, std::shared_ptr<TransferRegistry> registry);
  FileTransferEngine(FileTransferEngine&&) noexcept;
  FileTransferEngine& operator=(FileTransferEngine&&) = delete;
  FileTransferEngine(const FileTransferEngine&) = delete;
  FileTransferEngine& operator=(const FileTransferEngine&) = delete;
  // Without shutdown the task stops as with reason None.
  ~FileTransferEngine();

  std::uint8_t commit(const std::string& peer, const TransferId& id, bool committed);
  std::uint8_t cancel(const std::string& peer, const TransferId& id);
  void set_accepting(std::uint8_t flag);
  void set_peers(PeerSet peers, StopReason reason);
  std::vector<TransferSnapshot> transfers() const;

  // The application's operations. `send` offers the open regular file under `name`: the new
  // transfer's id, or UnknownPeer, PeerBusy (2 outgoing to that peer), Capacity (8 outgoing, or
  // the queue full), TooLarge (above 4 GiB), InvalidName, NotSeekable (not a regular file),
  // Stopped.
  common::Result<TransferId, FileTransferError> send(const std::string& peer, const std::string& name,
                                                     const std::optional<std::string>& media_type, common::UniqueFd file);
  // Accepts an undecided offer into `sink` (written from its start); TooLarge when the sink's
  // file system has no room for the offered size (the caller then refuses it with StorageFailed).
  std::uint8_t accept(const std::string& peer, const TransferId& id, common::UniqueFd sink);
  std::uint8_t refuse(const std::string& peer, const TransferId& id, StopReason reason);

  // Stops the task (every active transfer stopped with `reason`, one Stop to its peer) and
  // waits until it has ended.
  boost::asio::awaitable<void> shutdown(StopReason reason) &&;

  const std::shared_ptr<TransferRegistry>& registry() const { return registry_; }

 private:
  // The record's code for an operation on (peer, id) allowed in `allowed` statuses.
  std::uint8_t check(const std::string& peer, const TransferId& id, std::initializer_list<TransferStatus> allowed,
                     std::uint8_t direction_mask = 3) const;
  std::uint8_t queue(EngineCommand command);

  EngineLink link_;
  std::shared_ptr<TransferRegistry> registry_;
};

namespace engine {

inline constexpr std::string_view kTarget = "vantor_client_lib::file_transfer::engine";

// Checks the timings, then builds the engine's state and spawns its task on the road's runtime.
// InvalidTimings, with nothing started, when the timings fail their check.
common::Result<FileTransferEngine, FileTransferError> start(EngineRoad road, std::string local,
                                                            common::rt::Receiver<InboundFrame> frames,
                                                            std::shared_ptr<FileTransferEvents> events, PeerSet peers,
                                                            const TransferTimings& timings);
// The same on the relay client: its runtime, its managed send from `local`, its upload rate.
common::Result<FileTransferEngine, FileTransferError> start(std::shared_ptr<network::NetworkManager> manager,
                                                            std::string local, common::rt::Receiver<InboundFrame> frames,
                                                            std::shared_ptr<FileTransferEvents> events, PeerSet peers,
                                                            const TransferTimings& timings);

}  // namespace engine

}  // namespace vantor_client_lib::file_transfer
