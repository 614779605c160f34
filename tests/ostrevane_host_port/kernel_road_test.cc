// The real executable on the kernel road (`host_forwarding = "kernel"`): its native start-up
// through the Windows tool stand-in in the host's network namespace, a paired device's ping of
// the host's own tunnel address through the owned adapter and the kernel's stack and a burst of
// datagrams to a socket there, its datagram to the LAN's echo and back through its own Home
// stack, and what is left on the machine after each way the host can end: nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "mesh_vpn/kernel_gateway/windows/network.h"

#include "support/child_process.h"
#include "support/device_tunnel.h"
#include "support/home_host_process.h"
#include "support/paths.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"

namespace ostrevane_host_port_kernel_road_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kReady = "Windows TUN host access ready; LAN and Internet traffic use userspace forwarding";

// The shell's standard output, run in this thread's namespace (the host's).
std::string shell(const std::string& command) { return support::run_command(command); }

// What native forwarding may change on the machine: the firewall, the addresses, the key store
// and the boot task files of the run's platform root.
struct Machine {
  std::string ruleset, addresses, key_store, tasks;
  bool operator==(const Machine&) const = default;
};
Machine machine(const support::HomeHostProcess& run) {
  const fs::path data = run.dir.path() / "programdata" / "ostrevane";
  return {.ruleset = shell("nft -j list ruleset"),
          // Each link's addresses (not their lifetimes, which count down).
          .addresses = shell("ip -o addr show | awk '{print $2, $4}' | sort"),
          .key_store = shell("find " + (data / "registry").string() + " -type f 2>/dev/null | sort"),
          .tasks = shell("find " + (data / "sysroot/System32/Tasks").string() + " -type f 2>/dev/null | sort")};
}
std::string describe(const Machine& m) {
  return "ruleset " + m.ruleset + "\naddresses " + m.addresses + "\nkey store " + m.key_store + "\ntasks " + m.tasks;
}

// The Windows tool stand-ins the run started that are still running (the crash-cleanup watcher).
std::vector<pid_t> stand_ins(const support::HomeHostProcess& run) {
  std::vector<pid_t> found;
  const fs::path tool = fs::weakly_canonical(run.dir.path() / "programdata/ostrevane/sysroot/System32/WindowsPowerShell/v1.0/powershell.exe");
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == tool) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A linked host on its home network, started in a test build on the kernel road: its state
// before the start in `before`. Empty on success, else what failed.
std::string start_on_kernel_road(support::HomeHostProcess& run, Machine& before) {
  run.environment.push_back("OSTREVANE_TEST_HOST_FORWARDING=kernel");
  before = machine(run);
  if (auto started = run.start(); !started.empty()) return started;
  if (!support::TestRelay::wait([&] { return run.logged(std::string(kReady)); }, 60s)) return "no native start: " + run.log();
  if (support::read_text(run.config_path()).find("host_forwarding = \"kernel\"") == std::string::npos)
    return "the configuration does not name the kernel road";
  return {};
}

TEST(KernelRoadRun, APairedDevicePingsTheHostReachesTheLanAndAStopLeavesNothing) {
  support::HomeHostProcess run(true);
  if (run.skip) GTEST_SKIP() << *run.skip;
  Machine before;
  ASSERT_EQ(start_on_kernel_road(run, before), "");
  const std::string log = run.log();
  const auto ready = log.find(std::string(kReady));
  ASSERT_NE(ready, std::string::npos);
  EXPECT_NE(log.substr(ready, log.find('\n', ready) - ready).find("interface=vantorlink-"), std::string::npos) << log;
  EXPECT_NE(shell("ip -j addr").find("\"local\":\"10.77.0.1\""), std::string::npos) << "the owned adapter has the host's address";

  // With Home DNS, 10.77.0.1 is an address of the device's grant (the Home DNS gateway's), which
  // ICMP reaches on the host itself.
  auto answer = run.admit(run.phone, mesh_vpn::HomeAdmissionRequest{.attempt_id = *mesh_vpn::HomeAttemptId::draw(),
                                                                     .strict_dns = true});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(std::holds_alternative<mesh_vpn::HomeAdmissionAccepted>(*answer)) << run.log();
  auto device = support::DeviceTunnel::create(run);
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ((*device)->run("ping -c 3 -W 5 10.77.0.1 >/dev/null"), 0) << run.log();
  EXPECT_GT((*device)->counters().received_packets.load(), 0u);
  // The LAN is reached through the device's own Home stack, not the adapter: a datagram to the
  // LAN's echo comes back whole (sent again after 5 s unanswered: UDP may be lost under load).
  ASSERT_TRUE(run.lan->start_udp_echo());
  EXPECT_EQ((*device)->run("python3 -c \"import socket, sys\n"
                           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)\n"
                           "for _ in range(3):\n"
                           "    s.sendto(b'x' * 1200 + b' over the kernel road', ('192.168.77.2', 7))\n"
                           "    try: sys.exit(0 if s.recv(2048) == b'x' * 1200 + b' over the kernel road' else 2)\n"
                           "    except socket.timeout: pass\n"
                           "sys.exit(1)\""),
            0)
      << run.log();
  // A burst of one flow's datagrams to a socket on the host's own tunnel address (which the host
  // writes to the adapter together, joined where the kernel can): each arrives whole (the burst is
  // sent again, with its own tag, after 5 s short of any: UDP may be lost under load).
  {
    common::UniqueFd sink(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in host{.sin_family = AF_INET, .sin_port = htons(9300), .sin_addr = {}, .sin_zero = {}};
    ::inet_pton(AF_INET, "10.77.0.1", &host.sin_addr);
    ASSERT_EQ(::bind(sink.get(), reinterpret_cast<sockaddr*>(&host), sizeof host), 0);
    const timeval wait{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(sink.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    bool whole = false;
    for (int attempt = 0; attempt < 3 && !whole; ++attempt) {
      const std::string tag = std::to_string(attempt);
      ASSERT_EQ((*device)->run("python3 -c \"import socket\n"
                               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "for i in range(32): s.sendto(('" + tag + " %02d ' % i).encode() * 150, ('10.77.0.1', 9300))\""),
                0);
      std::set<std::string> arrived;
      std::array<char, 2048> in{};
      for (ssize_t n; arrived.size() < 32 && (n = ::recv(sink.get(), in.data(), in.size(), 0)) > 0;) {
        const std::string datagram(in.data(), static_cast<std::size_t>(n));
        std::string expected;
        for (int k = 0; k < 150; ++k) expected += datagram.substr(0, 5);
        if (datagram.substr(0, 2) != tag + " ") continue;  // one of an earlier burst, late
        EXPECT_EQ(datagram, expected) << "a datagram arrived cut or mixed";
        if (datagram == expected) arrived.insert(datagram.substr(0, 5));
      }
      whole = arrived.size() == 32;
    }
    EXPECT_TRUE(whole) << "no burst arrived whole" << run.log();
  }
  device->reset();

  // A second host on the same machine meanwhile: its start's preflight meets the live owner.
  {
    support::ScopedEnvironment data({"ProgramData"});
    ::setenv("ProgramData", (run.dir.path() / "programdata").c_str(), 1);
    boost::asio::io_context io;
    auto second = boost::asio::co_spawn(io, mesh_vpn::kernel_gateway::windows::network::preflight("vantorlink"),
                                        boost::asio::use_future);
    io.run();
    auto refused = second.get();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("Another live Ostrevane process owns native forwarding."), std::string::npos)
        << refused.error().text();
  }

  run.host->signal(SIGTERM);
  EXPECT_EQ(run.host->wait(60s), 0) << run.host->errors() << run.log();
  EXPECT_TRUE(eventually([&] { return stand_ins(run).empty(); }, 10s)) << "the watcher ended with its release";
  const Machine after = machine(run);
  EXPECT_EQ(after, before) << "before:\n" << describe(before) << "\nafter:\n" << describe(after);
}

// However the host ends, the lease's changes go: by its watcher once the host is killed, by the
// boot task once both are, and by one release when a service stop signals both at once.
TEST(KernelRoadRun, AKilledHostAKilledWatcherAndAStopOfBothLeaveNothing) {
  enum class End { KillHost, KillBoth, TermBoth };
  const struct {
    const char* what;
    End end;
  } rows[] = {{"the host killed", End::KillHost}, {"host and watcher killed", End::KillBoth}, {"SIGTERM to both", End::TermBoth}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    support::HomeHostProcess run(true);
    if (run.skip) GTEST_SKIP() << *run.skip;
    Machine before;
    ASSERT_EQ(start_on_kernel_road(run, before), "");
    const auto watchers = stand_ins(run);
    ASSERT_EQ(watchers.size(), 1u) << "one watcher per held lease";
    ASSERT_NE(machine(run), before);
    switch (row.end) {
      case End::KillHost:
        run.host->signal(SIGKILL);
        (void)run.host->wait(10s);
        EXPECT_TRUE(eventually([&] { return machine(run) == before; }, 10s)) << describe(machine(run));
        break;
      case End::KillBoth: {
        ::kill(watchers[0], SIGKILL);
        run.host->signal(SIGKILL);
        (void)run.host->wait(10s);
        EXPECT_TRUE(eventually([&] { return stand_ins(run).empty(); }, 10s));
        EXPECT_NE(machine(run), before) << "nothing released yet";
        // The machine's next boot.
        const std::string booted = shell("ProgramData='" + (run.dir.path() / "programdata").string() + "' " +
                                         support::host_executable() + " run-boot-tasks 2>&1; echo status=$?");
        EXPECT_NE(booted.find("status=0"), std::string::npos) << booted;
        EXPECT_EQ(machine(run), before) << describe(machine(run));
        break;
      }
      case End::TermBoth:
        ::kill(watchers[0], SIGTERM);
        run.host->signal(SIGTERM);
        EXPECT_EQ(run.host->wait(60s), 0) << run.host->errors() << run.log();
        EXPECT_EQ(run.log().find("cleanup failed"), std::string::npos) << run.log();
        EXPECT_EQ(machine(run), before) << describe(machine(run));
        break;
    }
    EXPECT_TRUE(eventually([&] { return stand_ins(run).empty(); }, 10s));
  }
}

}  // namespace ostrevane_host_port_kernel_road_test
