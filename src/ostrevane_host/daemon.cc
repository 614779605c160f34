#include "ostrevane_host/daemon.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/log.h"
#include "common/random.h"
#include "common/rt/oneshot.h"
#include "mesh_vpn/logging.h"
#include "ostrevane_host/console.h"
#include "ostrevane_host/host_files.h"

// g++ 12 takes the coroutine frame's sized delete of Asio's awaitable for a mismatched one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrevane_host::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = common::log;
namespace supervisor = web_admin::supervisor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "ostrevane_host::daemon";

std::unexpected<common::Error> fail(std::string text) { return std::unexpected(common::Error(std::move(text))); }

// What the host run's sources have delivered and the host run has not yet acted on. Everything
// here lives on the daemon runtime's one thread.
struct Sources {
  enum class Note : std::uint8_t { None, Pending, Closed };
  common::rt::Notify wake;  // a slot below was filled
  std::optional<Outcome> stop;
  std::optional<Outcome> administration;
  std::optional<bool> startup_reply;  // true: replied; false: the reply sender went unanswered
  std::exception_ptr thrown;          // an operation threw; the host run rethrows it
  // A notification that a wait took from the channel before it was looked at.
  Note note = Note::None;
};

// Runs `operation` as a task of the daemon runtime and puts its result into `slot`.
void deliver(const asio::any_io_executor& executor, asio::awaitable<Outcome> operation,
             const std::shared_ptr<Sources>& sources, std::optional<Outcome> Sources::*slot) {
  asio::co_spawn(executor, std::move(operation), [sources, slot](std::exception_ptr thrown, Outcome outcome) {
    if (thrown) {
      sources->thrown = thrown;
    } else {
      (*sources).*slot = std::move(outcome);
    }
    sources->wake.notify_waiters();
  });
}

asio::awaitable<void> await_reply(common::rt::oneshot::Receiver<supervisor::Started> started,
                                  std::shared_ptr<Sources> sources) {
  auto reply = co_await started.receive();
  sources->startup_reply = reply.has_value();
  sources->wake.notify_waiters();
}

// Waits for the next notification and keeps it (or the channel's end) for the next look.
asio::awaitable<void> take_notification(common::rt::Receiver<Notification>& notifications, Sources& sources) {
  auto note = co_await notifications.receive();
  sources.note = note ? Sources::Note::Pending : Sources::Note::Closed;
}

asio::awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

// A random first source for each look, so that no source has priority.
std::size_t first_source(std::size_t count) { return static_cast<std::size_t>(common::random::u64() % count); }

struct HostRunInputs {
  ControllerHandle controller;
  mesh_vpn::config::AppConfig administration_configuration;
  mesh_vpn::config::AppConfig run_configuration;
  host_start::AdministrationStart administration_start;
  std::shared_ptr<supervisor::StatusChangeNotifier> notifier;
  StopRequest stop_request;
  ReadinessCallback readiness;
  Administration administration;
  bool kernel_forwarding = false;
  Clock::duration startup_deadline;
  Clock::duration stop_deadline;
};

asio::awaitable<Outcome> host_run(HostRunInputs in, common::rt::Receiver<Notification>& notifications) {
  auto executor = co_await asio::this_coro::executor;
  auto sources = std::make_shared<Sources>();
  Sources& src = *sources;
  auto& controller = *in.controller;
  auto rethrow = [&] {
    if (src.thrown) std::rethrow_exception(src.thrown);
  };

  // The stop request goes first, so that what it waits for (Ctrl+C) is in place before the
  // readiness line invites it; its result waits for the wait loop.
  deliver(executor, std::move(in.stop_request), sources, &Sources::stop);

  // Start-up: the administration and its reply.
  auto handle = std::make_shared<supervisor::AdministrationHandle>();
  auto reply = common::rt::oneshot::channel<supervisor::Started>();
  deliver(executor,
          in.administration(std::move(in.administration_configuration), std::move(in.administration_start),
                            in.controller, in.notifier, handle, std::move(reply.first)),
          sources, &Sources::administration);
  asio::co_spawn(executor, await_reply(std::move(reply.second), sources), asio::detached);

  const auto startup_deadline = Clock::now() + in.startup_deadline;
  for (bool replied = false; !replied;) {
    auto waiter = src.wake.waiter();
    rethrow();
    const std::size_t first = first_source(2);
    for (std::size_t look = 0; look < 2 && !replied; ++look) {
      if ((first + look) % 2 == 0) {
        if (src.startup_reply) {
          if (!*src.startup_reply) co_return fail("browser administration did not start");
          replied = true;
        }
      } else if (src.administration) {
        if (!*src.administration) co_return std::unexpected(src.administration->error());
        co_return fail("browser administration ended during startup");
      }
    }
    if (replied) break;
    if (Clock::now() >= startup_deadline) co_return fail("browser administration startup exceeded its deadline");
    co_await (waiter.wait() || sleep_until(startup_deadline));
  }

  if (auto started = controller.start(std::move(in.run_configuration)); !started) {
    log::error(kTarget, "Ostrevane host startup failed; its administration page stays available",
               {{"error", started.error().to_string()}});
  }
  if (in.readiness) in.readiness();
  console::write_line("Ostrevane administration ready. Press Ctrl+C to stop.");

  // Wait loop over the stop request, the administration and the host notifications.
  for (bool stopping = false; !stopping;) {
    auto waiter = src.wake.waiter();
    rethrow();
    bool next_pass = false;
    const std::size_t first = first_source(3);
    for (std::size_t look = 0; look < 3 && !next_pass && !stopping; ++look) {
      switch ((first + look) % 3) {
        case 0:
          if (src.stop) {
            if (!*src.stop) co_return std::unexpected(src.stop->error());
            stopping = true;
          }
          break;
        case 1:
          if (src.administration) {
            controller.stop();
            if (!*src.administration) co_return std::unexpected(src.administration->error());
            co_return fail("browser administration ended unexpectedly");
          }
          break;
        default:
          if (src.note == Sources::Note::Closed) co_return fail("host notifications ended unexpectedly");
          if (src.note == Sources::Note::Pending || notifications.try_receive()) {
            src.note = Sources::Note::None;
            next_pass = true;
          }
      }
    }
    if (stopping || next_pass) continue;
    co_await (waiter.wait() || take_notification(notifications, src));
  }

  // Stop sequence.
  handle->raise_shutdown();
  controller.stop();
  const auto stop_deadline = Clock::now() + in.stop_deadline;
  while (controller.is_running()) {
    rethrow();
    const auto now = Clock::now();
    if (now >= stop_deadline) co_return fail("host shutdown exceeded its deadline");
    if (src.note == Sources::Note::Pending) {
      src.note = Sources::Note::None;
      continue;
    }
    if (notifications.try_receive()) continue;
    if (src.note == Sources::Note::Closed) {
      // Nothing can wake this loop any more: look again now and then until the deadline.
      co_await sleep_until(std::min(stop_deadline, now + 20ms));
      continue;
    }
    co_await (take_notification(notifications, src) || sleep_until(stop_deadline));
  }
  for (;;) {
    auto waiter = src.wake.waiter();
    rethrow();
    if (src.administration) break;
    co_await waiter.wait();
  }
  if (!*src.administration) co_return std::unexpected(src.administration->error());

  auto snapshot = controller.status_snapshot();
  if (snapshot.phase == mesh_vpn::status::kError) {
    if (in.kernel_forwarding) co_return fail("Ostrevane network recovery needs attention: " + snapshot.message);
    log::warn(kTarget, "Ostrevane quit after a VPN failure", {{"message", snapshot.message}});
    co_return Outcome{};
  }
  console::write_line("Ostrevane host stopped cleanly.");
  co_return Outcome{};
}

}  // namespace

asio::awaitable<std::expected<void, mesh_vpn::VpnError>> vpn_run_body(mesh_vpn::controller::RunInputs inputs) {
  co_await inputs.token.cancelled();
  co_return std::expected<void, mesh_vpn::VpnError>{};
}

mesh_vpn::status::VpnRuntimeState::Observer status_observer(
    common::rt::BoundedSender<Notification> notifications, std::shared_ptr<supervisor::StatusChangeNotifier> notifier) {
  auto sender = std::make_shared<common::rt::BoundedSender<Notification>>(std::move(notifications));
  return [sender, notifier] {
    (void)sender->try_send(Notification{});
    notifier->notify_waiters();
  };
}

Outcome refresh_saved_home_network(mesh_vpn::config::AppConfig& configuration, const dns_settings::DnsSettingsStore& store) {
  (void)configuration;
  (void)store;
  return {};
}

Outcome run_host(host_start::HostStartSettings settings, StopSource stop_source, ReadinessCallback readiness,
                 DaemonOptions options) {
  auto created = mesh_vpn::controller::VpnController::create(std::move(options.controller));
  if (!created) return std::unexpected(host_files::from_vpn(created.error()));
  ControllerHandle controller(std::move(*created));
  StopRequest stop_request = stop_source(controller);

  auto& configuration = settings.configuration;
  if (auto refreshed = refresh_saved_home_network(configuration, settings.administration_start.dns_settings);
      !refreshed) {
    log::warn(kTarget, "Ostrevane could not refresh its saved home network before startup",
              {{"error", refreshed.error().full_text()}});
  }
  const bool kernel_forwarding = configuration.host_forwarding == mesh_vpn::config::HostForwarding::Kernel;
  if (auto registered = controller->start_registration(settings.home_state_directory, configuration); !registered) {
    return std::unexpected(host_files::from_vpn(registered.error()));
  }

  auto channel = common::rt::bounded_channel<Notification>(1);
  common::rt::Receiver<Notification> notifications = std::move(channel.second);
  auto notifier = std::make_shared<supervisor::StatusChangeNotifier>();
  controller->set_status_observer(status_observer(std::move(channel.first), notifier));

  Administration administration = std::move(options.administration);
  if (!administration) {
    administration = [](mesh_vpn::config::AppConfig config, host_start::AdministrationStart start,
                        ControllerHandle handle, std::shared_ptr<supervisor::StatusChangeNotifier> status,
                        std::shared_ptr<supervisor::AdministrationHandle> servers, supervisor::StartupReply reply) {
      return supervisor::admin_supervisor(std::move(config), std::move(start), std::move(handle), std::move(status),
                                          std::move(servers), std::move(reply));
    };
  }

  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const boost::system::system_error& e) {
    return fail(e.code().message());
  }
  HostRunInputs inputs{controller,
                       configuration,
                       configuration,
                       std::move(settings.administration_start),
                       notifier,
                       std::move(stop_request),
                       std::move(readiness),
                       std::move(administration),
                       kernel_forwarding,
                       options.startup_deadline,
                       options.stop_deadline};
  Outcome result;
  std::exception_ptr thrown;
  asio::co_spawn(*runtime, host_run(std::move(inputs), notifications),
                 [&](std::exception_ptr e, Outcome outcome) {
                   thrown = e;
                   result = std::move(outcome);
                   runtime->stop();
                 });
  runtime->run();

  // Release in order: the runtime (ending every task still on it), the receiving end of the
  // channel, then the last controller handle, which stops a run still going.
  runtime.reset();
  { auto released = std::move(notifications); }
  notifier.reset();
  controller.reset();
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

Outcome prepare_log_directory(const fs::path& configuration_path) {
  auto path = host_start::resolve_configuration_path(configuration_path);
  if (!path) return std::unexpected(path.error());
  const fs::path logs = path->parent_path() / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return std::unexpected(common::Error("cannot create " + logs.string()).caused_by(common::Error(ec.message())));
  if (auto restricted = host_files::restrict_directory(logs, "host files must not be symbolic links"); !restricted) {
    return restricted;
  }
  if (auto logging = mesh_vpn::logging::init_file_logging(logs, "ostrevane-host.log"); !logging) {
    return std::unexpected(host_files::from_vpn(logging.error()));
  }
  return {};
}

}  // namespace ostrevane_host::daemon
