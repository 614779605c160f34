// The network change watch of the Home code: one wake-up signal that fires after any change of
// links, addresses, routes or the resolver files. A thread of its own ("ostrevane-dns-w") waits
// on the kernel's change streams and signals a single-permit notifier, so a burst of changes wakes
// the holder once; the holder looks at the new state itself. A holder either waits on it in a loop
// (native_home::watch::watch_dns_configuration) or keeps it in a slot and tests it without waiting
// before it reuses what it cached (reopen_network_watch).
//
//   watch::WatchSlot slot;
//   if (watch::reopen_network_watch(slot)) reinspect_home_environment();
//
// One watch wakes one waiter at a time: every component that needs wake-ups of its own opens its
// own watch. Dropping the watch stops its thread and waits for it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/rt/notify.h"
#include "common/unique_fd.h"
#include "platform/network_watch.h"

namespace mesh_vpn::native_home::windows::watch {

enum class PollOutcome { Nothing, Changed, Failed };
struct PollResult {
  PollOutcome outcome;
  std::string failure;  // "Home DNS configuration watch stopped" when the watch has ended
};

// What the watch's thread and its holder share. `pending` is the notifier's one permit: any number
// of changes before the next look collapse into it. `failed` is set once, when the kernel's streams
// can no longer be watched, and never cleared.
struct ChangeSignal {
  std::mutex mutex;
  platform::network_watch::NetworkWatch source;  // read under `mutex`, by the thread or a look
  bool pending = false;
  bool failed = false;
  common::rt::Notify woken;  // notified after `pending` or `failed` was set

  explicit ChangeSignal(platform::network_watch::NetworkWatch s) : source(std::move(s)) {}
  // Reads what is queued and takes the permit: Changed when a change was signalled or is queued,
  // Failed once the watch has ended. Never waits.
  PollOutcome take();
};

class NetworkWatch {
 public:
  // Subscribes and starts the thread; the failure's text says what could not be set up, and
  // nothing stays subscribed then.
  static common::Result<NetworkWatch, std::string> open(const std::vector<std::filesystem::path>& resolver_files);

  NetworkWatch(NetworkWatch&&) noexcept;
  NetworkWatch& operator=(NetworkWatch&&) noexcept;
  ~NetworkWatch();

  const std::shared_ptr<ChangeSignal>& signal() const { return running_->signal; }

 private:
  struct Running {
    std::shared_ptr<ChangeSignal> signal;
    common::UniqueFd stop;  // an eventfd: written once to end the thread
    std::thread thread;
    std::atomic<bool> panicked{false};
  };
  explicit NetworkWatch(std::unique_ptr<Running> running) : running_(std::move(running)) {}
  void stop();

  std::unique_ptr<Running> running_;
};

using WatchSlot = std::optional<NetworkWatch>;

// Opens a watch of links, addresses, routes and the resolver files; the failure's text says why.
common::Result<NetworkWatch, std::string> open_network_watch(
    const std::vector<std::filesystem::path>& resolver_files = platform::network_watch::default_resolver_files());

// One look without waiting; it takes the pending signal.
PollResult poll_network_watch(NetworkWatch& watch);

// True when the caller should look at the network again: the slot was empty (a new watch is
// stored in it when one opens; an open failure is dropped and the slot stays empty), the watch
// signalled a change, or the watch failed (it is closed and the slot emptied). False when nothing
// happened since the last call.
bool reopen_network_watch(WatchSlot& slot, const std::vector<std::filesystem::path>& resolver_files =
                                               platform::network_watch::default_resolver_files());

}  // namespace mesh_vpn::native_home::windows::watch
