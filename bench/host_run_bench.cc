// UDP round trips through the running host beside a loopback UDP ping-pong. The real executable
// (`ostrevane-host run`, a test build) runs as a Home host on its saved home network; its paired
// device, attached to the test relay, is admitted as 10.77.0.2 and sends UDP datagrams to the
// home network's echo at 192.168.77.2:7, one per packet batch over the relay, over the live
// session and hop session it keeps (as a device does). Each crosses the relay, the host's packet
// checks and the device's own Home stack to a host socket, and the echo comes back the same way
// to the device, which sends its next datagram as it opens the echo. In the same run, two sockets on 127.0.0.1 play ping-pong. Printed: the host's
// CPU time while idle, the host path's median and 99th percentile round trip, its rate with one
// datagram in flight and the host's CPU time, thread switches and heap allocations per round
// trip (and its mutex locks and clock reads, figures without a target), beside the ping-pong's rate, and their
// ratio; then the same with 16 in flight. The host's allocations and locks are counted by a
// preloaded shim (liballoc_counter_preload.so, built beside this program; not in a sanitizer
// build) into shared counters this program reads. Targets (not
// asserted; each printed as "met" or "missed"): host CPU per round trip at most 200 us with one in
// flight and 60 us with 16; at most 4 thread switches and 20 heap allocations per round trip; idle
// CPU at most 2 ms a second; with one in flight, at least 0.10 of the ping-pong's rate. Build
// optimised, with OSTREVANE_TEST_SEAMS, and run as root:
//
//   build/bench/bench/host_run_bench [round trips=2000]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/rt/runtime.h"
#include "mesh_vpn/wire/vpn_batch.h"
#include "proc_usage.h"
#include "support/home_host_process.h"
#include "unwound_main.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Rates {
  std::size_t completed = 0;
  std::size_t lost = 0;
  double per_second = 0;
  std::vector<double> round_trips_ms;  // with one in flight
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * p))];
}

std::string payload_of(std::size_t n) {
  std::string text = "round trip " + std::to_string(n) + " ";
  text.resize(64, '.');
  return text;
}

// The CPU time this thread has run so far, in milliseconds.
double this_thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

constexpr std::size_t kSealingSample = 16;

// The device's datagrams through the host with `window` in flight, `count` in all. The device
// answers each echo on the relay's thread, where it opens it, as an application on a phone sends
// its next datagram once the last one's answer is in: the rig's threads then hand nothing to one
// another between the echo and the next datagram, and what the round trip costs beyond the host
// and the relay is the device's own work. A datagram whose echo is not back within 2 s counts as
// lost (and is replaced from this thread, keeping the window full). `device_ms` gets the CPU time
// the device spent sealing its datagrams on the relay's thread (sampled).
Rates through_host(support::HomeHostProcess& run, std::size_t count, std::size_t window, double* device_ms = nullptr) {
  struct Loop {
    std::mutex mutex;
    std::condition_variable moved;
    Rates rates;
    std::size_t sent = 0;
    std::size_t answered = 0;  // completions and losses, moved on each
    std::vector<Clock::time_point> sent_at;
    double sealing_ms = 0;  // on the relay's thread
  };
  auto loop = std::make_shared<Loop>();
  // Takes the next datagram's number under the lock, then seals and sends it outside it.
  const auto send_next = [&run, loop, count](bool on_relay_thread) {
    std::size_t n = 0;
    {
      std::lock_guard lock(loop->mutex);
      if (loop->sent >= count) return;
      n = loop->sent++;
      loop->sent_at.push_back(Clock::now());
    }
    const std::vector<std::vector<std::uint8_t>> packets{support::device_udp_packet({192, 168, 77, 2}, 7, payload_of(n))};
    auto batch = mesh_vpn::wire::vpn_batch::encode(packets);
    if (!batch) return;
    // A thread's CPU clock is a system call here (several microseconds): one datagram in
    // kSealingSample is timed, for the others alike.
    const bool timed = on_relay_thread && n % kSealingSample == 0;
    const double before = timed ? this_thread_cpu_ms() : 0;
    auto packet = run.phone.packet(run.host_identity, std::move(*batch));
    if (timed) {
      const double sealed = this_thread_cpu_ms() - before;
      std::lock_guard lock(loop->mutex);
      loop->sealing_ms += sealed * kSealingSample;
    }
    run.side->push(std::move(packet));
  };
  run.phone.forward_received([loop, send_next, window, count](std::vector<std::uint8_t> batch) {
    auto packets = mesh_vpn::wire::vpn_batch::decode(batch);
    if (!packets) return;
    std::size_t answers = 0;
    bool finished = false;
    {
      std::lock_guard lock(loop->mutex);
      for (const auto& packet : *packets) {
        if (packet.size() < 28) continue;
        const std::string text(packet.begin() + 28, packet.end());
        const auto n = static_cast<std::size_t>(std::atol(text.c_str() + 11));
        if (n >= loop->sent || text != payload_of(n)) continue;
        ++loop->rates.completed;
        ++loop->answered;
        ++answers;
        if (window == 1)
          loop->rates.round_trips_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - loop->sent_at[n]).count());
      }
      finished = loop->rates.completed + loop->rates.lost >= count;
    }
    if (answers == 0) return;
    // The waiting thread is woken only for the end: a wake a round trip would be the rig's cost.
    if (finished) loop->moved.notify_all();
    // In a later turn of the relay's loop than the echo's arrival, as a device's next datagram
    // reaches a relay after it has dealt with the echo's packet (acknowledged it to the host, when
    // that is due): sent in the same turn, the next datagram would carry that acknowledgement, and
    // the host would be spared a datagram no real device spares it.
    auto relay = common::rt::Runtime::current();
    if (!relay) return;
    boost::asio::post(*relay, [send_next, answers] {
      for (std::size_t i = 0; i < answers; ++i) send_next(true);
    });
  });
  const auto start = Clock::now();
  for (std::size_t i = 0; i < std::min(window, count); ++i) send_next(false);
  {
    // Looks every 2 s whether an echo came back since the last look; none did: one is lost.
    std::unique_lock lock(loop->mutex);
    std::size_t seen = loop->answered;
    while (!loop->moved.wait_for(lock, 2s, [&] { return loop->rates.completed + loop->rates.lost >= count; })) {
      if (loop->answered == seen) {
        ++loop->rates.lost;
        ++loop->answered;
        lock.unlock();
        send_next(false);
        lock.lock();
      }
      seen = loop->answered;
    }
  }
  const auto end = Clock::now();
  run.phone.forward_received({});
  std::lock_guard lock(loop->mutex);
  Rates rates = std::move(loop->rates);
  rates.per_second = static_cast<double>(rates.completed) / std::chrono::duration<double>(end - start).count();
  if (device_ms) *device_ms = loop->sealing_ms;
  return rates;
}

// Ping-pong between two UDP sockets on 127.0.0.1 with `window` datagrams in flight.
Rates loopback(std::size_t count, std::size_t window) {
  Rates rates;
  const int echo = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  timeval limit{.tv_sec = 2, .tv_usec = 0};
  if (echo < 0 || client < 0 || ::bind(echo, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(echo, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(echo, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    std::fprintf(stderr, "cannot make the loopback sockets\n");
    return rates;
  }
  std::atomic<bool> done{false};
  std::thread answerer([&] {
    char buffer[2048];
    while (!done) {
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(echo, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n > 0) (void)::sendto(echo, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  });
  const std::string payload = payload_of(0);
  char buffer[2048];
  const auto start = Clock::now();
  std::size_t sent = 0;
  for (; sent < std::min(window, count); ++sent) (void)::send(client, payload.data(), payload.size(), 0);
  while (rates.completed + rates.lost < count) {
    if (::recv(client, buffer, sizeof buffer, 0) <= 0) {
      ++rates.lost;
    } else {
      ++rates.completed;
    }
    if (sent < count) {
      (void)::send(client, payload.data(), payload.size(), 0);
      ++sent;
    }
  }
  rates.per_second = static_cast<double>(rates.completed) / std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  answerer.join();
  ::close(echo);
  ::close(client);
  return rates;
}

// The shared counters of the host's heap allocations, mutex locks and clock reads: a 24-byte file in /dev/shm
// that the shim preloaded into the host adds to. Empty (and nothing preloaded) in a build without the shim.
class AllocationCounter {
 public:
  AllocationCounter() {
#ifdef OSTREVANE_ALLOC_COUNTER_PRELOAD
    path_ = "/dev/shm/ostrevane-bench-allocations-" + std::to_string(::getpid());
    (void)::unlink(path_.c_str());
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    if (::ftruncate(fd, 3 * sizeof(std::uint64_t)) == 0) {
      void* mapped = ::mmap(nullptr, 3 * sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (mapped != MAP_FAILED) value_ = static_cast<std::uint64_t*>(mapped);
    }
    ::close(fd);
#endif
  }
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  ~AllocationCounter() {
    if (value_) ::munmap(value_, 3 * sizeof(std::uint64_t));
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }
  // What the host's environment needs for the shim to count.
  std::vector<std::string> environment() const {
#ifdef OSTREVANE_ALLOC_COUNTER_PRELOAD
    if (value_) return {"LD_PRELOAD=" OSTREVANE_ALLOC_COUNTER_PRELOAD, "OSTREVANE_BENCH_ALLOC_COUNTER=" + path_};
#endif
    return {};
  }
  // The host's allocations so far; none when they are not counted.
  std::optional<std::uint64_t> read() const {
    if (!value_) return std::nullopt;
    return std::atomic_ref<std::uint64_t>(*value_).load(std::memory_order_relaxed);
  }
  // The host's mutex locks so far (pthread_mutex_lock calls); none when they are not counted.
  std::optional<std::uint64_t> read_locks() const {
    if (!value_) return std::nullopt;
    return std::atomic_ref<std::uint64_t>(value_[1]).load(std::memory_order_relaxed);
  }
  // The host's clock reads so far (clock_gettime calls from outside the C library).
  std::optional<std::uint64_t> read_clocks() const {
    if (!value_) return std::nullopt;
    return std::atomic_ref<std::uint64_t>(value_[2]).load(std::memory_order_relaxed);
  }

 private:
  std::string path_;
  std::uint64_t* value_ = nullptr;
};

// What the host spent on a run of round trips: CPU time (ms), thread switches and heap
// allocations (none when not counted), each per completed round trip.
struct HostCost {
  double cpu_ms = 0;
  double switches = 0;
  std::optional<double> allocations;
  std::optional<double> locks;
  std::optional<double> clocks;
};

struct HostMark {
  double cpu_ms;
  double switches;
  std::optional<std::uint64_t> allocations;
  std::optional<std::uint64_t> locks;
  std::optional<std::uint64_t> clocks;
};

HostMark mark(pid_t pid, const AllocationCounter& counter) {
  return {.cpu_ms = bench::cpu_ms(pid), .switches = bench::context_switches(pid), .allocations = counter.read(),
          .locks = counter.read_locks(), .clocks = counter.read_clocks()};
}

HostCost per_trip(const HostMark& before, const HostMark& after, std::size_t completed) {
  HostCost cost;
  if (completed == 0) return cost;
  const double n = static_cast<double>(completed);
  cost.cpu_ms = (after.cpu_ms - before.cpu_ms) / n;
  cost.switches = (after.switches - before.switches) / n;
  if (before.allocations && after.allocations)
    cost.allocations = static_cast<double>(*after.allocations - *before.allocations) / n;
  if (before.locks && after.locks) cost.locks = static_cast<double>(*after.locks - *before.locks) / n;
  if (before.clocks && after.clocks) cost.clocks = static_cast<double>(*after.clocks - *before.clocks) / n;
  return cost;
}

const char* verdict(bool met) { return met ? "met" : "missed"; }

// One line per target of a run with `window` in flight: CPU per round trip against `cpu_target_us`,
// thread switches against 4, heap allocations against 20.
void print_cost(std::size_t window, const HostCost& cost, double cpu_target_us) {
  const double cpu_us = cost.cpu_ms * 1000.0;
  std::printf("  host CPU per round trip (%zu in flight): %.1f us (target <= %.0f us: %s)\n", window, cpu_us, cpu_target_us,
              verdict(cpu_us <= cpu_target_us));
  std::printf("  thread switches per round trip (%zu in flight): %.1f (target <= 4: %s)\n", window, cost.switches,
              verdict(cost.switches <= 4));
  if (cost.allocations) {
    std::printf("  heap allocations per round trip (%zu in flight): %.1f (target <= 20: %s)\n", window, *cost.allocations,
                verdict(*cost.allocations <= 20));
  } else {
    std::printf("  heap allocations per round trip (%zu in flight): not counted (no allocation shim in this build): missed\n",
                window);
  }
  if (cost.locks) std::printf("  mutex locks per round trip (%zu in flight): %.1f\n", window, *cost.locks);
  if (cost.clocks) std::printf("  clock reads per round trip (%zu in flight): %.1f\n", window, *cost.clocks);
}

}  // namespace

namespace {
int run_bench(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run as root (network namespaces)\n");
    return 77;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is printed, also into a file
  const std::size_t count = argc > 1 ? static_cast<std::size_t>(std::max(10, std::atoi(argv[1]))) : 2000;
  support::HomeHostProcess run(true);
  if (run.skip) {
    std::fprintf(stderr, "%s\n", run.skip->c_str());
    return 77;
  }
  const AllocationCounter allocations;
  for (auto& e : allocations.environment()) run.environment.push_back(std::move(e));
  if (!run.lan->start_udp_echo()) {
    std::fprintf(stderr, "the home network's echo did not start\n");
    return 1;
  }
  if (const auto failed = run.start(); !failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  const pid_t host_pid = run.host->pid();
  if (!allocations.environment().empty() && !allocations.read().value_or(0))
    std::fprintf(stderr, "the allocation shim did not count in the host\n");
  auto answer = run.admit();
  if (!answer || !std::holds_alternative<mesh_vpn::HomeAdmissionAccepted>(*answer)) {
    std::fprintf(stderr, "the device was not admitted: %s\n", answer ? "refused" : answer.error().c_str());
    return 1;
  }
  // A few round trips first: the host's flow and sockets set up, the stack warm.
  (void)through_host(run, 20, 1);

  // An always-on host with a device attached and nothing to carry should spend next to nothing.
  // Ten seconds, to take in the host's periodic work (keep-alives, its watches' looks).
  {
    const double idle_before = bench::cpu_ms(host_pid);
    const auto idle_from = Clock::now();
    std::this_thread::sleep_for(10s);
    const double idle =
        (bench::cpu_ms(host_pid) - idle_before) / std::chrono::duration<double>(Clock::now() - idle_from).count();
    std::printf("the host's CPU time while idle: %.1f ms per second (target <= 2: %s)\n", idle, verdict(idle <= 2.0));
    std::fflush(stdout);
  }

  // What the test device itself spends on each datagram it sends (sealing and mining its live
  // session packet), part of every round trip through the host.
  {
    const std::vector<std::vector<std::uint8_t>> packets{support::device_udp_packet({192, 168, 77, 2}, 7, payload_of(0))};
    const auto batch = mesh_vpn::wire::vpn_batch::encode(packets);
    const auto sealing = Clock::now();
    for (int i = 0; i < 50 && batch; ++i) (void)run.phone.packet(run.host_identity, *batch);
    std::printf("the device's own sealing: %.3f ms per datagram (within each round trip)\n",
                std::chrono::duration<double, std::milli>(Clock::now() - sealing).count() / 50);
  }
  std::printf("%zu round trips, 64-byte UDP payloads\n", count);
  const HostMark before = mark(host_pid, allocations);
  const auto own_before = bench::thread_cpu_ms(::getpid(), "test-relay");
  const double echo_before = bench::thread_cpu_ms(::getpid(), "home-echo").first;
  double sealing_ms = 0;  // the device's, on the relay's thread
  const Rates host = through_host(run, count, 1, &sealing_ms);
  const HostCost cost = per_trip(before, mark(host_pid, allocations), host.completed);
  const auto own_after = bench::thread_cpu_ms(::getpid(), "test-relay");
  const double echo_after = bench::thread_cpu_ms(::getpid(), "home-echo").first;
  const Rates ping = loopback(count, 1);
  const double ratio = ping.per_second > 0 ? host.per_second / ping.per_second : 0;
  std::printf("through the host (1 in flight)   p50 %.3f ms  p99 %.3f ms  %9.0f round trips/s  (%zu lost)\n",
              percentile(host.round_trips_ms, 0.5), percentile(host.round_trips_ms, 0.99), host.per_second, host.lost);
  // The rig's own share, in this process: the relay's thread (which also opens the device's
  // answers) less the device's sealing done there, the home network's echo, and the device (its
  // sealing and mining, and this loop). With a host that cost nothing and added no wait, one
  // datagram in flight could go no faster than this CPU allows.
  if (host.completed) {
    const double n = static_cast<double>(host.completed);
    const double relay_ms = (own_after.first - own_before.first - sealing_ms) / n;
    const double echo_ms = (echo_after - echo_before) / n;
    const double device_ms = (own_after.second - own_before.second + sealing_ms) / n - echo_ms;
    const double rig_ms = relay_ms + echo_ms + device_ms;
    std::printf("the rig's own CPU time per round trip: relay %.3f ms, the home network's echo %.3f ms, device and loop %.3f ms (at most %.0f round trips/s with a host that costs nothing)\n",
                relay_ms, echo_ms, device_ms, rig_ms > 0 ? 1000.0 / rig_ms : 0.0);
  }
  std::printf("loopback ping-pong (1 in flight)                          %9.0f round trips/s  (%zu lost)\n", ping.per_second,
              ping.lost);
  std::printf("ratio %.3f (target >= 0.10: %s)\n", ratio, verdict(ratio >= 0.10));
  print_cost(1, cost, 200);

  const HostMark window_before = mark(host_pid, allocations);
  const Rates host_window = through_host(run, count, 16);
  const HostCost window_cost = per_trip(window_before, mark(host_pid, allocations), host_window.completed);
  const Rates ping_window = loopback(count, 16);
  std::printf("with 16 in flight: through the host %9.0f/s (%zu lost), loopback %9.0f/s (%zu lost), ratio %.3f\n",
              host_window.per_second, host_window.lost, ping_window.per_second, ping_window.lost,
              ping_window.per_second > 0 ? host_window.per_second / ping_window.per_second : 0);
  print_cost(16, window_cost, 60);
  run.host->signal(SIGTERM);
  (void)run.host->wait(30s);
  return 0;
}
}  // namespace

int main(int argc, char** argv) { return bench::unwound(run_bench, argc, argv); }
