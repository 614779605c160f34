/*
 * Runs a host on the calling thread: `run_host` builds the VPN controller, refreshes the saved
 * home network, starts the registration, then drives a runtime of its own until the host run
 * finishes. Inside that runtime `run_host_run` loops around a state machine: the machine decides,
 * the loop acts and hands each answer back as the next event. The stop request, the
 * administration, the timer and the status observer do not touch the machine; they post into one
 * channel, which the loop reads when the machine waits. `prepare_log_directory` shares none of
 * this state.
 */
#include "ostrevane_host/daemon/daemon.h"

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/log.h"
#include "common/result.h"
#include "common/rt/oneshot.h"
#include "mesh_vpn/logging.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/service/start.h"
#include "mesh_vpn/status.h"
#include "ostrevane_host/daemon/interface_lister.h"
#include "mesh_vpn/home_runtime/preflight/network.h"
#include "ostrevane_host/daemon/seed_list.h"
#include "ostrevane_host/daemon/test_pairing.h"
#include "ostrevane_host/daemon/test_website.h"
#include "ostrevane_host/console.h"
#include "ostrevane_host/host.h"
#include "ostrevane_host/host_files.h"
#include "platform/private_file.h"

namespace ostrevane_host::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = common::log;
namespace supervisor = web_admin::supervisor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "ostrevane_host::daemon";

std::unexpected<common::Error> fail(std::string text) { return std::unexpected(common::Error(std::move(text))); }

// Runs `operation` as a task of the daemon runtime and posts what it ended with. An operation
// that throws takes the daemon runtime down with it: the exception leaves `run_host`.
template <typename Post>
void spawn(const asio::any_io_executor& executor, asio::awaitable<Outcome> operation, Post post) {
  asio::co_spawn(executor, std::move(operation), [post](std::exception_ptr thrown, Outcome outcome) {
    // Checked first, because after a throw `outcome` is just a default value, and posting it would
    // report an ending that never happened.
    if (thrown) std::rethrow_exception(thrown);
    post(std::move(outcome));
  });
}

// Turns the start-up reply into an event, so that it queues with everything else the machine waits
// for. Only whether a value came is passed on, not the value. The receiver is taken by value and
// so lives as long as this task.
asio::awaitable<void> await_reply(common::rt::oneshot::Receiver<supervisor::Started> started,
                                  event_channel::EventSender events) {
  auto reply = co_await started.receive();
  events.post(host_run::AdministrationReplied{reply.has_value()});
}

// What one host run owns. It is moved into the coroutine's frame, so nothing here depends on
// `run_host`'s locals. The configuration is held twice because the administration and the VPN run
// each consume their own.
struct HostRunInputs {
  ControllerHandle controller;
  mesh_vpn::config::AppConfig administration_configuration;
  mesh_vpn::config::ValidatedConfig run_configuration;
  host_start::AdministrationStart administration_start;
  std::shared_ptr<supervisor::StatusChangeNotifier> notifier;
  StopRequest stop_request;
  ReadinessCallback readiness;
  Administration administration;
  host_run::Settings policy;
};

void log_event(const host_run::Log& event) {
  log::emit(event.level, kTarget, event.message, {{event.field, event.value}});
}

// Carries out the actions of the host run's state machine: starts the stop request and the
// administration, whose ends come back through the one event channel, and answers each action.
asio::awaitable<Outcome> run_host_run(HostRunInputs in, event_channel::EventReceiver& events,
                                      event_channel::EventSender sender) {
  auto executor = co_await asio::this_coro::executor;
  auto& controller = *in.controller;

  // The stop request goes first, so that what it waits for (Ctrl+C) is in place before the
  // readiness line invites it.
  spawn(executor, std::move(in.stop_request),
        [sender](Outcome outcome) { sender.post(host_run::StopRequested{std::move(outcome)}); });
  // Shared by the administration and the loop below: the loop raises the shutdown on it when the
  // machine asks for that.
  auto handle = std::make_shared<supervisor::AdministrationHandle>();
  auto reply = common::rt::oneshot::channel<supervisor::Started>();
  spawn(executor,
        in.administration(std::move(in.administration_configuration), std::move(in.administration_start),
                          in.controller, in.notifier, handle, std::move(reply.first)),
        [sender](Outcome outcome) { sender.post(host_run::AdministrationEnded{std::move(outcome)}); });
  asio::co_spawn(executor, await_reply(std::move(reply.second), sender), asio::detached);

  asio::steady_timer timer(executor);
  // The deadline the timer is running for, or empty when it is not running.
  std::optional<Clock::time_point> armed;
  host_run::HostRun machine(in.policy);
  host_run::Event event = host_run::Begin{};
  // Each turn gives the machine one event and the current time and gets one action back. Finish
  // leaves the loop, Wait takes the next event from the channel, and every other action is carried
  // out at once, its answer being the next event.
  for (;;) {
    host_run::Action action = machine.resume(std::move(event), Clock::now());
    // Tasks still waiting at this point are not joined; they end when `run_host` destroys the
    // runtime.
    if (auto* finish = std::get_if<host_run::Finish>(&action)) co_return std::move(finish->outcome);
    if (auto* wait = std::get_if<host_run::Wait>(&action)) {
      // The timer is touched only when the deadline changes. If a status change arrives 10 seconds
      // into a 90 second wait and the machine waits again for the same time point, the timer keeps
      // its remaining 80 seconds.
      if (wait->deadline != armed) {
        armed = wait->deadline;
        // A wait cancelled here completes with an error code, and the handler below then posts
        // nothing.
        timer.cancel();
        if (armed) {
          timer.expires_at(*armed);
          timer.async_wait([sender](const boost::system::error_code& ec) {
            if (!ec) sender.post(host_run::DeadlinePassed{});
          });
        }
      }
      auto next = co_await events.receive();
      event = next ? std::move(*next) : host_run::Event(host_run::NotificationsEnded{});
      // The timer has run out, so the mark is cleared; otherwise another Wait with this same
      // deadline would find it equal and arm nothing.
      if (std::holds_alternative<host_run::DeadlinePassed>(event)) armed.reset();
      continue;
    }
    // Events posted while an action is carried out stay in the channel until the machine next
    // waits, so an answer always reaches it ahead of them.
    event = std::visit(
        [&](auto& a) -> host_run::Event {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, host_run::StartVpn>) {
            // The configuration is given away here, so a host run can start the VPN just once. A
            // refusal is not an error of this loop: its text goes to the machine, which decides
            // what follows.
            auto started = controller.start(std::move(in.run_configuration));
            if (started) return host_run::VpnStartAnswered{};
            return host_run::VpnStartAnswered{started.error().text()};
          } else if constexpr (std::is_same_v<A, host_run::ReportReady>) {
            if (in.readiness) in.readiness();
            return host_run::Done{};
          } else if constexpr (std::is_same_v<A, host_run::WriteLine>) {
            // What the console shows of the run is in the log as well.
            console::write_line(a.text);
            log::info(kTarget, a.text);
            return host_run::Done{};
          } else if constexpr (std::is_same_v<A, host_run::Log>) {
            log_event(a);
            return host_run::Done{};
          } else if constexpr (std::is_same_v<A, host_run::ShutDownAdministration>) {
            // This is only the signal. The end itself arrives later as AdministrationEnded, posted
            // when the administration's task completes.
            handle->raise_shutdown();
            return host_run::Done{};
          } else if constexpr (std::is_same_v<A, host_run::StopVpn>) {
            controller.stop();
            // Asked of the controller after the stop rather than assumed, so the machine learns
            // whether a run is still there to wait for.
            return host_run::VpnRunning{controller.is_running()};
          } else if constexpr (std::is_same_v<A, host_run::CheckVpn>) {
            return host_run::VpnRunning{controller.is_running()};
          } else if constexpr (std::is_same_v<A, host_run::ReadFinalStatus>) {
            // Phase and message come from one snapshot, so the message belongs to the phase it is
            // reported with.
            auto snapshot = controller.status_snapshot();
            return host_run::FinalStatus{snapshot.phase == mesh_vpn::status::kError, snapshot.message};
          } else {
            // An action type added without a branch of its own fails to compile here instead of
            // being answered with Done.
            static_assert(std::is_same_v<A, host_run::Wait> || std::is_same_v<A, host_run::Finish>);
            return host_run::Done{};  // handled above
          }
        },
        action);
  }
}

}  // namespace

// The default body of the controller. `run_host` recognises it by its address, so a lambda wrapped
// around it counts as a body of the caller's own.
asio::awaitable<common::Result<void, mesh_vpn::VpnError>> host_vpn_run(mesh_vpn::controller::RunInputs inputs) {
  return host_vpn_run_on(std::move(inputs), interface_lister());
}

asio::awaitable<common::Result<void, mesh_vpn::VpnError>> host_vpn_run_on(
    mesh_vpn::controller::RunInputs inputs, std::shared_ptr<platform::network_interfaces::InterfaceLister> lister,
    mesh_vpn::service::Preflight stand_in) {
  // (Named first: g++ 12 destroys a braced temporary argument of a co_await twice.)
  // Phase 4 of the start: the home network and its resolver are checked before anything runs.
  mesh_vpn::service::Preflight preflight = std::move(stand_in);
  if (!preflight) {
    // The runtime is copied out of `inputs` now, because `inputs` is moved away before the
    // preflight is called.
    preflight = [runtime = inputs.runtime, lister](const mesh_vpn::config::HostHomePolicy& policy,
                                                   std::shared_ptr<mesh_vpn::admission::AdmissionState> admission,
                                                   std::shared_ptr<mesh_vpn::status::VpnRuntimeState> status) {
      return mesh_vpn::home_runtime::preflight::network::preflight(policy, std::move(admission), std::move(status),
                                                                   {.runtime = runtime, .lister = lister});
    };
  }
  // The seed relays and the relay configuration are passed as functions, not as loaded values. The
  // lister is the same one the default preflight uses, so both look at the same interfaces.
  mesh_vpn::service::StartSources sources{.seed_relays = seed_list::load,
                                          .relay_configuration = seed_list::load_configuration,
                                          .preflight = std::move(preflight),
                                          .interfaces = lister};
  // Reads fields of `inputs`, so it has to come before the move in the next statement.
  test_pairing::spawn_invitation(co_await asio::this_coro::executor, inputs.home_runtime, inputs.token);
  co_return co_await mesh_vpn::service::start(std::move(inputs), std::move(sources));
}

mesh_vpn::status::VpnRuntimeState::Observer status_observer(
    event_channel::EventSender events, std::shared_ptr<supervisor::StatusChangeNotifier> notifier) {
  // Lives as long as any copy of the observer, which all share it through one pointer; its
  // destructor is what tells the host run that no more changes will come.
  struct Reporting {
    Reporting(event_channel::EventSender e, std::shared_ptr<supervisor::StatusChangeNotifier> n)
        : events(std::move(e)), notifier(std::move(n)) {}
    // A copy would post NotificationsEnded from its own destructor while the observer was still in
    // use.
    Reporting(const Reporting&) = delete;
    Reporting& operator=(const Reporting&) = delete;
    ~Reporting() { events.post(host_run::NotificationsEnded{}); }
    event_channel::EventSender events;
    std::shared_ptr<supervisor::StatusChangeNotifier> notifier;
  };
  auto reporting = std::make_shared<Reporting>(std::move(events), std::move(notifier));
  return [reporting] {
    reporting->events.post_status_change();
    reporting->notifier->notify_waiters();
  };
}

Outcome refresh_saved_home_network(mesh_vpn::config::ValidatedConfig& configuration,
                                   const dns_settings::DnsSettingsStore& store,
                                   platform::network_interfaces::InterfaceLister& lister) {
  auto refreshed = host::redetect_home_network(*configuration, lister);
  if (!refreshed) return std::unexpected(refreshed.error());
  if ((*refreshed)->home_host == configuration->home_host) return {};
  // The file is written before the configuration in memory is replaced, so a failed save cannot
  // leave the host running on a network that was not saved.
  if (auto saved = host::save_home_network(store, **refreshed); !saved) return saved;
  configuration = std::move(*refreshed);
  return {};
}

// Failures up to the creation of the runtime are returned directly, except that of the home
// network refresh, which is only logged. From then on every ending passes through the ordered
// release at the bottom.
Outcome run_host(host_start::HostStartSettings settings, StopSource stop_source, ReadinessCallback readiness,
                 DaemonOptions options) {
  // Has to precede `VpnController::create`, which consumes the controller options.
  auto website = test_website::apply(std::move(options.controller.website));
  if (!website) return std::unexpected(host_files::from_vpn(website.error()));
  options.controller.website = std::move(*website);
  using Body = asio::awaitable<common::Result<void, mesh_vpn::VpnError>> (*)(mesh_vpn::controller::RunInputs);
  // The two run options apply to the default body alone. With a body of the caller's own, `target`
  // gives null or another function, and `run_interfaces` and `run_preflight` have no effect.
  if (const auto* body = options.controller.body.target<Body>();
      body != nullptr && *body == &host_vpn_run && (options.run_interfaces || options.run_preflight)) {
    // Either option may be given alone: without interfaces the usual lister is used, and an empty
    // preflight makes `host_vpn_run_on` build the real one.
    options.controller.body = [lister = options.run_interfaces ? options.run_interfaces : interface_lister(),
                               preflight = options.run_preflight](mesh_vpn::controller::RunInputs in) {
      return host_vpn_run_on(std::move(in), lister, preflight);
    };
  }
  auto created = mesh_vpn::controller::VpnController::create(std::move(options.controller));
  if (!created) return std::unexpected(host_files::from_vpn(created.error()));
  ControllerHandle controller(std::move(*created));
  StopRequest stop_request = stop_source(controller);

  auto& configuration = settings.configuration;
  platform::network_interfaces::SystemInterfaceLister system_lister;
  // The lister that came with the settings wins. It is used before `administration_start` is moved
  // away below.
  auto& lister = settings.administration_start.lister ? *settings.administration_start.lister : system_lister;
  // A failed refresh does not stop the host, which goes on with the configuration it was given.
  if (auto refreshed = refresh_saved_home_network(configuration, settings.administration_start.dns_settings, lister);
      !refreshed) {
    log::warn(kTarget, "Ostrevane could not refresh its saved home network before startup",
              {{"error", refreshed.error().full_text()}});
  }
  const bool kernel_forwarding = configuration->host_forwarding == mesh_vpn::config::HostForwarding::Kernel;
  // Follows the refresh, so the registration gets the refreshed configuration. An error here does
  // end the start.
  if (auto registered =
          controller->start_registration(settings.home_state_directory, configuration, settings.signing_key);
      !registered) {
    return std::unexpected(host_files::from_vpn(registered.error()));
  }

  auto [events, received] = event_channel::channel();
  auto notifier = std::make_shared<supervisor::StatusChangeNotifier>();
  // Set before the runtime runs, and so before the machine can ask for the VPN, so that the run's
  // first changes are reported too.
  controller->set_status_observer(status_observer(events, notifier));

  Administration administration = std::move(options.administration);
  if (!administration) {
    administration = [](mesh_vpn::config::AppConfig config, host_start::AdministrationStart start,
                        ControllerHandle handle, std::shared_ptr<supervisor::StatusChangeNotifier> status,
                        std::shared_ptr<supervisor::AdministrationHandle> servers, supervisor::StartupReply reply) {
      return supervisor::admin_supervisor(std::move(config), std::move(start), std::move(handle), std::move(status),
                                          std::move(servers), std::move(reply));
    };
  }

  // Optional so that it can be destroyed at a chosen point below, ahead of the channel and the
  // controller.
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const boost::system::system_error& e) {
    return fail(e.code().message());
  }
  HostRunInputs inputs{controller,
                       *configuration,
                       configuration,
                       std::move(settings.administration_start),
                       notifier,
                       std::move(stop_request),
                       std::move(readiness),
                       std::move(administration),
                       {.startup_deadline = options.startup_deadline,
                        .stop_deadline = options.stop_deadline,
                        .kernel_forwarding = kernel_forwarding}};
  Outcome result;
  std::exception_ptr thrown;
  // The handler refers to locals of this function, which is sound because they outlive the
  // runtime. Without `stop`, `run` would go on for as long as some other task, such as an
  // unanswered stop request, was still waiting.
  asio::co_spawn(*runtime, run_host_run(std::move(inputs), received, std::move(events)),
                 [&](std::exception_ptr e, Outcome outcome) {
                   thrown = e;
                   result = std::move(outcome);
                   runtime->stop();
                 });
  try {
    runtime->run();
  } catch (...) {
    thrown = std::current_exception();  // a task of the host run threw
  }

  // Release in order: the runtime (ending every task still on it), the receiving end of the
  // channel, then the last controller handle, which stops a run still going.
  runtime.reset();
  { auto released = std::move(received); }
  notifier.reset();
  controller.reset();
  // Rethrown only after the release, so that a throwing task gets the same order of release as a
  // normal ending.
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

Outcome prepare_log_directory(const fs::path& configuration_path) {
  auto path = host_start::resolve_configuration_path(configuration_path);
  if (!path) return std::unexpected(path.error());
  // With the configuration at `/srv/host/main.toml`, the logs go to `/srv/host/logs`.
  const fs::path logs = path->parent_path() / "logs";
  // This is the first thing a `run` creates: the configuration directory and every parent made
  // here are private from the start, and one that exists keeps its mode.
  if (auto created = platform::private_file::create_private_directories(logs); !created) {
    // The path that failed may be a parent of `logs`, so the message names the one reported.
    const auto& failure = created.error();
    return std::unexpected(
        common::Error("cannot create " + failure.path.string()).caused_by(common::Error(failure.error.text())));
  }
  // Applied to `logs` whether it was just made or already there, since the step above leaves an
  // existing mode alone. The directories above it are not restricted here.
  if (auto restricted = host_files::restrict_directory(logs, "host files must not be symbolic links"); !restricted) {
    return restricted;
  }
  if (auto logging = mesh_vpn::logging::init_file_logging(logs, "ostrevane-host.log"); !logging) {
    return std::unexpected(host_files::from_vpn(logging.error()));
  }
  return {};
}

}  // namespace ostrevane_host::daemon
