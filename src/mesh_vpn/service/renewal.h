// Admission renewal of a Home client: the cached renewal request, re-encoded only when the Home
// directory revision or the sharing visibility it carries has changed, and the step taken when
// the host has not acknowledged a renewal in time.
//
//   renewal::RenewalFrame frame(session, hidden_watch, directory);
//   if (auto built = frame.build(); !built) return std::unexpected(built.error());
//   ...
//   if (auto ok = frame.refresh(); !ok) return std::unexpected(ok.error());   // before each send
//   send(frame.frame());
//   ...
//   renewal::TopologyRefreshSlot refresh(refresh_topology);   // the worker's own refresh body
//   renewal::recover_unacknowledged(engine, host_identity, *status, since_acknowledged, refresh);
//
// A RenewalFrame and the refresh slot belong to the renewal worker's task alone; the sharing
// visibility and the directory revision they read are shared with the tasks that change them.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/duration.h"
#include "common/result.h"
#include "common/rt/watch.h"
#include "mesh_vpn/wire/control.h"
#include "relay_lib/errors.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_ids.h"
#include "mesh_vpn/sharing/link.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::service::renewal {

// The Home session that the renewals belong to.
struct RenewalSession {
  HomeSessionId session_id;
  config::HomeConnectionMode mode = config::HomeConnectionMode::HomeOnly;
  bool strict_dns = false;
  std::uint64_t known_policy_generation = 0;
};

// The encoded renewal request of one attached run of a Home client, with the directory revision
// and sharing visibility it carries. Each encoding draws a fresh attempt identifier.
class RenewalFrame {
 public:
  // `sharing_hidden` is the sharing settings' watched visibility (true: hidden), `directory` the
  // Home directory state of the run's sharing link. Nothing is encoded before build().
  RenewalFrame(RenewalSession session, std::shared_ptr<const common::rt::Watch<bool>> sharing_hidden,
               std::shared_ptr<const sharing::link::DirectoryState> directory);

  // Reads both inputs and encodes a request with them. On an error (the encoder's, or the
  // attempt identifier's draw) the cache keeps what it held.
  common::Result<void, VpnError> build();
  // As build, unless both inputs equal the stored ones (then nothing is encoded). Before the
  // first successful build there is nothing stored, and it encodes.
  common::Result<void, VpnError> refresh();

  // The last encoded request (a VLVC frame); empty before the first successful build.
  const std::vector<std::uint8_t>& frame() const { return frame_; }
  std::uint64_t directory_revision() const { return directory_revision_; }
  bool sharing_hidden() const { return sharing_hidden_; }
  // The visibility's change version at the last read (every build and refresh reads it).
  std::uint64_t seen_version() const { return seen_version_; }

 private:
  struct Inputs {
    std::uint64_t directory_revision;
    bool sharing_hidden;
  };
  Inputs read_inputs();
  common::Result<void, VpnError> encode(Inputs inputs);

  RenewalSession session_;
  std::shared_ptr<const common::rt::Watch<bool>> sharing_hidden_source_;
  std::shared_ptr<const sharing::link::DirectoryState> directory_source_;
  std::vector<std::uint8_t> frame_;
  std::uint64_t directory_revision_ = 0;
  bool sharing_hidden_ = false;
  std::uint64_t seen_version_ = 0;
};

// What the renewal uses of the mesh engine.
class RenewalEngine {
 public:
  virtual ~RenewalEngine() = default;
  // Where the engine's tasks run.
  virtual boost::asio::any_io_executor executor() const = 0;
  // Removes the relay client's peer session between the engine's VPN identity and `peer`.
  virtual common::Result<void, relay_lib::errors::PeerSessionError> drop_peer_session(
      std::string_view peer) = 0;
};

// The slot of the relay topology refresh task: at most one refresh runs at a time, on the
// engine, holding a reference to it. A refresh that has ended leaves the slot free. Dropping the
// slot leaves a running refresh to finish by itself.
class TopologyRefreshSlot {
 public:
  using Refresh = std::function<boost::asio::awaitable<void>(std::shared_ptr<RenewalEngine> engine)>;
  explicit TopologyRefreshSlot(Refresh refresh) : refresh_(std::move(refresh)) {}
  TopologyRefreshSlot(const TopologyRefreshSlot&) = delete;
  TopologyRefreshSlot& operator=(const TopologyRefreshSlot&) = delete;

  // A refresh was started and has not ended.
  bool running() const { return ended_ && !ended_->load(); }
  // Starts a refresh on the engine unless one is running; true when it started one.
  bool start(const std::shared_ptr<RenewalEngine>& engine);

 private:
  Refresh refresh_;
  std::shared_ptr<std::atomic<bool>> ended_;  // of the refresh started last
};

// The host has not acknowledged an admission renewal for `elapsed`: marks the VPN as restoring
// its route, drops the peer session to the host (a failure is only logged) so that the next
// renewal goes over a fresh one, and starts a topology refresh unless one is running.
void recover_unacknowledged(const std::shared_ptr<RenewalEngine>& engine, std::string_view host_identity,
                            status::VpnRuntimeState& status, common::Duration elapsed,
                            TopologyRefreshSlot& refresh);

// The renewal worker's timing record; the decision at a timer wake-up reads and updates it.
struct RenewalTiming {
  using Instant = std::chrono::steady_clock::time_point;
  Instant next_renewal;
  Instant expiry;                       // the authorization's, as last revalidated
  Instant last_acknowledgement;         // the worker's start, then each acknowledgement
  std::optional<Instant> renewal_due;   // the authorization's due instant or the peer session's end
  bool reconnecting = false;
};

inline constexpr std::chrono::seconds kRenewalInterval{10};
inline constexpr std::chrono::seconds kAcknowledgementTimeout{20};

enum class RenewalAction : std::uint8_t { Send = 0, StartReconnecting = 1, SendReconnecting = 2, Expired = 3 };

// The decision at a wake-up, rules in this order: at or past the expiry, Expired; not
// reconnecting and 20 s since the last acknowledgement, StartReconnecting (reconnecting, next
// renewal now); a send or topology task running (`no_worker` false), none; at or past the next
// renewal (or the renewal-due instant when earlier), Send or SendReconnecting (next renewal in
// 10 s, renewal due cleared); none otherwise.
std::optional<RenewalAction> next_action(RenewalTiming& timing, RenewalTiming::Instant now, bool no_worker);
// When the decision can next change: the expiry; 20 s after the last acknowledgement unless
// reconnecting; and, with no task running, the next renewal or renewal due, whichever is earlier.
RenewalTiming::Instant wake_instant(const RenewalTiming& timing, bool no_worker);

}  // namespace mesh_vpn::service::renewal
