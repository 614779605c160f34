// The host's layer-3 TUN device: the stand-in for an owned tunnel adapter with its packet session.
// Every read and write moves one whole IPv4 or IPv6 packet with no link-layer header and no
// packet-information prefix. The Linux device is `/dev/net/tun` opened with IFF_TUN | IFF_NO_PI,
// its link brought up with the MTU given; addresses and routes are left to the caller.
//
//   auto tun = platform::tun::open_tun(executor, {.name = "ostrevane0", .mtu = 1500});
//   if (!tun) return report(tun.error().text());
//   auto n = co_await (*tun)->read_packet(buffer);        // waits without holding a worker thread
//   auto w = co_await (*tun)->write_packet(packet);       // ShortWrite when fewer bytes were taken
//
// Opened with `large_segments`, the device moves TCP segments of up to 64 KB both ways where the
// kernel offers it (offloads() says whether it did): a read may give one TCP segment that carries
// many segments' payload, with its checksum complete; write_packets() hands runs of consecutive
// segments of one flow over as one such segment, which the kernel cuts up (or takes in whole). A
// kernel that refuses leaves the device on plain packets, one per read and write.
//
// Opened with `udp_segments`, write_packets() also hands runs of one flow's UDP datagrams over as
// one UDP large segment, which the kernel cuts back into those datagrams, where the kernel knows
// that segmentation (it accepts TUN_F_USO4 and TUN_F_USO6). Reads never bring such a run: the
// kernel is told the device's reads take no UDP segments, since a read gives one datagram.
//
// A stack that knows the device offloads may leave outgoing TCP checksums partial and say so per
// packet to write_packets(), which completes them wherever the kernel would not.
//
// read_packet_marked() also says whether the packet's TCP checksum was completed from its bytes on
// the kernel's behalf (the kernel leaves it partial for a device that offers checksum offload), so
// that a stack need not sum the same bytes again; any other packet, and every packet of a plain
// device or a double, comes unmarked and is checked as usual. A device opened with
// `leave_tcp_checksums_partial` does not sum such a segment at all: it comes marked
// tcp_checksum_left_partial, its field holding only the pseudo-header's sum, for a reader that
// never checks or passes on the field of a marked packet (a stack that terminates the TCP).
//
// A device is shared by reference count; a read and a write may run at once from two tasks. A
// read or write abandoned by its caller (a cancelled wait) ends its wait promptly. A failed read
// or write leaves the device usable. Tests implement TunDevice with a double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error_format.h"
#include "common/result.h"

namespace platform::tun {

struct TunError {
  enum class Kind : std::uint8_t {
    Create,          // the device could not be made or configured
    BufferTooSmall,  // the packet was longer than the read buffer and is dropped
    Io,              // the operating system refused the read or write
    ShortWrite,      // the device took fewer bytes than the packet has
    BadOffloadHeader,  // a large-segment device read a packet whose header does not fit it; dropped
  };
  Kind kind = Kind::Io;
  int code = 0;               // errno for Create and Io
  std::string step;           // what was being done, for Create ("cannot set the MTU of ostrevane0")
  std::size_t accepted = 0;   // ShortWrite: bytes taken
  std::size_t length = 0;     // ShortWrite: the packet's length
  // Create: "{step}: {system text} (os error N)"; BufferTooSmall: "destination buffer too small";
  // Io: "{system text} (os error N)"; ShortWrite: "{accepted}/{length}";
  // BadOffloadHeader: "malformed virtio-net header".
  std::string text() const;
};

// One packet read: its length, and whether its TCP checksum is vouched for (see above).
struct PacketRead {
  std::size_t length = 0;
  bool tcp_checksum_completed = false;
  bool tcp_checksum_left_partial = false;  // vouched for as well, but not summed (see above)
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // The interface's name as the system reports it, and its index.
  virtual const std::string& name() const = 0;
  virtual std::uint32_t interface_index() const = 0;
  // Copies the next packet into `buffer` and gives its length; waits while none is there.
  virtual boost::asio::awaitable<common::Result<std::size_t, TunError>> read_packet(std::span<std::uint8_t> buffer) = 0;
  // The same read, with the packet's mark; a device that never marks (the default) gives none.
  virtual boost::asio::awaitable<common::Result<PacketRead, TunError>> read_packet_marked(std::span<std::uint8_t> buffer);
  // The same read without waiting: nullopt when no packet is pending. With wait_readable, for a
  // reader that waits for the device beside other things and looks at each in its own order.
  virtual common::Result<std::optional<std::size_t>, TunError> try_read_packet(std::span<std::uint8_t> buffer) = 0;
  // Completes once a packet may be pending, taking none (an abort ends it at once).
  virtual boost::asio::awaitable<void> wait_readable() = 0;
  // Hands one whole packet to the device.
  virtual boost::asio::awaitable<common::Result<void, TunError>> write_packet(std::span<const std::uint8_t> packet) = 0;
  // Whether the device moves large TCP segments (see above).
  virtual bool offloads() const { return false; }
  // Whether write_packets() joins runs of UDP datagrams (see above).
  virtual bool joins_udp() const { return false; }
  // Hands `packets` to the device in their order; the number of writes it took (fewer than the
  // packets where runs went as large segments). A packet the device refuses does not stop the
  // rest; the first failure is returned after all were tried. `tcp_checksum_partial`, when not
  // empty, has one flag per packet: that packet is a TCP segment whose checksum field holds only
  // its pseudo-header's sum; a device that offloads has the kernel complete it, any other device
  // completes it on the way out (the packet's own bytes stay as they are).
  virtual boost::asio::awaitable<common::Result<std::size_t, TunError>> write_packets(
      std::span<const std::span<const std::uint8_t>> packets, std::span<const bool> tcp_checksum_partial = {});
};

struct TunSettings {
  std::string name;        // 1 to 15 bytes
  std::uint16_t mtu = 1500;
  // Only a new interface: an existing link of that name (a persistent one left, or planted, by
  // someone else) is refused with EBUSY and left as it is.
  bool exclusive = false;
  // Ask for large TCP segments both ways (IFF_VNET_HDR with checksum and TCP segmentation
  // offload); plain packets when the kernel refuses.
  bool large_segments = false;
  // For tests: offload bits added to the request, so that a kernel refuses it (unknown bits)
  // and the fallback shows.
  unsigned extra_offload_bits = 0;
  // Join runs of UDP datagrams on writes where the kernel knows UDP segmentation (see above);
  // plain UDP writes when it does not.
  bool udp_segments = false;
  // For tests: bits added to the UDP segmentation request alone, so that a kernel refuses it.
  unsigned extra_udp_offload_bits = 0;
  // With large segments: reads leave a TCP checksum the kernel left partial unsummed (see above).
  bool leave_tcp_checksums_partial = false;
};

// Creates the interface (or, unless exclusive, attaches to a persistent one of that name), sets
// its MTU and brings its link up. Waits on `executor`. Needs CAP_NET_ADMIN.
common::Result<std::shared_ptr<TunDevice>, TunError> open_tun(const boost::asio::any_io_executor& executor,
                                                              const TunSettings& settings);

}  // namespace platform::tun

template <>
inline constexpr bool common::kFormatsAsText<platform::tun::TunError> = true;
