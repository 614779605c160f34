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
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/duration.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "common/rt/watch.h"
#include "mesh_vpn/admission/home_authorization.h"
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
  // Home directory state of the run's sharing link; a run without sharing has neither (shown
  // and revision 0). Nothing is encoded before build().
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
  // The attempt identifier of the last encoded request.
  const std::optional<HomeAttemptId>& attempt() const { return attempt_; }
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
  std::optional<HomeAttemptId> attempt_;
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
// slot, or stop(), aborts a running refresh: nothing of it runs on once its worker has gone.
class TopologyRefreshSlot {
 public:
  using Refresh = std::function<boost::asio::awaitable<void>(std::shared_ptr<RenewalEngine> engine)>;
  explicit TopologyRefreshSlot(Refresh refresh);
  ~TopologyRefreshSlot();
  TopologyRefreshSlot(const TopologyRefreshSlot&) = delete;
  TopologyRefreshSlot& operator=(const TopologyRefreshSlot&) = delete;

  // A refresh was started and has not ended.
  bool running() const { return ended_ && !ended_->load(); }
  // Starts a refresh on the engine unless one is running; true when it started one.
  bool start(const std::shared_ptr<RenewalEngine>& engine);
  // Aborts a running refresh and waits until it has ended.
  boost::asio::awaitable<void> stop();
  // Completes once a started refresh has ended and was not taken yet; never without one.
  boost::asio::awaitable<void> ended() const;
  // The same wait as a race's condition arm, with no coroutine: whether a refresh was started
  // (ended() waits for ever otherwise), a waiter notified whenever one ends (register it, then
  // look), and the look. The two last only after the first said yes.
  bool has_refresh() const;
  common::rt::Notify::Waiter end_waiter() const;
  bool has_ended() const;
  // The end of the last refresh, once: none while it runs or when it was taken; else empty for
  // a refresh that returned, or the text of its failure (it threw, or was aborted).
  std::optional<std::optional<std::string>> take_end();

  struct Tasks;

 private:
  Refresh refresh_;
  std::shared_ptr<std::atomic<bool>> ended_;  // of the refresh started last
  std::unique_ptr<Tasks> tasks_;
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

// What the renewal worker asks of the mesh engine beyond the peer-session drop.
class RenewalMesh : public RenewalEngine {
 public:
  // One renewal request to the host (mesh::send_admission_request).
  virtual boost::asio::awaitable<common::Result<void, VpnError>> send_request(std::vector<std::uint8_t> frame,
                                                                             bool first) = 0;
  // The end of the current relay peer session with the host; none without a usable one.
  virtual common::Result<std::optional<RenewalTiming::Instant>, VpnError> host_session_expiry() = 0;
  // Marks the engine disconnected, asks the relay client to refresh its relay topology and waits
  // for a connected relay (unbounded: the worker bounds it).
  virtual boost::asio::awaitable<common::Result<void, VpnError>> recover_relay() = 0;
  // Marks the engine connected; only a change wakes its watchers and the relay maintenance.
  virtual void mark_connected() = 0;
};

inline constexpr std::chrono::seconds kRelayRecoveryWait{8};

struct RenewalInputs {
  std::string gateway_identity;
  admission::home_authorization::HomeAuthorization authorization;
  RenewalSession session;
  // The run's sharing visibility and directory revision; none without sharing.
  std::shared_ptr<const common::rt::Watch<bool>> sharing_hidden = nullptr;
  std::shared_ptr<const sharing::link::DirectoryState> directory = nullptr;
  std::shared_ptr<RenewalMesh> mesh;
  // Counts the acknowledgements the host loop applied.
  std::shared_ptr<const common::rt::Watch<std::uint64_t>> acceptances;
  common::rt::CancellationToken token;
  std::shared_ptr<status::VpnRuntimeState> status;
  std::shared_ptr<common::rt::Clock> clock = nullptr;  // none: the steady clock
};

// The renewal worker of a Home client's run: a Renew request 10 s after its start and after
// each acknowledgement, each under a new attempt identifier; no acknowledgement for 20 s (or a
// failed send) restores the route to the host (status "Restoring authenticated VPN route", the
// peer session dropped, one relay recovery of at most 8 s) while the renewals go on every 10 s;
// the next acknowledgement shows "Connected" again. Success once the token is cancelled; the
// revocation's errors; `ConnectionTimeout` for the host once the authorization expired
// ("VPN host authorization expired while reconnecting"); the authorization's, the peer-session
// lookup's and the encoder's errors; `State` "VPN admission renewal send worker failed: ",
// "VPN relay topology refresh worker failed: " and the task's failure. No task of the worker
// runs on once it returned.
boost::asio::awaitable<common::Result<void, VpnError>> run(RenewalInputs inputs);

}  // namespace mesh_vpn::service::renewal
