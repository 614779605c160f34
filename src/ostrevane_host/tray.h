// The tray of the `tray` and `run` modes: an indicator with "Open Ostrevane", "Stop VPN" and
// "Quit Ostrevane", its event loop on the main thread, and the work those items start on the
// thread "ostrevane-tray-host".
//
//   auto ended = tray::run_tray_host(std::move(settings), config_path);   // run mode
//   auto ended = tray_entry(config_path);                                  // tray mode
//
// The menu's state lives on the main thread (`HandlerState`, changed only by
// `handle_menu_event`); a chosen item reaches the worker thread through an action channel of one
// place whose send never waits, so a burst of clicks starts one action and queues nothing. The
// worker answers through the event loop's proxy. Without a desktop the same state, channel and
// actions run behind a headless stand-in that has no icon.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/runtime.h"
#include "ostrevane_host/daemon/daemon.h"
#include "ostrevane_host/host_start.h"

namespace ostrevane_host {

// The tray mode: "the Ostrevane Windows service is not installed" without the unit file, success
// at once when another tray holds this configuration's `service-tray.lock`, else the tray until
// Quit stops the service.
common::Result<void, common::Error> tray_entry(const std::filesystem::path& configuration_path);

namespace tray {

inline constexpr std::string_view kTitle = "Ostrevane Home Host";
inline constexpr std::string_view kLockFile = "service-tray.lock";

enum class TrayAction { Open, Stop, Quit };

struct TrayEvent {
  enum class Kind { LoopStart, Menu, ActionFinished, Exit };
  Kind kind = Kind::LoopStart;
  std::string item;                      // Menu: the identifier of the chosen item
  std::optional<common::Error> failure;  // ActionFinished: the action's failure

  static TrayEvent menu(std::string id) { return {Kind::Menu, std::move(id), std::nullopt}; }
  static TrayEvent finished(std::optional<common::Error> failure) {
    return {Kind::ActionFinished, {}, std::move(failure)};
  }
  static TrayEvent exit() { return {Kind::Exit, {}, std::nullopt}; }
};

// The built tray: the icon and its three items, which are enabled and disabled together.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_enabled(bool enabled) = 0;
};
using TrayBuilder = std::function<common::Result<std::unique_ptr<TrayIcon>, common::Error>()>;

// A desktop's main loop, which the event loop waits in while it has no event, so that the
// desktop's own work (the indicator's menu calls) is done on the main thread too.
class LoopDriver {
 public:
  virtual ~LoopDriver() = default;
  virtual void wait() = 0;  // main thread: returns after the desktop's next piece of work or a wake
  virtual void wake() = 0;  // any thread: makes a `wait` under way or the next one return
};

// The thread-safe side of the event loop: posts events into it from any thread. A post to a loop
// that has ended, or through a proxy of no loop, is dropped.
class EventProxy {
 public:
  void post(TrayEvent event) const;
  // Main thread: the loop waits in `driver` from now on (none: on its own queue again).
  void drive_with(LoopDriver* driver) const;

 private:
  friend class EventLoop;
  struct State;
  std::shared_ptr<State> state_;
};

enum class ControlFlow { Wait, Exit };

// The event loop of the main thread: the loop start first, then posted events in order, until
// the handler answers Exit.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventProxy proxy() const;
  void run(const std::function<ControlFlow(TrayEvent)>& handler);

 private:
  EventProxy proxy_;
};

// What the main thread keeps between events; touched only by `handle_menu_event`.
struct HandlerState {
  HandlerState(common::rt::BoundedSender<TrayAction> sender, common::rt::CancellationToken cancel, TrayBuilder builder)
      : actions(std::move(sender)), token(std::move(cancel)), build(std::move(builder)) {}
  std::unique_ptr<TrayIcon> tray;
  bool busy = false;
  std::optional<common::Error> tray_failure;
  common::rt::BoundedSender<TrayAction> actions;
  common::rt::CancellationToken token;
  TrayBuilder build;
  std::function<common::Result<void, common::Error>(const std::string&)> show_error;  // error_window's when empty
};

ControlFlow handle_menu_event(TrayEvent event, HandlerState& state);

// The tray of this process: the desktop indicator where one can be shown, the headless stand-in
// (same items, no icon) where `headless_allowed`, else "no desktop tray is available".
// The desktop indicator posts its menu's choices through `proxy`.
common::Result<std::unique_ptr<TrayIcon>, common::Error> tray_menu(bool headless_allowed, EventProxy proxy = {});

// The desktop indicator (the only code that sees the desktop's libraries): whether a desktop
// with an indicator host is present (DISPLAY or WAYLAND_DISPLAY, and a StatusNotifierWatcher on
// the session bus), and the indicator itself, driving the event loop while it lives.
bool indicator_host_present();
common::Result<std::unique_ptr<TrayIcon>, common::Error> build_indicator(EventProxy proxy);

// A test build (CMake OSTREVANE_TEST_SEAMS) reads OSTREVANE_TEST_TRAY_SOCKET: the path of a Unix
// stream socket a test listens on. When it is set, both modes take the headless stand-in, which
// connects there, writes "ready" once built and "enabled" or "disabled" as its items change, and
// takes each line it reads as the identifier of a chosen item. Otherwise (and always in a build
// for users) none.
inline constexpr const char* kTestTraySocketVariable = "OSTREVANE_TEST_TRAY_SOCKET";
std::optional<common::Result<std::unique_ptr<TrayIcon>, common::Error>> test_tray(EventProxy proxy);

// How long a page opening may take before the menu comes back with "the browser launcher task
// failed": the launcher's start-up deadline, then the opener's exit.
inline constexpr std::chrono::seconds kOpenDeadline{65};
// How long the tray's end waits for the blocking work still running (an opener that outlasted
// its deadline) before it leaves it behind.
inline constexpr std::chrono::seconds kPoolGrace{2};

// The blocking pool of the tray thread (threads "tray-pool-blk"; the runtime's one worker stays
// idle): page openings and service stops run there, one at a time, and are awaited. Two
// threads, so that an opener left hung past its deadline does not hold up the next action. The
// tray shuts it down when it ends.
common::Result<std::unique_ptr<common::rt::Runtime>, common::Error> make_tray_pool();

// Opens the administration page of the configuration in the default browser on `pool`; a task
// that ends abnormally or outlasts `deadline` gives "the browser launcher task failed" with the
// cause. `opener` stands in for the launcher's page opening in tests.
using PageOpener = std::function<common::Result<void, common::Error>(const std::filesystem::path&)>;
boost::asio::awaitable<common::Result<void, common::Error>> open_administration(
    common::rt::Runtime& pool, std::filesystem::path configuration_path,
    std::chrono::steady_clock::duration deadline = kOpenDeadline, PageOpener opener = {});

// The work of the service tray: Open opens the page, Stop and Quit stop the service (with
// approval when needed) on `pool`; a stopped service ends the loop on Quit.
using ServiceStopper = std::function<common::Result<void, common::Error>()>;
boost::asio::awaitable<common::Result<void, common::Error>> service_tray_tasks(
    std::filesystem::path configuration_path, common::rt::Receiver<TrayAction>& actions,
    common::rt::CancellationToken token, EventProxy proxy, common::rt::Runtime& pool, ServiceStopper stopper = {},
    PageOpener opener = {});

// The work of the run mode's tray, as the host's stop request: Ctrl+C (SIGINT) or SIGTERM, the
// token, Quit or the menu's end stop the host; Stop stops the VPN and the page keeps serving.
boost::asio::awaitable<common::Result<void, common::Error>> host_tray_tasks(
    std::filesystem::path configuration_path, std::shared_ptr<common::rt::Receiver<TrayAction>> actions,
    common::rt::CancellationToken token, EventProxy proxy, daemon::ControllerHandle controller,
    common::rt::Runtime& pool, PageOpener opener = {});

// Runs `daemon::run_host` on the thread "ostrevane-tray-host" with the tray's tasks as its stop
// request, and the tray's event loop on the calling thread, until the host has ended: the host's
// result, "the Ostrevane host task panicked" when the thread ended by an exception, or "cannot
// keep Ostrevane accessible in the tray" when the tray could not be built.
common::Result<void, common::Error> run_tray_host(host_start::HostStartSettings settings,
                                                 const std::filesystem::path& configuration_path,
                                                 daemon::DaemonOptions options = {});

// The stop request of a host without a tray: success on Ctrl+C (SIGINT) or SIGTERM, or an error
// when it cannot wait for them.
daemon::StopRequest host_stop_request(daemon::ControllerHandle controller);

// Joins the host thread: its result, or "the Ostrevane host task panicked" when it ended by an
// exception (`ended` left empty).
common::Result<void, common::Error> join_host_thread(std::thread& thread,
                                                    std::optional<common::Result<void, common::Error>>& ended);

// Names the calling thread "ostrevane-tray-host" (the kernel keeps its first 15 bytes); a
// refusal is logged, never a failure.
void name_tray_thread();

// The OFD lock on the configuration's `service-tray.lock` (whole file, without waiting): a
// descriptor that holds it, none when another process holds it, or "cannot lock the Ostrevane
// service tray" with the cause (a link, a FIFO or another non-regular file is refused, never
// followed).
common::Result<std::optional<int>, common::Error> lock_tray(const std::filesystem::path& directory);

}  // namespace tray
}  // namespace ostrevane_host
