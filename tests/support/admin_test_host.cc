// A host for the browser tests of the administration page: the real host start, daemon,
// supervisor and VpnController, with a VPN run body that a test scripts over standard input
// instead of reaching the relay network. It prints the daemon's readiness line, then applies one
// command per line to the runtime status of the current run:
//
//   phase running VPN running     the phase (stopped, starting, running, stopping, error) and text
//   counters 1200 3400            bytes sent and received since the run started
//   end                           the run ends by itself (success)
//   network on 192.168.77.1 192.168.77.0/24
//   network off [address] [subnet] a LAN settings change through the LAN loop's change channel,
//                                 answered on standard output: "network: ok" or "network: <code>"
//
// Ctrl+C, SIGTERM or the end of standard input stops the host as `run` mode does.
//
//   admin_test_host --config <dir>/ostrevane-host.toml
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "mesh_vpn/status.h"
#include "ostrevane_host/daemon/daemon.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/network/home_network_admin.h"
#include "ostrevane_host/host_start.h"
#include "ostrevane_host/tray.h"
#include "platform/network_interfaces.h"

namespace {

namespace asio = boost::asio;
namespace status = mesh_vpn::status;

// The status record of the run going now, for the input thread.
struct Current {
  std::mutex mutex;
  std::shared_ptr<status::VpnRuntimeState> status;
  common::rt::CancellationToken ended;  // the script asked the run to end
} current;

// The administration's LAN side, for the `network` command: set by the LAN loop when it starts.
struct Lan {
  std::mutex mutex;
  std::weak_ptr<ostrevane_host::web_admin::AdminState> state;
  asio::any_io_executor executor;
} lan;

namespace network = ostrevane_host::web_admin::network;

asio::awaitable<void> send_change(std::shared_ptr<ostrevane_host::web_admin::AdminState> state, network::Settings settings) {
  auto outcome = co_await network::request_lan_change(*state->lan, std::move(settings));
  if (outcome) {
    std::printf("network: ok\n");
  } else {
    std::printf("network: %d\n", static_cast<int>(outcome.error()));
  }
  std::fflush(stdout);
}

void change_network(std::istringstream& in) {
  std::string word, address, subnet;
  in >> word >> address >> subnet;
  network::Settings settings;
  settings.enabled = word == "on";
  if (!address.empty() && address != "-") settings.address = network::parse_ipv4(address);
  if (!subnet.empty() && subnet != "-") settings.allowed_network = network::parse_ipv4_network(subnet);
  std::lock_guard lock(lan.mutex);
  auto state = lan.state.lock();
  if (!state) {
    std::printf("network: not running\n");
    std::fflush(stdout);
    return;
  }
  asio::co_spawn(lan.executor, send_change(state, std::move(settings)), asio::detached);
}

std::optional<status::Phase> phase_of(const std::string& word) {
  if (word == "stopped") return status::kStopped;
  if (word == "starting") return status::kStarting;
  if (word == "running") return status::kRunning;
  if (word == "stopping") return status::kStopping;
  if (word == "error") return status::kError;
  return std::nullopt;
}

asio::awaitable<common::Result<void, mesh_vpn::VpnError>> scripted_run(mesh_vpn::controller::RunInputs inputs) {
  common::rt::CancellationToken ended;
  {
    std::lock_guard lock(current.mutex);
    current.status = inputs.status;
    current.ended = ended;
  }
  using namespace asio::experimental::awaitable_operators;
  co_await (inputs.token.cancelled() || ended.cancelled());
  co_return common::Result<void, mesh_vpn::VpnError>{};
}

void apply(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "network") return change_network(in);
  std::lock_guard lock(current.mutex);
  if (!current.status) return;
  if (command == "phase") {
    std::string word, text;
    in >> word;
    std::getline(in >> std::ws, text);
    if (auto phase = phase_of(word)) current.status->set_status_text(*phase, text);
  } else if (command == "counters") {
    std::uint64_t sent = 0, received = 0;
    in >> sent >> received;
    current.status->bytes_sent.store(sent);
    current.status->bytes_received.store(received);
    current.status->notify_observer();
  } else if (command == "end") {
    current.ended.cancel();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--config") {
    std::fprintf(stderr, "usage: admin_test_host --config <path>\n");
    return 2;
  }
  platform::network_interfaces::SystemInterfaceLister lister;
  ostrevane_host::host_start::HostStartRequest request;
  request.configuration_path = argv[2];
  auto settings = ostrevane_host::host_start::prepare_host_start(std::move(request), lister);
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().text().c_str());
    return 1;
  }
  std::thread input([] {
    std::string line;
    while (std::getline(std::cin, line)) apply(line);
    ::kill(::getpid(), SIGTERM);  // the script is done: stop as run mode does
  });
  input.detach();
  ostrevane_host::daemon::DaemonOptions options;
  options.controller.body = scripted_run;
  // The real administration, its LAN loop made reachable for the `network` command.
  options.administration = [](mesh_vpn::config::AppConfig config, ostrevane_host::host_start::AdministrationStart start,
                              ostrevane_host::daemon::ControllerHandle controller,
                              std::shared_ptr<ostrevane_host::web_admin::supervisor::StatusChangeNotifier> status,
                              std::shared_ptr<ostrevane_host::web_admin::supervisor::AdministrationHandle> servers,
                              ostrevane_host::web_admin::supervisor::StartupReply reply) {
    ostrevane_host::web_admin::supervisor::SupervisorOptions supervision;
    supervision.lan_loop = [](std::shared_ptr<ostrevane_host::web_admin::AdminState> state)
        -> asio::awaitable<common::Result<void, common::Error>> {
      auto executor = co_await asio::this_coro::executor;
      {
        std::lock_guard lock(lan.mutex);
        lan.state = state;
        lan.executor = executor;
      }
      co_return co_await network::run_home_network_admin(state->lan, state);
    };
    return ostrevane_host::web_admin::supervisor::admin_supervisor(std::move(config), std::move(start),
                                                                   std::move(controller), std::move(status),
                                                                   std::move(servers), std::move(reply),
                                                                   std::move(supervision));
  };
  auto ended = ostrevane_host::daemon::run_host(std::move(*settings), ostrevane_host::tray::host_stop_request,
                                               nullptr, std::move(options));
  if (!ended) {
    std::fprintf(stderr, "%s\n", ended.error().full_text().c_str());
    return 1;
  }
  return 0;
}
