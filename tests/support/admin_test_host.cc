// A host for the browser tests of the administration page: the real host start, daemon,
// supervisor and VpnController, with a VPN run body that a test scripts over standard input
// instead of reaching the relay network. It prints the daemon's readiness line, then applies one
// command per line to the runtime status of the current run:
//
//   phase running VPN running     the phase (stopped, starting, running, stopping, error) and text
//   counters 1200 3400            bytes sent and received since the run started
//   end                           the run ends by itself (success)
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

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "mesh_vpn/status.h"
#include "ostrevane_host/daemon/daemon.h"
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
  auto ended = ostrevane_host::daemon::run_host(std::move(*settings), ostrevane_host::tray::host_stop_request,
                                               nullptr, std::move(options));
  if (!ended) {
    std::fprintf(stderr, "%s\n", ended.error().full_text().c_str());
    return 1;
  }
  return 0;
}
