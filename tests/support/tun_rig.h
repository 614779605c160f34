// The device side of the stack's kernel tests: a named network namespace (`dev-<pid>-<n>`, made
// with `ip netns add`, removed when the rig goes) holding a TUN interface `tun0` opened through
// platform::tun, with the device's addresses 10.0.0.2 and fd00::2 and default routes through the
// TUN, so that the kernel inside sends everything it sends to the stack. A pump moves packets
// between the TUN and the stack's sink and stream with a seeded delay and reordering (this kernel
// has no netem).
//
//   auto rig = support::TunRig::create(io.get_executor(), {.mtu = 1520});
//   if (!rig) GTEST_SKIP() << rig.error();                      // not root, no netns, no TUN
//   support::start_pump(io.get_executor(), rig->tun, std::move(sink), std::move(stream), {.seed = 7});
//   support::ChildProcess peer("/usr/sbin/ip", {"netns", "exec", rig->ns_name(), "python3", ...}, env);
//
// Every wait is bounded by its caller; the rig itself only runs `ip`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/result.h"
#include "ipstack_bridge/stack/ip_packet_stack.h"
#include "platform/tun.h"

namespace support {

// A network namespace of the system's list; deleted with the value.
class NamedNamespace {
 public:
  // The reason when none can be made (a test then skips with it).
  static common::Result<NamedNamespace, std::string> create(const std::string& prefix = "dev");
  NamedNamespace(NamedNamespace&& other) noexcept : name_(std::move(other.name_)) { other.name_.clear(); }
  NamedNamespace& operator=(NamedNamespace&&) = delete;
  ~NamedNamespace();
  const std::string& name() const { return name_; }
  // Runs `command` with /bin/sh inside the namespace; its exit status.
  int run(const std::string& command) const;

 private:
  explicit NamedNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

struct TunRigSettings {
  std::uint16_t mtu = 1500;
  // The device's addresses on tun0.
  std::string ipv4 = "10.0.0.2";
  std::string ipv6 = "fd00::2";
  // Open tun0 for large TCP segments both ways (the kernel may refuse: tun->offloads()); its
  // reads then leave the kernel's partial TCP checksums unsummed, for the stack the pump feeds.
  bool large_segments = false;
  unsigned extra_offload_bits = 0;  // for a test of that refusal
  // Writes join runs of UDP datagrams where the kernel knows it (tun->joins_udp()).
  bool udp_segments = false;
};

struct TunRig {
  NamedNamespace ns;
  std::shared_ptr<platform::tun::TunDevice> tun;
  const std::string& ns_name() const { return ns.name(); }
  static common::Result<TunRig, std::string> create(const boost::asio::any_io_executor& executor,
                                                    const TunRigSettings& settings);
  // Runs the kernel peer script (tests/ipstack_bridge/kernel_tcp_peer.py) inside the namespace with
  // `args`, waiting at most `limit`; its exit status, with its stdout and stderr in `output`.
  int peer(const std::vector<std::string>& args, std::string* output, std::chrono::seconds limit) const;
  // Drops 1 % of the namespace's TCP packets each way (nft table `loss`); whether it was set up.
  bool lossy() const;
  // A Python script to run inside the namespace that prints "ready", then each packet the kernel
  // receives on tun0 (not those it sends) as hex, one a line, until an IPv4 packet to port 9 (the
  // test's marker), then "done"; it gives up after 10 s without a packet.
  static std::string receive_capture_script();
};

struct PumpSettings {
  std::uint64_t seed = 1;
  // Each packet waits a delay drawn from [0, max_delay]; packets leave in the order of their
  // due times, so a later packet with a shorter delay overtakes.
  std::chrono::microseconds max_delay{0};
  // Milder reordering: each packet is held back, with this chance in a thousand, until the next
  // one has passed it (neighbours swap), or for at most 1 ms when no next packet comes.
  std::uint32_t swap_per_mille = 0;
  // A fixed delay every packet waits on top (a path's propagation delay; keeps the order).
  std::chrono::microseconds base_delay{0};
  // With all three at zero the pump hands each packet straight on, in a buffer of the stack's
  // pool, and a full stack queue holds the TUN reader back.
};

struct PumpCounters {
  std::uint64_t to_stack = 0;
  std::uint64_t vouched_to_stack = 0;  // of them, with their TCP checksum completed (or left unsummed) at the read
  std::uint64_t to_device = 0;
  std::uint64_t partial_to_device = 0;  // of them, with their TCP checksum left for the device
  std::uint64_t refused = 0;  // the sink refused the packet (its error was logged by the pump)
  std::uint64_t device_writes = 0;     // writes to the TUN (fewer than to_device with large segments)
  std::uint64_t largest_to_stack = 0;  // the longest packet read from the TUN
  std::uint64_t bad_reads = 0;         // reads the TUN refused (a malformed offload header, too long)
};

// Runs until the TUN fails or the stream ends (or the executor stops); the counters stay valid
// as long as the returned pointer is held.
std::shared_ptr<PumpCounters> start_pump(const boost::asio::any_io_executor& executor,
                                         std::shared_ptr<platform::tun::TunDevice> tun,
                                         ipstack_bridge::stack::PacketSink sink,
                                         ipstack_bridge::stack::PacketStream stream, PumpSettings settings);

}  // namespace support
