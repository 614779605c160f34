// Where the running host spends a device's round trips: a datagram from the paired device over the
// relay, through the device's Home stack to the LAN's echo and back runs on one thread of the host
// (the shard of its relay connection), not spread over workers that hand it on to each other.
#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "mesh_vpn/wire/control.h"
#include "mesh_vpn/wire/vpn_batch.h"
#include "support/home_host_process.h"
#include "support/home_lan.h"

namespace ostrevane_host_port_packet_path_thread_test {

using namespace std::chrono_literals;

struct ThreadTime {
  std::string name;
  std::uint64_t on_cpu_ns = 0;
};

// Every thread of `pid` with its name and the time it has run so far (schedstat, in ns).
std::map<std::string, ThreadTime> threads_of(pid_t pid) {
  std::map<std::string, ThreadTime> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return threads;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ThreadTime t;
    std::ifstream comm(tasks + "/" + e->d_name + "/comm");
    std::getline(comm, t.name);
    std::ifstream schedstat(tasks + "/" + e->d_name + "/schedstat");
    schedstat >> t.on_cpu_ns;
    threads[e->d_name] = t;
  }
  ::closedir(dir);
  return threads;
}

// One datagram to the LAN's echo and its echo back to the device; false when it is not back in time.
bool round_trip(support::HomeHostProcess& run, std::size_t& batch_index, std::size_t n) {
  const std::string payload = "round trip " + std::to_string(n);
  const std::vector<std::vector<std::uint8_t>> packets{support::device_udp_packet({192, 168, 77, 2}, 7, payload)};
  auto batch = mesh_vpn::wire::vpn_batch::encode(packets);
  if (!batch) return false;
  run.phone.send(*run.side, run.host_identity, std::move(*batch));
  for (;;) {
    auto back = run.phone.received_at(batch_index, 20s);
    if (!back) return false;
    ++batch_index;
    auto views = mesh_vpn::wire::vpn_batch::decode(*back);
    if (!views) continue;
    for (const auto& packet : *views)
      if (packet.size() >= 28 && std::string(packet.begin() + 28, packet.end()) == payload) return true;
  }
}

TEST(PacketPath, ADevicesRoundTripsRunOnOneThreadOfTheHost) {
  support::HomeHostProcess run(true);
  if (run.skip) GTEST_SKIP() << *run.skip;
  ASSERT_EQ(run.start(), "");
  auto answer = run.admit();
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(std::holds_alternative<mesh_vpn::HomeAdmissionAccepted>(*answer)) << run.log();
  ASSERT_TRUE(run.lan->start_udp_echo());
  std::size_t batch_index = run.phone.received(0, 0ms).size();
  // The first datagrams open the flow and its socket; the count starts after them.
  for (std::size_t n = 0; n < 20; ++n) ASSERT_TRUE(round_trip(run, batch_index, n)) << run.log();
  const pid_t pid = run.host->pid();
  const auto before = threads_of(pid);
  constexpr std::size_t kRoundTrips = 300;
  for (std::size_t n = 20; n < 20 + kRoundTrips; ++n) ASSERT_TRUE(round_trip(run, batch_index, n)) << run.log();
  const auto after = threads_of(pid);

  std::uint64_t total = 0;
  std::string busiest;
  std::uint64_t most = 0;
  std::string spread;
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    const std::uint64_t spent = t.on_cpu_ns - (was == before.end() ? 0 : was->second.on_cpu_ns);
    total += spent;
    if (spent > most) {
      most = spent;
      busiest = t.name;
    }
    if (spent > 0) spread += " " + t.name + "(" + tid + ")=" + std::to_string(spent / 1000) + "us";
  }
  ASSERT_GT(total, 0u);
  EXPECT_EQ(busiest, "mesh-vpn") << "a shard of the VPN runtime carried them:" << spread;
  // What the others do in the meantime is the host's own timers and reports, not the datagrams.
  EXPECT_GE(static_cast<double>(most), 0.9 * static_cast<double>(total)) << spread;
}

}  // namespace ostrevane_host_port_packet_path_thread_test
