#include "support/device_tunnel.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "mesh_vpn/wire/vpn_batch.h"
#include "support/tun_rig.h"

namespace support {

namespace asio = boost::asio;
namespace vpn_batch = mesh_vpn::wire::vpn_batch;
using Bytes = std::vector<std::uint8_t>;

namespace {
// Packets waiting for the send loop: beyond this the device drops what its kernel sends, as a
// full interface queue does.
constexpr std::size_t kQueueLimit = 4096;
}  // namespace

struct DeviceTunnel::Core {
  asio::io_context io;
  std::optional<TunRig> rig;
  Counters counters;

  std::mutex mutex;
  std::condition_variable waiting;
  std::deque<Bytes> outgoing;  // guarded by mutex
  bool stopping = false;       // guarded by mutex

  // The io thread's own: the host's batches not yet written to the TUN, and whether a writer runs.
  std::deque<Bytes> incoming;
  bool writing = false;

  std::thread io_thread;
  std::thread sender;

  // The kernel's packets, as they come out of the TUN, into the send queue.
  asio::awaitable<void> read_loop() {
    Bytes buffer(65'536);
    for (;;) {
      auto n = co_await rig->tun->read_packet(buffer);
      if (!n) {
        if (n.error().kind == platform::tun::TunError::Kind::BufferTooSmall) continue;
        co_return;
      }
      {
        std::lock_guard lock(mutex);
        if (stopping) co_return;
        if (outgoing.size() >= kQueueLimit) {
          ++counters.dropped;
          continue;
        }
        outgoing.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      waiting.notify_one();
    }
  }

  // Every packet waiting (up to a batch's 32 and its frame size) as one batch over the relay; a
  // send takes as long as sealing and handing it to the relay take, and meanwhile the next batch
  // gathers.
  void send_loop(HomeHostProcess& host) {
    for (;;) {
      std::vector<Bytes> packets;
      {
        std::unique_lock lock(mutex);
        waiting.wait(lock, [&] { return stopping || !outgoing.empty(); });
        if (stopping) return;
        std::size_t estimate = 64;
        while (!outgoing.empty() && packets.size() < vpn_batch::kMaxPackets &&
               estimate + outgoing.front().size() + 32 <= vpn_batch::kMaxFrame) {
          estimate += outgoing.front().size() + 32;
          packets.push_back(std::move(outgoing.front()));
          outgoing.pop_front();
        }
        if (packets.empty()) {  // a packet no batch can carry
          outgoing.pop_front();
          ++counters.dropped;
          continue;
        }
      }
      auto batch = vpn_batch::encode(packets);
      if (!batch) {
        counters.dropped += packets.size();
        continue;
      }
      counters.sent_packets += packets.size();
      ++counters.sent_batches;
      host.phone.send(*host.side, host.host_identity, std::move(*batch));
    }
  }

  // A batch the host sent, on the io thread: written to the TUN after those before it.
  void take(Bytes batch) {
    incoming.push_back(std::move(batch));
    if (writing) return;
    writing = true;
    asio::co_spawn(io, write_loop(), asio::detached);
  }

  asio::awaitable<void> write_loop() {
    while (!incoming.empty()) {
      Bytes batch = std::move(incoming.front());
      incoming.pop_front();
      auto packets = vpn_batch::decode(batch);
      if (!packets) {
        ++counters.refused_batches;
        continue;
      }
      ++counters.received_batches;
      for (const auto& packet : *packets) {
        if (auto written = co_await rig->tun->write_packet(packet); written) ++counters.received_packets;
      }
    }
    writing = false;
  }
};

common::Result<std::unique_ptr<DeviceTunnel>, std::string> DeviceTunnel::create(HomeHostProcess& run) {
  auto core = std::make_shared<Core>();
  auto rig = TunRig::create(core->io.get_executor(), {.mtu = 1500, .ipv4 = "10.77.0.2", .ipv6 = "fd77:a7c1:5e3b::2"});
  if (!rig) return std::unexpected(rig.error());
  core->rig.emplace(std::move(*rig));
  std::weak_ptr<Core> weak = core;
  // The posted handler holds the core by address: it runs on the io thread, which ends before the
  // core goes, or is dropped with the io context.
  run.phone.forward_received([weak](Bytes batch) {
    if (auto alive = weak.lock()) {
      Core* c = alive.get();
      asio::post(c->io, [c, batch = std::move(batch)]() mutable { c->take(std::move(batch)); });
    }
  });
  asio::co_spawn(core->io, core->read_loop(), asio::detached);
  core->io_thread = std::thread([c = core.get()] {
    ::pthread_setname_np(::pthread_self(), "device-tun");
    auto work = asio::make_work_guard(c->io);
    c->io.run();
  });
  core->sender = std::thread([c = core.get(), &run] {
    ::pthread_setname_np(::pthread_self(), "device-send");
    c->send_loop(run);
  });
  return std::unique_ptr<DeviceTunnel>(new DeviceTunnel(run, std::move(core)));
}

DeviceTunnel::~DeviceTunnel() {
  host_.phone.forward_received({});
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  core_->waiting.notify_all();
  core_->sender.join();
  core_->io.stop();
  core_->io_thread.join();
}

const std::string& DeviceTunnel::ns_name() const { return core_->rig->ns_name(); }
int DeviceTunnel::run(const std::string& command) const { return core_->rig->ns.run(command); }
const DeviceTunnel::Counters& DeviceTunnel::counters() const { return core_->counters; }

}  // namespace support
