// HomeSharingService: the Home sharing state that the VPN controller keeps across runs: the
// sharing visibility with the watch that sharing links follow, and the published sharing
// snapshot, recomputed under the service's mutex, after which the change callback is called with
// no lock held. Its background task runs on the VPN runtime from the controller's creation on.
//
//   auto sharing = sharing::HomeSharingService::create([status] { status->notify_observer(); });
//   co_spawn(runtime.executor(), sharing::HomeSharingService::run(sharing), detached);
//   sharing->set_visibility(config::SharingVisibility::Hidden);   // from the Home client profile
//   sharing->refresh();                                           // at the end of every run
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "common/rt/cancellation.h"
#include "common/rt/watch.h"
#include "mesh_vpn/config/home_records.h"

namespace mesh_vpn::controller::sharing {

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

// One publication of the sharing state; each has the previous revision plus one.
struct SharingSnapshot {
  std::uint64_t revision = 0;
  bool hidden = false;  // the visibility when it was built
  SharingStatus status = SharingStatus::Idle;
};

class HomeSharingService {
 public:
  using ChangeCallback = std::function<void()>;

  // Visible, with a first snapshot (revision 1, idle) published and the callback called once.
  static std::shared_ptr<HomeSharingService> create(ChangeCallback on_change);
  explicit HomeSharingService(ChangeCallback on_change);
  HomeSharingService(const HomeSharingService&) = delete;
  HomeSharingService& operator=(const HomeSharingService&) = delete;

  // A changed visibility is stored (waking the watch's waiters), the state recomputed and the
  // callback called; an unchanged one does nothing.
  void set_visibility(config::SharingVisibility visibility);
  config::SharingVisibility visibility() const;
  // True while hidden; sharing links wait on it for changes.
  common::rt::Watch<bool>& hidden_watch() { return hidden_; }

  // Recomputes the state and calls the callback (the end of a VPN run).
  void refresh();
  std::shared_ptr<const SharingSnapshot> snapshot() const;

  // The service's background task: holds the service on the runtime until `close`.
  static boost::asio::awaitable<void> run(std::shared_ptr<HomeSharingService> service);
  // Ends the background task.
  void close() { closed_.cancel(); }

 private:
  // With the mutex held: a new snapshot from the current state.
  void publish_locked();
  void changed() const;

  const ChangeCallback on_change_;
  common::rt::Watch<bool> hidden_{false};
  common::rt::CancellationToken closed_;
  mutable std::mutex mutex_;
  SharingStatus idle_status_ = SharingStatus::Idle;
  std::shared_ptr<const SharingSnapshot> snapshot_;
};

}  // namespace mesh_vpn::controller::sharing
