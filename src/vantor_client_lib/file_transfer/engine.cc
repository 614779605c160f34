/*
 * Checks the application's transfer requests on the calling side and hands them as commands to one
 * engine task, which start wires up and spawns. The registry, guarded by its mutex and shared with
 * that task, lets a bad request be refused at once. Commands go through a bounded channel without
 * waiting, so a success code means queued, not carried out. The peer set and the accepting flag
 * travel through watches instead. Shutdown sends the stop reason, then waits for the text that the
 * task's completion handler sends.
 */
#include "vantor_client_lib/file_transfer/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>

#include "common/log.h"
#include "common/random.h"
#include "common/rt/runtime.h"
#include "relay_lib/schema/file_transfer.h"
#include "vantor_client_lib/file_transfer/chunk_length.h"
#include "vantor_client_lib/file_transfer/lanes/lanes.h"
#include "vantor_client_lib/file_transfer/task.h"
#include "vantor_client_lib/network/network_manager.h"

namespace vantor_client_lib::file_transfer {
namespace schema = relay_lib::schema::file_transfer;
using Kind = FileTransferError::Kind;

namespace {

std::uint8_t code(Kind kind) { return FileTransferError::of(kind).code(); }

}  // namespace

FileTransferEngine::FileTransferEngine(EngineLink link, std::shared_ptr<TransferRegistry> registry)
    : link_(std::move(link)), registry_(std::move(registry)) {}
FileTransferEngine::FileTransferEngine(FileTransferEngine&&) noexcept = default;
FileTransferEngine::~FileTransferEngine() = default;

// Tests a request against the registry's record and returns kSuccess or an error code. The lock
// ends with the call, so the answer describes that moment only; the transfer may have moved on by
// the time the task takes the command.
std::uint8_t FileTransferEngine::check(const std::string& peer, const TransferId& id,
                                       std::initializer_list<TransferStatus> allowed, std::uint8_t direction_mask) const {
  std::lock_guard lock(registry_->mutex);
  auto found = registry_->records.find(id);
  // A transfer that belongs to another peer is reported exactly like an identifier that does not
  // exist.
  if (found == registry_->records.end() || found->second.peer != peer) return code(Kind::UnknownTransfer);
  const TransferSnapshot& record = found->second;
  // The mask has one bit per direction: mask 2 is bit 1, so it admits a record of direction 1 (1
  // << 1 = 2) and refuses one of direction 0 (1 << 0 = 1).
  if ((direction_mask & (1u << record.direction)) == 0 || std::ranges::find(allowed, record.status) == allowed.end())
    return code(Kind::InvalidState);
  return kSuccess;
}

std::uint8_t FileTransferEngine::queue(EngineCommand command) {
  auto sent = link_.commands.try_send(std::move(command));
  if (sent) return kSuccess;
  // A full channel may take the command later; any other refusal is reported as the engine having
  // stopped.
  return sent.error().full() ? code(Kind::Capacity) : code(Kind::Stopped);
}

std::uint8_t FileTransferEngine::commit(const std::string& peer, const TransferId& id, bool committed) {
  if (auto checked = check(peer, id, {TransferStatus::Verified}); checked != kSuccess) return checked;
  return queue(command::Commit{.peer = peer, .id = id, .committed = committed});
}

std::uint8_t FileTransferEngine::cancel(const std::string& peer, const TransferId& id) {
  using S = TransferStatus;
  // A transfer in any status outside these four gives InvalidState, and nothing is queued.
  if (auto checked = check(peer, id, {S::Offered, S::OfferReceived, S::Sending, S::Finishing}); checked != kSuccess)
    return checked;
  return queue(command::Cancel{.peer = peer, .id = id});
}

void FileTransferEngine::set_accepting(std::uint8_t flag) { link_.accepting->store(flag); }

// The peers are stored twice: in the registry, where send looks them up directly, and in the
// watch, which carries them to the task together with the reason.
void FileTransferEngine::set_peers(PeerSet peers, StopReason reason) {
  {
    std::lock_guard lock(registry_->mutex);
    // This has to be a copy, since the same set is moved into the watch below.
    registry_->peers = peers;
  }
  link_.peers->store({std::move(peers), position(reason)});
}

std::vector<TransferSnapshot> FileTransferEngine::transfers() const {
  // The records are copied under the lock, so the caller gets a consistent picture that later
  // changes do not touch.
  std::lock_guard lock(registry_->mutex);
  std::vector<TransferSnapshot> out;
  out.reserve(registry_->records.size());
  for (const auto& [id, record] : registry_->records) out.push_back(record);
  return out;
}

// Refuses what can be judged here (peer, limits, file, offer), counts the transfer as outgoing and
// queues it. The returned identifier is the one the task works with.
common::Result<TransferId, FileTransferError> FileTransferEngine::send(const std::string& peer, const std::string& name,
                                                                       const std::optional<std::string>& media_type,
                                                                       common::UniqueFd file) {
  {
    std::lock_guard lock(registry_->mutex);
    if (!contains(registry_->peers, peer)) return std::unexpected(FileTransferError::of(Kind::UnknownPeer));
    auto mine = registry_->outgoing_per_peer.find(peer);
    if (mine != registry_->outgoing_per_peer.end() && mine->second >= kMaxOutgoingPerPeer)
      return std::unexpected(FileTransferError::of(Kind::PeerBusy));
    if (registry_->outgoing >= kMaxOutgoing) return std::unexpected(FileTransferError::of(Kind::Capacity));
  }
  struct stat st {};
  // Only a regular file passes; pipes, sockets and directories are refused, as is a descriptor
  // whose status cannot be read. The offer's size comes from this same call.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(FileTransferError::of(Kind::NotSeekable));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > schema::kMaxFileSize) return std::unexpected(FileTransferError::of(Kind::TooLarge));
  // Rounds up to whole chunks: 100,000 bytes give (100,000 + 49,151) / 49,152 = 3, exactly 49,152
  // bytes give 1, and an empty file gives 0.
  const auto chunks = static_cast<std::uint32_t>((size + kChunkBytes - 1) / kChunkBytes);
  // A view of the caller's string, used only for the validation; the command below carries its own
  // copy.
  std::optional<std::string_view> media;
  if (media_type) media = *media_type;
  // InvalidName covers every refusal of the offer, including one caused by the media type.
  if (!schema::validate_offer(name, media, size, chunks)) return std::unexpected(FileTransferError::of(Kind::InvalidName));

  const TransferId id = common::random::bytes<16>();
  {
    // Counted before the command is queued, because the task may take it the moment it is in the
    // channel.
    std::lock_guard lock(registry_->mutex);
    registry_->add_outgoing(peer);
  }
  const std::uint8_t queued =
      queue(command::Send{.peer = peer,
                          .offer = {.name = name, .media_type = media_type, .size = size, .chunk_count = chunks},
                          .file = std::make_shared<io::FdFile>(std::move(file)),
                          .id = id});
  if (queued == kSuccess) return id;
  {
    // No command reached the task, so the count raised above is taken back here.
    std::lock_guard lock(registry_->mutex);
    registry_->remove_outgoing(peer);
  }
  // queue answers with a code while this method needs a kind; besides success it returns only the
  // codes of Capacity and Stopped.
  return std::unexpected(FileTransferError::of(queued == code(Kind::Capacity) ? Kind::Capacity : Kind::Stopped));
}

std::uint8_t FileTransferEngine::accept(const std::string& peer, const TransferId& id, common::UniqueFd sink) {
  // Mask 2 limits this to transfers of direction 1, on top of the status test.
  if (auto checked = check(peer, id, {TransferStatus::OfferReceived}, 2); checked != kSuccess) return checked;
  std::uint64_t size = 0;
  {
    std::lock_guard lock(registry_->mutex);
    size = registry_->records.at(id).size;
  }
  struct statvfs fs {};
  // Asked through the sink's own descriptor, so the answer concerns the file system that the file
  // will be written to.
  if (::fstatvfs(sink.get(), &fs) != 0) return FileTransferError::io(io_category(errno)).code();
  __extension__ using Wide = unsigned __int128;
  // The 128-bit product cannot wrap, whatever the block count and size. With 10 available blocks
  // of 4,096 bytes, a transfer of 40,960 bytes is accepted and one of 40,961 gives TooLarge, so
  // that code can also mean a full disk.
  if (Wide{fs.f_bavail} * Wide{fs.f_frsize} < Wide{size}) return code(Kind::TooLarge);
  {
    // As in send, the count goes up before queueing and comes down again if the queue refuses.
    std::lock_guard lock(registry_->mutex);
    ++registry_->accepted;
  }
  const std::uint8_t queued =
      queue(command::Accept{.peer = peer, .id = id, .sink = std::make_shared<io::FdFile>(std::move(sink))});
  if (queued != kSuccess) {
    std::lock_guard lock(registry_->mutex);
    registry_->remove_accepted();
  }
  return queued;
}

std::uint8_t FileTransferEngine::refuse(const std::string& peer, const TransferId& id, StopReason reason) {
  if (auto checked = check(peer, id, {TransferStatus::OfferReceived}, 2); checked != kSuccess) return checked;
  return queue(command::Refuse{.peer = peer, .id = id, .reason = position(reason)});
}

// Callable only on an expiring engine, since it uses up the stop and join ends. Each is reset
// after use, so a repeated call sends nothing more and returns at once.
boost::asio::awaitable<void> FileTransferEngine::shutdown(StopReason reason) && {
  if (link_.stop) {
    (void)link_.stop->send(position(reason));
    link_.stop.reset();
  }
  if (!link_.joined) co_return;
  // Suspends until the engine task has ended, however long its own stopping takes.
  auto joined = co_await link_.joined->receive();
  link_.joined.reset();
  // An empty text is the normal end. A longer one is the message of the exception that ended the
  // task, and no value at all means that the sender went away without reporting.
  if (joined && joined->empty()) co_return;
  common::log::warn(engine::kTarget, "file transfer engine task ended abnormally",
                    {{"error", joined ? *joined : std::string("the engine task was aborted")}});
}

namespace engine {

common::Result<FileTransferEngine, FileTransferError> start(EngineRoad road, std::string local,
                                                            common::rt::Receiver<InboundFrame> frames,
                                                            std::shared_ptr<FileTransferEvents> events, PeerSet peers,
                                                            const TransferTimings& timings) {
  // Checked before any channel or task exists, so a refusal leaves nothing to undo.
  if (auto valid = timings.validate(); !valid) return std::unexpected(valid.error());
  auto text = std::make_shared<const std::string>(std::move(local));
  auto [command_tx, command_rx] = common::rt::bounded_channel<EngineCommand>(kCommandCapacity);
  auto [io_tx, io_rx] = io::io_event_channel();
  auto [report_tx, report_rx] = common::rt::bounded_channel<lanes::ChunkReport>(lanes::kLaneSlots);
  auto peer_watch = std::make_shared<common::rt::Watch<std::pair<PeerSet, std::uint8_t>>>(std::pair{peers, std::uint8_t{2}});
  auto accepting = std::make_shared<common::rt::Watch<std::uint8_t>>(std::uint8_t{1});
  auto [stop_tx, stop_rx] = common::rt::oneshot::channel<std::uint8_t>();
  auto [join_tx, join_rx] = common::rt::oneshot::channel<std::string>();
  // The registry and the watch start from the same peer set, as does the task's state below.
  auto registry = std::make_shared<TransferRegistry>(peers);

  common::rt::Runtime& runtime = *road.runtime;
  auto clock = road.clock;
  // The lanes read time through the engine's clock, so both follow the same one; the lambda holds
  // its own share of it.
  auto lanes = std::make_unique<lanes::TransferLanes>(runtime.executor(), road.sender, std::move(report_tx),
                                                      [clock] { return common::Instant(clock->now()); });
  auto core = FileTransferEngineState::create(runtime, std::move(road.runtime_holder), text, timings, std::move(io_tx), nullptr);
  auto state = std::make_unique<task::EngineState>(std::move(core), clock, std::move(road.upload_rate), std::move(lanes),
                                                   registry, std::move(events), peers);
  // The watch versions are read before the task is spawned and the handle returned, so a later
  // set_peers or set_accepting shows up as a version the task has not seen.
  task::Inputs inputs{.commands = std::move(command_rx),
                      .frames = std::move(frames),
                      .io_events = std::move(io_rx),
                      .chunk_reports = std::move(report_rx),
                      .peers = peer_watch,
                      .accepting = accepting,
                      .stop = std::move(stop_rx),
                      .peers_version = peer_watch->snapshot().second,
                      .accepting_version = accepting->snapshot().second};
  // The completion handler runs when the task ends, normally or by exception, and turns the
  // outcome into the text that shutdown waits for.
  boost::asio::co_spawn(runtime.executor(), task::run(std::move(state), std::move(inputs)),
                        [joined = std::make_shared<common::rt::oneshot::Sender<std::string>>(std::move(join_tx))](
                            std::exception_ptr failure) {
                          std::string error;
                          if (failure) {
                            try {
                              std::rethrow_exception(failure);
                            } catch (const std::exception& e) {
                              error = e.what();
                            } catch (...) {
                              error = "unknown exception";
                            }
                            // An exception with an empty message needs some text, or shutdown
                            // would take it for a normal end.
                            if (error.empty()) error = "unknown exception";
                          }
                          (void)joined->send(std::move(error));
                        });
  return FileTransferEngine(EngineLink{.commands = std::move(command_tx),
                                       .peers = std::move(peer_watch),
                                       .accepting = std::move(accepting),
                                       .stop = std::move(stop_tx),
                                       .joined = std::move(join_rx)},
                            std::move(registry));
}

// Builds the engine's road from a network manager, then starts the engine through the overload
// above.
common::Result<FileTransferEngine, FileTransferError> start(std::shared_ptr<network::NetworkManager> manager,
                                                            std::string local, common::rt::Receiver<InboundFrame> frames,
                                                            std::shared_ptr<FileTransferEvents> events, PeerSet peers,
                                                            const TransferTimings& timings) {
  EngineRoad road;
  road.runtime = &manager->blocking_runtime();
  road.sender = std::make_shared<lanes::ManagedSender>(manager, local);
  // Holds the manager weakly, so this callback alone does not keep it alive; once the manager is
  // gone there is no rate to report.
  road.upload_rate = [weak = std::weak_ptr<network::NetworkManager>(manager), local]() -> std::optional<std::uint64_t> {
    auto held = weak.lock();
    return held ? held->upload_rate(local) : std::nullopt;
  };
  // Moved last, because the lines above still read the manager. The holder keeps it alive, and
  // with it the runtime that the road refers to by plain pointer.
  road.runtime_holder = std::move(manager);
  return start(std::move(road), std::move(local), std::move(frames), std::move(events), std::move(peers), timings);
}

}  // namespace engine

}  // namespace vantor_client_lib::file_transfer
