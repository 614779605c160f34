/*
 * Connects menu clicks on the main thread with slow work on a second thread. `run_tray` starts
 * that thread, runs the event loop, and joins the thread once its Exit event has ended the loop. A
 * click travels as a Menu event to `handle_menu_event`, which sends an action to the worker and
 * disables the items. The worker's ActionFinished event enables them again. The state behind
 * `EventProxy` is shared under its mutex, and a cancellation token ends the worker when the icon
 * cannot be built. The service tray also takes a file lock first, so that one configuration has
 * one tray.
 */
#include "ostrevane_host/tray.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/rt/deadline.h"
#include "common/rt/select.h"
#include "ostrevane_host/error_window.h"
#include "ostrevane_host/launcher_mode.h"
#include "ostrevane_host/service_control.h"
#include "ostrevane_host/windows_system.h"
#include "platform/service_manager.h"

namespace ostrevane_host::tray {

namespace asio = boost::asio;
namespace log = common::log;
using Outcome = common::Result<void, common::Error>;

namespace {

constexpr std::string_view kTarget = "ostrevane_host::tray";
constexpr std::string_view kThreadName = "ostrevane-tray-host";

// The stand-in of a tray without a desktop: the same items, no icon; their state goes to the log.
class HeadlessTray final : public TrayIcon {
 public:
  void set_enabled(bool enabled) override {
    log::debug(kTarget, "Ostrevane tray items changed", {{"enabled", enabled ? "true" : "false"}});
  }
};

// An empty variable counts as unset, so `DISPLAY=""` alone is no desktop, while `DISPLAY=""` with
// `WAYLAND_DISPLAY="wayland-0"` is one.
bool desktop_present() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

// Owned jointly by the loop and its proxies, so a proxy that outlives the loop still finds a valid
// mutex and the `ended` mark. The mutex guards all the other fields.
struct EventProxy::State {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<TrayEvent> queue;
  // Goes from false to true once and never back; from then on `post` drops its events.
  bool ended = false;
  // Not owned. A driver has to take itself out with `drive_with(nullptr)` before it is destroyed,
  // or `post` would wake a dead object.
  LoopDriver* driver = nullptr;
};

void EventProxy::post(TrayEvent event) const {
  // A default-constructed proxy has no state, which is how `tray_menu` can be called without a
  // loop.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) return;
    state_->queue.push_back(std::move(event));
    // Under the lock: the driver cannot go away between the check and the wake.
    if (state_->driver) state_->driver->wake();
  }
  // Serves a loop that waits on its own queue; with a driver installed the `wake` above does that
  // job. One notification is enough because only the thread in `run` waits here.
  state_->posted.notify_one();
}

// Does not wake a loop that already sleeps on `posted`. The change takes effect the next time
// `run` finds the queue empty, which is why it belongs on the main thread, between two waits.
void EventProxy::drive_with(LoopDriver* driver) const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->driver = driver;
}

EventLoop::EventLoop() { proxy_.state_ = std::make_shared<EventProxy::State>(); }

// Covers a loop that was never run or whose handler ended it at the start event: proxies still
// held elsewhere then drop their events instead of filling a queue nobody reads.
EventLoop::~EventLoop() {
  std::lock_guard lock(proxy_.state_->mutex);
  proxy_.state_->ended = true;
  proxy_.state_->queue.clear();
}

EventProxy EventLoop::proxy() const { return proxy_; }

void EventLoop::run(const std::function<ControlFlow(TrayEvent)>& handler) {
  auto& state = *proxy_.state_;
  // The start event is handed over directly and not through the queue, so it comes first even when
  // the worker posted something before `run` was entered.
  if (handler(TrayEvent{}) == ControlFlow::Exit) return;
  for (;;) {
    TrayEvent next;
    {
      std::unique_lock lock(state.mutex);
      if (state.queue.empty() && state.driver) {
        // Only the main thread changes the driver, so it stays while this thread waits in it.
        LoopDriver* driver = state.driver;
        // `post` needs this mutex to queue its event and wake the driver. Waiting with the lock
        // held would block every poster and leave the loop asleep.
        lock.unlock();
        // An event posted between the unlock and this call is not lost, because its `wake` makes
        // the coming `wait` return.
        driver->wait();
        // The driver also returns after desktop work that posted nothing, and that work may have
        // changed the driver, so both the queue and the driver are looked at afresh.
        continue;
      }
      // Reached with an event queued or without a driver. In the first case the predicate already
      // holds and nothing is waited for, so queued events are drained before the driver is entered
      // again.
      state.posted.wait(lock, [&] { return !state.queue.empty(); });
      next = std::move(state.queue.front());
      state.queue.pop_front();
    }
    // Called without the lock, so the handler may itself post events or change the driver.
    if (handler(std::move(next)) == ControlFlow::Exit) break;
  }
  std::lock_guard lock(state.mutex);
  state.ended = true;
  state.queue.clear();
}

ControlFlow handle_menu_event(TrayEvent event, HandlerState& state) {
  switch (event.kind) {
    case TrayEvent::Kind::LoopStart: {
      auto built = state.build ? state.build() : tray_menu(true);
      if (built) {
        state.tray = std::move(*built);
      } else {
        // The loop must not exit here, since the worker is still running. Cancelling the token
        // makes the worker end, its Exit event then ends the loop, and `run_tray` reports the kept
        // failure.
        state.tray_failure = std::move(built.error());
        state.token.cancel();
      }
      return ControlFlow::Wait;
    }
    case TrayEvent::Kind::Menu: {
      // A click that was already queued when the items were disabled still arrives here. With two
      // quick clicks on "stop", the first sets `busy` and the second is dropped.
      if (state.busy || state.token.is_cancelled()) return ControlFlow::Wait;
      std::optional<TrayAction> action;
      if (event.item == "open") action = TrayAction::Open;
      if (event.item == "stop") action = TrayAction::Stop;
      if (event.item == "quit") action = TrayAction::Quit;
      // An unknown identifier or a refused send leaves `busy` false and the items enabled. Setting
      // `busy` before a send that fails would lock the menu for good, as no ActionFinished would
      // follow.
      if (!action || !state.actions.try_send(*action)) return ControlFlow::Wait;
      state.busy = true;
      if (state.tray) state.tray->set_enabled(false);
      return ControlFlow::Wait;
    }
    case TrayEvent::Kind::ActionFinished: {
      // Cleared for a failed action as well, so that the user can try again.
      state.busy = false;
      if (state.tray) state.tray->set_enabled(true);
      if (event.failure) {
        log::error(kTarget, "Ostrevane tray action failed", {{"error", event.failure->message()}});
        // The window gets the full text, while the log line above carries the message alone. A
        // window that cannot be shown is logged and does not end the tray.
        auto shown = state.show_error ? state.show_error(event.failure->full_text())
                                      : error_window::show_error_window(event.failure->full_text());
        if (!shown) log::error(kTarget, "Ostrevane could not display its tray error", {{"error", shown.error().message()}});
      }
      return ControlFlow::Wait;
    }
    case TrayEvent::Kind::Exit:
      return ControlFlow::Exit;
  }
  return ControlFlow::Wait;
}

common::Result<std::unique_ptr<TrayIcon>, common::Error> tray_menu(bool headless_allowed, EventProxy proxy) {
  // Asked before the desktop is looked at, so a test's tray wins even on a machine with a display.
  // The proxy is passed as a copy because the indicator below may still need it.
  if (auto seam = test_tray(proxy)) return std::move(*seam);
  // Without a display variable the session bus is not asked at all. Once an indicator host is
  // found, a failure to build the indicator is returned as it is and does not fall back to the
  // headless tray.
  if (desktop_present() && indicator_host_present()) return build_indicator(std::move(proxy));
  if (headless_allowed) return std::make_unique<HeadlessTray>();
  return std::unexpected(common::Error("no desktop tray is available"));
}

common::Result<std::unique_ptr<common::rt::Runtime>, common::Error> make_tray_pool() {
  auto pool = common::rt::Runtime::create({.name = "tray-pool", .worker_threads = 1, .blocking_threads = 2});
  if (!pool) return std::unexpected(common::Error(pool.error()));
  return std::move(*pool);
}

namespace {

// A blocking job's own result, or the text of the fault that ended it abnormally.
using Guarded = common::Result<Outcome, std::string>;

// Keeps two kinds of failure apart: a job that returns an error gives a `Guarded` with a value,
// the failed `Outcome`, whereas a job that throws gives a `Guarded` without one, holding the text.
template <typename Job>
Guarded run_guarded(Job&& job) {
  try {
    return Guarded(job());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

}  // namespace

asio::awaitable<Outcome> open_administration(common::rt::Runtime& pool, std::filesystem::path configuration_path,
                                             std::chrono::steady_clock::duration deadline, PageOpener opener) {
  if (!opener) opener = [](const std::filesystem::path& p) { return launcher::open_default_browser(p); };
  auto failed = [](std::string cause) -> Outcome {
    return std::unexpected(common::Error("the browser launcher task failed").caused_by(common::Error(std::move(cause))));
  };
  // The wait is bounded: the menu comes back even when the browser never answers, and the job
  // left running ends by itself or with the pool at the tray's end.
  auto job = [opener = std::move(opener), path = std::move(configuration_path)] { return run_guarded([&] { return opener(path); }); };
  // The job owns its opener and path, because after a timeout it runs on when this coroutine's
  // frame is gone.
  auto waited = co_await common::rt::with_deadline(pool.spawn_blocking(std::move(job)), deadline);
  // The result is unwrapped from the outside in: the deadline, the pool's task, an exception in
  // the job, and last the opener's own answer. The first three are reported as a failed launcher
  // task; the opener's own error is passed on unchanged.
  if (!waited) co_return failed("the page opening did not end in time");
  if (!*waited) co_return failed(std::string((*waited).error().text));
  if (!**waited) co_return failed((**waited).error());
  co_return std::move(***waited);
}

asio::awaitable<Outcome> service_tray_tasks(std::filesystem::path configuration_path,
                                            common::rt::Receiver<TrayAction>& actions, common::rt::CancellationToken token,
                                            EventProxy proxy, common::rt::Runtime& pool, ServiceStopper stopper,
                                            PageOpener opener) {
  if (!stopper) {
    stopper = [] {
      platform::service_manager::Systemctl manager;
      return service_control::relaunch_elevated(command_line::ServiceControlAction::Stop, manager);
    };
  }
  for (;;) {
    auto next = co_await common::rt::first_of(common::rt::Race::Fair, token.cancelled(), actions.ready());
    // With both ready, the fair race may pick the action, so the token is asked again and a
    // cancelled tray starts no new work. The race waits just for readiness; the action is taken
    // afterwards by `try_receive`.
    if (next.index() == 0 || token.is_cancelled()) co_return Outcome{};
    auto action = actions.try_receive();
    if (!action) co_return Outcome{};  // every sender gone
    if (*action == TrayAction::Open) {
      auto opened = co_await open_administration(pool, configuration_path, kOpenDeadline, opener);
      proxy.post(TrayEvent::finished(opened ? std::nullopt : std::optional(opened.error())));
      continue;
    }
    // Unlike the page opening, this wait has no deadline, and the token is not looked at until the
    // stopper returns. The job gets a copy of the stopper, which a later action may need again.
    auto stopped = co_await pool.spawn_blocking([stopper] { return run_guarded(stopper); });
    // A task that broke down ends the whole tray with an error. An error that the stopper returned
    // is posted further down and leaves the tray running.
    if (!stopped || !*stopped) {
      std::string cause = !stopped ? std::string(stopped.error().text) : (*stopped).error();
      co_return std::unexpected(common::Error("the Windows service control task failed").caused_by(common::Error(cause)));
    }
    auto done = std::move(**stopped);
    // No ActionFinished is posted here, so the items stay disabled until the Exit event ends the
    // loop. A Quit whose stop failed goes on below: the error is shown and the tray remains.
    if (done && *action == TrayAction::Quit) co_return Outcome{};
    proxy.post(TrayEvent::finished(done ? std::nullopt : std::optional(done.error())));
  }
}

asio::awaitable<Outcome> host_tray_tasks(std::filesystem::path configuration_path,
                                         std::shared_ptr<common::rt::Receiver<TrayAction>> actions,
                                         common::rt::CancellationToken token, EventProxy proxy,
                                         daemon::ControllerHandle controller, common::rt::Runtime& pool,
                                         PageOpener opener) {
  // The console interrupt: signals that come while an action runs wait in the set.
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code error;
  signals.add(SIGINT, error);
  if (!error) signals.add(SIGTERM, error);
  // One check covers both signals, because SIGTERM is added only if SIGINT succeeded and `error`
  // keeps the first failure.
  if (error) co_return std::unexpected(common::Error("cannot wait for Ctrl+C").caused_by(common::Error(error.message())));
  for (;;) {
    auto next = co_await common::rt::first_of(common::rt::Race::Fair,
                                              signals.async_wait(asio::as_tuple(asio::use_awaitable)),
                                              token.cancelled(), actions->ready());
    if (next.index() == 0) {
      auto [waited, number] = std::get<0>(next);
      (void)number;
      // `as_tuple` delivers a failed wait as a value instead of an exception, so it can be
      // returned with its cause.
      if (waited) co_return std::unexpected(common::Error("cannot wait for Ctrl+C").caused_by(common::Error(waited.message())));
      co_return Outcome{};
    }
    if (next.index() == 1 || token.is_cancelled()) co_return Outcome{};
    auto action = actions->try_receive();
    // Quit needs no stop call of its own: the end of this coroutine is the host's request to stop.
    // A closed channel counts as the same request.
    if (!action || *action == TrayAction::Quit) co_return Outcome{};
    if (*action == TrayAction::Open) {
      auto opened = co_await open_administration(pool, configuration_path, kOpenDeadline, opener);
      proxy.post(TrayEvent::finished(opened ? std::nullopt : std::optional(opened.error())));
    } else {
      controller->stop();
      proxy.post(TrayEvent::finished(std::nullopt));
    }
  }
}

void name_tray_thread() {
  // Linux keeps 15 bytes of a thread's name: "ostrevane-tray-"; the log keeps the whole name.
  std::string kernel_name(kThreadName.substr(0, 15));
  // The name is cut because the call refuses a longer one with ERANGE. It returns its error number
  // and does not set `errno`, hence `strerror(failed)`.
  if (int failed = ::pthread_setname_np(::pthread_self(), kernel_name.c_str()); failed != 0) {
    log::warn(kTarget, "cannot name the Ostrevane tray thread",
              {{"thread", kThreadName}, {"error", std::string(std::strerror(failed))}});
  }
}

Outcome join_host_thread(std::thread& thread, std::optional<Outcome>& ended) {
  // The join has to come before `ended` is read: the host thread writes it without a lock, and the
  // join makes that write visible here.
  thread.join();
  if (!ended) return std::unexpected(common::Error("the Ostrevane host task panicked"));
  return *ended;
}

namespace {

using TrayWork = std::function<Outcome(common::rt::Receiver<TrayAction>, common::rt::CancellationToken, EventProxy,
                                      common::rt::Runtime&)>;

// Runs the event loop on this thread beside `work` on the tray thread, as both modes do; the
// blocking pool of the work ends with the tray, after the tray thread.
Outcome run_tray(const std::function<common::Result<std::unique_ptr<TrayIcon>, common::Error>(EventProxy)>& build,
                 const TrayWork& work) {
  auto pool = make_tray_pool();
  if (!pool) return std::unexpected(pool.error());
  EventLoop loop;
  auto [tx, rx] = common::rt::bounded_channel<TrayAction>(1);
  common::rt::CancellationToken token;
  HandlerState state(std::move(tx), token, [&build, proxy = loop.proxy()] { return build(proxy); });
  std::optional<Outcome> ended;
  std::thread host;
  try {
    host = std::thread([&, rx = std::move(rx), proxy = loop.proxy()]() mutable {
      name_tray_thread();
      try {
        // `ended` is assigned only if `work` returns. An exception leaves it empty, which
        // `join_host_thread` turns into its error.
        ended = work(std::move(rx), token, proxy, **pool);
      } catch (...) {
        ended.reset();
      }
      // Posted however the work ended, also after an exception; without it the main thread would
      // wait in the loop for ever.
      proxy.post(TrayEvent::exit());
    });
  } catch (const std::system_error& e) {
    (void)(*pool)->shutdown(kPoolGrace);
    return std::unexpected(common::Error(e.what()));
  }
  loop.run([&](TrayEvent event) { return handle_menu_event(std::move(event), state); });
  token.cancel();
  // The icon is destroyed on the main thread, which built it, and while the loop's state still
  // exists for it to detach its driver from.
  state.tray.reset();
  auto joined = join_host_thread(host, ended);
  // Nothing awaits the pool any more: an opener still hung past its deadline is left to end by
  // itself, every other thread is joined.
  if (!(*pool)->shutdown(kPoolGrace)) {
    log::warn(kTarget, "Ostrevane tray left a blocking task behind", {{"grace_seconds", std::to_string(kPoolGrace.count())}});
  }
  // Order of precedence: a worker that threw comes first, then a tray that could not be built,
  // then the worker's result. The second check matters because the cancelled worker usually ends
  // with success, which would hide the build failure.
  if (!ended) return joined;
  if (state.tray_failure) {
    return std::unexpected(common::Error("cannot keep Ostrevane accessible in the tray").caused_by(*state.tray_failure));
  }
  return joined;
}

}  // namespace

Outcome run_tray_host(host_start::HostStartSettings settings, const std::filesystem::path& configuration_path,
                      daemon::DaemonOptions options) {
  return run_tray([](EventProxy proxy) { return tray_menu(true, std::move(proxy)); },
                  [&](common::rt::Receiver<TrayAction> rx, common::rt::CancellationToken token, EventProxy proxy,
                      common::rt::Runtime& pool) {
                    // The coroutine takes its own share of the receiver, so the channel's end
                    // lives as long as the task that reads it.
                    auto actions = std::make_shared<common::rt::Receiver<TrayAction>>(std::move(rx));
                    auto stop = [&, actions](daemon::ControllerHandle controller) -> daemon::StopRequest {
                      return host_tray_tasks(configuration_path, actions, token, proxy, std::move(controller), pool);
                    };
                    return daemon::run_host(std::move(settings), stop, nullptr, std::move(options));
                  });
}

daemon::StopRequest host_stop_request(daemon::ControllerHandle controller) {
  (void)controller;
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code error;
  signals.add(SIGINT, error);
  if (!error) signals.add(SIGTERM, error);
  if (error) co_return std::unexpected(common::Error("cannot wait for Ctrl+C").caused_by(common::Error(error.message())));
  auto [waited, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)number;
  if (waited) co_return std::unexpected(common::Error("cannot wait for Ctrl+C").caused_by(common::Error(waited.message())));
  co_return daemon::Outcome{};
}

common::Result<std::optional<int>, common::Error> lock_tray(const std::filesystem::path& directory) {
  auto refused = [](std::string cause) {
    return std::unexpected(common::Error("cannot lock the Ostrevane service tray").caused_by(common::Error(std::move(cause))));
  };
  auto path = directory / kLockFile;
  // O_NONBLOCK: a FIFO planted in its place must not hold the open; O_NOFOLLOW: nor a link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return refused(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  // The check is made on the open descriptor and not on the path, so the file examined is the very
  // file that gets locked.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused(fmt::format("{}: not a regular file", path.string()));
  }
  // The zero initialisation is needed: an open-file-description lock requires `l_pid` to be 0 and
  // is otherwise refused with EINVAL.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end of any length
  // The lock belongs to this open file description, so it lasts until the returned descriptor and
  // its duplicates are closed; the caller has to keep it open for as long as the lock should hold.
  if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
    // Saved first, because `close` may overwrite `errno`.
    int e = errno;
    ::close(fd);
    // Another holder is no error: the result is a success with an empty optional, which the caller
    // has to tell apart from a failure.
    if (e == EAGAIN || e == EACCES) return std::optional<int>{};
    return refused(fmt::format("{}: {}", path.string(), std::strerror(e)));
  }
  return std::optional<int>(fd);
}

}  // namespace ostrevane_host::tray

namespace ostrevane_host {

common::Result<void, common::Error> tray_entry(const std::filesystem::path& configuration_path) {
  using namespace tray;
  auto installed = platform::service_manager::inspect_host_service();
  if (!installed) return std::unexpected(installed.error());
  if (!*installed) return std::unexpected(common::Error("the Ostrevane Windows service is not installed"));
  auto absolute = host_start::resolve_configuration_path(configuration_path);
  if (!absolute) return std::unexpected(absolute.error());
  auto directory = absolute->parent_path();
  std::error_code made;
  // An existing directory leaves `made` clear, so later starts pass here as well.
  std::filesystem::create_directories(directory, made);
  if (made) {
    return std::unexpected(common::Error(fmt::format("cannot create {}", directory.string())).caused_by(common::Error(made.message())));
  }
  // The lock file lives here: the directory gets the host's permissions before it is made.
  if (auto restricted = windows_system::restrict_directory_acl(directory); !restricted) {
    return std::unexpected(restricted.error());
  }
  auto lock = lock_tray(directory);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return {};  // a tray already runs for this configuration
  auto ended = run_tray([](EventProxy proxy) { return tray_menu(false, std::move(proxy)); },
                        [&](common::rt::Receiver<TrayAction> rx, common::rt::CancellationToken token, EventProxy proxy,
                            common::rt::Runtime& pool) {
                          // One current-thread runtime; the page opening and the service stop run on the pool.
                          asio::io_context io;
                          std::optional<Outcome> result;
                          // The tasks hold `rx` by reference. That works because `io.run()`
                          // returns before this lambda, and with it the receiver, ends.
                          asio::co_spawn(io, service_tray_tasks(*absolute, rx, token, proxy, pool),
                                         [&](std::exception_ptr failed, Outcome r) {
                                           // The exception leaves through `io.run()` and reaches
                                           // the catch in `run_tray`, which reports the thread as
                                           // ended abnormally.
                                           if (failed) std::rethrow_exception(failed);
                                           result = std::move(r);
                                         });
                          io.run();
                          if (!result) throw std::runtime_error("the service tray's tasks did not end");
                          return std::move(*result);
                        });
  ::close(**lock);
  // The descriptor is closed only after `run_tray` has joined its thread, so a second tray cannot
  // take the lock while this one is still finishing an action.
  return ended;
}

}  // namespace ostrevane_host
