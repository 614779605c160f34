/*
 * Keeps one member's sharing state behind one mutex: the attached link with its engine, the
 * per-transfer tables, and the reports of ended transfers. A link attaches first and gets a
 * generation number, which its later calls hand back; a call with a number that is no longer
 * current leaves the newer link alone. The user's side sends files and accepts offers through the
 * same engine. Engine news comes in when the link calls for a refresh, which sorts the listed
 * transfers into running ones and newly ended ones. Changes are published as a fresh immutable
 * snapshot, and the change callback runs once the mutex is released.
 */
#include "mesh_vpn/sharing/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "common/log.h"
#include "vantor_client_lib/file_transfer/safe_file_name.h"

namespace mesh_vpn::sharing::session {

namespace {

constexpr std::string_view kSessionTarget = "mesh_vpn::sharing::session";
// Bounds the history of ended transfers across links; the 65th report pushes out the oldest.
constexpr std::size_t kFinishedReports = 64;

using file_transfer::TransferStatus;

// The code below relies on the numeric values: 3 and up counts as still running in a refresh,
// anything lower as ended.
constexpr std::uint8_t raw(TransferStatus status) { return static_cast<std::uint8_t>(status); }

// The report status and reason of an ended transfer (stopped, or refused) by its engine reason.
std::pair<std::uint8_t, std::uint8_t> ended_codes(std::uint8_t status, std::uint8_t reason, bool incoming) {
  // Reasons 0 and 1 swap codes with the direction: reason 0 gives {7, 7} for an incoming transfer
  // and {7, 6} for an outgoing one, and reason 1 the reverse.
  if (status == raw(TransferStatus::Stopped)) {
    switch (reason) {
      case 0: return {7, static_cast<std::uint8_t>(incoming ? 7 : 6)};
      case 1: return {7, static_cast<std::uint8_t>(incoming ? 6 : 7)};
      case 2: return {8, 8};
      case 3: return {7, 9};
      case 4: return {8, 10};
      case 5: return {8, 14};
      case 6: return {8, 13};
      case 7: return {8, 12};
      default: return {8, 15};
    }
  }
  // Refused (or a state beyond the engine's).
  switch (reason) {
    // Refusal reasons 1 to 4 keep their number as the report's reason, 6 becomes 11, and 5 or an
    // unlisted one ends up as 5.
    case 0: return {6, 0};
    case 1:
    case 2:
    case 3:
    case 4: return {8, reason};
    case 6: return {8, 11};
    default: return {8, 5};
  }
}

// The engine's one-byte answers share one range between two families: 43 to 52 are its own error
// kinds counted from 1 (43 is kind 1, 52 is kind 10), and the rest are read as I/O categories.
std::string file_transfer_error_text(std::uint8_t code) {
  using Kind = file_transfer::FileTransferError::Kind;
  if (code >= 43 && code <= 52) return file_transfer::FileTransferError::of(static_cast<Kind>(code - 43 + 1)).text();
  return file_transfer::FileTransferError::io(static_cast<file_transfer::IoCategory>(code)).text();
}

}  // namespace

// Turns an engine snapshot into the report shown to the user. The name of an incoming file was
// chosen by the peer, so it goes through safe_file_name; an outgoing name is kept as it is. The
// report's order is left unset here, and the callers fill it in from the link's table.
TransferReport transfer_status_codes(const file_transfer::TransferSnapshot& snapshot,
                                     std::optional<std::string> peer_name, std::uint8_t override,
                                     std::optional<std::filesystem::path> stored_path) {
  const bool incoming = snapshot.direction == 1;
  TransferReport report{.peer = snapshot.peer,
                        .name = incoming ? file_transfer::safe_file_name(snapshot.name) : snapshot.name,
                        .peer_name = std::move(peer_name),
                        .media_type = snapshot.media_type,
                        .stored_path = std::move(stored_path),
                        .transfer = snapshot.id,
                        .size = snapshot.size,
                        .progress = snapshot.bytes_done,
                        .rate = snapshot.rate,
                        .incoming = static_cast<std::uint8_t>(incoming ? 1 : 0)};
  const std::uint8_t s = raw(snapshot.status);
  // An override also applies to a transfer that is still running, which is how one cut off by the
  // end of its link is reported as failed. A completed transfer keeps its success whatever the
  // override says.
  if (override != kNoReason && s != raw(TransferStatus::Completed)) {
    report.status = 8;
    report.reason = override;
  } else if (s >= 3 && s != 8) {
    // Running states shift down by three: 3 becomes 0 and 7 becomes 4. State 8 is kept out because
    // it would become 5, the code for completed.
    report.status = static_cast<std::uint8_t>(s - 3);
  } else if (s == raw(TransferStatus::Completed)) {
    report.status = 5;
  } else {
    std::tie(report.status, report.reason) = ended_codes(s, snapshot.reason, incoming);
  }
  return report;
}

std::vector<home_runtime::directory::Member> member_list(const link::DirectorySnapshot& directory) {
  return directory.members;
}

// Builds a new set at each call, so a set handed out earlier does not change when a later
// directory arrives.
file_transfer::PeerSet peer_set(const link::DirectorySnapshot& directory) {
  auto peers = std::make_shared<std::set<std::string, std::less<>>>();
  for (const auto& [identity, entry] : directory.index) peers->insert(identity);
  return peers;
}

// ---- SharingSession ----

std::shared_ptr<SharingSession> SharingSession::create(ChangeCallback on_change) {
  return std::make_shared<SharingSession>(std::move(on_change));
}

// Publishes revision 1 at once, so snapshot() has something to return from the start. The callback
// already runs during construction, before the creator holds the session's pointer.
SharingSession::SharingSession(ChangeCallback on_change) : on_change_(std::move(on_change)) {
  {
    std::lock_guard lock(mutex_);
    publish_locked();
  }
  changed();
}

// Setting the value already held publishes nothing and does not call back.
void SharingSession::set_visibility(config::SharingVisibility visibility) {
  bool hidden = visibility == config::SharingVisibility::Hidden;
  {
    // Compare, store and publish under one lock, so that racing changes publish the value that
    // the watch ends up holding.
    std::lock_guard lock(mutex_);
    if (hidden_.snapshot().first == hidden) return;
    hidden_.store(hidden);
    publish_locked();
  }
  changed();
}

config::SharingVisibility SharingSession::visibility() const {
  return hidden_.snapshot().first ? config::SharingVisibility::Hidden : config::SharingVisibility::Visible;
}

// Publishes even if nothing changed, so the revision still goes up by one.
void SharingSession::refresh() {
  {
    std::lock_guard lock(mutex_);
    publish_locked();
  }
  changed();
}

// The lock covers only the copy of the pointer. Publishing replaces the snapshot instead of
// editing it, so a reader can go on using an older one without the lock.
std::shared_ptr<const SharingSnapshot> SharingSession::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

std::vector<TransferReport> SharingSession::finished_reports() const {
  std::lock_guard lock(mutex_);
  return {finished_.begin(), finished_.end()};
}

// The session is taken by value, so the waiting coroutine keeps it alive until it is closed.
boost::asio::awaitable<void> SharingSession::run(std::shared_ptr<SharingSession> session) {
  co_await session->closed_.cancelled();
}

// Returns 0 when no link is attached.
std::uint64_t SharingSession::generation() const {
  std::lock_guard lock(mutex_);
  return active_ ? active_->generation : 0;
}

// Makes the given engine the current link and returns the number its later calls must carry. A
// link still attached is ended first: its unfinished transfers are reported with kLinkEnded, so
// its late calls find a newer generation and do nothing to the new link.
std::uint64_t SharingSession::attach_link(std::shared_ptr<file_transfer::FileTransferEngine> engine,
                                          common::rt::BoundedSender<IntroductionCommand> commands,
                                          std::shared_ptr<const void> mesh, std::uint8_t sharing_flag) {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    if (active_) {
      ActiveLink previous = std::move(*active_);
      active_.reset();
      // The only file-system work under the lock: the replaced link's files go at once.
      for (const auto& file : end_link_transfers_locked(previous, kLinkEnded)) storage::remove_unfinished_download(file);
    }
    generation = ++generations_;
    active_.emplace(ActiveLink{.engine = std::move(engine),
                               .commands = std::move(commands),
                               .mesh = std::move(mesh),
                               .generation = generation,
                               .sharing_flag = sharing_flag});
    publish_locked();
  }
  changed();
  return generation;
}

// Ends the link only if it is still the current one. If link 1 was replaced by link 2,
// detach_link(1) returns nullopt and link 2 stays attached; an empty list instead means the link
// was ended and left no files. The files returned are not removed here: that is left to the
// caller, outside the lock.
std::optional<std::vector<DownloadFile>> SharingSession::detach_link(std::uint64_t generation, std::uint8_t reason) {
  std::optional<std::vector<DownloadFile>> removals;
  {
    std::lock_guard lock(mutex_);
    if (active_ && active_->generation == generation) {
      ActiveLink ended = std::move(*active_);
      active_.reset();
      // This is what the snapshots show from now on while no link is attached.
      idle_status_ = SharingStatus::Ended;
      removals = end_link_transfers_locked(ended, reason);
    }
    publish_locked();
  }
  changed();
  return removals;
}

void SharingSession::set_peers(std::uint64_t generation, file_transfer::PeerSet peers,
                               file_transfer::StopReason reason) {
  std::lock_guard lock(mutex_);
  if (attached_locked(generation)) active_->engine->set_peers(std::move(peers), reason);
}

// Returns false when the generation is no longer current, and the engine is then not touched.
bool SharingSession::set_accepting(std::uint64_t generation, std::uint8_t accepting) {
  std::lock_guard lock(mutex_);
  if (!attached_locked(generation)) return false;
  active_->engine->set_accepting(accepting);
  return true;
}

void SharingSession::refuse_introduced_transfer(std::uint64_t generation, const std::string& peer,
                                                const TransferId& transfer) {
  std::lock_guard lock(mutex_);
  // Not looked up in the table: a refresh between the send and the engine's taking it in drops the
  // entry until the engine lists it, and the refusal must not be lost with it.
  if (attached_locked(generation)) refuse_locked(*active_, peer, transfer);
}

// Ends a transfer that could not be introduced. The reason is recorded before anything else, so
// whichever refresh sees the end reports kIntroductionRefused and not the plain cancel. The record
// also keeps the transfer's table entry through refreshes that do not list it yet, and with it the
// order given at sending.
void SharingSession::refuse_locked(ActiveLink& link, const std::string& peer, const TransferId& transfer) {
  link.reasons.insert_or_assign(transfer, kIntroductionRefused);
  // The engine takes a Send in on its own task, at any moment. Looked for before the cancel: one it
  // takes in after the look is cancelled by the refresh that lists it, which runs after this; a
  // cancel first could miss it and a look after it find it listed and never cancel it.
  const bool listed = std::ranges::any_of(link.engine->transfers(), [&](const auto& t) { return t.id == transfer; });
  // Not taken in by the engine yet: there is nothing to cancel, so the id waits for the refresh
  // that first lists it as running.
  if (!listed && !link.reported.contains(transfer)) {
    link.cancel_when_listed.insert(transfer);
    return;
  }
  const std::uint8_t cancelled = link.engine->cancel(peer, transfer);
  if (cancelled == file_transfer::kSuccess) return;
  common::log::debug(kSessionTarget, "refused introduction found its transfer already ended",
                     {{"error", file_transfer_error_text(cancelled)}});
}

// Brings the tables in line with the engine's list and returns the partial files of incoming
// transfers that ended without completing, for the caller to delete after the lock is released.
std::vector<DownloadFile> SharingSession::refresh_transfers(std::uint64_t generation) {
  std::vector<DownloadFile> removals;
  {
    std::lock_guard lock(mutex_);
    if (attached_locked(generation)) {
      ActiveLink& link = *active_;
      auto transfers = link.engine->transfers();
      std::set<TransferId> listed;
      for (const auto& transfer : transfers) {
        listed.insert(transfer.id);
        if (raw(transfer.status) >= 3) {
          note_transfer_locked(link, transfer);
          // Carries out a cancel left waiting by refuse_locked; erasing the id at the same time
          // makes sure it is sent once.
          if (link.cancel_when_listed.erase(transfer.id) > 0) (void)link.engine->cancel(transfer.peer, transfer.id);
        } else {
          report_transfer_end_locked(link, transfer, kNoReason, removals);
        }
      }
      // An entry goes when the engine drops its transfer, unless a recorded reason still has to
      // reach a report.
      std::erase_if(link.table, [&](const auto& item) {
        return !listed.contains(item.first) && !link.reasons.contains(item.first);
      });
      // An id must stay here while the engine still lists the ended transfer, or the next refresh
      // would report it a second time. Once it is unlisted it can go, which keeps the set from
      // growing.
      std::erase_if(link.reported, [&](const TransferId& id) { return !listed.contains(id); });
      // Publishing reads this copy and does not ask the engine, so snapshots show the running
      // transfers as of the last refresh.
      link.transfers = std::move(transfers);
    }
    publish_locked();
  }
  changed();
  return removals;
}

// The first directory moves the published status on from AwaitingDirectory. With an old generation
// the directory is dropped, though a snapshot is still published.
void SharingSession::install_directory(std::uint64_t generation,
                                       std::shared_ptr<const link::DirectorySnapshot> directory) {
  {
    std::lock_guard lock(mutex_);
    if (attached_locked(generation)) active_->directory = std::move(directory);
    publish_locked();
  }
  changed();
}

// Copies out what is needed to store a verified download, so that the file work can run without
// the lock. The pending entry stays until apply_store reports success; if the link ends meanwhile,
// the partial file is still among those to remove.
std::optional<SharingSession::StoreJob> SharingSession::store_job(std::uint64_t generation,
                                                                  const TransferId& transfer) {
  std::lock_guard lock(mutex_);
  if (!attached_locked(generation)) return std::nullopt;
  auto entry = active_->table.find(transfer);
  auto pending = active_->pending.find(transfer);
  if (entry == active_->table.end() || pending == active_->pending.end()) return std::nullopt;
  return StoreJob{.part = pending->second, .offered_name = entry->second.name};
}

// Takes the result of a job from store_job and tells the engine whether the file was saved. After
// a failure the partial file stays pending, and it is handed out for removal once the transfer is
// reported as ended without completing.
void SharingSession::apply_store(std::uint64_t generation, const TransferId& transfer,
                                 const common::Result<std::filesystem::path, common::IoError>& stored) {
  std::lock_guard lock(mutex_);
  if (!attached_locked(generation)) {
    // The link that started the store is gone (its tables with it): the file stays where it is.
    if (stored) {
      common::log::warn(kSessionTarget, "a download finished after its connection ended", {{"path", stored->string()}});
    }
    return;
  }
  ActiveLink& link = *active_;
  auto entry = link.table.find(transfer);
  if (entry == link.table.end()) return;
  bool committed = false;
  if (!stored) {
    common::log::warn(kSessionTarget, "a verified download could not be saved", {{"error", stored.error().text()}});
  } else {
    // Taken off the list before the commit, so that a later end of the transfer or the link does
    // not name this file for removal.
    link.pending.erase(transfer);
    // Kept for the finished report, which shows where the file went.
    link.stored.insert_or_assign(transfer, *stored);
    committed = true;
  }
  const std::uint8_t answer = link.engine->commit(entry->second.peer, transfer, committed);
  if (answer != file_transfer::kSuccess) {
    common::log::warn(kSessionTarget, "download commit result was not accepted",
                      {{"error", file_transfer_error_text(answer)}});
  }
}

// Opens the file before taking the lock, hands the descriptor to the engine and returns the new
// transfer's id. The id is also returned when the introduction could not be queued; the refusal
// then shows up as the transfer's end, not as an error here.
common::Result<TransferId, std::string> SharingSession::send_file(const std::string& peer,
                                                                  const std::filesystem::path& path,
                                                                  std::optional<std::string> media_type) {
  // O_NOFOLLOW makes a symbolic link as the last path component fail, and O_NONBLOCK keeps the
  // open from hanging on a FIFO that has no writer.
  common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected("the file cannot be opened: " + common::IoError::last().text());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected("the file cannot be read: " + common::IoError::last().text());
  const bool hidden = is_hidden();
  std::lock_guard lock(mutex_);
  if (!active_ || !active_->engine) return std::unexpected(std::string("Home sharing is not connected"));
  ActiveLink& link = *active_;
  const std::string name = path.filename().string();
  auto sent = link.engine->send(peer, name, media_type, std::move(file));
  if (!sent) return std::unexpected(sent.error().text());
  file_transfer::TransferSnapshot noted{.peer = peer,
                                        .name = name,
                                        .media_type = std::move(media_type),
                                        .id = *sent,
                                        .size = static_cast<std::uint64_t>(info.st_size)};
  // Noted now and not at the next refresh, so that the order follows the moment of sending.
  note_transfer_locked(link, noted);
  // A hidden member is listed at its target only once the host introduces it, and a target the
  // directory does not list may not list this member either: the link asks the host first.
  const bool listed = link.directory && std::ranges::any_of(link.directory->members, [&](const auto& member) {
                        return member.identity == peer;
                      });
  // Without a directory the target counts as not listed, so the host is asked then as well. The
  // command is only tried, since waiting for room would hold the lock; a full or missing queue
  // refuses the transfer at once.
  if ((hidden || !listed) &&
      (!link.commands || !link.commands->try_send(IntroductionCommand{.target = peer, .transfer = *sent}))) {
    refuse_locked(link, peer, *sent);
  }
  return *sent;
}

// Creates and locks the partial file before taking the session's lock, then offers it to the
// engine. From there on each failing path removes the file, and only an accepted transfer leaves
// it pending.
common::Result<void, std::string> SharingSession::accept_incoming(const std::string& peer, const TransferId& transfer,
                                                                  const std::filesystem::path& folder_path) {
  auto folder = std::make_shared<common::UniqueFd>(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::optional<common::IoError> failure;
  common::UniqueFd sink;
  DownloadFile part{.folder = folder, .folder_path = folder_path, .name = storage::part_file_name(transfer)};
  if (!*folder) {
    failure = common::IoError::last();
  } else {
    // O_EXCL fails if the name exists, so an earlier file is not overwritten. Opening relative to
    // the folder's descriptor keeps to the same folder even if its path is renamed meanwhile.
    sink = common::UniqueFd(::openat(folder->get(), part.name.c_str(),
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!sink) failure = common::IoError::last();
  }
  if (sink) {
    // Zero start and length cover the file to its end however far it grows, and open file
    // description locks require the zero l_pid. Such a lock belongs to the open file and not to
    // the process, so closing another descriptor of the same file does not release it.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    struct stat info {};
    if (::fcntl(sink.get(), F_OFD_SETLK, &whole) != 0 || ::fstat(sink.get(), &info) != 0) {
      // Saved before the unlink, which could overwrite errno.
      failure = common::IoError::last();
      (void)::unlinkat(folder->get(), part.name.c_str(), 0);
      sink = common::UniqueFd();
    } else {
      // Read from the open descriptor, so the pair identifies the file created here even if the
      // name later points to another one.
      part.device = info.st_dev;
      part.inode = info.st_ino;
    }
  }

  std::lock_guard lock(mutex_);
  // The link may have ended while the file was being created.
  if (!active_ || !active_->engine) {
    if (sink) storage::remove_unfinished_download(part);
    return std::unexpected(std::string("Home sharing is not connected"));
  }
  ActiveLink& link = *active_;
  // Looked at only now because refusing the transfer needs the engine and the lock; the peer's
  // offer is refused as well as the caller told.
  if (failure) {
    (void)link.engine->refuse(peer, transfer, file_transfer::StopReason::StorageFailed);
    return std::unexpected("the download cannot be stored: " + failure->text());
  }
  // store_job needs a table entry for the name, and the offer may have arrived after the last
  // refresh.
  for (const auto& known : link.engine->transfers()) {
    if (known.id == transfer && known.peer == peer) note_transfer_locked(link, known);
  }
  const std::uint8_t accepted = link.engine->accept(peer, transfer, std::move(sink));
  if (accepted != file_transfer::kSuccess) {
    storage::remove_unfinished_download(part);
    if (accepted == file_transfer::FileTransferError::of(file_transfer::FileTransferError::Kind::TooLarge).code()) {
      (void)link.engine->refuse(peer, transfer, file_transfer::StopReason::StorageFailed);
    }
    return std::unexpected(file_transfer_error_text(accepted));
  }
  // Recorded under the same lock as the accept, so a verified notice handled right afterwards
  // finds the file in store_job.
  link.pending.insert_or_assign(transfer, std::move(part));
  return {};
}

// The first call for an id fixes its order number; later calls return the same entry unchanged.
SharingSession::TransferEntry& SharingSession::note_transfer_locked(ActiveLink& link,
                                                                    const file_transfer::TransferSnapshot& transfer) {
  auto found = link.table.find(transfer.id);
  if (found != link.table.end()) return found->second;
  TransferEntry entry{.peer = transfer.peer, .name = transfer.name, .order = ++link.order, .size = transfer.size};
  return link.table.emplace(transfer.id, std::move(entry)).first->second;
}

// Adds one finished report per transfer and moves the partial file of an incoming one that did not
// complete into removals. It is called for ended transfers at a refresh and for everything listed
// when a link ends.
void SharingSession::report_transfer_end_locked(ActiveLink& link, const file_transfer::TransferSnapshot& transfer,
                                                std::uint8_t override, std::vector<DownloadFile>& removals) {
  if (!link.reported.insert(transfer.id).second) return;  // reported at an earlier refresh
  // The caller's reason counts only for a transfer still running, because an ended one has its own
  // engine reason. A reason recorded for this id beats both.
  std::uint8_t reason = raw(transfer.status) >= 3 ? override : kNoReason;
  if (auto recorded = link.reasons.find(transfer.id); recorded != link.reasons.end()) reason = recorded->second;
  std::optional<std::filesystem::path> stored;
  if (auto found = link.stored.find(transfer.id); found != link.stored.end()) stored = found->second;
  auto report = transfer_status_codes(transfer, peer_name_locked(link, transfer.peer), reason, std::move(stored));
  if (auto entry = link.table.find(transfer.id); entry != link.table.end()) report.order = entry->second.order;
  finished_.push_back(std::move(report));
  if (finished_.size() > kFinishedReports) finished_.pop_front();
  if (transfer.direction == 1 && transfer.status != TransferStatus::Completed) {
    if (auto pending = link.pending.find(transfer.id); pending != link.pending.end()) {
      removals.push_back(std::move(pending->second));
      link.pending.erase(pending);
    }
  }
}

// Reports first and clears afterwards, since the reports draw on the table, the reasons and the
// directory of the link. Works on the link it is given, which the callers have already moved out
// of active_.
std::vector<DownloadFile> SharingSession::end_link_transfers_locked(ActiveLink& link, std::uint8_t reason) {
  std::vector<DownloadFile> removals;
  if (link.engine) {
    for (const auto& transfer : link.engine->transfers()) report_transfer_end_locked(link, transfer, reason, removals);
  }
  // A partial file whose transfer the engine no longer lists goes too.
  for (auto& [id, file] : link.pending) removals.push_back(std::move(file));
  link.pending.clear();
  link.table.clear();
  link.reasons.clear();
  link.reported.clear();
  link.cancel_when_listed.clear();
  link.transfers.clear();
  return removals;
}

std::optional<std::string> SharingSession::peer_name_locked(const ActiveLink& link, const std::string& peer) const {
  if (!link.directory) return std::nullopt;
  auto found = link.directory->index.find(peer);
  if (found == link.directory->index.end()) return std::nullopt;
  return found->second.display_name;
}

// Builds the next snapshot from the current state, with the revision one higher than the last.
// Ended transfers are left out, as they are read through finished_reports().
void SharingSession::publish_locked() {
  auto next = std::make_shared<SharingSnapshot>();
  next->revision = snapshot_ ? snapshot_->revision + 1 : 1;
  next->hidden = hidden_.snapshot().first;
  if (!active_) {
    next->status = idle_status_;
  } else if (active_->sharing_flag != 1) {
    next->status = SharingStatus::NotOffered;
  } else if (!active_->directory) {
    next->status = SharingStatus::AwaitingDirectory;
  } else {
    // Maps the directory's sharing value backwards: 0 gives 5, 1 gives 4, and 2 or more gives 3.
    next->status = static_cast<SharingStatus>(5 - std::min<std::uint8_t>(active_->directory->sharing, 2));
  }
  if (active_) {
    for (const auto& transfer : active_->transfers) {
      if (raw(transfer.status) < 3) continue;
      auto report = transfer_status_codes(transfer, peer_name_locked(*active_, transfer.peer), kNoReason, std::nullopt);
      if (auto entry = active_->table.find(transfer.id); entry != active_->table.end()) report.order = entry->second.order;
      next->transfers.push_back(std::move(report));
    }
    // Newest first; a transfer without an entry counts as the newest.
    std::stable_sort(next->transfers.begin(), next->transfers.end(), [](const auto& a, const auto& b) {
      // Orders 2, none and 5 come out as none, 5, 2. Those without an order compare equal, and the
      // stable sort leaves them as the engine listed them.
      const auto ka = a.order.value_or(UINT64_MAX), kb = b.order.value_or(UINT64_MAX);
      return ka > kb;
    });
    // Members are shown only while sharing is available; in the other states the list stays empty
    // even though a directory may be held.
    if (next->status == SharingStatus::Available && active_->directory) next->members = member_list(*active_->directory);
  }
  snapshot_ = std::move(next);
}

// Called after the mutex is released, so the callback can read the new state through snapshot().
void SharingSession::changed() const {
  if (on_change_) on_change_();
}

}  // namespace mesh_vpn::sharing::session
