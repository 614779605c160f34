// The sharing link of one Home session of a member: it runs the member's file-transfer engine,
// takes in the Home host's directory frames (keeping the relay access policy, the engine's peer
// set and the peer sessions in line with them), obtains introductions from the host for the
// transfers of a hidden member, stores verified downloads in the download folder and keeps the
// member's SharingSession current. The attached run of the Home session starts it and cancels it
// when the session ends, after recording how the session ended in the link's LinkEndCell.
//
//   auto end = std::make_shared<sharing::link::LinkEndCell>();
//   spawn(sharing::link::run_session(std::move(config), token, runtime_state));
//   sharing::link::record_link_end(*end, outcome);   // then cancel the token
//
// The link is one task; its waits are one race over nine sources in a fixed order (cancellation,
// storage results, verified downloads, directory frames, the engine's wake-up, introduction
// commands, the visibility watch, introduction sends, the earliest introduction deadline).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/sharing/link.h"
#include "mesh_vpn/sharing/session.h"
#include "vantor_client_lib/file_transfer/engine.h"

namespace common::rt {
class Runtime;
}
namespace mesh_vpn::status {
class VpnRuntimeState;
}

namespace mesh_vpn::sharing::link {

namespace file_transfer = vantor_client_lib::file_transfer;

// Set once with the reason the link's transfers end with (15, or 16 after an access denial);
// read any number of times.
class LinkEndCell {
 public:
  // False, and nothing changed, when a reason is set already.
  bool set(std::uint8_t reason);
  std::optional<std::uint8_t> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint8_t> reason_;
};

// The link's wake-up: keeps one permit while nobody waits.
struct LinkWakeUp {
  std::atomic<bool> pending{false};
  common::rt::Notify notify;
  void wake();
};

// The engine's calls into the link, made on the engine's task: they only wake the link or try to
// queue a verified download (the queue holds 4; a notice that finds it full or closed is dropped
// with a WARN "a verified download could not be queued for saving").
class LinkEventSink final : public file_transfer::FileTransferEvents {
 public:
  LinkEventSink(std::shared_ptr<LinkWakeUp> wake, common::rt::BoundedSender<session::TransferId> verified)
      : wake_(std::move(wake)), verified_(std::move(verified)) {}
  void offer_arrived(const std::string& peer, const std::string& name, const std::optional<std::string>& media_type,
                     const session::TransferId& id, std::uint64_t size) override;
  void download_verified(const session::TransferId& id) override;
  void changed() override;

 private:
  std::shared_ptr<LinkWakeUp> wake_;
  common::rt::BoundedSender<session::TransferId> verified_;
};

// Records the Home session's end: 16 for a Home rejection that denies access, 15 for any other
// outcome; a second record changes nothing (DEBUG "Home sharing link end was already recorded").
void record_link_end(LinkEndCell& cell, const common::Result<void, VpnError>& outcome);

// One Home directory frame of the member's directory lane.
struct DirectoryMessage {
  std::string sender;
  std::vector<std::uint8_t> payload;
  // The authenticated peer session it came over; none without one.
  std::optional<admission::home_authorization::SessionKey> session_key;
};

// What the link needs of the member's mesh engine and its relay client; none of it waits but the
// send to the host.
class LinkMesh {
 public:
  virtual ~LinkMesh() = default;
  virtual std::string own_identity() const = 0;
  // Whether `session_key` is still a live authenticated peer session of `host` with this identity.
  virtual bool host_endpoint_live(std::string_view host,
                                  const admission::home_authorization::SessionKey& session_key) const = 0;
  // The gateway the Home sharing lanes are bound to; none: unbound.
  virtual std::optional<std::string> sharing_gateway() const = 0;
  // Admits peer sessions of this identity from `peers` only; false: the identity is not registered.
  virtual bool set_access_policy(std::vector<std::string> peers) = 0;
  virtual common::Result<void, VpnError> drop_peer_session(const std::string& peer) = 0;
  // Sends one frame to the host; a failure is the caller's to log.
  virtual boost::asio::awaitable<common::Result<void, VpnError>> send_to_host(std::string host,
                                                                             std::vector<std::uint8_t> frame) = 0;
  virtual common::Result<file_transfer::FileTransferEngine, file_transfer::FileTransferError> start_engine(
      common::rt::Receiver<file_transfer::InboundFrame> frames, std::shared_ptr<file_transfer::FileTransferEvents> events,
      file_transfer::PeerSet peers, const file_transfer::TransferTimings& timings) = 0;
};

// What the Home session's set-up hands the attached run for one link.
struct SharingLinkConfig {
  std::string host_identity;  // frames from any other sender are dropped
  std::shared_ptr<session::SharingSession> session;
  std::shared_ptr<LinkMesh> mesh;
  common::rt::Receiver<DirectoryMessage> directory_lane;
  common::rt::Receiver<file_transfer::InboundFrame> file_transfer_lane;
  // Where the revision of the last directory applied goes (the Home client's renewal reads it).
  std::shared_ptr<DirectoryState> revision_cell;
  std::shared_ptr<LinkEndCell> link_end;
  std::uint8_t sharing_flag = 1;
  // Runs the stores and removals on its blocking pool.
  common::rt::Runtime* runtime = nullptr;
  // The introduction deadlines' clock; none: the steady clock.
  std::shared_ptr<common::rt::Clock> clock = nullptr;
  // Tests only: timings in place of TransferTimings::sharing_link().
  std::optional<file_transfer::TransferTimings> timings = std::nullopt;
};

// The introductions a link keeps pending at most, and each attempt's wait.
inline constexpr std::size_t kMaxPendingIntroductions = 4;
inline constexpr std::chrono::seconds kIntroductionWait{2};
inline constexpr std::size_t kVerifiedQueue = 4;

// The link task: success after an orderly end; `Message` "file transfer engine rejected: " and the
// engine's error, with nothing attached, when the engine cannot be started.
boost::asio::awaitable<common::Result<void, VpnError>> run_session(SharingLinkConfig config,
                                                                   common::rt::CancellationToken token,
                                                                   std::shared_ptr<status::VpnRuntimeState> runtime);

}  // namespace mesh_vpn::sharing::link
