#include "mesh_vpn/native_home/windows/watch.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

#include "common/log.h"
#include "common/result.h"

namespace mesh_vpn::native_home::windows::watch {

namespace {

constexpr std::string_view kTarget = "mesh_vpn::native_home::windows::watch";
constexpr std::string_view kStopped = "Home DNS configuration watch stopped";
// Linux keeps 15 bytes of a thread's name.
constexpr const char* kThreadName = "ostrevane-dns-w";

using Wait = platform::network_watch::NetworkWatch::Wait;

// Sets `failed` (once, with its log line) and the permit; true when the waiters are to be woken.
bool fail_locked(ChangeSignal& signal, std::string_view message) {
  if (signal.failed) return false;
  common::log::error(kTarget, message);
  signal.failed = true;
  signal.pending = true;
  return true;
}

// Reads the queued changes under the lock; a change sets the permit. True when the waiters are to
// be woken; `ended` when the watch can see nothing more.
bool absorb_locked(ChangeSignal& signal, bool& ended) {
  if (signal.failed) {
    ended = true;
    return false;
  }
  switch (signal.source.poll()) {
    case platform::network_watch::Poll::Nothing: return false;
    case platform::network_watch::Poll::Changed:
      signal.pending = true;
      return true;
    case platform::network_watch::Poll::Stopped: break;
  }
  // A watched resolver directory went away (or the link stream broke): the watch cannot be armed
  // again.
  ended = true;
  return fail_locked(signal, "Home DNS registry watch registration failed");
}

void watch_thread(const std::shared_ptr<ChangeSignal>& signal, int stop) {
  for (;;) {
    const Wait waited = signal->source.wait(stop);
    if (waited == Wait::Stop) return;  // dropped: ends without a signal
    bool wake = false;
    bool ended = false;
    {
      std::lock_guard hold(signal->mutex);
      if (waited == Wait::Failed) {
        wake = fail_locked(*signal, "Home DNS registry watch wait failed");
        ended = true;
      } else {
        wake = absorb_locked(*signal, ended);
      }
    }
    if (wake) signal->woken.notify_waiters();
    if (ended) return;
  }
}

}  // namespace

PollOutcome ChangeSignal::take() {
  bool wake = false;
  PollOutcome outcome = PollOutcome::Nothing;
  {
    std::lock_guard hold(mutex);
    bool ended = false;
    wake = absorb_locked(*this, ended);
    if (failed) {
      outcome = PollOutcome::Failed;
    } else if (pending) {
      pending = false;
      outcome = PollOutcome::Changed;
    }
  }
  // Another waiter of a failed watch must learn it too.
  if (wake && outcome == PollOutcome::Failed) woken.notify_waiters();
  return outcome;
}

common::Result<NetworkWatch, std::string> NetworkWatch::open(const std::vector<std::filesystem::path>& resolver_files) {
  auto source = platform::network_watch::NetworkWatch::open(resolver_files);
  if (!source) return std::unexpected(std::move(source.error()));
  auto running = std::make_unique<Running>();
  running->signal = std::make_shared<ChangeSignal>(std::move(*source));
  running->stop = common::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!running->stop) {
    return std::unexpected("cannot open the network change watch: " +
                           std::error_code(errno, std::system_category()).message());
  }
  try {
    running->thread = std::thread([signal = running->signal, stop = running->stop.get(), state = running.get()] {
      try {
        watch_thread(signal, stop);
      } catch (...) {
        state->panicked = true;
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot open the network change watch: ") + e.what());
  }
  // Named before open returns, so the thread is known by its name from the start.
  ::pthread_setname_np(running->thread.native_handle(), kThreadName);
  return NetworkWatch(std::move(running));
}

NetworkWatch::NetworkWatch(NetworkWatch&& other) noexcept = default;

NetworkWatch& NetworkWatch::operator=(NetworkWatch&& other) noexcept {
  if (this != &other) {
    stop();
    running_ = std::move(other.running_);
  }
  return *this;
}

NetworkWatch::~NetworkWatch() { stop(); }

void NetworkWatch::stop() {
  if (!running_) return;
  const std::uint64_t one = 1;
  if (::write(running_->stop.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    // The thread cannot be told to end: it is left to itself with what it holds.
    common::log::error(kTarget, "Home DNS registry watch could not be stopped");
    running_->thread.detach();
    (void)running_.release();  // the thread still reads the stop descriptor and its state
    return;
  }
  if (running_->thread.joinable()) running_->thread.join();
  if (running_->panicked) common::log::error(kTarget, "Home DNS registry watch thread panicked");
  running_.reset();
}

common::Result<NetworkWatch, std::string> open_network_watch(const std::vector<std::filesystem::path>& resolver_files) {
  return NetworkWatch::open(resolver_files);
}

PollResult poll_network_watch(NetworkWatch& watch) {
  switch (watch.signal()->take()) {
    case PollOutcome::Nothing: return {PollOutcome::Nothing, {}};
    case PollOutcome::Changed: return {PollOutcome::Changed, {}};
    case PollOutcome::Failed: break;
  }
  return {PollOutcome::Failed, std::string(kStopped)};
}

bool reopen_network_watch(WatchSlot& slot, const std::vector<std::filesystem::path>& resolver_files) {
  if (!slot) {
    if (auto opened = open_network_watch(resolver_files)) slot.emplace(std::move(*opened));
    return true;
  }
  switch (poll_network_watch(*slot).outcome) {
    case PollOutcome::Nothing: return false;
    case PollOutcome::Changed: return true;
    case PollOutcome::Failed: break;
  }
  slot.reset();
  return true;
}

}  // namespace mesh_vpn::native_home::windows::watch
