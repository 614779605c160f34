// The header that leads each packet on a TUN opened for large segments (IFF_VNET_HDR), and the
// two steps around it: a packet read from the kernel becomes a plain packet again (its header
// checked against it, a checksum the kernel left for the device completed), and a run of
// consecutive segments of one TCP flow becomes one large segment that the kernel cuts up (or
// takes in whole, as its own receive offload would have made it).
//
//   auto header = offload::decode(first_ten_bytes);
//   auto input = offload::finish_input(header, packet);
//   if (input == offload::Input::Refused) drop();                  // malformed header
//   auto run = offload::plan(segments);                            // run.count >= 1
//   writev({encode(run.header), run.lead, payload of each of run.count segments});
//   if (auto h = offload::partial_checksum_header(segment)) writev({encode(*h), segment});
//
// Nothing here trusts the header beyond the packet: every offset is checked against the bytes
// present, and a run is built only from segments whose headers agree on everything but the
// sequence number (and the IP identification), so that cutting it up gives back those segments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::tun::offload {

inline constexpr std::size_t kHeaderSize = 10;  // struct virtio_net_hdr

struct Header {
  static constexpr std::uint8_t kNeedsChecksum = 1;  // csum_start/csum_offset name a partial checksum
  static constexpr std::uint8_t kDataValid = 2;      // the kernel verified the checksums
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTcpV4 = 1;
  static constexpr std::uint8_t kGsoTcpV6 = 4;
  static constexpr std::uint8_t kGsoUdpL4 = 5;  // either IP version: the packet's own says which
  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t header_length = 0;  // the IP and TCP headers of a large segment
  std::uint16_t segment_size = 0;   // the payload of each segment it is cut into
  std::uint16_t checksum_start = 0;
  std::uint16_t checksum_offset = 0;
};

// The fields as the kernel writes them for a TUN: in the machine's own byte order.
Header decode(std::span<const std::uint8_t, kHeaderSize> bytes);
std::array<std::uint8_t, kHeaderSize> encode(const Header& header);

// What finish_input made of a packet.
enum class Input : std::uint8_t {
  Refused,  // the header does not fit the packet: drop it
  Plain,    // the checksums are as they came (the receiver checks them)
  // The kernel left the TCP checksum partial and it was completed here over these very bytes, from
  // the TCP header to the packet's end, so that a receiver's own check of it cannot fail: the
  // packet is a TCP segment (IPv4 without options or IPv6 without extension headers) and the
  // completed field is exactly its checksum field. A partial checksum anywhere else is completed
  // all the same but vouches for nothing (Plain).
  TcpChecksumCompleted,
  // The same TCP segment with its checksum left partial, as asked (leave_tcp_partial): the field
  // holds only the pseudo-header's sum. The kernel's own stack made these bytes and vouches for
  // them as it does for its local traffic; only a receiver that skips the check of such a packet
  // may ask for this.
  TcpChecksumLeftPartial,
};

// Checks `header` against the `packet` it led and completes a partial checksum in place. Refused
// (the packet is to be dropped) for unknown flags or segment types, a large segment whose IP
// version or protocol is not the type's or whose segment size is zero, and checksum or header
// offsets beyond the packet. With `leave_tcp_partial` a partial checksum that is the segment's
// own TCP checksum is not summed (TcpChecksumLeftPartial); any other is completed as before.
[[nodiscard]] Input finish_input(const Header& header, std::span<std::uint8_t> packet, bool leave_tcp_partial = false);

// For a TCP segment whose checksum field holds only its pseudo-header's sum (a stack left it for
// the device; IPv4 without options and not a fragment, or IPv6 with TCP right after the header):
// the header that has the kernel complete it, or none when the packet is no such segment.
std::optional<Header> partial_checksum_header(std::span<const std::uint8_t> packet);

// The same segment for a device that does not offload: its IP and TCP headers copied into `lead`
// with the checksum completed over the whole segment; the number of bytes copied (the payload
// follows from the packet's own bytes), or 0 when the packet is no such segment.
std::size_t complete_partial_checksum(std::span<const std::uint8_t> packet, std::array<std::uint8_t, 120>& lead);

// The headers of the large segment that stands for the first `count` packets of a run.
struct Run {
  std::size_t count = 1;  // 1: the first packet goes alone, with an empty header
  Header header;
  std::array<std::uint8_t, 120> lead{};  // the IP and TCP headers (IPv6 40 + TCP 60 at most)
  std::size_t lead_length = 0;
  std::size_t header_bytes = 0;  // of each packet in the run: its payload starts there
};

// How many of `packets`, from the first, can leave as one large segment of at most `max_length`
// bytes (and at most `max_count` segments): consecutive TCP segments of one flow, each but the
// last a plain ACK segment carrying exactly the first one's payload size, the last no larger and
// plain or with PSH or FIN, all with the same IP header (but the length and identification), ACK
// number, window and options.
Run plan(std::span<const std::span<const std::uint8_t>> packets, std::size_t max_length = 65'535,
         std::size_t max_count = 64);

// The same for UDP: how many of `packets`, from the first, can leave as one UDP large segment that
// the kernel cuts back into exactly those datagrams: consecutive whole datagrams (IPv4 without
// options and not a fragment, or IPv6 with UDP right after its header) of one flow, the same IP
// header (but the length and identification) and ports, each but the last carrying the first
// one's payload size, the last no larger and not empty, each with a checksum that holds (or none,
// on IPv4), since the kernel does not check a checksum it is asked to complete.
Run plan_udp(std::span<const std::span<const std::uint8_t>> packets, std::size_t max_length = 65'535,
             std::size_t max_count = 64);

}  // namespace platform::tun::offload
