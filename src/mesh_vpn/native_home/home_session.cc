/*
 * Runs one Home session as a single coroutine whose frame holds the helper link, the mesh session
 * and the admission until a later step takes them. The helper is prepared before the mesh start,
 * and the admission runs inside that start, through a hook that leaves its results in the frame.
 * After it, `stop` and `fail` undo a session whose service does not run yet; once service_beside
 * runs the service, a child token ends it instead. The helper link is moved into its Release once
 * at most, and the ConnectedSince mark tells the readmission loop that the session reached its
 * service.
 */
#include "mesh_vpn/native_home/home_session.h"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "common/rt/select.h"
#include "common/rt/task_set.h"
#include "mesh_vpn/config/home_records.h"
#include "mesh_vpn/home_helper/client.h"
#include "mesh_vpn/home_helper/tunnel.h"
#include "mesh_vpn/home_helper/windows.h"
#include "mesh_vpn/home_setup/inventory.h"
#include "mesh_vpn/mesh/mesh.h"
#include "mesh_vpn/native_home/session.h"
#include "mesh_vpn/native_home/windows/environment_watch.h"
#include "mesh_vpn/native_home/windows/inventory.h"
#include "mesh_vpn/native_home/windows/watch.h"
#include "mesh_vpn/service/attached.h"
#include "mesh_vpn/service/attached_sharing.h"
#include "mesh_vpn/service/home_client.h"
#include "mesh_vpn/service/outbound.h"
#include "mesh_vpn/service/renewal.h"
#include "mesh_vpn/service/start_mesh.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::native_home {

namespace asio = boost::asio;
using Result = common::Result<void, VpnError>;
using home_helper::client::HelperClient;
namespace helper_request = home_helper::request;

namespace {

constexpr std::string_view kTarget = "mesh_vpn::native_home::session";

// The relay endpoints among the seeds that name an address ("192.0.2.1:443", "[2001:db8::1]:443"):
// the relays the transport reaches first, which the Home tunnel must leave outside.
std::vector<asio::ip::udp::endpoint> seed_endpoints(const std::vector<std::string>& seeds) {
  std::vector<asio::ip::udp::endpoint> endpoints;
  for (const std::string& seed : seeds) {
    if (auto parsed = config::SocketAddress::parse(seed)) endpoints.emplace_back(parsed->address, parsed->port);
  }
  return endpoints;
}

// A service beside a wait that takes nothing when it loses: the service's result when it ends
// first; otherwise `stop` is cancelled, the service awaited (an error of its shutdown logged as
// `warning` and dropped) and the wait's value returned.
template <typename T>
asio::awaitable<std::variant<Result, T>> service_beside(asio::awaitable<Result> service, asio::awaitable<T> other,
                                                        common::rt::CancellationToken stop, std::string_view warning) {
  // The service gets a task of its own, so losing the select below drops only the wait for it; the
  // service keeps running until it is told to stop and has been joined.
  common::rt::TaskSet<Result> tasks(co_await asio::this_coro::executor);
  tasks.spawn(std::move(service));
  // Folds three outcomes into one Result: no task left in the set and a task that failed instead
  // of returning become `State` errors, while the service's own result passes unchanged.
  auto joined_result = [](std::optional<common::rt::TaskSet<Result>::Joined> joined) -> Result {
    if (!joined) return std::unexpected(VpnError::state("VPN workers disappeared"));
    if (!*joined) return std::unexpected(VpnError::state("VPN worker failed: " + joined->error().text()));
    return std::move(**joined);
  };
  auto first = co_await common::rt::select_random(tasks.wait_ended(), std::move(other));
  // wait_ended only reports the end and leaves the result in the set, so it can be taken here
  // without another wait.
  if (first.index() == 0) co_return joined_result(tasks.try_join_next());
  // The cancel has to come before the join, which would otherwise wait for a service that nobody
  // told to stop.
  stop.cancel();
  Result shutdown = joined_result(co_await tasks.join_next());
  if (!shutdown) common::log::warn(kTarget, warning, {{"shutdown", shutdown.error().text()}});
  co_return std::move(std::get<1>(first));
}

}  // namespace

// Takes the client by value, so the caller's link is spent whatever the helper answers.
asio::awaitable<void> cleanup(HelperClient client) {
  auto released = co_await HelperClient::request(std::move(client));
  if (!released) {
    common::log::warn(kTarget, "Ostrevane VPN service did not confirm Home cleanup", {{"error", released.error().text()}});
  }
}

asio::awaitable<Result> run_home_session(SessionArguments arguments, SessionServices services) {
  // Nothing is touched for a configuration that has no Home client to be.
  if (arguments.config->mode == config::VpnMode::Gateway || !arguments.config->home_client) {
    co_return std::unexpected(VpnError::config("Native Home requires a Home client profile"));
  }
  arguments.status->set_status_text(status::kStarting, "Contacting the Ostrevane VPN service");
  home_helper::client::ConnectOptions link{.helper_uid = services.helper_uid, .clock = services.clock};
  auto connected = co_await HelperClient::connect(arguments.pipe_name, std::move(link));
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  std::optional<HelperClient> helper = std::move(*connected);
  {
    home_helper::HelperRequest prepare = helper_request::Prepare{};
    auto prepared = co_await helper->exchange(std::move(prepare));
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  }

  const std::string gateway = arguments.config->gateway_identity.value_or("");
  auto executor = co_await asio::this_coro::executor;
  // The engine is given its direct sender at the start, but the sender needs the engine's network
  // manager. So an unattached RelaySend is shared first and attached in the hook, before the
  // admission.
  auto relay_send = std::make_shared<mesh::RelaySend>();
  // The hook below fills `client` first and `admitted` last. A value in `admitted` therefore
  // implies one in `client`, which is later dereferenced without a check of its own.
  std::optional<service::home::ClientEngine> client;
  std::optional<service::home::ClientAdmission> admitted;
  std::optional<service::home::RequestSharing> sharing;
  // A snapshot for the admission: without a directory the revision is 0, and without a visibility
  // watch sharing counts as not hidden.
  if (arguments.sharing) {
    sharing = service::home::RequestSharing{
        .directory_revision = arguments.sharing->directory ? arguments.sharing->directory->highest_revision.load() : 0,
        .sharing_hidden = arguments.sharing->sharing_hidden && arguments.sharing->sharing_hidden->snapshot().first};
  }
  const auto relay_hook = helper->relay_hook();

  // The admission is the last step of the mesh start: its failure stops the transport there.
  service::MeshStart start{.config = arguments.config,
                           .seed_relays = arguments.seed_relays,
                           .run_token = arguments.token,
                           .runtime = arguments.status};
  // Captures this frame by reference, which holds because start_mesh is awaited below while the
  // frame waits. The admission borrows the control lane by pointer, so that lane may be moved away
  // only after the start has returned.
  start.home_session_step = [&](service::MeshSession& session) -> asio::awaitable<Result> {
    // The relays the transport uses stay outside the Home tunnel: the helper learns them first.
    auto excluding = relay_hook(seed_endpoints(arguments.seed_relays));
    if (auto excluded = co_await std::move(excluding); !excluded) co_return std::unexpected(std::move(excluded.error()));
    relay_send->attach(session.engine->network_manager());
    client = service::home::engine_client(session.engine, gateway, executor);
    service::home::ClientAdmissionInputs inputs{.config = arguments.config,
                                                .mesh = client->admission,
                                                .control = &session.lanes.control,
                                                .token = arguments.token,
                                                .status = arguments.status,
                                                .sharing = sharing,
                                                .clock = services.clock};
    auto admission = co_await service::home::admit_client(std::move(inputs));
    if (!admission) co_return std::unexpected(std::move(admission.error()));
    admitted = std::move(*admission);
    co_return Result{};
  };
  mesh::EngineServices engine_services{
      .runtime = services.runtime, .relay_configuration = services.relay_configuration, .direct_send = relay_send};
  auto session = co_await service::start_mesh(std::move(start), std::move(engine_services));
  if (!session) co_return std::unexpected(std::move(session.error()));

  // The start succeeded but the hook left no admission. There is no authorization to hand to
  // stop_run, so the engine is stopped directly.
  if (!admitted) {
    co_await mesh::stop_transport(*session->engine);
    co_await cleanup(std::move(*helper));
    co_return std::unexpected(VpnError::security("Native Home preparation did not return Home admission"));
  }
  // A reference into `admitted`, which must therefore not be moved from while the session is being
  // set up.
  const HomeAdmissionAccepted& accepted = admitted->accepted;
  const AdmittedHomePolicy policy = accepted.policy();
  // Until a run holds them, a failure revokes the admission before the transport stops, and then
  // asks the helper to undo what it prepared.
  auto stop = [&]() -> asio::awaitable<void> {
    service::ClientRun run{.authorization = admitted->authorization, .engine = session->engine};
    co_await service::stop_run(std::move(run));
  };
  auto fail = [&](VpnError error) -> asio::awaitable<Result> {
    // The transport stops before the helper is released. Afterwards the helper has been moved
    // from, so a caller returns at once, and no caller may come here after another Release.
    co_await stop();
    co_await cleanup(std::move(*helper));
    co_return std::unexpected(std::move(error));
  };
  // The attached run carries the Home routes the host granted.
  config::AppConfig granted = *arguments.config;
  // Only the copy gets the granted routes; `arguments.config` keeps the configured ones. The
  // changed copy has to pass the check again before the attached run may use it.
  granted.routes = accepted.routes;
  auto config = config::ValidatedConfig::check(std::move(granted));
  if (!config) co_return co_await fail(std::move(config.error()));
  client->admission->mark_connected();

  // The Home environment as the helper will find it; without it the helper validates alone.
  auto lister = services.lister ? services.lister : std::make_shared<platform::network_interfaces::SystemInterfaceLister>();
  const windows::InventoryInputs inventory_inputs{.runtime = services.runtime, .lister = lister.get()};
  std::optional<windows::watch::NetworkWatch> watch;
  std::optional<windows::HomeEnvironmentInventory> inventory;
  {
    // The watch opens before the inventory is taken, so a network change in between falls into the
    // watch. The reverse order would leave a gap in which a change goes unseen.
    auto opened = services.resolver_files ? windows::watch::open_network_watch(*services.resolver_files)
                                          : windows::watch::open_network_watch();
    std::optional<VpnError> failure;
    if (!opened) {
      failure = home_setup::setup_error(home_setup::HomeSetupError(home_setup::HomeSetupError::Kind::InventoryFailed, opened.error()));
    } else {
      auto taken = co_await windows::run_inventory_worker(*services.runtime, *lister, std::nullopt);
      if (taken) {
        // Both are set or neither is, so the test of `inventory` further down also covers
        // `*watch`.
        watch = std::move(*opened);
        inventory = std::move(*taken);
      } else {
        failure = std::move(taken.error());
      }
    }
    // Not fatal: without an inventory the overlap test below is skipped and the session goes on to
    // the activation.
    if (failure) {
      common::log::warn(kTarget, "Home environment could not be inspected before activation; the VPN service validates it",
                        {{"error", failure->text()}});
    }
  }

  // The run's workers: the renewal, and the attached run over a device or none.
  service::renewal::RenewalInputs renewal{
      .gateway_identity = gateway,
      .authorization = admitted->authorization,
      .session = {.session_id = accepted.session_id,
                  .mode = accepted.mode,
                  .strict_dns = accepted.dns_policy == HomeDnsPolicy::StrictHome,
                  .known_policy_generation = accepted.policy_generation},
      .sharing_hidden = arguments.sharing ? arguments.sharing->sharing_hidden : nullptr,
      .directory = arguments.sharing ? arguments.sharing->directory : nullptr,
      .mesh = client->renewal,
      .acceptances = nullptr,
      .token = {},
      .status = arguments.status,
      .clock = services.clock};
  // From here the control and default lanes belong to `attached`. The engine stays in `session`
  // too, since `stop` needs it if a later step fails.
  service::attached::AttachedService attached{
      .config = *config,
      .context = {.gateway_identity = gateway,
                  .gateway_admission = nullptr,
                  .home_host = false,
                  .home_client_authorization = admitted->authorization.inner()},
      .engine = session->engine,
      .mesh = nullptr,
      .incoming = {.control = std::move(session->lanes.control), .default_lane = std::move(session->lanes.default_lane)},
      .decisions = {.mesh = nullptr,
                    .runtime = services.runtime,
                    .network_check = nullptr,
                    .readiness = nullptr,
                    .before_commit_checks = nullptr}};
  // The member's sharing link of this session, over the session's Home directory and
  // file-transfer lanes.
  if (arguments.sharing && arguments.sharing->session) {
    attached.sharing_link = service::attached_sharing::link_config(
        {.engine = session->engine,
         .gateway = gateway,
         .session = arguments.sharing->session,
         .revision_cell = arguments.sharing->directory,
         .sharing_flag = 1,
         .runtime = services.runtime,
         .executor = executor},
        std::move(session->lanes.home_directory), std::move(session->lanes.file_transfer));
  }
  attached.renewal = [renewal = std::move(renewal)](common::rt::CancellationToken token,
                                                   std::shared_ptr<const service::attached::Acceptances> acceptances) {
    // The lambda's captures are const, so the inputs are copied for each call. Their empty token
    // and acceptances are replaced by those the attached run supplies.
    auto inputs = renewal;
    inputs.token = std::move(token);
    inputs.acceptances = std::move(acceptances);
    return service::renewal::run(std::move(inputs));
  };

  std::vector<common::ip_network::IpAddress> endpoints;
  {
    // The addresses are copied out so that the lock can end with this block: the next step may
    // move the helper away, and the activation takes the lock afresh.
    auto relays = co_await helper->lock_relays();
    endpoints.assign(relays.state().relays.begin(), relays.state().relays.end());
  }
  if (inventory && session::home_route_overlap_only(policy, *inventory, endpoints)) {
    // Without Home routes: the helper takes no part, and the session lasts until the network changes.
    auto released = co_await HelperClient::request(std::move(*helper));
    if (!released) {
      // `fail` does not fit here: the helper has already been moved into the Release, so only the
      // transport is left to stop.
      co_await stop();
      co_return std::unexpected(std::move(released.error()));
    }
    common::log::info(kTarget, "Home network overlaps the current network; running without Home routes");
    arguments.status->set_without_home_routes(true);
    // Makes this count as a connected session. Without the mark, the readmission error returned
    // below would end the run unless an earlier session had already been readmitted.
    arguments.connected_since->mark();
    // A child token lets service_beside stop this service alone. The run's own token stays
    // uncancelled, and the readmission loop reads that one to tell a cancelled run from a session
    // to replace.
    auto child = arguments.token.child();
    auto mesh_only = service::mesh_only::run(std::move(attached), child, arguments.status);
    auto changed_environment = windows::watch_environment(*watch, *inventory, inventory_inputs);
    auto ran = co_await service_beside(std::move(mesh_only), std::move(changed_environment), child,
                                       "Home mesh-only service stopped after the network changed");
    // Cleared before the outcome is looked at, so that none of the returns below leaves the flag
    // set.
    arguments.status->set_without_home_routes(false);
    if (ran.index() == 0) co_return std::move(std::get<0>(ran));
    auto& changed = std::get<1>(ran);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    // Reported as an error because success would finish the run. This kind is readmissible, so a
    // new session can inspect the changed network.
    co_return std::unexpected(VpnError::home_readmission_required());
  }

  arguments.status->set_status(status::kStarting, "Applying Home network policy", std::nullopt);
  // Declared outside the block to outlive the lock; the initial error is a placeholder that the
  // exchange overwrites.
  common::Result<home_helper::HelperAnswer, VpnError> activated = std::unexpected(VpnError::state("not activated"));
  {
    // Relays the hook learns meanwhile wait, and then go to the helper at once.
    auto relays = co_await helper->lock_relays();
    auto& state = relays.state();
    home_helper::Activation activation{.relays = {state.relays.begin(), state.relays.end()},
                                       .policy = policy,
                                       .tunnel_ipv4 = accepted.tunnel_ipv4,
                                       .tunnel_ipv6 = accepted.tunnel_ipv6,
                                       .mtu = arguments.config->mtu};
    home_helper::HelperRequest activate = helper_request::Activate{.activation = std::move(activation)};
    activated = co_await helper->exchange(std::move(activate));
    // Set under the same lock as the exchange, so no relay can be learned between the list sent
    // above and the switch to active.
    if (activated) state.active = true;
  }
  // Tested only after the lock has ended, since `fail` moves the helper away.
  if (!activated) co_return co_await fail(std::move(activated.error()));
  const std::optional<std::string> channel = std::get<home_helper::answer::Activated>(*activated).data_channel;

  // The channel the helper offers for this session lies beside its pipe: "<pipe>-<suffix>".
  const std::string& pipe = arguments.pipe_name;
  // With the pipe "/run/ostrevane/vpn-helper.sock", 30 characters long, the channel needs at least
  // 31 characters, the same first 30 and a '-' at index 30. The size test comes first so that this
  // index exists.
  if (!channel || channel->size() < pipe.size() + 1 || !channel->starts_with(pipe) || (*channel)[pipe.size()] != '-') {
    co_return co_await fail(VpnError::protocol("The Ostrevane VPN service did not offer a Home tunnel channel"));
  }
  home_helper::windows::PipeOptions beside_pipe{.owner = services.helper_uid, .clock = services.clock, .helper_pipe = pipe};
  auto opened = co_await home_helper::windows::connect_pipe(*channel, std::move(beside_pipe));
  if (!opened) co_return co_await fail(std::move(opened.error()));
  // Catches a cancel that came during the activation or the connect, before a service starts. The
  // readmission loop sees the cancelled token as well and finishes the run with this error.
  if (arguments.token.is_cancelled()) {
    { platform::unix_stream::Descriptor unused = std::move(*opened); }  // the channel closes unused
    co_return co_await fail(VpnError::state("Home connection cancelled during OS setup"));
  }
  auto tunnel = std::make_shared<home_helper::HelperTunnel>(executor, std::move(*opened), admitted->authorization);
  auto device = std::make_shared<service::attached::PacketDeviceHolder>(
      service::attached::PacketDeviceHolder{.road = service::packet_device_road(tunnel)});
  // The Home packet service starts now: the readmission counts the session as connected.
  arguments.connected_since->mark();
  auto child = arguments.token.child();
  // (Named first: g++ 12 destroys a temporary argument of a co_await twice.)
  auto packet_service = service::attached::run(std::move(attached), child, arguments.status, device);
  auto ended = helper->ended();
  auto ran = co_await service_beside(std::move(packet_service), std::move(ended), child,
                                     "Home packet service stopped after the network policy ended");
  // The helper's end arrives as a bare error, so the session then counts as failed even if the
  // service shut down without one.
  Result result = ran.index() == 0 ? std::move(std::get<0>(ran)) : Result(std::unexpected(std::move(std::get<1>(ran))));
  // Whatever ended the session, the helper undoes the Home connection; its answer changes nothing.
  (void)co_await HelperClient::request(std::move(*helper));
  co_return result;
}

SessionRunner home_session(SessionServices services) {
  // The services are copied into each session's coroutine, so the runner can be called again and a
  // running session does not depend on the closure.
  return [services = std::move(services)](SessionArguments arguments) {
    return run_home_session(std::move(arguments), services);
  };
}

}  // namespace mesh_vpn::native_home
