#include "ostrevane_host/web_admin/supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/io_error.h"
#include "common/rt/deadline.h"
#include "common/rt/runtime.h"
#include "common/rt/task_set.h"
#include "mesh_vpn/storage/identity.h"
#include "ostrevane_host/dns_settings.h"
#include "ostrevane_host/host_files.h"
#include "ostrevane_host/web_admin/blocking.h"
#include "ostrevane_host/web_admin/account_linking.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/home_network.h"
#include "ostrevane_host/web_admin/network/home_network_admin.h"
#include "ostrevane_host/web_admin/server.h"
#include "relay_lib/transport/quic.h"

namespace ostrevane_host::web_admin {

void set_account_notice(AdminState& state, std::optional<std::string> text) {
  {
    std::lock_guard lock(state.account_notice.mutex);
    state.account_notice.text = std::move(text);
  }
  state.changes->notify_waiters();
}

}  // namespace ostrevane_host::web_admin

namespace ostrevane_host::web_admin::supervisor {

namespace asio = boost::asio;

namespace {

enum class Which { LocalServer, LanLoop, AccountWatch, HomeNetworkWatch };
using Ended = std::pair<Which, Outcome>;

std::unexpected<common::Error> fail(std::string_view text) { return std::unexpected(common::Error(std::string(text))); }

// A member as a task of the group: what it ended with, an exception turned into its text.
asio::awaitable<Ended> member(Which which, asio::awaitable<Outcome> body) {
  std::exception_ptr thrown;
  try {
    co_return Ended{which, co_await std::move(body)};
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // dropped by the group
    thrown = std::current_exception();
  } catch (...) {
    thrown = std::current_exception();
  }
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    co_return Ended{which, fail(e.what())};
  } catch (...) {
    co_return Ended{which, fail("unknown failure")};
  }
}

// What the blocking start work loaded.
struct Loaded {
  std::shared_ptr<network::LanAdministration> lan;
  std::string identity;
  mesh_vpn::config::AppConfig host_settings;
  std::optional<std::string> host_name;
};

common::Result<Loaded, common::Error> load_start(const host_start::AdministrationStart& start,
                                                 mesh_vpn::config::AppConfig configuration) {
  auto lan = network::load_lan_administration(start.directory, start.administration_settings.port);
  if (!lan) return std::unexpected(lan.error());
  auto identity = mesh_vpn::storage::identity::public_id_of_file(configuration.identity_path);
  if (!identity) return std::unexpected(host_files::from_vpn(identity.error()));
  if (auto applied = dns_settings::load_dns_settings(start.dns_settings, configuration); !applied) {
    return std::unexpected(applied.error());
  }
  auto host_name = dns_settings::read_private_toml(start.dns_settings);
  if (!host_name) return std::unexpected(host_name.error());
  return Loaded{std::move(*lan), std::move(*identity), std::move(configuration), std::move(*host_name)};
}

// Waits for the member `which` to end, within `deadline`; none when the deadline passed first.
asio::awaitable<std::optional<Outcome>> await_member(common::rt::TaskSet<Ended>& members, Which which,
                                                     std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
    auto joined = co_await common::rt::with_deadline(members.join_next(), remaining);
    if (!joined) co_return std::nullopt;
    if (!*joined) co_return std::nullopt;  // nothing left to wait for
    if ((*joined)->has_value() && (**joined)->first == which) co_return std::move((**joined)->second);
  }
}

// The supervisor's result once the first member ended with `first` and the second was awaited:
// the deadline's text when it did not stop in time, its error when it failed, else `first`.
Outcome settle(std::optional<Outcome> second, Outcome first, std::string_view late) {
  if (!second) return fail(late);
  if (!*second) return std::move(*second);
  return first;
}

}  // namespace

asio::awaitable<Outcome> admin_supervisor(mesh_vpn::config::AppConfig configuration, host_start::AdministrationStart start,
                                          std::shared_ptr<mesh_vpn::controller::VpnController> controller,
                                          std::shared_ptr<StatusChangeNotifier> notifier,
                                          std::shared_ptr<AdministrationHandle> handle, StartupReply reply,
                                          SupervisorOptions options) {
  relay_lib::transport::quic::ensure_crypto_provider();
  common::UniqueFd listener = std::move(start.listener);
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    co_return std::unexpected(common::Error(common::IoError::last().text()));
  }

  // The administration's file work runs on a blocking pool beside the daemon's one thread.
  auto created = common::rt::Runtime::create({.name = "ostrevane-admin", .worker_threads = 1, .blocking_threads = 2});
  if (!created) co_return std::unexpected(common::Error(created.error()));
  std::shared_ptr<common::rt::Runtime> pool = std::move(*created);
  // The job owns what it reads: a pool thread may still run it after this frame has gone (the
  // supervisor cancelled while it waits). Named before the wait: g++ 12 mishandles a capturing
  // temporary inside a co_await expression.
  auto inputs = std::make_shared<const std::pair<host_start::AdministrationStart, mesh_vpn::config::AppConfig>>(
      std::move(start), std::move(configuration));
  auto job = [inputs] { return load_start(inputs->first, inputs->second); };
  auto loaded = co_await blocking::run(*pool, job);
  if (!loaded) co_return fail("the administration start-up work ended unfinished");
  if (!*loaded) co_return std::unexpected((*loaded).error());

  auto state = std::make_shared<AdminState>();
  state->identity = std::move((*loaded)->identity);
  state->administration_directory = inputs->first.directory;
  state->dns_settings = inputs->first.dns_settings;
  state->launcher_state = inputs->first.launcher_state;
  state->foreground = inputs->first.foreground;
  state->controller = std::move(controller);
  state->clock = options.clock;
  state->lister = inputs->first.lister;
  state->authentication = authentication::new_auth_state(inputs->first.administration_settings, options.clock);
  state->changes = std::move(notifier);
  state->lan = std::move((*loaded)->lan);
  state->port = inputs->first.administration_settings.port;
  state->limits = transport::new_connection_limits();
  state->host_settings.configuration = std::move((*loaded)->host_settings);
  state->host_settings.host_name = std::move((*loaded)->host_name);
  state->blocking = pool;
  // Whatever way the supervisor ends, the live streams end with it, and so does the blocking
  // pool (a job still running gets 5 s; a request still waiting for one answers 500).
  struct ShutdownGuard {
    common::rt::CancellationToken token;
    std::shared_ptr<common::rt::Runtime> pool;
    ~ShutdownGuard() {
      token.cancel();
      (void)pool->shutdown(std::chrono::seconds(5));
    }
  } guard{state->shutdown, pool};

  auto executor = co_await asio::this_coro::executor;
  Member lan_loop = options.lan_loop;
  if (!lan_loop) {
    lan_loop = [timings = options.timings](std::shared_ptr<AdminState> s) {
      return network::run_home_network_admin(s->lan, s, timings);
    };
  }
  Member account_watch = options.account_watch ? options.account_watch : Member(account_linking::watch);
  Member home_network_watch = options.home_network_watch ? options.home_network_watch : Member(home_network::home_network_watch);

  common::rt::TaskSet<Ended> members(executor);
  members.spawn(member(Which::LocalServer,
                       serve_local_admin(std::move(listener), state, handle, std::move(reply), options.timings,
                                         options.live_document)));
  members.spawn(member(Which::LanLoop, lan_loop(state)));
  members.spawn(member(Which::AccountWatch, account_watch(state)));
  members.spawn(member(Which::HomeNetworkWatch, home_network_watch(state)));

  auto first = co_await members.join_next();
  if (!first || !*first) co_return fail("browser administration server stopped");
  const Which which = (**first).first;
  Outcome result = std::move((**first).second);
  const auto deadline = std::chrono::steady_clock::now() + options.stop_deadline;
  Outcome outcome;
  switch (which) {
    case Which::LocalServer:
      state->lan->stop.notify_one();
      outcome = settle(co_await await_member(members, Which::LanLoop, deadline), std::move(result),
                       "home-network administration did not stop before its deadline");
      break;
    case Which::LanLoop:
      handle->raise_shutdown();
      outcome = settle(co_await await_member(members, Which::LocalServer, deadline), std::move(result),
                       "local administration did not stop before its deadline");
      break;
    case Which::AccountWatch:
      handle->raise_shutdown();
      outcome = fail("account-linking watcher stopped unexpectedly");
      break;
    case Which::HomeNetworkWatch:
      handle->raise_shutdown();
      outcome = result ? Outcome(fail("home-network watcher stopped unexpectedly")) : std::move(result);
      break;
  }
  handle->raise_shutdown();
  members.abort_all();
  while (co_await members.join_next()) {
  }
  co_return outcome;
}

}  // namespace ostrevane_host::web_admin::supervisor
