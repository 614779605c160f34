#include "support/tun_rig.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/unique_fd.h"
#include "support/child_process.h"
#include "support/paths.h"

namespace support {

namespace {

namespace asio = boost::asio;
using ipstack_bridge::device::Packet;

// Runs `argv` with its output silenced; its exit status, or -1.
int run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

const std::string kIp = "/usr/sbin/ip";

// splitmix64: a small seeded sequence for the pump's delays.
struct Draw {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// Packets waiting for their due time; a timer wakes the releasing task early when a packet with
// an earlier due time comes in.
struct DelayLine {
  DelayLine(const asio::any_io_executor& ex, std::uint64_t seed, const PumpSettings& settings)
      : timer(ex),
        draw{seed},
        max_delay(settings.max_delay),
        base_delay(settings.base_delay),
        swap_per_mille(settings.swap_per_mille) {}
  using Queue = std::multimap<std::chrono::steady_clock::time_point, Packet>;
  asio::steady_timer timer;
  Draw draw;
  std::chrono::microseconds max_delay;
  std::chrono::microseconds base_delay;
  std::uint32_t swap_per_mille;
  Queue waiting;
  std::optional<Queue::iterator> held;  // a packet waiting for its neighbour to pass it
  bool closed = false;

  void push(Packet p) {
    const auto now = std::chrono::steady_clock::now();
    const auto delay = max_delay.count() == 0 ? 0 : static_cast<std::int64_t>(draw.next() % (max_delay.count() + 1));
    const auto due = now + base_delay + std::chrono::microseconds(delay);
    if (held) {
      // This packet passes the held one, which follows right behind it (equal keys keep their
      // insertion order).
      waiting.emplace(due, std::move(p));
      Packet behind = std::move((*held)->second);
      waiting.erase(*held);
      held.reset();
      waiting.emplace(due, std::move(behind));
    } else if (swap_per_mille != 0 && draw.next() % 1000 < swap_per_mille) {
      held = waiting.emplace(due + std::chrono::milliseconds(1), std::move(p));
    } else {
      waiting.emplace(due, std::move(p));
    }
    timer.cancel();
  }
  void close() {
    closed = true;
    timer.cancel();
  }
  // The next packet at its due time; nullopt once closed and empty.
  asio::awaitable<std::optional<Packet>> pop() {
    for (;;) {
      if (!waiting.empty() && waiting.begin()->first <= std::chrono::steady_clock::now()) {
        if (held && *held == waiting.begin()) held.reset();
        Packet p = std::move(waiting.begin()->second);
        waiting.erase(waiting.begin());
        co_return p;
      }
      if (waiting.empty() && closed) co_return std::nullopt;
      timer.expires_at(waiting.empty() ? std::chrono::steady_clock::now() + std::chrono::hours(1) : waiting.begin()->first);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
};

}  // namespace

common::Result<NamedNamespace, std::string> NamedNamespace::create(const std::string& prefix) {
  if (::geteuid() != 0) return std::unexpected("named network namespaces need root (ip netns add)");
  static std::atomic<int> counter{0};
  std::string name = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  if (run_quietly({kIp, "netns", "add", name}) != 0) return std::unexpected("ip netns add " + name + " failed");
  NamedNamespace ns(std::move(name));
  if (run_quietly({kIp, "-n", ns.name(), "link", "set", "lo", "up"}) != 0) {
    return std::unexpected("cannot bring up the loopback of " + ns.name());
  }
  return ns;
}

NamedNamespace::~NamedNamespace() {
  if (!name_.empty()) (void)run_quietly({kIp, "netns", "del", name_});
}

int TunRig::peer(const std::vector<std::string>& args, std::string* output, std::chrono::seconds limit) const {
  std::vector<std::string> argv = {"netns", "exec", ns_name(), "/usr/bin/python3",
                                   (source_dir() / "tests/ipstack_bridge/kernel_tcp_peer.py").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child("/usr/sbin/ip", argv, child_environment({}));
  const int status = child.wait(limit);
  *output = child.output() + child.errors();
  return status;
}

bool TunRig::lossy() const {
  return ns.run("nft add table inet loss && "
                "nft add chain inet loss out '{ type filter hook output priority 0; }' && "
                "nft add chain inet loss in '{ type filter hook input priority 0; }' && "
                "nft add rule inet loss out meta l4proto tcp numgen random mod 100 '<' 1 drop && "
                "nft add rule inet loss in meta l4proto tcp numgen random mod 100 '<' 1 drop") == 0;
}

int NamedNamespace::run(const std::string& command) const {
  return run_quietly({kIp, "netns", "exec", name_, "/bin/sh", "-c", command});
}

common::Result<TunRig, std::string> TunRig::create(const asio::any_io_executor& executor, const TunRigSettings& settings) {
  auto ns = NamedNamespace::create();
  if (!ns) return std::unexpected(ns.error());
  // The TUN is made inside the namespace: this thread enters it for the creation alone.
  common::UniqueFd own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  common::UniqueFd target(::open(("/run/netns/" + ns->name()).c_str(), O_RDONLY | O_CLOEXEC));
  if (!own || !target) return std::unexpected("cannot open the network namespaces");
  if (::setns(target.get(), CLONE_NEWNET) != 0) return std::unexpected("cannot enter " + ns->name());
  auto tun = platform::tun::open_tun(executor, {.name = "tun0",
                                                .mtu = settings.mtu,
                                                .large_segments = settings.large_segments,
                                                .extra_offload_bits = settings.extra_offload_bits,
                                                .udp_segments = settings.udp_segments,
                                                // Everything read goes to the stack, which checks no
                                                // marked segment's sum.
                                                .leave_tcp_checksums_partial = settings.large_segments});
  if (::setns(own.get(), CLONE_NEWNET) != 0) std::abort();  // the test thread would stay in the namespace
  if (!tun) return std::unexpected("no TUN device can be made here: " + tun.error().text());
  const std::string set_up =
      "ip address add " + settings.ipv4 + "/32 dev tun0 && ip -6 address add " + settings.ipv6 +
      "/128 dev tun0 nodad && "
      "ip route add default dev tun0 && ip -6 route add default dev tun0";
  if (ns->run(set_up) != 0) return std::unexpected("cannot give tun0 its addresses and routes");
  return TunRig{std::move(*ns), std::move(*tun)};
}

std::shared_ptr<PumpCounters> start_pump(const asio::any_io_executor& executor,
                                         std::shared_ptr<platform::tun::TunDevice> tun,
                                         ipstack_bridge::stack::PacketSink sink,
                                         ipstack_bridge::stack::PacketStream stream, PumpSettings settings) {
  auto counters = std::make_shared<PumpCounters>();
  auto shared_sink_direct = std::make_shared<ipstack_bridge::stack::PacketSink>(std::move(sink));
  auto shared_stream_direct = std::make_shared<ipstack_bridge::stack::PacketStream>(std::move(stream));
  if (settings.max_delay.count() == 0 && settings.base_delay.count() == 0 && settings.swap_per_mille == 0) {
    // No delay and no reordering: packets go straight through in buffers of the stack's pool, so
    // that a benchmark measures the stack rather than the pump.
    asio::co_spawn(executor, [tun, shared_sink_direct, shared_stream_direct, counters]() -> asio::awaitable<void> {
      // A large read goes to the sink in the buffer it was read into, and the next read takes
      // another; a small one is copied out (zeroing most of a fresh read buffer costs more).
      constexpr std::size_t kHandOver = 32'768;
      Packet buffer = shared_stream_direct->take_for_read(65'536);
      for (;;) {
        auto n = co_await tun->read_packet_marked(buffer);
        if (!n) {
          using Kind = platform::tun::TunError::Kind;
          if (n.error().kind == Kind::BadOffloadHeader || n.error().kind == Kind::BufferTooSmall) {
            ++counters->bad_reads;
            continue;
          }
          break;
        }
        counters->largest_to_stack = std::max<std::uint64_t>(counters->largest_to_stack, n->length);
        Packet packet;
        if (n->length >= kHandOver) {
          buffer.resize(n->length);
          packet = std::move(buffer);
          buffer = shared_stream_direct->take_for_read(65'536);
        } else {
          packet = shared_stream_direct->take(std::span(buffer).first(n->length));
        }
        const bool vouched = n->tcp_checksum_completed || n->tcp_checksum_left_partial;
        packet.set_tcp_checksum_vouched(vouched);
        auto sent = co_await shared_sink_direct->send(std::move(packet));
        if (sent) {
          ++counters->to_stack;
          if (vouched) ++counters->vouched_to_stack;
        } else {
          ++counters->refused;
        }
      }
    }, asio::detached);
    // What the stack has queued goes in one call, so that a large-segment TUN can hand runs of
    // segments over as one.
    asio::co_spawn(executor, [tun, shared_stream_direct, counters]() -> asio::awaitable<void> {
      constexpr std::size_t kBatch = 64;
      std::vector<Packet> batch;
      std::vector<std::span<const std::uint8_t>> views;
      std::array<bool, kBatch> partial{};
      batch.reserve(kBatch);
      views.reserve(kBatch);
      while (auto p = co_await shared_stream_direct->next()) {
        batch.push_back(std::move(*p));
        while (batch.size() < kBatch) {
          auto more = shared_stream_direct->try_next();
          if (!more) break;
          batch.push_back(std::move(*more));
        }
        std::uint64_t partials = 0;
        for (const auto& packet : batch) {
          partial[views.size()] = packet.tcp_checksum_partial();
          partials += packet.tcp_checksum_partial();
          views.emplace_back(packet);
        }
        auto written = co_await tun->write_packets(views, std::span(partial).first(views.size()));
        if (written) {
          counters->to_device += batch.size();
          counters->partial_to_device += partials;
          counters->device_writes += *written;
        }
        views.clear();
        shared_stream_direct->recycle(std::span(batch));
        batch.clear();
      }
    }, asio::detached);
    return counters;
  }
  auto inbound = std::make_shared<DelayLine>(executor, settings.seed, settings);
  auto outbound = std::make_shared<DelayLine>(executor, settings.seed ^ 0x5555, settings);
  auto shared_sink = std::move(shared_sink_direct);
  auto shared_stream = std::move(shared_stream_direct);

  // TUN -> delay line.
  asio::co_spawn(executor, [tun, inbound]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(65'536);
    for (;;) {
      auto n = co_await tun->read_packet_marked(buffer);
      if (!n) break;
      Packet packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n->length));
      packet.set_tcp_checksum_vouched(n->tcp_checksum_completed || n->tcp_checksum_left_partial);
      inbound->push(std::move(packet));
    }
    inbound->close();
  }, asio::detached);
  // Delay line -> sink (waiting while the stack's queue is full).
  asio::co_spawn(executor, [inbound, shared_sink, counters]() -> asio::awaitable<void> {
    while (auto p = co_await inbound->pop()) {
      const bool vouched = p->tcp_checksum_vouched();
      auto sent = co_await shared_sink->send(std::move(*p));
      if (sent) {
        ++counters->to_stack;
        if (vouched) ++counters->vouched_to_stack;
      } else {
        ++counters->refused;
      }
    }
  }, asio::detached);
  // Stream -> delay line.
  asio::co_spawn(executor, [shared_stream, outbound]() -> asio::awaitable<void> {
    while (auto p = co_await shared_stream->next()) outbound->push(std::move(*p));
    outbound->close();
  }, asio::detached);
  // Delay line -> TUN; written packets go back to the stack's pool.
  asio::co_spawn(executor, [tun, outbound, shared_stream, counters]() -> asio::awaitable<void> {
    while (auto p = co_await outbound->pop()) {
      const std::array<std::span<const std::uint8_t>, 1> one{std::span<const std::uint8_t>(*p)};
      const std::array<bool, 1> partial{p->tcp_checksum_partial()};
      auto written = co_await tun->write_packets(one, partial);
      if (written) {
        ++counters->to_device;
        counters->partial_to_device += partial[0];
      }
      shared_stream->recycle(std::move(*p));
    }
  }, asio::detached);
  return counters;
}

std::string TunRig::receive_capture_script() {
  return "import socket\n"
         "s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(3))\n"
         "s.bind(('tun0', 0))\n"
         "s.settimeout(10)\n"
         "print('ready', flush=True)\n"
         "while True:\n"
         "    data, address = s.recvfrom(65536)\n"
         "    if address[2] == socket.PACKET_OUTGOING: continue\n"
         "    print(data.hex(), flush=True)\n"
         "    if data[0] >> 4 == 4 and data[22:24] == b'\\x00\\x09': break\n"
         "print('done', flush=True)\n";
}

}  // namespace support
