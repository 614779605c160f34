// The TCP part of one stack: the runner task that owns the stack's interface and socket set. It
// takes in the connections SYN admission prepared, polls the interface over the virtual device,
// moves bytes between each socket and its stream's staging rings, charges the bytes its sockets
// hold unacknowledged to a budget per source address (from the delivery model), removes finished
// connections and sleeps until a stream, the packet input, a timer or free output room has work.
//
//   auto part = build_runner(std::move(inputs));        // the stack build does this
//   co_spawn(executor, run(std::move(part->runner)), ...);   // the caller spawns it
//   while (auto stream = co_await part->listener.next()) ...
//
// A broken bookkeeping invariant ends the runner with an EIO of a fixed text; a failure inside
// one connection ends only that connection. However the runner ends, every stream it still holds
// is finished (readers see end of stream, writers EPIPE) and the listener ends once drained.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.h"
#include "common/result.h"
#include "common/rt/channel.h"
#include "common/rt/cancellation.h"
#include "common/rt/clock.h"
#include "ipstack/iface/interface.h"
#include "ipstack_bridge/device.h"
#include "ipstack_bridge/tcp/peers.h"
#include "ipstack_bridge/tcp/settings.h"
#include "ipstack_bridge/tcp/stream.h"

namespace ipstack_bridge::tcp {

inline constexpr std::string_view kLogTarget = "ipstack_bridge::tcp";
// The most bytes one socket takes from its stream in one pass.
inline constexpr std::uint64_t kGrantBytes = 16'384;
// The most interface polls in one pass of the runner (each lets every socket send one segment).
inline constexpr std::size_t kPollBatch = 64;
// The most passes in a row without a wait while their grants keep moving bytes.
inline constexpr std::size_t kPassesPerWake = 4;

// What the TCP part is made from: its queue of TCP, ICMP and ICMPv6 packets, the stack's sender
// on the output queue (the virtual device's transmit side), the device MTU, its settings and the
// stack's packet pool.
struct RunnerInputs {
  common::rt::Receiver<device::Packet> queue;
  std::size_t queue_capacity = 0;  // also the device's inbound queue and the listener's
  common::rt::BoundedSender<device::Packet> output;
  std::size_t device_mtu = 0;
  TcpSettings settings;
  std::shared_ptr<device::PacketPool> pool;
  // The runner's time; tests may hand in a clock of their own.
  std::shared_ptr<common::rt::Clock> clock;
  // Outgoing TCP checksums left for the device to complete (StackOptions).
  bool device_completes_tcp_checksums = false;
};

// What a test sees of a running runner, once per pass before the socket walk.
struct RunnerView {
  ipstack::iface::SocketSet& sockets;
  TcpPeerTable& peers;
  std::size_t tuple_keys;  // connections in the tuple index
  std::uint64_t passes;    // this one included
};

// The runner task's state before it starts.
struct TcpRunner {
  common::rt::Receiver<device::Packet> queue;
  std::size_t queue_capacity = 0;
  TcpSettings settings;
  std::size_t device_mtu = 0;
  std::optional<device::VirtDevice> device;
  device::FeedHandle feed;
  std::unique_ptr<ipstack::iface::Interface> iface;
  common::rt::BoundedSender<ListenerItem> listener;
  std::shared_ptr<common::rt::Clock> clock;
  // Tests only: looks at (or breaks) the runner's state in every pass.
  std::function<void(RunnerView&)> on_pass;
  // Tests only: sees (or sets) a peer's budget each time the delivery model has just set it.
  std::function<void(TcpPeer&)> on_budget;
  // Tests and benchmarks only: called on the runner's thread with true as a pass starts its
  // packet work (the polls, the walk over the sockets, the grants) and with false as it ends.
  std::function<void(bool)> on_packet_work;
};

struct TcpPart {
  TcpRunner runner;
  TcpListener listener;
};

// The virtual device, the interface (addresses 0.0.0.1/0 and ::1/0, default routes through
// them, any_ip) and the listener queue. EADDRNOTAVAIL when a default route cannot be added.
common::Result<TcpPart, common::IoError> build_runner(RunnerInputs inputs);

// The runner task: the packet input and the socket step side by side. Success when the packet
// input ends (the stack's sink is gone), else the error that ended either.
boost::asio::awaitable<common::Result<void, common::IoError>> run(TcpRunner runner);

// The runner until it ends or `token` is cancelled, whichever comes first: nullopt when the token
// came first (the runner is dropped, which stops the stack's TCP part and finishes its streams).
boost::asio::awaitable<std::optional<common::Result<void, common::IoError>>> run_until_cancelled(
    TcpRunner runner, common::rt::CancellationToken token);

}  // namespace ipstack_bridge::tcp
