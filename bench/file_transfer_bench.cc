// A whole file between two relay clients' file-transfer engines through the test relay over
// loopback (the tests' two-manager road: managed sends, sealed, mined and paced, each frame one
// live session packet), beside one plain QUIC stream of the same bytes from our own QUIC client to
// the same relay, in the same run. Then the same two with 1 % of UDP dropped by nftables. The
// bench runs in a network namespace of its own (it must be root), so the drop is its alone.
// Reported: each throughput, the ratio against the plain stream (at least 0.5 without the drop,
// 0.25 with it: "met" or "missed"), and the process's resident growth during each transfer
// (both engines live in this process, so it bounds the incoming side's from above; at most 8 MiB).
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "vantor_client_lib/file_transfer/relay_peers.h"

namespace {

namespace ft = vantor_client_lib::file_transfer;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kBytes = 64u << 20;

std::size_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value * 1024;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// The largest resident growth over the start while `run` runs, sampled every 5 ms.
template <class Run>
std::size_t peak_growth(Run run) {
  const std::size_t base = rss_bytes();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    while (!done) {
      const std::size_t now = rss_bytes();
      if (now > base && now - base > peak) peak = now - base;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  run();
  done = true;
  sampler.join();
  return peak;
}

struct Figures {
  double transfer_mbps = 0, stream_mbps = 0;
  std::size_t growth = 0;
  bool ok = false;
};

Figures measure(const std::string& content) {
  Figures f;
  relay_peers::RelayPeers p;
  auto source = p.a->write("source", content);
  bool completed = false;
  double seconds = 0;
  f.growth = peak_growth([&] {
    const auto start = Clock::now();
    auto id = p.a->send_file(*p.b, std::move(source));
    if (!id) return;
    completed = p.b->wait_status(*id, ft::TransferStatus::Completed, std::chrono::seconds(600)) &&
                p.a->wait_status(*id, ft::TransferStatus::Completed, std::chrono::seconds(60));
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });
  std::size_t recorded = 0;
  for (auto& connection : p.r.relay->relay().connections())
    for (auto& stream : connection.streams) recorded += stream.bytes.capacity();
  f.growth = f.growth > recorded ? f.growth - recorded : 0;
  if (!completed) {
    std::printf("  the transfer did not complete\n");
    return f;
  }
  f.transfer_mbps = content.size() / seconds / 1e6;

  // The plain stream: a fresh client of the same relay, one stream of the same bytes, timed until
  // the relay read it to its end.
  auto quic = p.r.relay->connect();
  const std::vector<std::uint8_t> bytes(content.begin(), content.end());
  const auto start = Clock::now();
  auto sending = boost::asio::co_spawn(p.r.relay->runtime().executor(), p.r.relay->send(*quic, bytes),
                                       boost::asio::use_future);
  const bool read = support::TestRelay::wait(
      [&] {
        for (auto& connection : p.r.relay->relay().connections())
          for (auto& stream : connection.streams)
            if (stream.fin && stream.received == bytes.size()) return true;
        return false;
      },
      std::chrono::seconds(600));
  const double stream_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sending.wait_for(std::chrono::seconds(10));
  if (!read) {
    std::printf("  the plain stream did not arrive\n");
    return f;
  }
  f.stream_mbps = bytes.size() / stream_seconds / 1e6;
  f.ok = true;
  return f;
}

bool report(const char* name, const Figures& f, double ratio_target) {
  if (!f.ok) {
    std::printf("%s: missed (no figures)\n", name);
    return false;
  }
  const double ratio = f.transfer_mbps / f.stream_mbps;
  const double growth_mib = f.growth / double(1 << 20);
  const bool met = ratio >= ratio_target && growth_mib <= 8.0;
  std::printf("%s: transfer %.1f MB/s, plain stream %.1f MB/s, ratio %.2f (target >= %.2f), resident growth less the relay's records %.1f MiB "
              "(target <= 8): %s\n",
              name, f.transfer_mbps, f.stream_mbps, ratio, ratio_target, growth_mib, met ? "met" : "missed");
  return met;
}

int shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main() {
  // A network namespace of the bench's own, before any thread starts.
  if (::unshare(CLONE_NEWNET) != 0 || shell("ip link set lo up") != 0) {
    std::fprintf(stderr, "file_transfer_bench: needs root for a network namespace of its own\n");
    return 2;
  }
  std::string content(kBytes, '\0');
  std::mt19937_64 random(64);
  for (auto& c : content) c = static_cast<char>(random());

  const bool clean = report("loopback", measure(content), 0.5);
  if (shell("nft add table inet ft_bench && nft add chain inet ft_bench in '{ type filter hook input priority 0; }' && "
            "nft add rule inet ft_bench in meta l4proto udp numgen random mod 100 0 drop") != 0) {
    std::fprintf(stderr, "file_transfer_bench: nftables refused the drop rule\n");
    return 2;
  }
  const bool lossy = report("1 % of UDP dropped", measure(content), 0.25);
  return clean && lossy ? 0 : 1;
}
