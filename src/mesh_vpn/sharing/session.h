// SharingSession: a Home member's sharing state, shared by every sharing link the member runs and
// by the readers of its snapshot. It keeps the sharing visibility (with the watch that links
// follow), the attached link's engine handle and transfer tables, and the published snapshot
// (status, members, the reports of the active transfers). One mutex guards it all; the change
// callback is called after every publication with no lock held. Every operation of a link names
// the link's generation, and one whose generation is no longer the attached one changes nothing.
//
//   auto session = sharing::session::SharingSession::create([status] { status->notify_observer(); });
//   auto generation = session->attach_link(engine, std::move(commands), mesh, 1);
//   session->install_directory(generation, applied);           // a newer Home directory
//   auto unfinished = session->detach_link(generation, 15);   // the files to remove
//
// Lock order: this session's mutex, then the engine's registry mutex; engine calls made under the
// lock only queue a command or copy the registry, they never wait.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/watch.h"
#include "common/unique_fd.h"
#include "mesh_vpn/config/home_records.h"
#include "mesh_vpn/sharing/link.h"
#include "mesh_vpn/sharing/storage/storage.h"
#include "vantor_client_lib/file_transfer/engine.h"

namespace mesh_vpn::sharing::session {

namespace file_transfer = vantor_client_lib::file_transfer;
using file_transfer::TransferId;
using storage::DownloadFile;

// What a snapshot says of sharing. Without a link attached the status is the idle one (Idle, or
// Ended once a link has ended); with a link whose sharing flag is 1 it follows the applied
// directory's sharing state.
enum class SharingStatus : std::uint8_t {
  Idle = 0,               // no link attached, and none ended since creation or the last reset
  AwaitingDirectory = 1,  // a link with sharing flag 1, no Home directory applied yet
  NotOffered = 2,         // a link whose sharing flag is not 1
  Excluded = 3,           // the host excludes this member
  SharingOff = 4,         // the host's file sharing is off
  Available = 5,          // sharing available; the snapshot lists the members
  Ended = 6,              // no link attached since the last one ended
};

// The report reasons a link's end and a refused introduction give its transfers.
inline constexpr std::uint8_t kLinkEnded = 15;
inline constexpr std::uint8_t kAccessDenied = 16;
inline constexpr std::uint8_t kIntroductionRefused = 17;
inline constexpr std::uint8_t kNoReason = 255;

// One transfer as the snapshot and the final reports show it.
struct TransferReport {
  std::string peer{};
  std::string name{};  // incoming: made safe; outgoing: as offered
  std::optional<std::string> peer_name{};
  std::optional<std::string> media_type{};
  std::optional<std::filesystem::path> stored_path{};
  TransferId transfer{};
  std::uint64_t size = 0;
  std::uint64_t progress = 0;
  std::uint64_t rate = 0;
  std::uint8_t incoming = 0;
  std::uint8_t status = 0;  // 0-4 active, 5 completed, 6 refused by the peer, 7 cancelled or stopped, 8 failed
  std::uint8_t reason = kNoReason;
  std::optional<std::uint64_t> order{};  // the transfer table's order key, none without an entry
};

// The report of a transfer in engine state `snapshot`: `override` (255 for none) replaces the
// reason of any transfer that did not complete.
TransferReport transfer_status_codes(const file_transfer::TransferSnapshot& snapshot,
                                     std::optional<std::string> peer_name, std::uint8_t override,
                                     std::optional<std::filesystem::path> stored_path);

// One publication of the sharing state; each has the previous revision plus one.
struct SharingSnapshot {
  std::uint64_t revision = 0;
  bool hidden = false;  // the visibility when it was built
  SharingStatus status = SharingStatus::Idle;
  std::vector<home_runtime::directory::Member> members;  // filled only while Available
  std::vector<TransferReport> transfers;                  // the active ones, newest first
};

// The members of an applied directory, as a snapshot lists them.
std::vector<home_runtime::directory::Member> member_list(const link::DirectorySnapshot& directory);
// The peers of an applied directory, as the engine takes them.
file_transfer::PeerSet peer_set(const link::DirectorySnapshot& directory);

// A link's request for an introduction to `target` before its outgoing `transfer` can reach it.
struct IntroductionCommand {
  std::string target;
  TransferId transfer{};
};
inline constexpr std::size_t kIntroductionCommands = 16;

class SharingSession {
 public:
  using ChangeCallback = std::function<void()>;

  // Visible, with a first snapshot (revision 1, idle) published and the callback called once.
  static std::shared_ptr<SharingSession> create(ChangeCallback on_change);
  explicit SharingSession(ChangeCallback on_change);
  SharingSession(const SharingSession&) = delete;
  SharingSession& operator=(const SharingSession&) = delete;

  // A changed visibility is stored (waking the watch's waiters), the state recomputed and the
  // callback called; an unchanged one does nothing.
  void set_visibility(config::SharingVisibility visibility);
  config::SharingVisibility visibility() const;
  bool is_hidden() const { return hidden_.snapshot().first; }
  // True while hidden; sharing links wait on it for changes.
  common::rt::Watch<bool>& hidden_watch() { return hidden_; }

  // Recomputes the state and calls the callback (the end of a VPN run).
  void refresh();
  std::shared_ptr<const SharingSnapshot> snapshot() const;
  // The final reports of ended transfers, oldest first (the last 64).
  std::vector<TransferReport> finished_reports() const;

  // The session's background task: holds the session on the runtime until `close`.
  static boost::asio::awaitable<void> run(std::shared_ptr<SharingSession> session);
  void close() { closed_.cancel(); }

  // ---- the attached link ----
  // Replaces any attached link (its transfers get final reports with reason 15 and their partial
  // files are removed at once) and returns the new link's generation.
  std::uint64_t attach_link(std::shared_ptr<file_transfer::FileTransferEngine> engine,
                            common::rt::BoundedSender<IntroductionCommand> commands, std::shared_ptr<const void> mesh,
                            std::uint8_t sharing_flag);
  // Ends the link of `generation` (its transfers' final reports carry `reason`) and returns the
  // partial files to remove; none when another link is attached. Publishes in both cases.
  std::optional<std::vector<DownloadFile>> detach_link(std::uint64_t generation, std::uint8_t reason);
  void set_peers(std::uint64_t generation, file_transfer::PeerSet peers, file_transfer::StopReason reason);
  // True when it reached the engine of `generation`.
  bool set_accepting(std::uint64_t generation, std::uint8_t accepting);
  // Records reason 17 for the transfer sent to `peer` and cancels it in the engine, or once the
  // engine lists it.
  void refuse_introduced_transfer(std::uint64_t generation, const std::string& peer, const TransferId& transfer);
  // Takes the engine's transfer list in (new entries, final reports of ended transfers), publishes,
  // and returns the partial files of ended downloads to remove.
  std::vector<DownloadFile> refresh_transfers(std::uint64_t generation);
  // The member map of a newer directory becomes the link's (when still attached); publishes.
  void install_directory(std::uint64_t generation, std::shared_ptr<const link::DirectorySnapshot> directory);

  // What a store needs of a verified download: none for an unknown transfer, a replaced link or a
  // download without a pending record.
  struct StoreJob {
    DownloadFile part;
    std::string offered_name;
  };
  std::optional<StoreJob> store_job(std::uint64_t generation, const TransferId& transfer);
  // The outcome of a store: recorded and committed to the engine while `generation` is attached.
  void apply_store(std::uint64_t generation, const TransferId& transfer,
                   const common::Result<std::filesystem::path, common::IoError>& stored);

  // ---- the application's operations ----
  // Offers the regular file at `path` (opened without following a link) to `peer` under its file
  // name; while this member is hidden, or `peer` is not among the directory's listed members, also
  // asks the link for an introduction to `peer` (a queue of 16 that is full refuses the transfer).
  common::Result<TransferId, std::string> send_file(const std::string& peer, const std::filesystem::path& path,
                                                    std::optional<std::string> media_type);
  // Accepts the undecided offer into a new partial file in `folder` (created exclusively, 0600,
  // following no link, locked for as long as the engine writes it); a partial file that cannot be
  // created refuses the offer with StorageFailed.
  common::Result<void, std::string> accept_incoming(const std::string& peer, const TransferId& transfer,
                                                    const std::filesystem::path& folder);
  // The attached link's generation (0: none).
  std::uint64_t generation() const;

 private:
  struct TransferEntry {
    std::string peer{};
    std::string name{};
    std::uint64_t order = 0;
    std::uint64_t size = 0;
  };
  struct ActiveLink {
    std::shared_ptr<file_transfer::FileTransferEngine> engine{};
    std::optional<common::rt::BoundedSender<IntroductionCommand>> commands{};
    std::shared_ptr<const void> mesh{};
    std::vector<file_transfer::TransferSnapshot> transfers{};
    std::map<TransferId, TransferEntry> table{};
    std::uint64_t order = 0;
    std::map<TransferId, DownloadFile> pending{};
    std::map<TransferId, std::filesystem::path> stored{};
    std::map<TransferId, std::uint8_t> reasons{};
    std::set<TransferId> reported{};  // ended transfers whose final report is recorded
    // Refused transfers the engine did not list yet (a Send still queued): cancelled once listed.
    std::set<TransferId> cancel_when_listed{};
    std::shared_ptr<const link::DirectorySnapshot> directory{};
    std::uint64_t generation = 0;
    std::uint8_t sharing_flag = 0;
  };

  bool attached_locked(std::uint64_t generation) const {
    return active_ && active_->generation == generation && active_->engine;
  }
  TransferEntry& note_transfer_locked(ActiveLink& link, const file_transfer::TransferSnapshot& transfer);
  void report_transfer_end_locked(ActiveLink& link, const file_transfer::TransferSnapshot& transfer,
                                  std::uint8_t override, std::vector<DownloadFile>& removals);
  std::vector<DownloadFile> end_link_transfers_locked(ActiveLink& link, std::uint8_t reason);
  // Records reason 17 and cancels the transfer in the engine, or once the engine lists it.
  void refuse_locked(ActiveLink& link, const std::string& peer, const TransferId& transfer);
  std::optional<std::string> peer_name_locked(const ActiveLink& link, const std::string& peer) const;
  // With the mutex held: a new snapshot from the current state.
  void publish_locked();
  void changed() const;

  const ChangeCallback on_change_;
  common::rt::Watch<bool> hidden_{false};
  common::rt::CancellationToken closed_;
  mutable std::mutex mutex_;
  SharingStatus idle_status_ = SharingStatus::Idle;
  std::uint64_t generations_ = 0;
  std::optional<ActiveLink> active_;
  std::deque<TransferReport> finished_;
  std::shared_ptr<const SharingSnapshot> snapshot_;
};

}  // namespace mesh_vpn::sharing::session
