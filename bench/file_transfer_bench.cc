// A whole file between two relay clients' file-transfer engines through the test relay over
// loopback (the tests' two-manager road: managed sends, sealed, mined and paced, each frame one
// live session packet), beside one plain QUIC stream of the same bytes from our own QUIC client to
// the same relay, in the same run. Then the same two with 1 % of UDP dropped by nftables. The
// bench runs in a network namespace of its own (it must be root), so the drop is its alone, and in
// a mount namespace of its own with a tmpfs on /tmp, where both peers' folders are: the plain
// stream ends in memory, so the transfer's file ends there too, and its final flush (64 MiB to
// the disk, 80 to 280 ms on a shared machine's disk) is not counted against the road.
// Reported: each throughput, the ratio against the plain stream (at least 0.5 without the drop,
// 0.25 with it: "met" or "missed"), the receiving side's memory during each transfer (at most
// 8 MiB), and for comparison the whole process's resident growth (both engines, the relay and its
// records: an upper bound only), and the UDP datagrams the kernel dropped at full socket receive
// buffers during each (a starved reader's loss, which the engine sees as chunks lost or late).
// Also reported: what each managed send of the transfer took, by step (the session and route,
// the sealing and mining, the QUIC write): a lane sends its frames one at a time, so one chunk's
// send time bounds the transfer at 49,152 bytes per send.
//
// The receiving side's memory is an allocation account, not a resident figure: this program's
// operator new charges each block to the side of the thread that made it and its delete gives it
// back to that side, whichever thread frees it. B's side is every thread of B's runtime (its
// workers: the engine task, the lanes and the stand-in for B's receive path, which opens the
// packet, decodes the frame and queues it for the engine; its blocking pool: the sink writer) and
// the relay's hand-over to B (the packet's copy queued for that receive path). The figure is the
// peak of B's live bytes above their level when the transfer starts. C libraries' mallocs (the TLS library's) are not in it; they do not hold chunks.
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "relay_lib/metrics/send_phase_metrics.h"
#include "vantor_client_lib/file_transfer/relay_peers.h"

namespace account {

// Each block carries its size and side in a header of 16 bytes (malloc's alignment).
struct Header {
  std::size_t size;
  std::size_t side;
};
constexpr std::size_t kHeader = sizeof(Header);
static_assert(kHeader == 16);

thread_local std::size_t t_side = 0;  // 1 on the receiving side's threads
std::atomic<std::int64_t> g_live[2]{};
std::atomic<std::int64_t> g_peak{0};     // of side 1
std::atomic<std::uint64_t> g_made{0};    // bytes side 1 allocated in all

void charge(std::size_t side, std::size_t size) {
  const std::int64_t now = g_live[side].fetch_add(std::int64_t(size), std::memory_order_relaxed) + std::int64_t(size);
  if (side != 1) return;
  g_made.fetch_add(size, std::memory_order_relaxed);
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* place(void* base, std::size_t offset, std::size_t size) {
  if (!base) throw std::bad_alloc();
  auto* header = reinterpret_cast<Header*>(static_cast<char*>(base) + offset - kHeader);
  *header = {size, t_side};
  charge(t_side, size);
  return static_cast<char*>(base) + offset;
}
void give_back(void* p) {
  const Header* h = reinterpret_cast<const Header*>(static_cast<char*>(p) - kHeader);
  g_live[h->side].fetch_sub(std::int64_t(h->size), std::memory_order_relaxed);
}

void* allocate(std::size_t size) { return place(std::malloc(kHeader + size), kHeader, size); }
void release(void* p) {
  if (!p) return;
  give_back(p);
  std::free(static_cast<char*>(p) - kHeader);
}
void* allocate_aligned(std::size_t size, std::align_val_t align) {
  const std::size_t a = std::max(std::size_t(align), kHeader);
  return place(std::aligned_alloc(a, (a + size + a - 1) / a * a), a, size);
}
void release_aligned(void* p, std::align_val_t align) {
  if (!p) return;
  give_back(p);
  std::free(static_cast<char*>(p) - std::max(std::size_t(align), kHeader));
}

std::int64_t receiving() { return g_live[1].load(std::memory_order_relaxed); }
// Starts a new peak at the receiving side's present level.
void restart_peak() { g_peak.store(receiving(), std::memory_order_relaxed); }
std::int64_t peak() { return g_peak.load(std::memory_order_relaxed); }
std::uint64_t made() { return g_made.load(std::memory_order_relaxed); }

// Runs `count` jobs through `post` at once, each marking its thread as the receiving side's: with
// as many jobs as the pool has threads, every thread takes exactly one (each waits for all).
template <class Post>
void mark_threads(Post post, std::size_t count) {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t arrived = 0;
  for (std::size_t i = 0; i < count; ++i)
    post([&] {
      t_side = 1;
      std::unique_lock lock(mutex);
      ++arrived;
      cv.notify_all();
      cv.wait(lock, [&] { return arrived >= count; });
    });
  std::unique_lock lock(mutex);
  if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= count; })) {
    std::fprintf(stderr, "file_transfer_bench: the receiving runtime has fewer threads than marked\n");
    std::abort();
  }
}

}  // namespace account

void* operator new(std::size_t size) { return account::allocate(size); }
void* operator new[](std::size_t size) { return account::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return account::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align) { return account::allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return account::allocate_aligned(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return account::allocate_aligned(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  return operator new(size, align, tag);
}
void operator delete(void* p) noexcept { account::release(p); }
void operator delete[](void* p) noexcept { account::release(p); }
void operator delete(void* p, std::size_t) noexcept { account::release(p); }
void operator delete[](void* p, std::size_t) noexcept { account::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { account::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { account::release(p); }
void operator delete(void* p, std::align_val_t align) noexcept { account::release_aligned(p, align); }
void operator delete[](void* p, std::align_val_t align) noexcept { account::release_aligned(p, align); }
void operator delete(void* p, std::size_t, std::align_val_t align) noexcept { account::release_aligned(p, align); }
void operator delete[](void* p, std::size_t, std::align_val_t align) noexcept { account::release_aligned(p, align); }
void operator delete(void* p, std::align_val_t align, const std::nothrow_t&) noexcept {
  account::release_aligned(p, align);
}
void operator delete[](void* p, std::align_val_t align, const std::nothrow_t&) noexcept {
  account::release_aligned(p, align);
}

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

// UDP datagrams the kernel dropped at a full socket receive buffer, in the bench's own network
// namespace: each one lost or delayed a packet of the transfer or the stream.
std::uint64_t udp_receive_buffer_drops() {
  std::ifstream snmp("/proc/net/snmp");
  std::string line, names;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream name_words(names), value_words(line);
    std::string name, value;
    while (name_words >> name && value_words >> value)
      if (name == "RcvbufErrors") return std::stoull(value);
    return 0;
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

namespace send_phases = relay_lib::metrics::send_phases;
using relay_lib::metrics::Phase;

// The managed sends' steps, summed over every cell of the process-wide send-phase metrics.
struct SendSteps {
  struct Step {
    std::uint64_t count = 0, micros = 0;
  };
  Step route, prepare, write;

  static SendSteps now() {
    SendSteps s;
    for (const auto& cell : send_phases::snapshot(relay_lib::metrics::SendPhaseMetrics::global())) {
      if (cell.scope != relay_lib::metrics::Scope::ReservedLiveSession) continue;
      Step* step = cell.phase == Phase::SessionRouteReady ? &s.route
                   : cell.phase == Phase::PrepareAndPace  ? &s.prepare
                   : cell.phase == Phase::QuicWrite       ? &s.write
                                                          : nullptr;
      if (!step) continue;
      step->count += cell.succeeded + cell.failed + cell.cancelled;
      step->micros += cell.total_micros;
    }
    return s;
  }
  SendSteps since(const SendSteps& before) const {
    auto minus = [](Step a, Step b) { return Step{a.count - b.count, a.micros - b.micros}; };
    return {minus(route, before.route), minus(prepare, before.prepare), minus(write, before.write)};
  }
};

double mean_micros(const SendSteps::Step& step) { return step.count ? double(step.micros) / double(step.count) : 0; }

struct Figures {
  double transfer_mbps = 0, stream_mbps = 0;
  SendSteps sends;  // the managed sends of both engines during the transfer
  std::size_t growth = 0;
  std::int64_t receiving = 0;  // the receiving side's peak live bytes above its start
  std::uint64_t made = 0;      // what it allocated during the transfer (it saw the chunks go by)
  std::uint64_t transfer_drops = 0, stream_drops = 0;  // udp_receive_buffer_drops() during each
  bool ok = false;
};

Figures measure(const std::string& content) {
  Figures f;
  relay_peers::RelayPeers p([](bool in) { account::t_side = in ? 1 : 0; });
  // B's runtime as the fixture makes it: 2 workers, 4 blocking threads.
  auto& b_runtime = *p.r.b.bench.runtime;
  account::mark_threads([&](std::function<void()> job) { boost::asio::post(b_runtime.executor(), job); }, 2);
  account::mark_threads([&](std::function<void()> job) { boost::asio::post(b_runtime.blocking_executor(), job); }, 4);
  auto source = p.a->write("source", content);
  bool completed = false;
  double seconds = 0;
  std::int64_t receiving_base = 0;
  std::uint64_t made_base = 0;
  const std::uint64_t drops_before_transfer = udp_receive_buffer_drops();
  f.growth = peak_growth([&] {
    receiving_base = account::receiving();
    made_base = account::made();
    account::restart_peak();
    const auto sends_before = SendSteps::now();
    const auto start = Clock::now();
    auto id = p.a->send_file(*p.b, std::move(source));
    if (!id) return;
    completed = p.b->wait_status(*id, ft::TransferStatus::Completed, std::chrono::seconds(600)) &&
                p.a->wait_status(*id, ft::TransferStatus::Completed, std::chrono::seconds(60));
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.sends = SendSteps::now().since(sends_before);
  });
  f.transfer_drops = udp_receive_buffer_drops() - drops_before_transfer;
  f.receiving = account::peak() - receiving_base;
  f.made = account::made() - made_base;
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
  // the relay has read all its bytes (not its checks and hand-on after the end).
  auto quic = p.r.relay->connect();
  const std::vector<std::uint8_t> bytes(content.begin(), content.end());
  const std::uint64_t drops_before_stream = udp_receive_buffer_drops();
  const auto start = Clock::now();
  auto sending = boost::asio::co_spawn(p.r.relay->runtime().executor(), p.r.relay->send(*quic, bytes),
                                       boost::asio::use_future);
  // Not through connections(): it copies every stream's bytes under the relay's lock, which would
  // stall the relay's reading of this very stream at every look.
  const bool read = support::TestRelay::wait([&] { return p.r.relay->longest_stream_read() >= bytes.size(); },
                                             std::chrono::seconds(600));
  const double stream_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sending.wait_for(std::chrono::seconds(10));
  f.stream_drops = udp_receive_buffer_drops() - drops_before_stream;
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
  const double receiving_mib = f.receiving / double(1 << 20);
  const bool met = ratio >= ratio_target && receiving_mib <= 8.0;
  std::printf("%s: transfer %.1f MB/s, plain stream %.1f MB/s, ratio %.2f (target >= %.2f), receiving side's peak heap "
              "%.2f MiB (target <= 8; %.0f MiB allocated there during the transfer), whole process's resident growth less "
              "the relay's records %.1f MiB, UDP datagrams dropped at full receive buffers %llu (transfer) %llu "
              "(stream): %s\n",
              name, f.transfer_mbps, f.stream_mbps, ratio, ratio_target, receiving_mib, f.made / double(1 << 20),
              growth_mib, static_cast<unsigned long long>(f.transfer_drops),
              static_cast<unsigned long long>(f.stream_drops), met ? "met" : "missed");
  const double route = mean_micros(f.sends.route), prepare = mean_micros(f.sends.prepare),
               write = mean_micros(f.sends.write);
  std::printf("  managed sends during the transfer (chunks and control frames): %llu, each on average %.0f us for the "
              "session and route, %.0f us sealing, mining and pacing, %.0f us the QUIC write; one lane at %.0f us a "
              "send carries at most %.0f MB/s\n",
              static_cast<unsigned long long>(f.sends.prepare.count), route, prepare, write, route + prepare + write,
              route + prepare + write > 0 ? 49'152 / (route + prepare + write) : 0.0);
  return met;
}

int shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main() {
  // A network namespace of the bench's own, before any thread starts; and a mount namespace whose
  // /tmp (the peers' folders) is a tmpfs that goes with the process.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || shell("ip link set lo up") != 0) {
    std::fprintf(stderr, "file_transfer_bench: needs root for a network namespace of its own\n");
    return 2;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("ft_bench", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=512m,mode=1777") != 0) {
    std::fprintf(stderr, "file_transfer_bench: cannot put a tmpfs of its own on /tmp\n");
    return 2;
  }
  ::unsetenv("TMPDIR");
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
